// Real launcher runs on a test's own X display.
#pragma once

#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/x_server.h"

namespace cvn::test {

// The launcher's window title (resource string 150).
inline constexpr const char* kLauncherTitle = "Corvane";
// The caption of the launcher's own message boxes (the failed install's among them).
inline constexpr const char* kBoxTitle = "提示";

struct LauncherResult : ProcessResult {
  bool windowShown = false;  // a window titled like the launcher appeared
};

// Runs a launcher on `x`'s display until it ends. As soon as its window exists it is asked to
// close the way a window manager asks (the launcher takes that at any time); a launcher that
// ends before it has a window is left to end by itself.
LauncherResult RunLauncherClosingItsWindow(const std::vector<std::string>& argv, ProcessOptions options,
                                           const XServer& x);

}  // namespace cvn::test
