/*
 * Turns a Windows-style command line into argv and starts programs without a shell.
 * StartCommandLine splits the line, maps its first argument to a host path and spawns it with only
 * the standard streams and default signals, then a detached thread reaps the child. RunToEnd
 * spawns a tool from an argv, looked up in PATH, and waits for it. ReplaceWith execs over this
 * process and keeps one chosen descriptor open. SpawnActions and SpawnAttributes own the
 * posix_spawn records and destroy each one only if its init succeeded.
 */
#include "platform/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "platform/file.h"
#include "platform/paths.h"

extern char** environ;

namespace cvn::process {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Owners of posix_spawn's two attribute records.
class SpawnActions {
 public:
  // ok_ records whether init succeeded, and the destructor destroys the record only in that case.
  SpawnActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
  ~SpawnActions() {
    if (ok_) ::posix_spawn_file_actions_destroy(&actions_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  bool ok() const { return ok_; }
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_{};
  bool ok_ = false;
};

class SpawnAttributes {
 public:
  SpawnAttributes() { ok_ = ::posix_spawnattr_init(&attr_) == 0; }
  ~SpawnAttributes() {
    if (ok_) ::posix_spawnattr_destroy(&attr_);
  }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  bool ok() const { return ok_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_{};
  bool ok_ = false;
};

// Waits for the child on a thread of its own, so that it never stays a zombie; nothing else
// waits for that process id.
void ReapWhenItEnds(pid_t pid) {
  // std::thread throws std::system_error when no thread can be made; catching it keeps the start
  // from failing after the child is already running.
  try {
    std::thread([pid] {
      int status = 0;
      // Only EINTR retries; any other error, such as ECHILD, ends the thread.
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    // No thread to spare: the child is reaped when this process ends.
  }
}

// Marks every descriptor above 2 but `keep` close-on-exec, and clears the mark on `keep`.
void CloseOnExecAllBut(int keep) {
  DIR* folder = ::opendir("/proc/self/fd");
  if (folder != nullptr) {
    // The listing's own descriptor is skipped, because closedir closes it.
    const int own = ::dirfd(folder);
    while (const dirent* entry = ::readdir(folder)) {
      // The "." and ".." entries give 0 from atoi, so the fd <= 2 test skips them.
      const int fd = std::atoi(entry->d_name);
      if (fd <= 2 || fd == own || fd == keep) continue;
      const int flags = ::fcntl(fd, F_GETFD);
      if (flags >= 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    ::closedir(folder);
  }
  // keep may have been opened close-on-exec; clearing the flag is what lets the exec'd program
  // find it open.
  if (keep >= 0) {
    const int flags = ::fcntl(keep, F_GETFD);
    if (flags >= 0) ::fcntl(keep, F_SETFD, flags & ~FD_CLOEXEC);
  }
}

}  // namespace

std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  // Everything after a NUL is ignored, so "a b", a NUL, then "c" splits as "a" and "b".
  const std::string_view line = commandLine.substr(0, commandLine.find('\0'));
  std::vector<std::string> args;
  std::size_t i = 0;

  // The program's name: quotes group and vanish, nothing escapes.
  std::string program;
  // Example: "C:\My Games\x.exe" -v, with its quotes, gives the program C:\My Games\x.exe, and i
  // stops on the blank before -v.
  for (bool quoted = false; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && IsBlank(c)) {
      break;
    } else {
      program += c;
    }
  }
  // Pushed even when empty, so args[0] always exists, which StartCommandLine relies on.
  args.push_back(std::move(program));

  for (;;) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    if (i == line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size()) {
      // The run of backslashes is counted first, because its meaning depends on whether a quote
      // follows it.
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        // Example: three backslashes then a quote give one backslash and a literal quote, while
        // two backslashes then a quote give one backslash and toggle quoting.
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';  // escaped
        } else if (quoted && i + 1 < line.size() && line[i + 1] == '"') {
          arg += '"';  // "" inside quotes
          ++i;
        } else {
          quoted = !quoted;
        }
        ++i;
        continue;
      }
      // A run that is not followed by a quote is kept at its full length.
      arg.append(backslashes, '\\');
      // A blank outside quotes ends the argument, and the outer loop then skips the blanks that
      // follow it.
      if (i == line.size() || (!quoted && IsBlank(line[i]))) break;
      arg += line[i++];
    }
    args.push_back(std::move(arg));
  }
  return args;
}

std::optional<pid_t> StartCommandLine(std::string_view commandLine, std::string* whyNot) {
  const auto fail = [whyNot](const std::string& reason) -> std::optional<pid_t> {
    if (whyNot != nullptr) *whyNot = reason;
    return std::nullopt;
  };
  std::vector<std::string> args = SplitCommandLine(commandLine);
  // An empty args[0] means the line named no program.
  if (args[0].empty()) return fail("no program named");
  const std::optional<std::string> program = paths::ToHost(args[0]);
  if (!program) return fail(args[0] + ": no such drive or path");
  // The child's argv[0] becomes the host path, not the drive-letter form.
  args[0] = *program;

  std::vector<char*> argv;
  argv.reserve(args.size() + 1);
  // argv points into the buffers of args, which must outlive the posix_spawn call.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  SpawnActions actions;
  SpawnAttributes attributes;
  if (!actions.ok() || !attributes.ok()) return fail("posix_spawn attributes: out of memory");
  // Only the standard streams are handed on; the rest (log files, the display connection, the
  // web view's sockets) stay the launcher's.
  if (const int e = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), 3); e != 0) {
    return fail("posix_spawn_file_actions_addclosefrom_np: " + std::generic_category().message(e));
  }
  // With an empty mask and every signal reset to its default, the child inherits no signal this
  // process blocks or ignores.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  if (::posix_spawnattr_setsigmask(attributes.get(), &none) != 0 ||
      ::posix_spawnattr_setsigdefault(attributes.get(), &all) != 0 ||
      ::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) != 0) {
    return fail("posix_spawn attributes refused");
  }
  // posix_spawn, not fork: this process has threads, and the child runs nothing of ours before
  // the program replaces it. glibc reports the child's exec failure as the result (ENOENT,
  // EACCES for a folder or a file without execute permission, ENOEXEC for a file that is no
  // program: unlike execvp, posix_spawn never hands such a file to a shell).
  pid_t pid = 0;
  if (const int e = ::posix_spawn(&pid, program->c_str(), actions.get(), attributes.get(), argv.data(), environ);
      e != 0) {
    return fail(*program + ": " + std::generic_category().message(e));
  }
  ReapWhenItEnds(pid);
  return pid;
}

std::vector<std::string> OwnArguments() {
  const auto text = file::ReadFile("/proc/self/cmdline");
  std::vector<std::string> args;
  if (!text) return args;
  // Each argument ends in a NUL; min caps npos at the text's end, so a last argument without a NUL
  // is still taken whole.
  for (std::size_t start = 0; start < text->size();) {
    const std::size_t end = std::min(text->find('\0', start), text->size());
    args.emplace_back(text->substr(start, end - start));
    start = end + 1;
  }
  return args;
}

std::string ReplaceWith(const std::string& hostPath, const std::vector<std::string>& args, int keep,
                        const std::string& variable) {
  // execve needs non-const char pointers, so the arguments are copied into strings this function
  // owns.
  std::vector<std::string> owned = args;
  std::vector<char*> argv;
  argv.reserve(owned.size() + 1);
  for (std::string& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  // name keeps the '='. Example: "X=1" gives "X=", which drops every X entry. For an empty or
  // '='-less variable, npos + 1 wraps to 0, so name is empty and filters nothing.
  const std::string name = variable.substr(0, variable.find('=') + 1);
  std::vector<char*> envp;
  for (char** e = environ; *e != nullptr; ++e) {
    if (name.empty() || std::strncmp(*e, name.c_str(), name.size()) != 0) envp.push_back(*e);
  }
  std::string added = variable;
  // added lives in this frame so that its buffer stays valid through execve.
  if (!added.empty()) envp.push_back(added.data());
  envp.push_back(nullptr);
  CloseOnExecAllBut(keep);
  ::execve(hostPath.c_str(), argv.data(), envp.data());
  const int error = errno;
  // The exec failed and this process goes on, so keep is made close-on-exec again.
  if (keep >= 0) ::fcntl(keep, F_SETFD, ::fcntl(keep, F_GETFD) | FD_CLOEXEC);
  return hostPath + ": " + std::generic_category().message(error);
}

pid_t OwnId() { return ::getpid(); }

std::string ProgramPathOf(pid_t pid) { return "/proc/" + std::to_string(pid) + "/exe"; }

RunResult RunToEnd(const std::vector<std::string>& argv, const std::string& folder) {
  RunResult result;
  if (argv.empty()) {
    result.why = "no program";
    return result;
  }
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  SpawnActions actions;
  posix_spawn_file_actions_t* fa = actions.get();
  // Standard input comes from /dev/null and standard output becomes a copy of standard error. The
  // chdir happens in the child, and only when a folder is given.
  if (!actions.ok() || ::posix_spawn_file_actions_addopen(fa, 0, "/dev/null", O_RDONLY, 0) != 0 ||
      ::posix_spawn_file_actions_adddup2(fa, 2, 1) != 0 ||
      (!folder.empty() && ::posix_spawn_file_actions_addchdir_np(fa, folder.c_str()) != 0)) {
    result.why = "cannot prepare the start";
    return result;
  }
  pid_t pid = 0;
  // posix_spawnp searches PATH when args[0] has no slash; a nonzero rc is itself the error number.
  const int rc = ::posix_spawnp(&pid, args[0], fa, nullptr, args.data(), environ);
  if (rc != 0) {
    result.why = argv[0] + ": " + std::strerror(rc);
    return result;
  }
  result.started = true;
  int status = 0;
  // Only EINTR retries; started stays true on a waitpid failure, so callers can tell that the
  // program did run.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      result.why = std::string("waitpid: ") + std::strerror(errno);
      return result;
    }
  }
  // exitCode stays -1 when a signal ended the program; why stays empty only for exit code 0.
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
    if (result.exitCode != 0) result.why = argv[0] + " ended with code " + std::to_string(result.exitCode);
  } else if (WIFSIGNALED(status)) {
    result.why = argv[0] + " ended by signal " + std::to_string(WTERMSIG(status));
  }
  return result;
}

}  // namespace cvn::process
