/*
 * Implements Connection over raw Xlib. FindTopLevelWindow walks the root's children, descends
 * through any window manager frame to the window carrying WM_STATE, and compares its title
 * (_NET_WM_NAME, else WM_NAME). ActivateWindow maps the window, then either asks a running EWMH
 * window manager through client messages sent to the root, or raises and focuses the window
 * itself. Connection owns the Display* opened by Open; the destructor and move assignment close
 * it, and a moved-from object holds null.
 */
#include "platform/display/x11window.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

namespace cvn::x11 {
namespace {

// Lets unique_ptr release buffers that Xlib allocated; a null pointer is skipped.
struct XFreeDeleter {
  void operator()(void* p) const {
    if (p != nullptr) XFree(p);
  }
};

// A window property as raw bytes; empty when absent.
std::string Property(Display* d, Window w, Atom property, Atom type) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // Reads from offset 0 without deleting the property; a failed request gives an empty string.
  if (XGetWindowProperty(d, w, property, 0, 1 << 16, False, type, &actualType, &format, &count, &after, &data) !=
      Success) {
    return {};
  }
  // Takes ownership first, so the buffer is freed on every return below.
  std::unique_ptr<unsigned char, XFreeDeleter> owner(data);
  if (data == nullptr || actualType == None) return {};
  // Bytes are items times bytes per item, e.g. 5 items at format 8 give 5 bytes.
  return std::string(reinterpret_cast<char*>(data), count * static_cast<unsigned long>(format / 8));
}

bool HasProperty(Display* d, Window w, Atom property) {
  Atom actualType = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of 0 asks only for the type; an actual type of None means the property is absent.
  const bool ok = XGetWindowProperty(d, w, property, 0, 0, False, AnyPropertyType, &actualType, &format, &count, &after,
                                     &data) == Success;
  if (data != nullptr) XFree(data);
  return ok && actualType != None;
}

std::string Title(Display* d, Window w) {
  // An absent or empty UTF-8 title falls back to WM_NAME of any type.
  std::string name = Property(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
  if (name.empty()) name = Property(d, w, XA_WM_NAME, AnyPropertyType);
  return name;
}

std::vector<Window> Children(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  // A failed query, e.g. for a window already gone, gives no children.
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {};
  std::unique_ptr<Window, XFreeDeleter> owner(kids);
  return std::vector<Window>(kids, kids + n);
}

// The application's window under a top-level one: itself when no window manager reparented it,
// else the descendant that carries WM_STATE.
Window ClientOf(Display* d, Window top, Atom wmState) {
  if (HasProperty(d, top, wmState)) return top;
  // Breadth first, so the nearest descendant with WM_STATE wins; with none, `top` itself is
  // returned.
  std::deque<Window> queue(1, top);
  while (!queue.empty()) {
    const Window w = queue.front();
    queue.pop_front();
    for (Window kid : Children(d, w)) {
      if (HasProperty(d, kid, wmState)) return kid;
      queue.push_back(kid);
    }
  }
  return top;
}

// A running window manager: the check window named on the root must name itself (the property
// stays on the root after a window manager has exited).
bool WindowManagerRuns(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  const std::string onRoot = Property(d, DefaultRootWindow(d), check, XA_WINDOW);
  // Fewer bytes than a window id means no check window is named.
  if (onRoot.size() < sizeof(Window)) return false;
  Window w = 0;
  std::memcpy(&w, onRoot.data(), sizeof w);
  // A vanished window makes the request fail: catch that instead of dying.
  XSync(d, False);
  // The first XSync makes earlier requests report their errors before this handler, which ignores
  // errors, is installed; the second makes this request's error arrive while the handler is still
  // in place.
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const std::string onCheck = Property(d, w, check, XA_WINDOW);
  XSync(d, False);
  XSetErrorHandler(previous);
  Window self = 0;
  if (onCheck.size() < sizeof(Window)) return false;
  std::memcpy(&self, onCheck.data(), sizeof self);
  return self == w;
}

void SendClientMessage(Display* d, Window w, const char* type, long l0, long l1, long l2) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, type, False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = l0;
  ev.xclient.data.l[1] = l1;
  ev.xclient.data.l[2] = l2;
  // Sent to the root with the substructure masks, so the window manager receives it; `window`
  // names the target.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
}

}  // namespace

std::string Connection::Name() const {
  const char* name = DisplayString(static_cast<Display*>(display_));
  return name != nullptr ? name : "";
}

std::optional<Connection> Connection::Open() {
  Display* d = XOpenDisplay(nullptr);
  if (d == nullptr) return std::nullopt;
  return Connection(d);
}

// The moved-from object holds null, so its destructor closes nothing.
Connection::Connection(Connection&& other) noexcept : display_(std::exchange(other.display_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  // Without this check, self-assignment would close the display and then keep it.
  if (this != &other) {
    if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
    display_ = std::exchange(other.display_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (display_ != nullptr) XCloseDisplay(static_cast<Display*>(display_));
}

std::optional<unsigned long> Connection::FindTopLevelWindow(const std::string& title) const {
  Display* d = static_cast<Display*>(display_);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  for (Window top : Children(d, DefaultRootWindow(d))) {
    const Window client = ClientOf(d, top, wmState);
    // The match is exact, and the client window is returned rather than its frame.
    if (Title(d, client) == title) return client;
  }
  return std::nullopt;
}

void Connection::ActivateWindow(unsigned long window) const {
  Display* d = static_cast<Display*>(display_);
  XMapWindow(d, window);
  if (WindowManagerRuns(d)) {
    constexpr long kRemove = 0, kAdd = 1, kFromApplication = 1;
    const long above = static_cast<long>(XInternAtom(d, "_NET_WM_STATE_ABOVE", False));
    // Adding and then removing the above state lifts the window over the others and leaves it in
    // the normal layer.
    SendClientMessage(d, window, "_NET_WM_STATE", kAdd, above, 0);
    SendClientMessage(d, window, "_NET_WM_STATE", kRemove, above, 0);
    // Source 1 marks the request as coming from an application.
    SendClientMessage(d, window, "_NET_ACTIVE_WINDOW", kFromApplication, CurrentTime, 0);
  } else {
    XRaiseWindow(d, window);
    // Makes the server process the map and raise before focus is set.
    XSync(d, False);
    // Focus needs a viewable window; a window just mapped may not be yet.
    auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    XSetInputFocus(d, window, RevertToParent, CurrentTime);
    XSync(d, False);
    XSetErrorHandler(previous);
  }
  // Sends the queued requests, since none of them waits for a reply.
  XFlush(d);
}

}  // namespace cvn::x11
