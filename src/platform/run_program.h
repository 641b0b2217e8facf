// Running another program to its end, for the tools: started directly with its arguments
// (posix_spawn, never through a shell), in a folder of the caller's choice.
#pragma once

#include <string>
#include <vector>

namespace cvn::process {

struct RunResult {
  bool started = false;
  int exitCode = -1;  // -1 when it ended by a signal
  std::string why;    // why it could not be started, or how it ended when not with code 0
};

// Runs `argv` (argv[0] looked up in PATH when it has no '/') in the folder `folder` and waits
// for its end. Its standard output goes to our standard error, so a tool that prints its
// answer on standard output keeps it clean; standard input is /dev/null.
RunResult RunToEnd(const std::vector<std::string>& argv, const std::string& folder);

}  // namespace cvn::process
