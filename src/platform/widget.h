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

#include "platform/canvas.h"
#include "platform/image.h"

struct _GtkWidget;  // GtkWidget

namespace cvn::ui {

class Widget {
 public:
  using PaintFn = std::function<void(gfx::Canvas&)>;
  using ClickFn = std::function<void()>;

  explicit Widget(bool framed = false);
  ~Widget();
  Widget(const Widget&) = delete;
  Widget& operator=(const Widget&) = delete;

  // The paint callback draws the client area; the click callback hears clicks. Either may be
  // empty. Exceptions thrown by them are swallowed at the GTK boundary.
  void SetPaint(PaintFn paint);
  void SetClick(ClickFn click);

  // Position in the parent window's coordinates and outer size (border included). Applies at
  // once when the widget sits in a fixed-position container, otherwise when it is put in one.
  void Move(int x, int y, int width, int height);
  // Puts the widget into a GtkFixed or GtkLayout container at its position (platform code:
  // the window that holds the controls). False for any other container.
  bool PutInto(_GtkWidget* container);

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

  // The GTK widget, for platform code only.
  _GtkWidget* native() const { return widget_; }

 private:
  friend struct WidgetGlue;

  _GtkWidget* widget_ = nullptr;  // one reference of ours
  bool framed_;
  bool pressed_ = false;
  int x_ = 0, y_ = 0, width_ = 0, height_ = 0;
  PaintFn paint_;
  ClickFn click_;
};

// For tests of single controls: a plain undecorated top-level window of one colour holding
// widgets at fixed positions, with a way to click it and to read back what it shows.
class TestHostWindow {
 public:
  // Call before ui::Init: GDK's XInput 2 event path ignores the core button events that Click
  // sends, so test programs that click use the core pointer events (still routed by GDK to
  // the widget under the point).
  static void PrepareClicksBeforeInit();

  TestHostWindow(int width, int height, gfx::Rgb background);
  ~TestHostWindow();
  TestHostWindow(const TestHostWindow&) = delete;
  TestHostWindow& operator=(const TestHostWindow&) = delete;

  bool Put(Widget& widget);
  // Shows the window and runs the main loop until it has been painted once.
  bool ShowAndWait(int timeoutMs);
  // Sends a primary button press and release at a window point (through the X server, so
  // GDK finds the widget under the point as it does for a real click).
  bool Click(int x, int y);
  // What the window shows now, read back from the X server; opaque BGRA.
  gfx::Image Capture();

 private:
  friend struct WidgetGlue;
  _GtkWidget* window_ = nullptr;  // owned: destroyed with this object
  _GtkWidget* fixed_ = nullptr;   // owned by the window
  gfx::Rgb background_;
  int width_, height_;
  int draws_ = 0;
};

}  // namespace cvn::ui
