// What the network benchmarks share: a private temporary folder and nginx serving on 127.0.0.1.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace cvn::bench {

namespace fs = std::filesystem;

// A temporary folder of its own (several benchmarks may run at once), removed at the end.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix) {
    std::string pattern = (fs::temp_directory_path() / (prefix + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp: " + std::string(std::strerror(errno)));
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// A port of 127.0.0.1 that was free a moment ago.
inline int FreePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) throw std::runtime_error("socket: " + std::string(std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  const bool ok = ::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                  ::getsockname(s, reinterpret_cast<sockaddr*>(&addr), &len) == 0;
  ::close(s);
  if (!ok) throw std::runtime_error("cannot find a free port: " + std::string(std::strerror(errno)));
  return ntohs(addr.sin_port);
}

inline std::string FindProgram(const char* name, const std::vector<std::string>& extra) {
  std::vector<std::string> dirs = extra;
  if (const char* path = std::getenv("PATH")) {
    std::string p = path;
    for (std::size_t i = 0; i <= p.size();) {
      const std::size_t j = std::min(p.find(':', i), p.size());
      if (j > i) dirs.push_back(p.substr(i, j - i));
      i = j + 1;
    }
  }
  for (const auto& d : dirs) {
    const std::string candidate = d + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

// nginx serving one folder on 127.0.0.1, in the foreground as our child, with its pid file,
// logs and temporary files in its own folder. Stopped (and waited for) by the destructor; it
// also gets SIGTERM if this program dies first. `listenOptions` follows the port on the listen
// line (" ssl"); `serverLines` go into the server block (certificates, locations).
class Nginx {
 public:
  Nginx(const fs::path& home, const fs::path& www, std::string listenOptions = "", std::string serverLines = "")
      : listenOptions_(std::move(listenOptions)), serverLines_(std::move(serverLines)) {
    const std::string nginx = FindProgram("nginx", {"/usr/sbin", "/sbin"});
    if (nginx.empty()) throw std::runtime_error("nginx not found (scripts/install-deps.sh installs nginx-light)");
    fs::create_directories(home / "tmp");
    // A port taken by someone else between our look and nginx's bind: try another.
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = FreePort();
      WriteConfig(home, www);
      if (Start(nginx, home)) return;
    }
    std::ifstream log(home / "error.log");
    throw std::runtime_error("nginx did not start: " + std::string(std::istreambuf_iterator<char>(log), {}));
  }
  ~Nginx() { Stop(); }
  Nginx(const Nginx&) = delete;
  Nginx& operator=(const Nginx&) = delete;

  int port() const { return port_; }

 private:
  void WriteConfig(const fs::path& home, const fs::path& www) const {
    const std::string h = home.string();
    std::ofstream conf(home / "nginx.conf", std::ios::trunc);
    // Run as root (a container), the master would hand its workers to "nobody", who cannot
    // read our private folder: keep them as the current user.
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwuid(::geteuid());
      const group* gr = ::getgrgid(::getegid());
      conf << "user " << (pw ? pw->pw_name : "root") << ' ' << (gr ? gr->gr_name : "root") << ";\n";
    }
    conf << "daemon off;\n"
         << "worker_processes 1;\n"
         << "pid " << h << "/nginx.pid;\n"
         << "error_log " << h << "/error.log warn;\n"
         << "events { worker_connections 32; }\n"
         << "http {\n"
         << "  access_log off;\n"
         << "  client_body_temp_path " << h << "/tmp/body;\n"
         << "  proxy_temp_path " << h << "/tmp/proxy;\n"
         << "  fastcgi_temp_path " << h << "/tmp/fastcgi;\n"
         << "  uwsgi_temp_path " << h << "/tmp/uwsgi;\n"
         << "  scgi_temp_path " << h << "/tmp/scgi;\n"
         << "  default_type application/octet-stream;\n"
         << "  sendfile on;\n"
         << "  tcp_nopush on;\n"
         << "  server {\n"
         << "    listen 127.0.0.1:" << port_ << listenOptions_ << ";\n"
         << "    root " << www.string() << ";\n"
         << serverLines_ << "  }\n"
         << "}\n";
  }

  // Starts nginx and waits until it has bound its port: nginx writes its pid file only after
  // opening the listening socket. False when it ended instead (port taken).
  bool Start(const std::string& nginx, const fs::path& home) {
    const fs::path pidFile = home / "nginx.pid";
    fs::remove(pidFile);
    const std::string prefix = home.string() + "/", conf = (home / "nginx.conf").string(),
                      log = (home / "error.log").string();
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork: " + std::string(std::strerror(errno)));
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);
      if (::getppid() != parent) ::_exit(127);
      const int devnull = ::open("/dev/null", O_RDWR);
      ::dup2(devnull, 0);
      ::dup2(devnull, 1);
      ::execl(nginx.c_str(), "nginx", "-p", prefix.c_str(), "-c", conf.c_str(), "-e", log.c_str(), nullptr);
      ::_exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::ifstream in(pidFile);
      long written = 0;
      if (in >> written && written == pid_) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Stop();
    return false;
  }

  void Stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);  // fast shutdown: the master ends its workers, then itself
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  std::string listenOptions_, serverLines_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Report POSTs an nginx has answered with 204 so far, from its access log (one line each).
inline std::size_t ReportPostsAnswered(const std::filesystem::path& log) {
  std::ifstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find("\"POST /report HTTP/1.1\" 204") != std::string::npos) ++n;
  }
  return n;
}

}  // namespace cvn::bench
