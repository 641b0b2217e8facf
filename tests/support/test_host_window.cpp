/*
 * Builds a one-colour test window whose background paint counts itself; ShowAndWait pumps the UI
 * loop until at least one paint has run and the X server reports the window viewable.
 */
#include "support/test_host_window.h"

#include <cstdlib>

#include "platform/display/ui.h"

namespace cvn::test {

TestHostWindow::TestHostWindow(int width, int height, gfx::Rgb background)
    : window_(ui::Rect{0, 0, width, height}), x_(std::getenv("DISPLAY") != nullptr ? std::getenv("DISPLAY") : "") {
  window_.SetBackgroundPaint([this, background](gfx::Canvas& canvas) {
    canvas.FillRect(0, 0, canvas.width(), canvas.height(), background);
    ++draws_;
  });
}

bool TestHostWindow::ShowAndWait(int timeoutMs) {
  window_.ShowNormal();
  return ui::PumpUntil([&] { return draws_ > 0 && x_.IsShown(window_.Xid()); }, timeoutMs);
}

}  // namespace cvn::test
