// The start-up benchmark's peer: the least a program on the same toolkit does to show a window
// like the launcher's (toolkit start, an undecorated 1280 x 725 window with a title, shown by a
// modal run). Ends on a close request.
#include <cstdio>

#include "platform/ui.h"
#include "platform/window.h"

int main() {
  if (!cvn::ui::Init()) {
    std::fputs("startup_peer: no X display\n", stderr);
    return 2;
  }
  cvn::ui::Window window(cvn::ui::Rect{0, 0, 1280, 725});
  window.SetTitle("Corvane");
  window.RunModal();
  return 0;
}
