/*
 * Opens its own connection to the display, creates a 200x100 window there with the title, maps it,
 * and reports whether it is stacked topmost or holds the input focus; the destructor destroys it
 * and closes the connection.
 */
#include "support/x_window.h"

#include <X11/Xlib.h>

namespace cvn::test {
namespace {
Display* D(void* d) { return static_cast<Display*>(d); }
}  // namespace

ForeignWindow::ForeignWindow(const std::string& title, const std::string& display)
    : display_(XOpenDisplay(display.c_str())) {
  if (display_ == nullptr) return;
  window_ = XCreateSimpleWindow(D(display_), DefaultRootWindow(D(display_)), 10, 10, 200, 100, 0, 0, 0);
  XStoreName(D(display_), window_, title.c_str());
  XMapWindow(D(display_), window_);
  // The sync makes the map request reach the server before the constructor returns, so a test can
  // look for the window at once.
  XSync(D(display_), False);
}

ForeignWindow::~ForeignWindow() {
  if (display_ == nullptr) return;
  XDestroyWindow(D(display_), window_);
  XCloseDisplay(D(display_));
}

bool ForeignWindow::IsTopmost() const {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  XQueryTree(D(display_), DefaultRootWindow(D(display_)), &root, &parent, &kids, &n);
  // XQueryTree lists the root's children from bottom to top, so the last one is the topmost; an
  // empty list gives false.
  const bool top = n > 0 && kids[n - 1] == window_;
  if (kids != nullptr) XFree(kids);
  return top;
}

bool ForeignWindow::HasFocus() const {
  Window focus = 0;
  int revert = 0;
  XGetInputFocus(D(display_), &focus, &revert);
  return focus == window_;
}

}  // namespace cvn::test
