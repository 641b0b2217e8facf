#include "support/x_server.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

extern char** environ;

namespace cvn::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: Xvfb starts in about 0.2 s, but a loaded machine may take many times that.
constexpr auto kStartDeadline = 30s;

// Starts a program whose parent-death signal is SIGTERM, so a test killed by its deadline does
// not leave servers behind (the signal follows the calling thread: call from the test's main
// thread). `keepFd` (when >= 0) is handed to the program as descriptor 3.
pid_t Start(const std::vector<std::string>& argv, const std::vector<std::string>& env, int keepFd) {
  std::vector<char*> args, envp;
  std::vector<std::string> argvCopy = argv, envCopy = env;
  for (auto& a : argvCopy) args.push_back(a.data());
  args.push_back(nullptr);
  for (auto& e : envCopy) envp.push_back(e.data());
  envp.push_back(nullptr);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child: only async-signal-safe calls from here to exec.
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  const int devnull = ::open("/dev/null", O_RDWR);
  if (devnull >= 0) {
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
  }
  if (keepFd >= 0) ::dup2(keepFd, 3);  // keepFd is never 3 (see below), so dup2 clears CLOEXEC
  ::execve(args[0], args.data(), envp.data());
  ::_exit(127);
}

void StopProcess(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  const auto deadline = Clock::now() + 10s;
  int status = 0;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  pid = -1;
}

std::vector<std::string> EnvironmentWith(const std::string& name, const std::string& value) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, name.c_str(), name.size()) == 0 && (*e)[name.size()] == '=') continue;
    env.emplace_back(*e);
  }
  env.push_back(name + "=" + value);
  return env;
}

// Whether the window manager handles windows already: a window of ours, mapped, gets WM_STATE.
// (openbox names its check window before it takes map requests, and drops those that come in
// between: the probe asks again until it is managed.) False by the deadline.
bool WindowManagerManages(Display* d, Clock::time_point deadline) {
  const Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  const Atom wmState = XInternAtom(d, "WM_STATE", False);
  bool managed = false;
  for (int pass = 0; !managed && Clock::now() < deadline; ++pass) {
    if (pass % 10 == 0) {
      XMapWindow(d, probe);
      XSync(d, False);
    }
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    managed =
        XGetWindowProperty(d, probe, wmState, 0, 2, False, wmState, &type, &format, &count, &after, &data) == Success &&
        type == wmState;
    if (data != nullptr) XFree(data);
    if (!managed) std::this_thread::sleep_for(10ms);
  }
  XDestroyWindow(d, probe);
  XSync(d, False);
  return managed;
}

// Whether a window manager runs: the check window named on the root names itself.
bool WindowManagerRuns(Display* d) {
  const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", False);
  auto windowProperty = [&](Window w) -> Window {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    Window value = 0;
    if (XGetWindowProperty(d, w, check, 0, 1, False, XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
        data != nullptr && count == 1 && format == 32) {
      value = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
    }
    if (data != nullptr) XFree(data);
    return value;
  };
  const Window w = windowProperty(DefaultRootWindow(d));
  if (w == 0) return false;
  auto* previous = XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
  const Window self = windowProperty(w);
  XSync(d, False);
  XSetErrorHandler(previous);
  return self == w;
}

}  // namespace

XServer::XServer(const Options& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error_ = "pipe failed";
    return;
  }
  // The write end goes to the server as descriptor 3; move it off 3 first so that dup2 makes a
  // copy without close-on-exec.
  const int writeFd = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 10);
  ::close(fds[1]);
  const std::string screen = std::to_string(options.width) + "x" + std::to_string(options.height) + "x24";
  std::vector<std::string> argv = {"/usr/bin/Xvfb", "-displayfd", "3",   "-screen", "0",
                                   screen,          "-nolisten",  "tcp", "-noreset"};
  if (!options.glx) {
    argv.push_back("-extension");
    argv.push_back("GLX");
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  server_ = Start(argv, env, writeFd);
  ::close(writeFd);

  // Xvfb writes its display number once it accepts connections.
  std::string number;
  const auto deadline = Clock::now() + kStartDeadline;
  pollfd pfd{fds[0], POLLIN, 0};
  while (number.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) <= 0) break;
    char buf[32];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  if (number.find('\n') == std::string::npos) {
    error_ = "Xvfb did not start (is it installed? scripts/install-deps.sh installs it)";
    Stop();
    return;
  }
  display_ = ":" + number.substr(0, number.find('\n'));
  if (options.windowManager && !StartWindowManager()) Stop();
}

bool XServer::StartWindowManager() {
  if (!ok()) return false;
  if (windowManager_ > 0) return true;
  windowManager_ = Start({"/usr/bin/openbox", "--sm-disable"}, EnvironmentWith("DISPLAY", display_), -1);
  std::unique_ptr<Display, int (*)(Display*)> d(XOpenDisplay(display_.c_str()), &XCloseDisplay);
  const auto deadline = Clock::now() + kStartDeadline;
  bool running = false;
  while (d && !(running = WindowManagerRuns(d.get())) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  if (running) running = WindowManagerManages(d.get(), deadline);
  if (!running) {
    error_ = "openbox did not start on " + display_;
    StopProcess(windowManager_);
  }
  return running;
}

XServer::~XServer() { Stop(); }

void XServer::Stop() {
  StopProcess(windowManager_);
  StopProcess(server_);
  display_.clear();
}

const XServer& OwnDisplay(const XServer::Options& options) {
  // Ended by the static's destructor when the program ends, after every test.
  static XServer server(options);
  static const bool pointed = [] {
    if (server.ok()) ::setenv("DISPLAY", server.display().c_str(), 1);
    return true;
  }();
  (void)pointed;
  if (options.windowManager) server.StartWindowManager();
  return server;
}

}  // namespace cvn::test
