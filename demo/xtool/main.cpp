// demo-x: the two things the demo script needs from an X display that the stock tools do not give.
//
//   demo-x shot FILE.png     writes the whole screen of $DISPLAY to FILE.png
//   demo-x wait-wm SECONDS   returns once a window manager manages new windows (0), or 1 after
//                            SECONDS; openbox names itself on the root window before it takes
//                            map requests and drops those that come in between, so this maps a
//                            probe window until it is managed (it gets WM_STATE)
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <png.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct DisplayClose {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayClose>;

struct ImageDestroy {
  void operator()(XImage* i) const { XDestroyImage(i); }
};
using ImagePtr = std::unique_ptr<XImage, ImageDestroy>;

// A colour channel of a pixel scaled to 0..255, whatever the visual's masks are.
std::uint8_t Channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1) == 0) ++shift;
  const unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

int Shot(Display* d, const std::string& file) {
  const Window root = DefaultRootWindow(d);
  XWindowAttributes a{};
  if (XGetWindowAttributes(d, root, &a) == 0) {
    std::cerr << "demo-x: cannot read the root window\n";
    return 1;
  }
  ImagePtr image(
      XGetImage(d, root, 0, 0, static_cast<unsigned>(a.width), static_cast<unsigned>(a.height), AllPlanes, ZPixmap));
  if (!image) {
    std::cerr << "demo-x: cannot read the screen\n";
    return 1;
  }
  std::vector<std::uint8_t> rgb(static_cast<std::size_t>(a.width) * static_cast<std::size_t>(a.height) * 3);
  std::size_t at = 0;
  for (int y = 0; y < a.height; ++y) {
    for (int x = 0; x < a.width; ++x) {
      const unsigned long p = XGetPixel(image.get(), x, y);
      rgb[at++] = Channel(p, image->red_mask);
      rgb[at++] = Channel(p, image->green_mask);
      rgb[at++] = Channel(p, image->blue_mask);
    }
  }
  png_image out{};
  out.version = PNG_IMAGE_VERSION;
  out.width = static_cast<png_uint_32>(a.width);
  out.height = static_cast<png_uint_32>(a.height);
  out.format = PNG_FORMAT_RGB;
  const bool written = png_image_write_to_file(&out, file.c_str(), 0, rgb.data(), 0, nullptr) != 0;
  if (!written) std::cerr << "demo-x: cannot write " << file << ": " << out.message << '\n';
  png_image_free(&out);
  return written ? 0 : 1;
}

bool HasWmState(Display* d, Window w, Atom wmState) {
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  const bool has =
      XGetWindowProperty(d, w, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) == Success &&
      type == wmState;
  if (data != nullptr) XFree(data);
  return has;
}

int WaitForWindowManager(Display* d, double seconds) {
  const auto deadline =
      Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  bool managed = false;
  for (int pass = 0; !managed && Clock::now() < deadline; ++pass) {
    if (pass % 10 == 0) {  // ask again now and then: a request made too early is dropped
      XMapWindow(d, probe);
      XSync(d, False);
    }
    managed = HasWmState(d, probe, wmState);
    if (!managed) std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  if (!managed) std::cerr << "demo-x: no window manager took a window within " << seconds << " s\n";
  return managed ? 0 : 1;
}

int Usage() {
  std::cerr << "usage: demo-x shot FILE.png | demo-x wait-wm SECONDS\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return Usage();
  const std::string command = argv[1];
  if (command != "shot" && command != "wait-wm") return Usage();
  DisplayPtr display(XOpenDisplay(nullptr));
  if (!display) {
    std::cerr << "demo-x: cannot open the X display (is DISPLAY set?)\n";
    return 1;
  }
  if (command == "shot") return Shot(display.get(), argv[2]);
  char* end = nullptr;
  const double seconds = std::strtod(argv[2], &end);
  if (end == argv[2] || *end != '\0' || !(seconds > 0)) return Usage();
  return WaitForWindowManager(display.get(), seconds);
}
