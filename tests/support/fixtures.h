// Small helpers shared by the tests: temporary folders, files, waiting with a deadline, and
// running a program with its own environment and current folder.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cvn::test {

using namespace std::chrono_literals;

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "t");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& data);
bool Exists(const std::string& path);

// Polls `done` until it is true or the deadline passes; returns its last answer.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s);

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or timed out
  int signal = 0;
  bool timedOut = false;
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::string cwd;                                        // empty: the test's own
  std::map<std::string, std::optional<std::string>> env;  // set (value) or removed (nullopt)
  std::chrono::milliseconds timeout = 60s;                // killed after that
};

// Runs a program to its end, capturing standard output and error.
ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});

// A program running in the background while the test goes on; its output is collected, and it
// is killed (with its process group) once the options' timeout has passed, or when the object
// goes first.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether it has not ended yet.
  bool Running() const;
  // Its process id (-1 when it could not be started).
  pid_t Pid() const;
  // Sends `signal` to it and its process group, unless it has ended.
  void Kill(int signal);
  // Waits for its end (or its timeout) and gives what it left.
  ProcessResult Wait();

  struct State;  // the process and the thread that collects its output

 private:
  std::unique_ptr<State> state_;
};

// Paths of the built programs.
std::string LauncherPath();
std::string UninstallerPath();
std::string ResToolPath();

// Copies the built launcher to `to` and sets resource strings in the copy with cvn-res, whatever
// their form (`cvn-res set --force`).
void MakeLauncherCopy(const std::string& to, const std::map<int, std::string>& strings = {});

}  // namespace cvn::test
