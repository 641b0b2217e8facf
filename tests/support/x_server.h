// A private X display for a test: an Xvfb server on a free display number, optionally with a
// small window manager (openbox) on it, started by the constructor and ended by the destructor.
//
// Every test that starts a launcher or opens a titled window uses one, so tests running side by
// side never see each other's windows (a launcher that sees a window titled like itself quits).
#pragma once

#include <sys/types.h>

#include <string>

namespace cvn::test {

class XServer {
 public:
  struct Options {
    int width = 1920;
    int height = 1080;
    bool windowManager = false;  // openbox, for tests of minimising, activation, keep-above
    bool glx = false;            // the GLX extension (loading it costs Xvfb about 0.4 s)
  };

  XServer() : XServer(Options{}) {}
  explicit XServer(const Options& options);
  ~XServer();
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  // Starts the window manager on the running server when it has none yet. False when it does
  // not come up.
  bool StartWindowManager();
  bool hasWindowManager() const { return windowManager_ > 0; }
  // ":N", for DISPLAY.
  const std::string& display() const { return display_; }
  // Why the server (or its window manager) could not be started.
  const std::string& error() const { return error_; }

 private:
  void Stop();

  pid_t server_ = -1;
  pid_t windowManager_ = -1;
  std::string display_;
  std::string error_;
};

// The private display of this test program, started on first use, ended when the program ends;
// DISPLAY points at it from then on. For tests that use the toolkit in their own process (the
// toolkit keeps its display for the life of the process). Call before ui::Init. The first call
// decides the screen size; asking for a window manager later starts one on the same display.
const XServer& OwnDisplay(const XServer::Options& options = {});

}  // namespace cvn::test
