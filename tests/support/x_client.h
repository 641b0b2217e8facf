// Another X client, as a test sees a display: finds windows by title, reads their geometry,
// shape, properties and pixels, and acts like a user (pointer and keys through the XTEST
// extension, so toolkits take them as real input) or like a window manager or another program
// (client messages).
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/image.h"

namespace cvn::test {

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;  // position on the root window
  friend bool operator==(const Geometry&, const Geometry&) = default;
};

// A window's outline as runs per row: row -> sorted [start, end) columns.
using Spans = std::map<int, std::vector<std::pair<int, int>>>;

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return display_ != nullptr; }

  // The application window (inside a window manager's frame, the one carrying WM_STATE) of a
  // top-level window titled exactly `title`.
  std::optional<unsigned long> FindWindow(const std::string& title) const;
  // Polls for it until the deadline.
  std::optional<unsigned long> WaitForWindow(const std::string& title,
                                             std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Whether the window exists and is viewable (mapped with all its ancestors).
  bool IsShown(unsigned long window) const;
  bool Exists(unsigned long window) const;

  Geometry RootGeometry(unsigned long window) const;
  std::string Title(unsigned long window) const;
  // The bounding shape as the server keeps it, in window coordinates.
  Spans ShapeSpans(unsigned long window) const;
  // WM_STATE: 1 normal, 3 iconic, 0 when absent.
  long WmState(unsigned long window) const;
  // The names of the atoms in _NET_WM_STATE.
  std::vector<std::string> NetWmState(unsigned long window) const;
  // The sizes of the pictures in _NET_WM_ICON.
  std::vector<std::pair<int, int>> IconSizes(unsigned long window) const;
  // The window holding the input focus.
  unsigned long Focus() const;
  // Whether the focus is on the window or one of its children (a toolkit may keep the focus on
  // a child of its top-level window).
  bool HasFocusWithin(unsigned long window) const;

  // User input. Points are in the window's coordinates.
  void Click(unsigned long window, int x, int y);
  // Presses the primary button at (x, y), moves the pointer by (dx, dy) until the window has
  // followed it and releases; returns once the pointer is free again (the mover has handled the
  // release). False when the window did not follow by the deadline.
  bool Drag(unsigned long window, int x, int y, int dx, int dy,
            std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Presses and releases a key by its keysym name ("Escape", "Return").
  void Key(const std::string& keysym);
  void SetFocus(unsigned long window);

  // Another program: a close request as a window manager sends it (WM_DELETE_WINDOW), and any
  // client message of format 32.
  void RequestClose(unsigned long window);
  void SendClientMessage(unsigned long window, const std::string& type, const std::array<long, 5>& data);

  // The window's pixels as the server has them (opaque BGRA, window coordinates); empty when
  // they cannot be read (not viewable, partly off the screen).
  gfx::Image Capture(unsigned long window) const;

  void Sync() const;

 private:
  void* display_;
};

}  // namespace cvn::test
