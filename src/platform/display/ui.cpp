#include "platform/display/ui.h"

#include <gtk/gtk.h>
#include <pango/pangocairo.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace cvn::ui {
namespace {

std::atomic<bool> g_initialised{false};
std::atomic<std::thread::id> g_uiThread{};
std::mutex g_hookMutex;
MessageBoxHook g_hook;

// A message box open now: its nested loop keeps its ShowMessageBox call waiting; the dialog
// pointer goes null when the box is destroyed (answered or closed).
struct OpenBox {
  GMainLoop* loop;
  GtkWidget* dialog;
};

// The boxes open now, lowest first. UI thread only.
std::vector<OpenBox*> g_openBoxes;

// GTK 3 draws no picture for a message type: the theme's icon goes in front of the text, as
// a message box shows its icon.
void AddIcon(GtkWidget* dialog, MessageIcon icon) {
  const char* name = icon == MessageIcon::kWarning ? "dialog-warning"
                     : icon == MessageIcon::kError ? "dialog-error"
                                                   : "dialog-information";
  GtkWidget* text = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* row = gtk_widget_get_parent(text);
  if (row == nullptr || !GTK_IS_BOX(row)) return;
  GtkWidget* image = gtk_image_new_from_icon_name(name, GTK_ICON_SIZE_DIALOG);
  gtk_widget_set_valign(image, GTK_ALIGN_START);
  gtk_box_pack_start(GTK_BOX(row), image, FALSE, FALSE, 0);
  gtk_box_reorder_child(GTK_BOX(row), image, 0);
}

// GLib's idle queue orders everything a thread wrote before g_idle_add_full before the callback
// runs on the UI thread, but through futex locks that ThreadSanitizer cannot see (the call's
// mutex itself, made on the caller's stack, would look unordered to it). Every hand-over also
// passes this counter, released when queued and acquired when run: the same order, in a form it
// follows, for one atomic operation per call.
std::atomic<unsigned> g_handOvers{0};
void QueueHandOver() { g_handOvers.fetch_add(1, std::memory_order_release); }
void TakeHandOver() { static_cast<void>(g_handOvers.load(std::memory_order_acquire)); }

struct Call {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;  // what fn threw, for the caller
};

// UI thread. The caller holds call->mutex until it waits, so taking it here orders the hand-over
// of fn and the results (g_handOvers orders the making of the mutex itself). Notifying under the lock keeps the caller,
// whose stack holds *call, from returning before this function is done with it. Nothing may be
// thrown into GLib: an exception goes back to the caller.
gboolean RunCall(gpointer data) {
  TakeHandOver();
  auto* call = static_cast<Call*>(data);
  // Taken and left at once: fn runs without it, since fn may run a nested loop (a message box)
  // in which other calls run, and holding every caller's lock across them orders the locks
  // differently from one stack of boxes to the next.
  { std::lock_guard handOver(call->mutex); }
  std::exception_ptr error;
  try {
    call->fn();
  } catch (...) {
    error = std::current_exception();
  }
  std::lock_guard lock(call->mutex);
  // Moved, not copied: this thread keeps no reference to the exception, so the caller's is the
  // last and the exception ends on the caller's thread, after its last read of it.
  call->error = std::move(error);
  call->done = true;
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean RunPosted(gpointer data) {
  TakeHandOver();
  std::unique_ptr<std::function<void()>> fn(static_cast<std::function<void()>*>(data));
  try {
    (*fn)();
  } catch (...) {
    std::fputs("cvn: a call posted to the UI thread failed\n", stderr);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

bool Init(std::string* why) {
  if (g_initialised) return true;
  gdk_set_allowed_backends("x11");
  if (!gtk_init_check(nullptr, nullptr)) {
    if (why != nullptr) {
      const char* name = gdk_get_display_arg_name();
      if (name == nullptr) name = g_getenv("DISPLAY");
      *why = std::string("GTK cannot open the X display \"") + (name != nullptr ? name : "") + "\"";
    }
    return false;
  }
  g_uiThread = std::this_thread::get_id();
  g_initialised = true;
  return true;
}

bool IsInitialised() { return g_initialised; }

bool IsUiThread() { return g_uiThread.load() == std::this_thread::get_id(); }

void MarkUiThreadForTesting() { g_uiThread = std::this_thread::get_id(); }

void Invoke(const std::function<void()>& fn) {
  if (IsUiThread()) {
    fn();
    return;
  }
  Call call;
  call.fn = fn;
  std::unique_lock lock(call.mutex);
  // Always queued for the UI thread: g_main_context_invoke would run fn right here on this
  // thread whenever the UI thread sits between two loop iterations (the context is free then).
  QueueHandOver();
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunCall, &call, nullptr);
  call.cv.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void Post(std::function<void()> fn) {
  // Ownership passes to the idle source; RunPosted takes it back.
  auto owned = std::make_unique<std::function<void()>>(std::move(fn));
  QueueHandOver();
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunPosted, owned.release(), nullptr);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 10 ms so the condition is looked at again.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(
        tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
    g_source_attach(tick, nullptr);
    g_main_context_iteration(nullptr, TRUE);
    g_source_destroy(tick);
    g_source_unref(tick);
  }
  return true;
}

void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon) {
  Invoke([&] {
    {
      std::unique_lock lock(g_hookMutex);
      if (g_hook) {
        MessageBoxHook hook = g_hook;
        lock.unlock();
        hook(text, caption);
        return;
      }
    }
    const GtkMessageType type = icon == MessageIcon::kWarning ? GTK_MESSAGE_WARNING
                                : icon == MessageIcon::kError ? GTK_MESSAGE_ERROR
                                                              : GTK_MESSAGE_INFO;
    // Not modal: an ownerless message box leaves the program's other windows usable. A nested
    // loop keeps this call waiting until the box is dismissed.
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GtkDialogFlags(0), type, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
    AddIcon(dialog, icon);
    // Wide enough for the window manager to show the whole caption (GTK sizes the box by its
    // text alone, and a short text gave a caption cut to its first and last characters).
    gtk_widget_set_size_request(dialog, MessageBoxMinWidth(caption), -1);
    OpenBox box{g_main_loop_new(nullptr, FALSE), dialog};
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&box.dialog));
    // An answer (OK, Enter, Escape, the title bar's close) destroys the box at once, whatever
    // box lies above it: the box goes off the screen as soon as it is answered. Its loop then
    // quits; the nested loops return last in, first out, so the call of an answered box that
    // lies below another returns once the boxes above it have been answered.
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(gtk_widget_destroy), dialog);
    g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(g_main_loop_quit), box.loop);
    gtk_widget_show_all(dialog);
    g_openBoxes.push_back(&box);
    g_main_loop_run(box.loop);
    std::erase(g_openBoxes, &box);
    if (box.dialog != nullptr) {
      g_object_remove_weak_pointer(G_OBJECT(box.dialog), reinterpret_cast<gpointer*>(&box.dialog));
      gtk_widget_destroy(box.dialog);
    }
    g_main_loop_unref(box.loop);
  });
}

void CloseMessageBoxes() {
  // Each destroyed box quits its own loop; its call returns once the loops above it have.
  // A copy: destroying a box clears its entry's dialog pointer.
  const std::vector<OpenBox*> open = g_openBoxes;
  for (OpenBox* box : open) {
    if (box->dialog != nullptr) gtk_widget_destroy(box->dialog);
  }
}

int CaptionTextWidth(const std::string& caption) {
  // The title font: the toolkit's own font in bold, as title bars draw it (the window
  // manager's theme is not ours to read).
  PangoFontMap* fonts = pango_cairo_font_map_get_default();
  PangoContext* context = pango_font_map_create_context(fonts);
  gchar* fontName = nullptr;
  g_object_get(gtk_settings_get_default(), "gtk-font-name", &fontName, nullptr);
  PangoFontDescription* font = pango_font_description_from_string(fontName != nullptr ? fontName : "Sans 10");
  g_free(fontName);
  pango_font_description_set_weight(font, PANGO_WEIGHT_BOLD);
  PangoLayout* layout = pango_layout_new(context);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, caption.c_str(), -1);
  int width = 0;
  pango_layout_get_pixel_size(layout, &width, nullptr);
  g_object_unref(layout);
  pango_font_description_free(font);
  g_object_unref(context);
  return width;
}

int MessageBoxMinWidth(const std::string& caption) { return CaptionTextWidth(caption) + kCaptionFrameAllowance; }

void SetMessageBoxHookForTesting(MessageBoxHook hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

}  // namespace cvn::ui
