#include "platform/ui.h"

#include <gtk/gtk.h>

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

// The loops of the message boxes open now, each keeping its ShowMessageBox call waiting. UI
// thread only.
std::vector<GMainLoop*> g_openBoxes;

struct Call {
  std::function<void()> fn;
  std::mutex mutex;
  std::condition_variable cv;
  bool done = false;
  std::exception_ptr error;  // what fn threw, for the caller
};

// UI thread. The caller holds call->mutex until it waits, so taking it here orders the hand-over
// (ThreadSanitizer cannot see GLib's own locking). Notifying under the lock keeps the caller,
// whose stack holds *call, from returning before this function is done with it. Nothing may be
// thrown into GLib: an exception goes back to the caller.
gboolean RunCall(gpointer data) {
  auto* call = static_cast<Call*>(data);
  std::lock_guard lock(call->mutex);
  try {
    call->fn();
  } catch (...) {
    call->error = std::current_exception();
  }
  call->done = true;
  call->cv.notify_all();
  return G_SOURCE_REMOVE;
}

gboolean RunPosted(gpointer data) {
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
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunCall, &call, nullptr);
  call.cv.wait(lock, [&] { return call.done; });
  if (call.error) std::rethrow_exception(call.error);
}

void Post(std::function<void()> fn) {
  // Ownership passes to the idle source; RunPosted takes it back.
  g_idle_add_full(G_PRIORITY_DEFAULT, &RunPosted, std::make_unique<std::function<void()>>(std::move(fn)).release(),
                  nullptr);
}

bool PumpUntil(const std::function<bool()>& done, int timeoutMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return done();
    // Wake at least every 10 ms so the condition is looked at again.
    GSource* tick = g_timeout_source_new(10);
    g_source_set_callback(tick, [](gpointer) { return G_SOURCE_REMOVE; }, nullptr, nullptr);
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
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    g_object_add_weak_pointer(G_OBJECT(dialog), reinterpret_cast<gpointer*>(&dialog));
    g_signal_connect_swapped(dialog, "response", G_CALLBACK(g_main_loop_quit), loop);
    g_signal_connect_swapped(dialog, "destroy", G_CALLBACK(g_main_loop_quit), loop);
    gtk_widget_show_all(dialog);
    g_openBoxes.push_back(loop);
    g_main_loop_run(loop);
    std::erase(g_openBoxes, loop);
    if (dialog != nullptr) gtk_widget_destroy(dialog);  // quits the loop again: harmless
    g_main_loop_unref(loop);
  });
}

void CloseMessageBoxes() {
  // Each box's own call destroys it once its loop has returned.
  for (GMainLoop* loop : g_openBoxes) g_main_loop_quit(loop);
}

void SetMessageBoxHookForTesting(MessageBoxHook hook) {
  std::lock_guard lock(g_hookMutex);
  g_hook = std::move(hook);
}

}  // namespace cvn::ui
