// The launcher's top-level window: the stand-in for a borderless dialog window.
//
// A Window is undecorated and of a fixed size. It paints its background through a callback,
// may be shaped by a list of rectangles (outside them it neither shows nor takes input), and
// holds the project's own controls at fixed positions in its own coordinates. A press of the
// primary button on its background (not on a control or any other child with input of its own)
// moves the window with the pointer, as a window whose every point is its caption would.
//
// Keys and requests: Escape and a close request from the window manager call the cancel
// callback, Enter calls the ok callback (by default cancel ends the modal run and ok does
// nothing). A client message of the type kCopyDataAtom sent to the window by any X client
// calls the copy-data callback.
//
// RunModal shows the window and runs the main loop until EndModal is called or the window is
// destroyed; the window is destroyed when the run ends, and every later call does nothing.
//
// Every member runs on the UI thread, after ui::Init.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/display/canvas.h"
#include "platform/image.h"

namespace cvn::ui {

class Widget;
class TextLabel;
class WebView;

// A rectangle in pixels; right and bottom edges exclusive (x + width, y + height).
struct Rect {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  friend bool operator==(const Rect&, const Rect&) = default;
};

// The client message that stands in for WM_COPYDATA (format 32):
//   l[0] the sender's X window id (0 when it has none), l[1] the sender's own value (dwData),
//   l[2] the number of data bytes (cbData), l[3] the atom of a property on the sender's window
//   that holds those bytes (None when there are none), l[4] 0.
inline constexpr const char* kCopyDataAtom = "_CORVANE_COPYDATA";

struct CopyData {
  unsigned long sender = 0;
  long value = 0;
  long size = 0;
  unsigned long property = 0;
};

class Window {
 public:
  using PaintFn = std::function<void(gfx::Canvas&)>;

  // An undecorated, unresizable window at `place`, not shown yet. Its X window exists from here
  // on (so it has an id and can be found by its title).
  explicit Window(const Rect& place);
  ~Window();
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

  void SetTitle(const std::string& utf8Title);
  // The icon of the window (task bar, window list) from a straight-alpha picture; an empty
  // picture removes it.
  void SetIcon(const gfx::Image& picture);
  // Paints the background before the children draw over it. The canvas covers the whole
  // window and starts opaque black; an empty callback leaves it black.
  void SetBackgroundPaint(PaintFn paint);
  // The window consists of the union of these rectangles from now on; an empty list makes it
  // rectangular again.
  void SetShape(const std::vector<Rect>& rectangles);
  void SetKeepAbove(bool above);
  // Moves the window and gives it a new fixed size.
  void MoveTo(int x, int y, int width, int height);
  // Position on the screen and size.
  Rect GetRect() const;

  // Minimises the window (under a window manager).
  void Minimize();
  // Shows it normally: mapped, restored when minimised.
  void ShowNormal();
  // Raises it and asks for the input focus.
  void Present();
  bool IsVisible() const;

  // The X window id (0 once destroyed).
  unsigned long Xid() const;

  // Children at fixed positions. A Widget goes where its Move put it; a label or a web view into
  // `place`, shown. False when the child already sits in a window or this one is gone, and for
  // a web view made for new windows (those are never shown).
  bool Put(Widget& widget);
  bool Put(TextLabel& label, const Rect& place);
  bool Put(WebView& view, const Rect& place);

  void SetOnOk(std::function<void()> onOk);
  void SetOnCancel(std::function<void()> onCancel);
  void SetOnCopyData(std::function<void(const CopyData&)> onCopyData);
  // Runs `fn` once, on the UI thread, as soon as RunModal has shown the window (its map request
  // sent), before the main loop runs: whatever a close request does next, the window was shown.
  void SetOnShown(std::function<void()> fn);

  // Runs `fn` once, on the UI thread, right after the shown window's first frame is drawn: work
  // that holds the main loop for a while (making a web view) then does not hold the window back
  // from the screen. Not run when the window is destroyed first; a later call replaces a `fn`
  // still waiting.
  void AfterFirstFrame(std::function<void()> fn);

  // Shows the window and runs the main loop until EndModal or Destroy; then destroys the
  // window and gives EndModal's result (-1 when it was destroyed).
  int RunModal();
  // Both end the modal run at once: message boxes still open (whichever thread raised them)
  // are closed with it, as their loops would hold the run.
  void EndModal(int result);
  // Destroys the window.
  void Destroy();
  bool IsDestroyed() const;

  // What the window shows now, read back from the X server (opaque BGRA); empty when it is not
  // on screen. Parts outside the shape come back as the server has them.
  gfx::Image Capture() const;

 private:
  friend struct WindowGlue;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The size of a full-screen window's client area on the primary monitor: the monitor's work
// area (the screen without the panels a window manager reserves).
Rect PrimaryWorkArea();

}  // namespace cvn::ui
