// The GTK main thread ("the UI thread") and the one way to reach it from other threads.
//
// Every window operation runs on the UI thread. A worker thread hands work over with Invoke,
// which waits until the work has run there (as a synchronous window message would), or with
// Post, which does not wait. The UI thread must be running the GLib main loop (a modal loop, a
// message box's loop, or a test's loop) for handed-over work to run.
#pragma once

#include <functional>
#include <string>

namespace cvn::ui {

// Opens the X display and initialises GTK on the calling thread, which becomes the UI thread.
// False (with nothing else done) when there is no usable display; `why` then says what failed.
bool Init(std::string* why = nullptr);
bool IsInitialised();

// Whether the calling thread is the UI thread.
bool IsUiThread();
// Makes the calling thread the UI thread without a display (tests of pure drawing code).
void MarkUiThreadForTesting();

// Runs fn on the UI thread and waits for it; runs it at once when called there. An exception
// thrown by fn is caught on the UI thread and thrown again here, in the calling thread.
void Invoke(const std::function<void()>& fn);
// Queues fn to run on the UI thread. An exception thrown by fn ends there (with a line on
// stderr): nobody waits for it.
void Post(std::function<void()> fn);

// Runs the main loop on the UI thread until `done` is true or the timeout passes (tests, and the
// window waiting for its worker threads, which may wait for the UI thread meanwhile).
bool PumpUntil(const std::function<bool()>& done, int timeoutMs);

enum class MessageIcon { kWarning, kInformation, kError };

// A message box with an OK button, the theme's icon for `icon` and no owner: shown on the UI
// thread (from any thread), and returns when the user has dismissed it. Other windows of the
// program stay usable meanwhile. A dismissed box leaves the screen at once. Several boxes may
// be open at once and answered in any order: each call returns once its own box and every box
// opened after it are answered (the nested loops end last in, first out).
void ShowMessageBox(const std::string& text, const std::string& caption, MessageIcon icon);

// Closes every message box open now; their ShowMessageBox calls return as if dismissed. UI
// thread (a window's modal run ends this way, whoever raised the boxes).
void CloseMessageBoxes();

// The width in pixels of a caption in the title font (the toolkit's font, bold). UI thread.
int CaptionTextWidth(const std::string& caption);
// Room a window manager's title bar takes besides the caption: its buttons (close, maximise,
// minimise, a menu or icon) and borders.
inline constexpr int kCaptionFrameAllowance = 112;
// The least width of a message box with that caption, so the title bar shows it whole.
int MessageBoxMinWidth(const std::string& caption);

// For tests: called on the UI thread instead of showing a box; the box counts as dismissed
// when it returns.
using MessageBoxHook = std::function<void(const std::string& text, const std::string& caption)>;
void SetMessageBoxHookForTesting(MessageBoxHook hook);

}  // namespace cvn::ui
