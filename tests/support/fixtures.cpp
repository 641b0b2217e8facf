/*
 * Helpers for temporary folders, whole-file reads and writes, polling with a deadline, and
 * starting programs. ChildProcess builds the child's environment from the test's own plus the
 * options' overrides. It spawns the child in a new process group with stdout and stderr on pipes,
 * then hands the read ends to a collector thread. That thread fills a shared ProcessResult until
 * the child has ended and the pipes are drained, or until the deadline kills it. Wait joins that
 * thread, so the result is read only after the collector stops writing it, and RunProcess is a
 * ChildProcess waited on at once.
 */
#include "support/fixtures.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace cvn::test {

TempDir::TempDir(const std::string& tag) {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp, and mkdtemp overwrites the six trailing X's in
  // place, which is why templ.data() is passed and templ is then kept as the path.
  std::string templ = std::string(base && *base ? base : "/tmp") + "/cvn-" + tag + "-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

TempDir::~TempDir() {
  // Every filesystem call below reports through ec, so the destructor does not throw on a folder
  // it cannot walk or remove.
  std::error_code ec;
  // Restore write permission first, in case a test made parts read-only.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinked folders are skipped so that permissions change only inside the temporary tree,
    // never on a link's target.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   ec);
    }
  }
  std::filesystem::remove_all(path_, ec);
}

// The stream's state is not checked, so a missing or unreadable file reads as an empty string
// rather than an error.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& data) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

bool Exists(const std::string& path) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink still counts as existing.
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    // At the deadline done is asked once more, so a condition that became true during the last
    // sleep still counts; with a 25 ms timeout it is checked at about 0, 10, 20 and 30 ms.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Shared by the ChildProcess and its collector thread: once the thread starts, only it writes
// result and closes the fds, and exited is atomic because Running and Kill read it from the test's
// thread.
struct ChildProcess::State {
  pid_t pid = -1;
  int outFd = -1, errFd = -1;
  std::chrono::steady_clock::time_point deadline;
  ProcessResult result;
  std::atomic<bool> exited{false};
  std::thread collector;
};

namespace {

// Collector thread: reads until the program has ended and its pipes are drained. A detached
// grandchild may keep the pipes open: once the program itself has ended, what is buffered is
// read and no more.
void Collect(ChildProcess::State& st);

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProcessOptions& options)
    : state_(std::make_unique<State>()) {
  // The child's environment starts as a copy of this process's, keyed by name; entries without '='
  // are dropped.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv = *e;
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // A nullopt value removes a variable and any other value replaces or adds it, so {HOME: "/x",
  // LANG: nullopt} overrides HOME and drops LANG.
  for (const auto& [k, v] : options.env) {
    if (v) env[k] = *v;
    else env.erase(k);
  }
  // envStrings and argvCopy own the text the char* vectors point into, so they must outlive
  // posix_spawn, and both pointer arrays end with nullptr as exec requires.
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argvCopy = argv;
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  int outPipe[2], errPipe[2];
  // O_CLOEXEC keeps the pipe ends out of other children; the dup2 actions give this child its own
  // copies on fds 1 and 2.
  if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);  // own group: a timeout kills all of it
  // Group 0 makes the child's pid its group id, which is why kills use -pid to reach the child and
  // everything it started.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = 0;
  // posix_spawn does no PATH search, so argv[0] must be a path to the program.
  const int rc = ::posix_spawn(&pid, args[0], &actions, &attr, args.data(), envp.data());
  // The parent's write ends must be closed, or the pipes would never report end of file after the
  // child exits.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  State& st = *state_;
  // A failed spawn leaves a finished object with no thread and the reason in err, so Wait returns
  // exitCode -1 instead of throwing.
  if (rc != 0) {
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    st.result.err = "spawn failed: " + std::string(std::strerror(rc));
    st.exited = true;
    return;
  }
  st.pid = pid;
  st.outFd = outPipe[0];
  st.errFd = errPipe[0];
  st.deadline = std::chrono::steady_clock::now() + options.timeout;
  st.collector = std::thread([&st] { Collect(st); });
}

ChildProcess::~ChildProcess() {
  if (state_->collector.joinable()) {
    // A child still running when the object goes is killed with its group, so the join does not
    // last until the timeout.
    if (!state_->exited) ::kill(-state_->pid, SIGKILL);
    state_->collector.join();
  }
}

bool ChildProcess::Running() const { return !state_->exited; }

pid_t ChildProcess::Pid() const { return state_->pid; }

void ChildProcess::Kill(int signal) {
  // The pid > 0 check matters because when the spawn failed, -pid would be 1.
  if (!state_->exited && state_->pid > 0) ::kill(-state_->pid, signal);
}

ProcessResult ChildProcess::Wait() {
  if (state_->collector.joinable()) state_->collector.join();
  return state_->result;
}

namespace {

void Collect(ChildProcess::State& st) {
  pollfd fds[2] = {{st.outFd, POLLIN, 0}, {st.errFd, POLLIN, 0}};
  std::string* sinks[2] = {&st.result.out, &st.result.err};
  char buf[65536];
  int status = 0;
  bool exited = false;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(st.deadline - std::chrono::steady_clock::now());
    // Past the deadline the group is killed and reaped at once; the later polls then do not block,
    // so only output already buffered is read.
    if (!exited && left.count() <= 0) {
      st.result.timedOut = true;
      ::kill(-st.pid, SIGKILL);
      ::waitpid(st.pid, &status, 0);
      exited = true;
    }
    const int ready =
        ::poll(fds, 2, exited ? 0 : static_cast<int>(std::min<long long>(std::max<long long>(left.count(), 0), 50)));
    bool readSomething = false;
    for (int i = 0; ready > 0 && i < 2; ++i) {
      if (fds[i].fd >= 0 && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
        const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<std::size_t>(n));
          readSomething = true;
        } else if (n == 0 || errno != EINTR) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    if (fds[0].fd < 0 && fds[1].fd < 0 && !exited) {
      ::waitpid(st.pid, &status, 0);
      exited = true;
    }
    if (!exited && ::waitpid(st.pid, &status, WNOHANG) == st.pid) exited = true;
    // After the exit the loop runs again while reads return data, and it stops at the first round
    // that reads nothing.
    if (exited && !readSomething) break;
  }
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  // A timeout leaves exitCode at -1, and its SIGKILL shows up as signal 9.
  if (!st.result.timedOut && WIFEXITED(status)) st.result.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.result.signal = WTERMSIG(status);
  st.exited = true;
}

}  // namespace

ProcessResult RunProcess(const std::vector<std::string>& argv, const ProcessOptions& options) {
  return ChildProcess(argv, options).Wait();
}

std::string LauncherPath() { return CVN_BUILD_DIR "/cvn_lx.exe"; }
std::string UninstallerPath() { return CVN_BUILD_DIR "/uninst.exe"; }
std::string ResToolPath() { return CVN_BUILD_DIR "/cvn-res"; }

// The copy overwrites any existing file, and each entry becomes one ID=TEXT argument, so {155,
// "x"} becomes "155=x"; a nonzero exit from cvn-res throws with its stderr.
void MakeLauncherCopy(const std::string& to, const std::map<int, std::string>& strings) {
  std::filesystem::create_directories(std::filesystem::path(to).parent_path());
  std::filesystem::copy_file(LauncherPath(), to, std::filesystem::copy_options::overwrite_existing);
  if (strings.empty()) return;
  // Tests give odd values on purpose (a blank page, no report key, pauses of 0): past the tool's check.
  std::vector<std::string> argv = {ResToolPath(), "set", "--force", to};
  for (const auto& [id, text] : strings) argv.push_back(std::to_string(id) + "=" + text);
  const auto r = RunProcess(argv);
  if (r.exitCode != 0) throw std::runtime_error("cvn-res set failed: " + r.err);
}

}  // namespace cvn::test
