/*
 * Closes matching windows from a background thread. The constructor canonicalises the program path
 * and starts Watch, which opens its own X connection and every 20 ms walks the window tree three
 * levels down. It picks windows whose _NET_WM_NAME equals the title and whose _NET_WM_PID process
 * runs that program according to /proc/<pid>/exe. Each match gets one WM_DELETE_WINDOW message and
 * is remembered, so it is asked only once, and the atomic count feeds closed(). The destructor
 * sets the stop flag and joins, so the connection closes before the object goes.
 */
#include "support/message_box.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <vector>

namespace cvn::test {
namespace {

// Gives nullopt when the window has no readable _NET_WM_NAME, so such a window never matches a
// title.
std::optional<std::string> Title(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  const Atom netName = XInternAtom(d, "_NET_WM_NAME", False);
  if (XGetWindowProperty(d, w, netName, 0, 1024, False, utf8, &type, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    // With 8-bit items, count is the title's length in bytes.
    std::string title(reinterpret_cast<char*>(data), count);
    XFree(data);
    return title;
  }
  return std::nullopt;
}

std::optional<long> Pid(Display* d, Window w) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const Atom pid = XInternAtom(d, "_NET_WM_PID", False);
  if (XGetWindowProperty(d, w, pid, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) != Success ||
      data == nullptr) {
    return std::nullopt;
  }
  // Xlib hands back 32-bit properties as an array of long; anything but exactly one item gives -1.
  const long value = count == 1 ? *reinterpret_cast<long*>(data) : -1;
  XFree(data);
  return value;
}

// Every window below the root, with those inside a window manager's frames.
void Collect(Display* d, Window w, int depth, std::vector<Window>& out) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned int n = 0;
  // Called with depth 0 on the root, this collects its children, grandchildren and
  // great-grandchildren, which reaches client windows inside window manager frames.
  if (depth > 2 || !XQueryTree(d, w, &root, &parent, &kids, &n)) return;
  for (unsigned int i = 0; i < n; ++i) {
    out.push_back(kids[i]);
    Collect(d, kids[i], depth + 1, out);
  }
  if (kids != nullptr) XFree(kids);
}

}  // namespace

// thread_ is declared last, so title_, program_ and display_ are set before Watch starts reading
// them.
BoxCloser::BoxCloser(std::string title, std::string program, std::string display)
    : title_(std::move(title)),
      program_(std::filesystem::weakly_canonical(program).string()),
      display_(std::move(display)),
      thread_([this] { Watch(); }) {}

BoxCloser::~BoxCloser() {
  stop_ = true;
  thread_.join();
}

void BoxCloser::Watch() {
  Display* d = XOpenDisplay(display_.c_str());
  if (d == nullptr) return;
  // Xlib's default handler ends the process on an error; this one ignores errors such as a window
  // vanishing between listing and querying.
  XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });  // windows come and go meanwhile
  const Atom protocols = XInternAtom(d, "WM_PROTOCOLS", False);
  const Atom deleteWindow = XInternAtom(d, "WM_DELETE_WINDOW", False);
  std::set<Window> done;
  while (!stop_) {
    std::vector<Window> windows;
    Collect(d, DefaultRootWindow(d), 0, windows);
    for (Window w : windows) {
      // A missing title (nullopt) differs from title_, so it is skipped.
      if (done.contains(w) || Title(d, w) != title_) continue;
      const auto pid = Pid(d, w);
      std::error_code ec;
      // read_symlink gives an empty path on failure, for example when the process has already
      // ended, so that window does not match.
      if (!pid || std::filesystem::read_symlink("/proc/" + std::to_string(*pid) + "/exe", ec).string() != program_)
        continue;
      XEvent e{};
      e.xclient.type = ClientMessage;
      e.xclient.window = w;
      e.xclient.message_type = protocols;
      e.xclient.format = 32;
      e.xclient.data.l[0] = static_cast<long>(deleteWindow);
      // WM_DELETE_WINDOW messages carry the protocol atom in l[0] and a timestamp in l[1].
      e.xclient.data.l[1] = CurrentTime;
      // With an empty event mask, X delivers the event to the client that created the window.
      XSendEvent(d, w, False, NoEventMask, &e);
      XFlush(d);
      done.insert(w);
      ++closed_;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  XCloseDisplay(d);
}

}  // namespace cvn::test
