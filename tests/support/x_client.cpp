/*
 * Drives and inspects an X display for tests through Xlib and the XTest extension, over one
 * connection opened in the constructor and shared by every method. Queries (window lookup by
 * title, properties, geometry, shape, focus, screenshots) run inside Quietly, which syncs,
 * installs an error handler that ignores errors, runs the request and syncs again, so a window
 * that vanished gives an empty or false result instead of ending the process. Input methods fake
 * pointer and key events at root coordinates and sync before returning; Drag and WaitForWindow
 * poll the server until it shows the expected result or a deadline passes.
 */
#include "support/x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <thread>

namespace cvn::test {
namespace {

using namespace std::chrono_literals;

// Turns the stored display_ pointer back into Xlib's Display type.
Display* D(void* d) { return static_cast<Display*>(d); }

struct XFreeDeleter {
  void operator()(void* p) const {
    // XFree is called only for non-null pointers, since queries can hand back none.
    if (p != nullptr) XFree(p);
  }
};

// Runs `fn` with X errors (a window that vanished meanwhile) caught instead of fatal.
template <typename Fn>
auto Quietly(Display* d, Fn fn) {
  // The first sync flushes earlier requests so their errors reach the previous handler; the second
  // makes errors caused by fn arrive while the ignoring handler is installed.
  XSync(d, False);
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  auto result = fn();
  XSync(d, False);
  XSetErrorHandler(previous);
  return result;
}

// A property as raw items (bytes for format 8, longs for format 32); empty when absent.
struct Property {
  Atom type = None;
  int format = 0;
  std::vector<unsigned char> bytes;
  std::vector<long> longs;
};

Property GetProperty(Display* d, Window w, Atom name, Atom type = AnyPropertyType) {
  return Quietly(d, [&] {
    Property p;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // Reads up to 1 << 20 units of 32 bits from the property's start without deleting it; if the
    // call fails the Property stays empty, with type None.
    if (XGetWindowProperty(d, w, name, 0, 1 << 20, False, type, &p.type, &p.format, &count, &after, &data) != Success) {
      return p;
    }
    std::unique_ptr<unsigned char, XFreeDeleter> owner(data);
    // An absent property comes back with type None and leaves the Property empty.
    if (data == nullptr || p.type == None) return p;
    if (p.format == 32) {
      const long* items = reinterpret_cast<const long*>(data);  // Xlib hands 32-bit items as longs
      p.longs.assign(items, items + count);
    } else if (p.format == 8) {
      p.bytes.assign(data, data + count);
    }
    return p;
  });
}

std::vector<Window> Children(Display* d, Window w) {
  return Quietly(d, [&] {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    // A failed query, such as for a window that is gone, gives no children.
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return std::vector<Window>{};
    std::unique_ptr<Window, XFreeDeleter> owner(kids);
    return std::vector<Window>(kids, kids + n);
  });
}

}  // namespace

// XOpenDisplay returns null when the display cannot be opened; the destructor checks for that.
XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(D(display_));
}

std::string XClient::Title(unsigned long window) const {
  Display* d = D(display_);
  // The UTF-8 _NET_WM_NAME is tried first, then the older WM_NAME for windows that set only that.
  Property name = GetProperty(d, window, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False));
  if (name.bytes.empty()) name = GetProperty(d, window, XA_WM_NAME);
  // A title stored with a format other than 8 has no bytes and reads as empty.
  return std::string(name.bytes.begin(), name.bytes.end());
}

std::optional<unsigned long> XClient::FindWindow(const std::string& title) const {
  Display* d = D(display_);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  for (Window top : Children(d, DefaultRootWindow(d))) {
    // Inside a window manager's frame the application's window carries WM_STATE.
    std::deque<Window> queue(1, top);
    // Each top-level child of the root is a candidate itself, then every descendant carrying
    // WM_STATE, found breadth first.
    std::vector<Window> candidates(1, top);
    while (!queue.empty()) {
      const Window w = queue.front();
      queue.pop_front();
      for (Window kid : Children(d, w)) {
        if (GetProperty(d, kid, wmState).type != None) candidates.push_back(kid);
        queue.push_back(kid);
      }
    }
    // Titles are compared exactly; the first match wins, with the root's children taken in the
    // order XQueryTree gives (bottom of the stack first).
    for (Window w : candidates) {
      if (Title(w) == title) return w;
    }
  }
  return std::nullopt;
}

std::optional<unsigned long> XClient::WaitForWindow(const std::string& title, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto w = FindWindow(title)) return w;
    // The search runs before the deadline check, so even a zero timeout searches once.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    // Polls every 10 ms until the window appears or the deadline passes.
    std::this_thread::sleep_for(10ms);
  }
}

bool XClient::Exists(unsigned long window) const {
  Display* d = D(display_);
  return Quietly(d, [&] {
    XWindowAttributes a{};
    // Attributes can be read only for a window that exists.
    return XGetWindowAttributes(d, window, &a) != 0;
  });
}

bool XClient::IsShown(unsigned long window) const {
  Display* d = D(display_);
  return Quietly(d, [&] {
    XWindowAttributes a{};
    // IsViewable needs the window and every ancestor mapped; a mapped window under an unmapped
    // parent does not count.
    return XGetWindowAttributes(d, window, &a) != 0 && a.map_state == IsViewable;
  });
}

Geometry XClient::RootGeometry(unsigned long window) const {
  Display* d = D(display_);
  return Quietly(d, [&] {
    Geometry g;
    XWindowAttributes a{};
    if (XGetWindowAttributes(d, window, &a) == 0) return g;
    Window child = 0;
    // Translating the window's origin to root coordinates gives its on-screen position, wherever a
    // window manager frame put it; a vanished window returns g as default-constructed.
    XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &g.x, &g.y, &child);
    g.width = a.width;
    g.height = a.height;
    return g;
  });
}

Spans XClient::ShapeSpans(unsigned long window) const {
  Display* d = D(display_);
  return Quietly(d, [&] {
    Spans spans;
    int count = 0, ordering = 0;
    XRectangle* rects = XShapeGetRectangles(d, window, ShapeBounding, &count, &ordering);
    std::unique_ptr<XRectangle, XFreeDeleter> owner(rects);
    for (int i = 0; i < count; ++i) {
      // Each bounding-shape rectangle is split into rows: one at x 10, y 5, 20 wide and 2 high
      // adds the run (10, 30) to rows 5 and 6.
      for (int y = rects[i].y; y < rects[i].y + rects[i].height; ++y) {
        spans[y].emplace_back(rects[i].x, rects[i].x + rects[i].width);
      }
    }
    // Sorted per row, so the result does not depend on the order the server listed the rectangles
    // in.
    for (auto& [row, runs] : spans) std::sort(runs.begin(), runs.end());
    return spans;
  });
}

long XClient::WmState(unsigned long window) const {
  Display* d = D(display_);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  const Property p = GetProperty(d, window, wmState, wmState);
  // The first item is the ICCCM state (1 normal, 3 iconic); 0 when the property is absent or of
  // another type.
  return p.longs.empty() ? 0 : p.longs[0];
}

std::vector<std::string> XClient::NetWmState(unsigned long window) const {
  Display* d = D(display_);
  const Property p = GetProperty(d, window, XInternAtom(d, "_NET_WM_STATE", False), XA_ATOM);
  std::vector<std::string> names;
  for (long atom : p.longs) {
    // Each atom is turned back into its name; an atom without one is skipped.
    std::unique_ptr<char, XFreeDeleter> name(XGetAtomName(d, static_cast<Atom>(atom)));
    if (name) names.emplace_back(name.get());
  }
  return names;
}

std::vector<std::pair<int, int>> XClient::IconSizes(unsigned long window) const {
  Display* d = D(display_);
  const Property p = GetProperty(d, window, XInternAtom(d, "_NET_WM_ICON", False), XA_CARDINAL);
  std::vector<std::pair<int, int>> sizes;
  // The property is a series of width, height, then width*height pixels. Example: items 16, 16,
  // 256 pixels, 32, 32, ... give (16,16) then (32,32), the second read at index 2 + 256 = 258.
  for (std::size_t i = 0; i + 1 < p.longs.size();) {
    const long w = p.longs[i], h = p.longs[i + 1];
    if (w <= 0 || h <= 0) break;
    sizes.emplace_back(static_cast<int>(w), static_cast<int>(h));
    i += 2 + static_cast<std::size_t>(w * h);
  }
  return sizes;
}

unsigned long XClient::Focus() const {
  Window focus = 0;
  int revert = 0;
  // May return None (0) or PointerRoot (1) instead of a window; HasFocusWithin treats both as no
  // window.
  XGetInputFocus(D(display_), &focus, &revert);
  return focus;
}

bool XClient::HasFocusWithin(unsigned long window) const {
  Display* d = D(display_);
  Window w = Focus();
  // PointerRoot and None are no windows.
  while (w != 0 && w != 1) {
    if (w == window) return true;
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned int n = 0;
    // Walks up the parents from the focused window; a failed query, such as for a window destroyed
    // meanwhile, gives false.
    if (!Quietly(d, [&] { return XQueryTree(d, w, &root, &parent, &kids, &n); })) return false;
    if (kids != nullptr) XFree(kids);
    // Reaching a top-level window, whose parent is the root, without meeting window gives false.
    if (parent == root) return false;
    w = parent;
  }
  return false;
}

void XClient::Click(unsigned long window, int x, int y) {
  Display* d = D(display_);
  const Geometry g = RootGeometry(window);
  // Screen -1 means the current screen; the window point is moved into root coordinates first.
  XTestFakeMotionEvent(d, -1, g.x + x, g.y + y, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  // The sync makes sure the server has the fake events before Click returns.
  XSync(d, False);
}

bool XClient::Drag(unsigned long window, int x, int y, int dx, int dy, std::chrono::milliseconds timeout) {
  Display* d = D(display_);
  const Geometry start = RootGeometry(window);
  const int px = start.x + x, py = start.y + y;
  XTestFakeMotionEvent(d, -1, px, py, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XSync(d, False);
  // The program starts the move only when it has handled the press; motion sent before that
  // does not move the window. So the pointer keeps moving (to the target and one pixel beside
  // it, so every step is a motion) until the window follows, then it goes to the target.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  bool followed = false;
  for (int step = 0; std::chrono::steady_clock::now() < deadline; ++step) {
    // Example: with target (300, 200) the steps go to (300, 200), (301, 200), (300, 200), ... so
    // the pointer keeps reporting motion.
    XTestFakeMotionEvent(d, -1, px + dx + (step % 2), py + dy, CurrentTime);
    XSync(d, False);
    const Geometry now = RootGeometry(window);
    if (now.x != start.x || now.y != start.y) {
      followed = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  // The last motion goes exactly to the target, so the window should end displaced by dx, dy.
  XTestFakeMotionEvent(d, -1, px + dx, py + dy, CurrentTime);
  XSync(d, False);
  bool arrived = false;
  // Only a window that started following is waited for, and it must land exactly at start plus
  // (dx, dy).
  while (followed && std::chrono::steady_clock::now() < deadline) {
    const Geometry now = RootGeometry(window);
    if (now.x == start.x + dx && now.y == start.y + dy) {
      arrived = true;
      break;
    }
    std::this_thread::sleep_for(10ms);
  }
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  // Whoever moves the window (the window manager) holds the pointer until it has handled the
  // release, and every pointer event sent before then goes to it; a busy window manager may even
  // skip queued motion for the latest one, past the release. So the drag is over only once the
  // pointer can be grabbed again.
  bool letGo = false;
  // A 60 s limit of its own, since the button is already released and the pointer must be free
  // again whatever timeout was given.
  const auto letGoDeadline = std::chrono::steady_clock::now() + 60s;
  while (!letGo && std::chrono::steady_clock::now() < letGoDeadline) {
    // A grab fails while another client holds the pointer; a successful one is released at once,
    // so it serves only as a probe.
    letGo = XGrabPointer(d, DefaultRootWindow(d), False, ButtonPressMask, GrabModeAsync, GrabModeAsync, None, None,
                         CurrentTime) == GrabSuccess;
    if (letGo) {
      XUngrabPointer(d, CurrentTime);
      XSync(d, False);
    } else {
      std::this_thread::sleep_for(10ms);
    }
  }
  // True only when the window reached the target and the pointer was free again.
  return arrived && letGo;
}

void XClient::Key(const std::string& keysym) {
  Display* d = D(display_);
  // The name is a keysym name such as "Return" or "a"; the keycode comes from the server's current
  // keymap.
  const KeyCode code = XKeysymToKeycode(d, XStringToKeysym(keysym.c_str()));
  XTestFakeKeyEvent(d, code, True, CurrentTime);
  XTestFakeKeyEvent(d, code, False, CurrentTime);
  XSync(d, False);
}

void XClient::SetFocus(unsigned long window) {
  Display* d = D(display_);
  // With RevertToParent, focus passes to the parent if the window becomes unviewable; an error for
  // a vanished window is ignored.
  Quietly(d, [&] { return XSetInputFocus(d, window, RevertToParent, CurrentTime); });
}

// Sends the WM_DELETE_WINDOW protocol message that a window manager's close button sends; with an
// empty event mask it goes to the client that created the window.
void XClient::RequestClose(unsigned long window) {
  Display* d = D(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  Quietly(d, [&] { return XSendEvent(d, window, False, NoEventMask, &ev); });
}

// Five 32-bit items, copied in order into the message, which goes to the client that created the
// window, as in RequestClose.
void XClient::SendClientMessage(unsigned long window, const std::string& type, const std::array<long, 5>& data) {
  Display* d = D(display_);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, type.c_str(), False);
  ev.xclient.format = 32;
  for (std::size_t i = 0; i < data.size(); ++i) ev.xclient.data.l[i] = data[i];
  Quietly(d, [&] { return XSendEvent(d, window, False, NoEventMask, &ev); });
}

gfx::Image XClient::Capture(unsigned long window) const {
  Display* d = D(display_);
  return Quietly(d, [&] {
    XWindowAttributes a{};
    // Only a viewable window is read; otherwise the result is an empty image.
    if (XGetWindowAttributes(d, window, &a) == 0 || a.map_state != IsViewable) return gfx::Image{};
    XImage* image =
        XGetImage(d, window, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap);
    if (image == nullptr) return gfx::Image{};
    gfx::Image out = gfx::Image::Make(a.width, a.height, false);
    // Scales one channel from its mask to 0..255: with mask 0xF800, shift is 11 and max 31, so a
    // channel value of 31 gives 255 and 16 gives 131.
    auto channel = [](unsigned long pixel, unsigned long mask) {
      if (mask == 0) return std::uint8_t{0};
      int shift = 0;
      while (((mask >> shift) & 1) == 0) ++shift;
      const unsigned long max = mask >> shift;
      return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
    };
    // The loop stops at once if Make gave an empty image.
    for (int y = 0; y < a.height && !out.empty(); ++y) {
      for (int x = 0; x < a.width; ++x) {
        const unsigned long p = XGetPixel(image, x, y);
        out.Set(x, y,
                gfx::Bgra{channel(p, image->blue_mask), channel(p, image->green_mask), channel(p, image->red_mask),
                          255});
      }
    }
    // Freed after every pixel has been copied into out.
    XDestroyImage(image);
    return out;
  });
}

// Waits until the server has handled every request sent so far.
void XClient::Sync() const { XSync(D(display_), False); }

}  // namespace cvn::test
