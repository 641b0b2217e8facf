/*
 * Runs a program to its end for RunToEnd: argv becomes a null-terminated pointer array, and spawn
 * file actions redirect the child's streams and optionally change its folder. The call then waits
 * for the child and turns its status into a RunResult. FileActions owns the actions object for the
 * length of the call.
 */
#include "platform/run_program.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char** environ;

namespace cvn::process {
namespace {

// Destroys the actions only if init succeeded; get() returns nullptr after a failed init, which
// RunToEnd reports as "cannot prepare the start".
class FileActions {
 public:
  FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~FileActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return ok_ ? &actions_ : nullptr; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

}  // namespace

RunResult RunToEnd(const std::vector<std::string>& argv, const std::string& folder) {
  RunResult result;
  if (argv.empty()) {
    result.why = "no program";
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  // The pointers point into the caller's strings, so argv must outlive the spawn call.
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  FileActions actions;
  posix_spawn_file_actions_t* fa = actions.get();
  // dup2(2, 1) makes the child's fd 1 a copy of our fd 2, so its output joins our standard error.
  if (fa == nullptr || ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(fa, 2, 1) != 0 ||
      (!folder.empty() && ::posix_spawn_file_actions_addchdir_np(fa, folder.c_str()) != 0)) {
    result.why = "cannot prepare the start";
    return result;
  }
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], fa, nullptr, args.data(), environ);
  if (rc != 0) {
    result.why = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  // EINTR only retries; on any other failure started stays true and exitCode stays -1.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.why = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
  }
  // Exit code 0 leaves why empty, and a signal leaves exitCode at -1.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.why = argv[0] + " ended with code " + std::to_string(result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.why = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

}  // namespace cvn::process
