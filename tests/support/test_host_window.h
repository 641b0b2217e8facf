// For tests of single controls: a plain window of one colour holding widgets at fixed
// positions, with a way to click it and to read back what it shows. On the test program's own
// display (OwnDisplay), in this process's UI thread.
#pragma once

#include "platform/display/canvas.h"
#include "platform/display/widget.h"
#include "platform/display/window.h"
#include "platform/image.h"
#include "support/x_client.h"

namespace cvn::test {

class TestHostWindow {
 public:
  TestHostWindow(int width, int height, gfx::Rgb background);

  bool Put(ui::Widget& widget) { return window_.Put(widget); }
  // Shows the window and runs the main loop until it has been painted once.
  bool ShowAndWait(int timeoutMs);
  // A primary button press and release at a window point, as a user makes them (through the X
  // server, so the toolkit finds the widget under the point itself).
  void Click(int x, int y) { x_.Click(window_.Xid(), x, y); }
  // What the window shows now, read back from the X server; opaque BGRA.
  gfx::Image Capture() const { return window_.Capture(); }

 private:
  ui::Window window_;
  XClient x_;
  int draws_ = 0;
};

}  // namespace cvn::test
