// Child widgets that paint themselves: the stand-in for owner-drawn child windows (the image
// buttons and the progress bar of the launcher's window).
//
// A Widget is a rectangle inside its parent window. It has no look of its own: it draws
// nothing but what its paint callback draws, on top of whatever its parent has already painted
// beneath it, so transparent parts of a picture let the parent's background through. A primary
// button press and release both inside the rectangle is a click, whatever is painted there.
// The pointer over it is the default arrow. A framed widget has a 1-pixel black border, drawn
// here like the system draws a child window's border; its paint callback gets the client area
// inside that border.
//
// Every member runs on the UI thread, after ui::Init.
#pragma once

#include <functional>

#include "platform/display/canvas.h"

struct _GtkWidget;  // GtkWidget

namespace cvn::ui {

class Widget {
 public:
  using PaintFn = std::function<void(gfx::Canvas&)>;
  using ClickFn = std::function<void()>;

  // A widget that takes no input lets presses through to the window beneath (which may then
  // start a drag); it only draws.
  explicit Widget(bool framed = false, bool takesInput = true);
  ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The paint callback draws the client area; the click callback hears clicks. Either may be
  // empty. Exceptions thrown by them are swallowed at the GTK boundary.
  void SetPaint(PaintFn paint);
  void SetClick(ClickFn click);

  // Position in the parent window's coordinates and outer size (border included). Applies at
  // once when the widget sits in a window, otherwise when it is put in one (ui::Window::Put).
  void Move(int x, int y, int width, int height);

  void Show(bool visible);
  // Asks for a repaint at the next frame.
  void Invalidate();
  // Repaints now, before returning, when the widget is on screen (what a paint handler called
  // directly does); nothing when it is not drawable.
  void PaintNow();

  int x() const { return x_; }
  int y() const { return y_; }
  int width() const { return width_; }
  int height() const { return height_; }
  int clientWidth() const;
  int clientHeight() const;
  bool framed() const { return framed_; }

 private:
  friend struct WidgetGlue;
  friend class Window;

  // Puts the widget into a GtkFixed or GtkLayout container at its position. False for any
  // other container, or when it already has a parent.
  bool PutInto(_GtkWidget* container);

  _GtkWidget* widget_ = nullptr;  // one reference of ours
  bool framed_;
  bool pressed_ = false;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  PaintFn paint_;
  ClickFn click_;
};

}  // namespace cvn::ui
