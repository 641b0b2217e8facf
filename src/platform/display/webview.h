// An embedded web view: the stand-in for a browser control hosted in a window.
//
// A WebView shows pages in a window (ui::Window::Put places it). Around the pages it offers what
// the launcher needs of a browser control:
// - a notification for every document that finishes loading: the page and each of its frames,
//   on every load and reload. A load that fails counts as one document (the browser shows its
//   error page in its place);
// - a say over each navigation of the view, before it starts (the page, its frames), told
//   whether the navigation answers a click or key press of the player's that no other new
//   window has answered yet;
// - the new windows its pages ask for (window.open, a link with a new-window target) go to
//   another WebView made for that purpose (see the second constructor), or nowhere. A page gets
//   a new window only while it handles a click or key press of the player's in the view, and at
//   most one for each such press: everything else is refused before the callback is asked (a
//   page in a loop gets nothing, and nothing is reported about it);
// - no downloads, ever: a response the view would hand to a download instead of showing it (an
//   attachment, a type it cannot show) is not loaded, and a download started any other way (a
//   link with a download attribute) is cancelled before its file is chosen, so nothing is
//   written. Each is reported once with its address;
// - silent mode: no script dialog (alert, confirm, prompt, leaving the page), log-in dialog or
//   print dialog of the pages ever shows; each is answered as if dismissed (a page may always be
//   left);
// - window.external in every frame: a frozen object with exactly one method, AppLogin(text),
//   which calls the view's AppLogin callback synchronously with the text (as a string) and the
//   calling document's origin, and returns its boolean. Pages cannot replace or redefine it, and
//   it reads like a built-in function; a page that replaces window.prompt, XMLHttpRequest or
//   anything else of its own does not reach it. The page waits for the answer; meanwhile the callback runs from the
//   main loop. A frame sandboxed without "allow-modals" cannot show dialogs, and cannot reach the launcher either:
//   AppLogin returns false there without calling back.
//
// Every member and every callback runs on the UI thread, after ui::Init. A callback may run a
// nested main loop (a message box) and may destroy the window the view sits in, but not the
// WebView object itself. Exceptions thrown by callbacks end at the toolkit boundary.
#pragma once

#include <functional>
#include <memory>
#include <string>

struct _GtkWidget;  // GtkWidget

namespace cvn::ui {

class WebView {
 public:
  using DocumentFn = std::function<void(const std::string& address)>;
  // True cancels the navigation. `byPlayer`: the navigation answers a press of the player's that
  // no other new window used (in a view for new windows: the press in its opener).
  using BeforeNavigateFn = std::function<bool(const std::string& address, bool byPlayer)>;
  // A download refused: the address it would have fetched.
  using DownloadRefusedFn = std::function<void(const std::string& address)>;
  // The view that takes a new window, or null to refuse it (window.open then gives null).
  using NewWindowFn = std::function<WebView*()>;
  // `origin`: the origin of the document that called, as the browser writes it
  // ("http://host:port"; "null" for a document without one, a sandboxed frame's say), taken as
  // the document started, before any script of its own ran.
  using AppLoginFn = std::function<bool(const std::string& text, const std::string& origin)>;

  // A view for a window, showing nothing yet.
  WebView();
  // A hidden view for the new windows that the pages of `opener` ask for: opener's new-window
  // callback may hand out this view (again and again). It is never shown and reports no
  // documents: the only documents it ever holds are a new window's empty page and what the
  // opener's pages write into it, never one of its own navigations. Its pages (those few) share
  // the opener's window.external and settings.
  explicit WebView(WebView& opener);
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  // The folder (POSIX path) under which every view of the process keeps its web data
  // ("data": storage, cookies, databases) and cache ("cache"). Call before the first view is
  // made; without it WebKit's default folders under the user's home are used.
  static void UseDataFolder(const std::string& hostFolder);
  // Starts the web engine ahead of the first view, after UseDataFolder: the views' context, its
  // network process, which looks up the host of `address` (a page's address; no look-up when it
  // has none), and a view made ahead, whose web process starts meanwhile. Nothing is loaded and
  // nothing shows. UI thread.
  static void WarmUp(const std::string& address);
  // A view for a window: the one WarmUp made, the first time, else a new one. UI thread.
  static std::unique_ptr<WebView> Make();

  // Loads the address (as the browser reads it: blanks around it do not count). An empty address
  // loads nothing.
  void Navigate(const std::string& address);
  // Loads the current page again.
  void Reload();
  // The address of the page shown (or being loaded); empty before the first navigation.
  std::string Address() const;

  void SetSilent(bool silent);
  bool IsSilent() const;

  void SetOnDocumentComplete(DocumentFn onDocumentComplete);
  void SetOnBeforeNavigate(BeforeNavigateFn onBeforeNavigate);
  void SetOnNewWindow(NewWindowFn onNewWindow);
  // Without a callback AppLogin returns false.
  void SetAppLogin(AppLoginFn appLogin);
  void SetOnDownloadRefused(DownloadRefusedFn onDownloadRefused);
  // From inside the AppLogin callback: gives the page its answer now rather than when the
  // callback returns (which then changes nothing). The callback calls it before it destroys the
  // window the view sits in, so that the page still receives the answer: the window, as it is
  // destroyed, waits (up to a few seconds, running the main loop) until the page has it, and no
  // callback of the view runs meanwhile.
  void AnswerAppLogin(bool result);

 private:
  friend class Window;
  friend struct WindowGlue;
  // The window `container` (a GtkContainer) is about to be destroyed and its views with it: each
  // view in it stops calling back, and one that just answered an AppLogin call waits until the
  // page has taken the answer. UI thread.
  static void SettleViewsIn(_GtkWidget* container);
  friend struct WebViewGlue;
  struct Impl;
  _GtkWidget* widget() const;
  bool forNewWindows() const;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cvn::ui
