/*
 * Runs a launcher as a child process on a test's X display, polling every 10 ms for a window
 * titled kLauncherTitle and asking it to close once, then returns the process result with a flag
 * telling whether that window appeared.
 */
#include "support/launcher_run.h"

#include <thread>

#include "support/x_client.h"

namespace cvn::test {

LauncherResult RunLauncherClosingItsWindow(const std::vector<std::string>& argv, ProcessOptions options,
                                           const XServer& x) {
  // The env map's emplace keeps an entry the test already has, including one with no value.
  options.env.emplace("DISPLAY", x.display());  // unless the test sets (or removes) it
  XClient client(x.display());
  ChildProcess launcher(argv, options);
  bool shown = false;
  while (launcher.Running()) {
    // The close request is sent once; later polls only wait for the process to end.
    if (!shown && client.ok()) {
      if (const auto window = client.FindWindow(kLauncherTitle)) {
        client.RequestClose(*window);
        shown = true;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  LauncherResult result;
  // Fills the ProcessResult base of the result with the child's outcome.
  static_cast<ProcessResult&>(result) = launcher.Wait();
  result.windowShown = shown;
  return result;
}

}  // namespace cvn::test
