// Top-level windows of the X display, found and raised by title. Used before GTK is set up, so
// it talks to the X server through its own connection.
#pragma once

#include <optional>
#include <string>

namespace cvn::x11 {

// A connection to the X display ($DISPLAY).
//
// Keep it open until the toolkit has opened its own: an X server may reset a connection made
// right after the same program closed another one.
class Connection {
 public:
  // Nothing when no display can be opened.
  static std::optional<Connection> Open();
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // The display's name as it was opened (":1", "host:0.0").
  std::string Name() const;

  // The X window id of a top-level window whose title is exactly `title` (UTF-8), whatever
  // program owns it, or nothing.
  std::optional<unsigned long> FindTopLevelWindow(const std::string& title) const;

  // Shows the window normally (restoring it when minimised), puts it above the others and back
  // to the normal layer, and gives it the input focus.
  void ActivateWindow(unsigned long window) const;

 private:
  explicit Connection(void* display) : display_(display) {}
  void* display_;
};

}  // namespace cvn::x11
