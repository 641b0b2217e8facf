// Top-level windows of the X display, found and raised by title. Used before GTK is set up, so
// it talks to the X server through its own connection.
#pragma once

#include <optional>
#include <string>

namespace cvn::x11 {

// Whether an X display can be opened ($DISPLAY).
bool DisplayAvailable();

// The X window id of a top-level window whose title is exactly `title` (UTF-8), whatever
// program owns it, or nothing.
std::optional<unsigned long> FindTopLevelWindow(const std::string& title);

// Shows the window normally (restoring it when minimised), puts it above the others and back
// to the normal layer, and gives it the input focus.
void ActivateWindow(unsigned long window);

}  // namespace cvn::x11
