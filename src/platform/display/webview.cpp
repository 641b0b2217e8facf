#include "platform/display/webview.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <optional>
#include <random>
#include <string_view>
#include <utility>

#include "platform/display/ui.h"
#include "platform/text.h"

namespace cvn::ui {
namespace {

// Where the views keep their web data and cache; empty: WebKit's default folders. UI thread.
std::string g_dataFolder;

// The web context of every view of the process, made on first use. Given folders of its own,
// it keeps WebKit's storage, cookies and caches there rather than in the user's
// ~/.local/share/<program> and ~/.cache/<program>, which nothing of the launcher would remove.
// UI thread; lives until the process ends (views hold it too).
WebKitWebContext* SharedContext() {
  static WebKitWebContext* context = [] {
    if (g_dataFolder.empty()) return WEBKIT_WEB_CONTEXT(g_object_ref(webkit_web_context_get_default()));
    const std::string data = g_dataFolder + "/data";
    const std::string cache = g_dataFolder + "/cache";
    WebKitWebsiteDataManager* manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                                                        "base-cache-directory", cache.c_str(), nullptr);
    WebKitWebContext* made = webkit_web_context_new_with_website_data_manager(manager);
    g_object_unref(manager);
    return made;
  }();
  return context;
}

// The script world in which the load notifications are made: pages live in another one, so they
// neither see the message handler nor meddle with the listener.
constexpr const char* kWorld = "cvn-launcher";
constexpr const char* kLoadHandler = "documentLoaded";

// A marker no page can guess, starting every prompt that carries an AppLogin call.
std::string MakeBridgeMarker() {
  std::random_device random;
  std::string marker =
      "\x01"
      "cvn-applogin:";
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 32; ++i) marker += kHex[random() & 0xF];
  return marker + ":";
}

// Each document, in its load event, tells the launcher it has finished: "d" and its address. The
// listener is the first one there (document start) and listens in the capture phase, so no page
// listener can stop it. A top-level empty page says "e" instead: that is either the error page
// of a failed load (counted as that load's document) or the empty page of a new window. What an
// opener writes into a window it opened is no document of the view's either (such a window has
// an opener, which in this world the page cannot fake).
std::string LoadNotificationScript() {
  return std::string(R"JS((function () {
  var handler = window.webkit.messageHandlers.)JS") +
         kLoadHandler + R"JS(;
  window.addEventListener('load', function () {
    var opened = false;
    try { opened = window.top.opener !== null; } catch (e) {}
    if (opened) return;
    var empty = window === window.top && location.href === 'about:blank';
    handler.postMessage((empty ? 'e' : 'd') + String(location.href));
  }, true);
})();)JS";
}

// window.external with AppLogin, in the pages' own world. Everything it uses is taken before any
// script of the page runs (document start): the page's later replacements of prompt, String or
// Function.prototype.bind are not seen, and neither is a later shadowing of window.origin. The
// method is a bound function, so its source is not shown ("[native code]"), it has no prototype
// and cannot be constructed. The prompt it makes carries the calling document's origin, then a
// line feed and the text; it is answered by the view's dialog handler, never shown. Its marker
// is a string literal of this script, which no page can read. (A frame of another origin cannot
// reach its parent's window.external at all: the browser refuses it the property.)
std::string BridgeScript(const std::string& marker) {
  std::string literal;
  for (const char c : marker) {
    if (c == '\x01') literal += "\\u0001";
    else literal += c;  // letters, digits, '-' and ':' only
  }
  return R"JS((function () {
  'use strict';
  var ask = window.prompt.bind(window);
  var toText = String;
  var origin = toText(window.origin);
  var marker = ')JS" +
         literal + R"JS(';
  var AppLogin = ({ AppLogin(text) { return ask(marker + origin + '\n' + toText(text)) === '1'; } }).AppLogin.bind(null);
  Object.defineProperty(AppLogin, 'name', { value: 'AppLogin' });
  var external = Object.freeze({ AppLogin: AppLogin });
  Object.defineProperty(window, 'external', { value: external, writable: false, enumerable: true, configurable: false });
})();)JS";
}

void Report(const char* what) { std::fprintf(stderr, "cvn: web view %s callback failed\n", what); }

// How long a view about to be destroyed waits for the web process to take an AppLogin answer
// given just before: a page that runs on for longer after its call than this loses its answer.
constexpr int kAnswerDeliveryLimitMs = 3000;

// The key under which a view's widget names its WebView::Impl, for the window it sits in.
constexpr const char* kImplKey = "cvn-web-view";

// What the browser engine reads as an attachment, and so would hand to a download: the type of
// Content-Disposition (up to ';', without blanks around it) is "attachment" in any case.
bool IsAttachment(WebKitURIResponse* response) {
  SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
  if (headers == nullptr) return false;
  const char* value = soup_message_headers_get_one(headers, "Content-Disposition");
  if (value == nullptr) return false;
  std::string_view type(value);
  type = type.substr(0, type.find(';'));
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!type.empty() && blank(type.front())) type.remove_prefix(1);
  while (!type.empty() && blank(type.back())) type.remove_suffix(1);
  return type.size() == 10 && g_ascii_strncasecmp(type.data(), "attachment", 10) == 0;
}

}  // namespace

struct WebView::Impl {
  GtkWidget* widget = nullptr;                   // the WebKitWebView; one reference of ours
  WebKitUserContentManager* contents = nullptr;  // ours in a view for a window (shared by its popups)
  Impl* opener = nullptr;                        // set in a view for new windows
  // Presses (mouse buttons, keys) of the player's in the view, and how many of them have opened
  // a new window: a new window needs a press not used yet.
  unsigned presses = 0;
  unsigned pressesUsed = 0;
  // In a view for new windows: the window was just handed out for a press, and its first
  // navigation is the one that press asked for.
  bool openedForPress = false;
  std::string marker;  // the AppLogin prompts' marker
  bool silent = false;
  // The address of a failed load whose error page is still to come.
  std::optional<std::string> failedLoad;
  // An AppLogin call waiting for its answer: the page's prompt, its text, the main-loop source
  // that runs the callback.
  WebKitScriptDialog* pendingLogin = nullptr;
  std::string pendingOrigin;
  std::string pendingText;
  guint pendingSource = 0;
  // An answer was given, and the web process has not yet shown that it took it (see Answer).
  bool answerInFlight = false;
  // The view is about to be destroyed: no callback runs any more, and calls are answered false.
  bool closing = false;
  GCancellable* cancellable = nullptr;  // ours: ends the answer's check when the view goes
  DocumentFn onDocumentComplete;
  BeforeNavigateFn onBeforeNavigate;
  NewWindowFn onNewWindow;
  AppLoginFn appLogin;
  DownloadRefusedFn onDownloadRefused;

  WebKitWebView* view() const { return WEBKIT_WEB_VIEW(widget); }
};

// The WebKit signal handlers. No exception may leave them: GLib calls them from C.
struct WebViewGlue {
  using Impl = WebView::Impl;

  static void DocumentComplete(Impl* impl, const std::string& address) {
    if (!impl->onDocumentComplete || impl->closing) return;
    try {
      WebView::DocumentFn fn = impl->onDocumentComplete;  // it may replace the view's own copy
      fn(address);
    } catch (...) {
      Report("document-complete");
    }
  }

  static void DocumentLoaded(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    gchar* text = jsc_value_to_string(webkit_javascript_result_get_js_value(result));
    const std::string message = text != nullptr ? text : "";
    g_free(text);
    if (message.starts_with('d')) {
      DocumentComplete(impl, message.substr(1));
    } else if (message.starts_with('e') && impl->failedLoad) {
      // The error page is there: the failed load's document.
      DocumentComplete(impl, *std::exchange(impl->failedLoad, std::nullopt));
    }
  }

  // WebKit shows its error page for every failed load of the page but these three (a load
  // replaced by another, a response handed over as a download, a plug-in's own load).
  static gboolean LoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* failingUri, GError* error, gpointer data) {
    if (g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED) ||
        g_error_matches(error, WEBKIT_POLICY_ERROR, WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_PLUGIN_ERROR, WEBKIT_PLUGIN_ERROR_WILL_HANDLE_LOAD)) {
      return FALSE;
    }
    static_cast<Impl*>(data)->failedLoad = std::string(failingUri != nullptr ? failingUri : "");
    return FALSE;  // the error page shows, and says when it is there
  }

  static void DownloadRefused(Impl* impl, const char* uri) {
    if (!impl->onDownloadRefused) return;
    try {
      WebView::DownloadRefusedFn fn = impl->onDownloadRefused;
      fn(uri != nullptr ? uri : "");
    } catch (...) {
      Report("download-refused");
    }
  }

  // A press of the player's not used for a new window yet: it is used now.
  static bool TakePress(Impl* owner) {
    if (owner->presses == owner->pressesUsed) return false;
    owner->pressesUsed = owner->presses;
    return true;
  }

  // Runs before WebKit's own handlers see the press (they are the class's, which run last).
  static gboolean Pressed(GtkWidget*, GdkEvent*, gpointer data) {
    ++static_cast<Impl*>(data)->presses;
    return FALSE;
  }

  static gboolean DecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // WebKit's own answer to a response it cannot show, or to an attachment, is a download,
      // which writes into the player's download folder (and replaces a file there). The view
      // never downloads: such a response is not loaded at all.
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      WebKitURIResponse* r = webkit_response_policy_decision_get_response(response);
      if (webkit_response_policy_decision_is_mime_type_supported(response) && !IsAttachment(r)) return FALSE;
      webkit_policy_decision_ignore(decision);
      DownloadRefused(impl, webkit_uri_response_get_uri(r));
      return TRUE;
    }
    // A new-window action of this view's page is not a navigation of this view: the new window
    // asks its own view (see Create).
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION || !impl->onBeforeNavigate || impl->closing) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    // In a view for new windows, the navigation a press opened the window for, or another one
    // made while a press not used yet is handled (the page navigates a window it opened before).
    const bool gesture = webkit_navigation_action_is_user_gesture(action) != FALSE;
    const bool byPlayer = impl->opener != nullptr
                              ? std::exchange(impl->openedForPress, false) || (gesture && TakePress(impl->opener))
                              : gesture;
    bool cancel = false;
    try {
      WebView::BeforeNavigateFn fn = impl->onBeforeNavigate;
      cancel = fn(uri != nullptr ? uri : "", byPlayer);
    } catch (...) {
      Report("before-navigate");
    }
    if (!cancel) return FALSE;  // WebKit goes ahead
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // A new window only for a press of the player's, and one per press: WebKit says whether the
  // page's request comes while it handles a click or key press; the count of presses says
  // whether that press opened a window already.
  static GtkWidget* Create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    if (!impl->onNewWindow || impl->closing) return nullptr;
    if (webkit_navigation_action_is_user_gesture(action) == FALSE || impl->presses == impl->pressesUsed) {
      return nullptr;
    }
    WebView* other = nullptr;
    try {
      WebView::NewWindowFn fn = impl->onNewWindow;
      other = fn();
    } catch (...) {
      Report("new-window");
    }
    // Only a view made for this one's new windows can take them.
    if (other == nullptr || other->impl_->opener != impl) return nullptr;
    TakePress(impl);
    other->impl_->openedForPress = true;
    return other->impl_->widget;
  }

  // An AppLogin call: the page waits in its prompt until the answer comes. The callback runs
  // from the main loop rather than inside the signal, so that it may destroy the window the view
  // sits in (WebKit still uses the view after the signal returns).
  static gboolean ScriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
    const std::string_view message = webkit_script_dialog_get_message(dialog);
    if (type == WEBKIT_SCRIPT_DIALOG_PROMPT && message.starts_with(impl->marker)) {
      if (impl->pendingLogin != nullptr || impl->closing) {
        // The pages of a view wait for its answer, so this cannot come: answer at once. A view on
        // its way out starts nothing.
        webkit_script_dialog_prompt_set_text(dialog, "0");
        return TRUE;
      }
      const std::string_view call = message.substr(impl->marker.size());
      const std::size_t lineEnd = call.find('\n');
      if (lineEnd == std::string_view::npos) {
        webkit_script_dialog_prompt_set_text(dialog, "0");
        return TRUE;
      }
      impl->pendingLogin = webkit_script_dialog_ref(dialog);
      impl->pendingOrigin = call.substr(0, lineEnd);
      impl->pendingText = call.substr(lineEnd + 1);
      impl->pendingSource = g_idle_add_full(G_PRIORITY_DEFAULT, &RunAppLogin, impl, nullptr);
      return TRUE;
    }
    if (!impl->silent) return FALSE;  // WebKit's own dialog
    // Dismissed: an alert is gone, a question is answered no, a prompt gives null; a page may
    // always be left.
    if (type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM) webkit_script_dialog_confirm_set_confirmed(dialog, TRUE);
    return TRUE;
  }

  static gboolean RunAppLogin(gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    impl->pendingSource = 0;
    bool result = false;
    if (impl->appLogin) {
      try {
        WebView::AppLoginFn fn = impl->appLogin;
        result = fn(impl->pendingText, impl->pendingOrigin);
      } catch (...) {
        Report("AppLogin");
      }
    }
    Answer(impl, result);
    return G_SOURCE_REMOVE;
  }

  // The answer goes to the web process at once; the page reads it when its process takes the
  // reply, which may come after the view is gone: WebKit closes the page (and may end its
  // process) as the view is destroyed, and an answer still on its way is then lost, so that the
  // page's call reads as false. A script run right behind the answer (in the launcher's own
  // world) finishes only once the page's call has returned and its script has gone on: its end
  // is the sign that the page has the answer (Settle waits for it).
  static void Answer(Impl* impl, bool result) {
    WebKitScriptDialog* dialog = std::exchange(impl->pendingLogin, nullptr);
    if (dialog == nullptr) return;
    webkit_script_dialog_prompt_set_text(dialog, result ? "1" : "0");
    webkit_script_dialog_close(dialog);
    webkit_script_dialog_unref(dialog);
    impl->answerInFlight = true;
    webkit_web_view_evaluate_javascript(impl->view(), "0", -1, kWorld, nullptr, impl->cancellable, &AnswerTaken, impl);
  }

  static void AnswerTaken(GObject* view, GAsyncResult* result, gpointer data) {
    GError* error = nullptr;
    if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error)) {
      g_object_unref(value);
    }
    // Cancelled: the WebView is gone, and `data` with it. Any other failure (the web process
    // ended) leaves nothing to wait for either.
    const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (error != nullptr) g_error_free(error);
    if (!cancelled) static_cast<Impl*>(data)->answerInFlight = false;
  }

  // The view is about to be destroyed (with the window it sits in): its callbacks end here, a
  // call still waiting is answered false, and an answer just given is waited for, for a while,
  // running the main loop.
  static void Settle(Impl* impl) {
    impl->closing = true;
    if (impl->pendingSource != 0) g_source_remove(impl->pendingSource);
    impl->pendingSource = 0;
    Answer(impl, false);
    if (impl->answerInFlight) ui::PumpUntil([impl] { return !impl->answerInFlight; }, kAnswerDeliveryLimitMs);
  }

  // In silent mode the log-in dialog is dismissed: the load goes on without credentials, so the
  // server's refusal is what shows.
  static gboolean Authenticate(WebKitWebView*, WebKitAuthenticationRequest* request, gpointer data) {
    if (!static_cast<Impl*>(data)->silent) return FALSE;  // WebKit's own dialog
    webkit_authentication_request_authenticate(request, nullptr);
    return TRUE;
  }

  static gboolean Print(WebKitWebView*, WebKitPrintOperation*, gpointer data) {
    return static_cast<Impl*>(data)->silent ? TRUE : FALSE;
  }

  // Every download WebKit starts for a page of this view (a link with a download attribute, or
  // anything the response policy above did not catch) is cancelled here, before WebKit asks
  // where to write it; a cancelled download never picks a file. Downloads that belong to no view
  // are the main view's to cancel.
  static void DownloadStarted(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    auto* impl = static_cast<Impl*>(data);
    WebKitWebView* owner = webkit_download_get_web_view(download);
    if (owner != impl->view() && !(owner == nullptr && impl->opener == nullptr)) return;
    g_signal_connect(download, "decide-destination", G_CALLBACK(&RefuseDestination), nullptr);
    WebKitURIRequest* request = webkit_download_get_request(download);
    const std::string uri =
        request != nullptr && webkit_uri_request_get_uri(request) != nullptr ? webkit_uri_request_get_uri(request) : "";
    webkit_download_cancel(download);
    DownloadRefused(impl, uri.c_str());
  }

  // Should WebKit still ask for a place: none is given, the download stays cancelled, and the
  // default handler (the download folder) never runs.
  static gboolean RefuseDestination(WebKitDownload* download, gchar*, gpointer) {
    webkit_download_cancel(download);
    return TRUE;
  }

  static void Connect(Impl* impl) {
    impl->cancellable = g_cancellable_new();
    g_object_set_data(G_OBJECT(impl->widget), kImplKey, impl);
    g_signal_connect(impl->widget, "decide-policy", G_CALLBACK(&DecidePolicy), impl);
    g_signal_connect(impl->widget, "create", G_CALLBACK(&Create), impl);
    g_signal_connect(impl->widget, "script-dialog", G_CALLBACK(&ScriptDialog), impl);
    g_signal_connect(impl->widget, "authenticate", G_CALLBACK(&Authenticate), impl);
    g_signal_connect(impl->widget, "print", G_CALLBACK(&Print), impl);
    g_signal_connect(webkit_web_view_get_context(impl->view()), "download-started", G_CALLBACK(&DownloadStarted), impl);
  }
};

WebView::WebView() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.marker = MakeBridgeMarker();
  impl.contents = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_in_world(impl.contents, kLoadHandler, kWorld);
  g_signal_connect(impl.contents, (std::string("script-message-received::") + kLoadHandler).c_str(),
                   G_CALLBACK(&WebViewGlue::DocumentLoaded), &impl);
  const std::string notify = LoadNotificationScript();
  WebKitUserScript* loads =
      webkit_user_script_new_for_world(notify.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.contents, loads);
  webkit_user_script_unref(loads);
  const std::string bridge = BridgeScript(impl.marker);
  WebKitUserScript* external = webkit_user_script_new(bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl.contents, external);
  webkit_user_script_unref(external);

  impl.widget = GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", SharedContext(), "user-content-manager",
                                        impl.contents, nullptr));
  g_object_ref_sink(impl.widget);
  WebKitSettings* settings = webkit_web_view_get_settings(impl.view());
  // WebKit's own pop-up rule (its default): script opens a window only while it handles a click
  // or key press. Create adds one window per press.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  // Painting without the compositor: sooner on the screen, about 55 MB less, and what an X
  // server without a GPU does best.
  webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  g_signal_connect(impl.widget, "load-failed", G_CALLBACK(&WebViewGlue::LoadFailed), &impl);
  g_signal_connect(impl.widget, "button-press-event", G_CALLBACK(&WebViewGlue::Pressed), &impl);
  g_signal_connect(impl.widget, "key-press-event", G_CALLBACK(&WebViewGlue::Pressed), &impl);
  WebViewGlue::Connect(&impl);
}

WebView::WebView(WebView& opener) : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  impl.opener = opener.impl_.get();
  impl.marker = opener.impl_->marker;  // the same scripts run in its pages
  // Related: the same web process, settings and scripts, as a window a page opens must have.
  impl.widget = webkit_web_view_new_with_related_view(opener.impl_->view());
  g_object_ref_sink(impl.widget);
  WebViewGlue::Connect(&impl);
}

WebView::~WebView() {
  Impl& impl = *impl_;
  if (impl.pendingSource != 0) g_source_remove(impl.pendingSource);
  impl.closing = true;
  WebViewGlue::Answer(&impl, false);
  g_cancellable_cancel(impl.cancellable);
  g_object_unref(impl.cancellable);
  g_object_set_data(G_OBJECT(impl.widget), kImplKey, nullptr);
  g_signal_handlers_disconnect_by_data(impl.widget, &impl);
  g_signal_handlers_disconnect_by_data(webkit_web_view_get_context(impl.view()), &impl);
  gtk_widget_destroy(impl.widget);  // out of its window, if it is still in one
  g_object_unref(impl.widget);
  if (impl.contents != nullptr) {
    g_signal_handlers_disconnect_by_data(impl.contents, &impl);
    webkit_user_content_manager_unregister_script_message_handler_in_world(impl.contents, kLoadHandler, kWorld);
    g_object_unref(impl.contents);
  }
}

void WebView::UseDataFolder(const std::string& hostFolder) { g_dataFolder = hostFolder; }

namespace {

// The view WarmUp made ahead, until Make hands it out. UI thread. A process that never takes it
// ends without destroying it (the launcher's end skips static destructors).
std::unique_ptr<WebView>& ViewAhead() {
  static std::unique_ptr<WebView> view;
  return view;
}

}  // namespace

std::unique_ptr<WebView> WebView::Make() {
  if (ViewAhead()) return std::move(ViewAhead());
  return std::make_unique<WebView>();
}

void WebView::WarmUp(const std::string& address) {
  WebKitWebContext* context = SharedContext();
  if (!ViewAhead()) ViewAhead() = std::make_unique<WebView>();
  // Up to the first blank (a deployment's address may end in one).
  const std::string trimmed = address.substr(0, address.find_first_of(" \t\r\n"));
  GUri* uri = g_uri_parse(trimmed.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return;
  // The look-up starts the network process, which the first page needs anyway.
  if (const char* host = g_uri_get_host(uri); host != nullptr && *host != '\0') {
    webkit_web_context_prefetch_dns(context, host);
  }
  g_uri_unref(uri);
}

void WebView::SettleViewsIn(_GtkWidget* container) {
  GList* children = gtk_container_get_children(GTK_CONTAINER(container));
  for (GList* child = children; child != nullptr; child = child->next) {
    if (auto* impl = static_cast<Impl*>(g_object_get_data(G_OBJECT(child->data), kImplKey))) WebViewGlue::Settle(impl);
  }
  g_list_free(children);
}

GtkWidget* WebView::widget() const { return impl_->widget; }
bool WebView::forNewWindows() const { return impl_->opener != nullptr; }

void WebView::Navigate(const std::string& address) {
  if (!address.empty()) webkit_web_view_load_uri(impl_->view(), address.c_str());
}

void WebView::Reload() { webkit_web_view_reload(impl_->view()); }

std::string WebView::Address() const {
  const gchar* uri = webkit_web_view_get_uri(impl_->view());
  return uri != nullptr ? uri : "";
}

void WebView::SetSilent(bool silent) { impl_->silent = silent; }
bool WebView::IsSilent() const { return impl_->silent; }

void WebView::SetOnDocumentComplete(DocumentFn onDocumentComplete) {
  impl_->onDocumentComplete = std::move(onDocumentComplete);
}
void WebView::SetOnBeforeNavigate(BeforeNavigateFn onBeforeNavigate) {
  impl_->onBeforeNavigate = std::move(onBeforeNavigate);
}
void WebView::SetOnNewWindow(NewWindowFn onNewWindow) { impl_->onNewWindow = std::move(onNewWindow); }
void WebView::SetAppLogin(AppLoginFn appLogin) { impl_->appLogin = std::move(appLogin); }
void WebView::SetOnDownloadRefused(DownloadRefusedFn onDownloadRefused) {
  impl_->onDownloadRefused = std::move(onDownloadRefused);
}
void WebView::AnswerAppLogin(bool result) { WebViewGlue::Answer(impl_.get(), result); }

}  // namespace cvn::ui
