// Package download speed of the launcher against curl's own tool, from the same local server.
//
//   download_bench [--size-mb N] [--runs N] [--check RATIO]
//
// Serves a package of N MiB (default 1024) with nginx, started on a free port of 127.0.0.1 with
// a configuration of its own in a temporary folder, and downloads it alternately with
// `curl -s -o FILE URL` and with the launcher's package path: the worker's download step
// (DownloadPackageFile's plain road: the package file with its 64 KiB buffer, the shared transfer
// handle with the package option set and OnProgress) and a thread reading the progress counters
// every 200 ms as the poller does. Prints
// each run (a pair: curl's download and ours, one right after the other) with its throughput
// ratio (ours / curl's, above 1 means faster than curl), the medians, the median of the
// per-pair ratios and our peak RSS growth during a download; the processor time of each
// (user + system) is printed too, as it moves less than wall time on a busy machine. Every
// downloaded file is checked byte for byte against the served one; any difference or failure
// exits 2. With --check, exits 1 when the RSS growth reaches 8 MB, or when the median per-pair
// ratio is below RATIO on a machine that was not busy (load_watch.h: on a busy one, a warning).
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "net/PackageDownload.h"
#include "load_watch.h"
#include "net/DownloadEngine.h"
#include "platform/paths.h"
#include "platform/text.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRssGoalMb = 8.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using cvn::bench::Median;

// A temporary folder of its own (several benchmarks may run at once), removed at the end.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "cvn-download-bench-XXXXXX").string();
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

// Data that does not compress, like a packed game.
void MakePackage(const fs::path& path, std::uint64_t bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  std::vector<std::uint64_t> buf((std::size_t{1} << 20) / 8);
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  while (bytes > 0) {
    for (auto& v : buf) {
      s ^= s << 13;
      s ^= s >> 7;
      s ^= s << 17;
      v = s;
    }
    const std::uint64_t n = std::min<std::uint64_t>(bytes, buf.size() * 8);
    out.write(reinterpret_cast<const char*>(buf.data()), static_cast<std::streamsize>(n));
    bytes -= n;
  }
  if (!out.flush()) throw std::runtime_error("cannot write " + path.string());
}

bool SameFile(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  if (fs::file_size(a, ec) != fs::file_size(b, ec) || ec) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

// A port of 127.0.0.1 that was free a moment ago.
int FreePort() {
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

std::string FindProgram(const char* name, const std::vector<std::string>& extra) {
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
// also gets SIGTERM if this program dies first.
class Nginx {
 public:
  Nginx(const fs::path& home, const fs::path& www) {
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
         << "    listen 127.0.0.1:" << port_ << ";\n"
         << "    root " << www.string() << ";\n"
         << "  }\n"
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
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < deadline) {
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
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    int status = 0;
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

// ---- The two downloaders ------------------------------------------------------------------------

struct Result {
  double seconds = 0;
  double cpuSeconds = 0;  // user + system time of the downloading process (ours: all threads)
  double peakRssMb = 0;   // curl: the process's peak; ours: growth during the download
};

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

Result RunCurl(const std::string& url, const fs::path& out) {
  const std::string target = out.string();
  std::vector<char*> argv{const_cast<char*>("curl"), const_cast<char*>("-s"), const_cast<char*>("-o"),
                          const_cast<char*>(target.c_str()), const_cast<char*>(url.c_str()), nullptr};
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (const int e = ::posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ); e != 0) {
    throw std::runtime_error("cannot start curl: " + std::string(std::strerror(e)));
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Result r{Seconds(Clock::now() - t0), CpuSeconds(usage), static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) throw std::runtime_error("curl failed, status " + std::to_string(status));
  return r;
}

// Kilobytes from /proc/self/status ("VmRSS", "VmHWM").
long StatusKb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string name;
  long value = -1;
  std::string unit;
  while (in >> name) {
    if (name.size() > 1 && name.compare(0, name.size() - 1, key) == 0 && name.back() == ':') {
      in >> value;
      return value;
    }
    std::getline(in, unit);
  }
  return -1;
}

// The launcher's package path: the worker's download step (its package file with its buffer,
// DownloadPackageFile on the shared handle), and the poller's reads of the counters every 200 ms on
// another thread.
Result RunOurs(const std::string& url, const fs::path& out) {
  cvn::DownloadEngine::m_ulnow.store(0);
  cvn::DownloadEngine::m_ultotal.store(0);
  const std::string packagePath = cvn::text::Narrow(cvn::paths::FromHost(out.string()).value());
  // Peak RSS from here on: resetting the high-water mark makes it the current size.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  const long rssBefore = StatusKb("VmRSS");

  std::mutex mutex;
  std::condition_variable wake;
  bool done = false;
  rusage u0{};
  ::getrusage(RUSAGE_SELF, &u0);
  const auto t0 = Clock::now();
  std::thread poller([&] {
    std::unique_lock lock(mutex);
    for (;;) {
      if (wake.wait_for(lock, std::chrono::milliseconds(200), [&] { return done; })) return;
      cvn::DownloadEngine::Instance();
      const std::int32_t now = cvn::DownloadEngine::m_ulnow.load(std::memory_order_relaxed);
      const std::int32_t total = cvn::DownloadEngine::m_ultotal.load(std::memory_order_relaxed);
      if (now != 0 && total != 0 && now == total) return;
    }
  });
  const CURLcode code = cvn::DownloadPackageFile({url, packagePath, {}, {}, nullptr}).code;
  const double seconds = Seconds(Clock::now() - t0);
  rusage u1{};
  ::getrusage(RUSAGE_SELF, &u1);
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  wake.notify_all();
  poller.join();
  const long peak = StatusKb("VmHWM");
  if (code != CURLE_OK) throw std::runtime_error("our download failed: CURLcode " + std::to_string(static_cast<int>(code)));
  return Result{seconds, CpuSeconds(u1) - CpuSeconds(u0),
                rssBefore < 0 || peak < 0 ? -1.0 : static_cast<double>(peak - rssBefore) / 1024.0};
}

}  // namespace

int Main(int argc, char** argv) {
  std::uint64_t sizeMb = 1024;
  int runs = 3;
  double checkRatio = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mb") sizeMb = std::stoull(argv[i + 1]);
    else if (arg == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--check") checkRatio = std::stod(argv[i + 1]);
    else throw std::invalid_argument("unknown option " + arg);
  }
  const TempDir work;
  const fs::path www = work.path() / "www", package = www / "package.7z";
  const fs::path curlOut = work.path() / "curl.out", ourOut = work.path() / "ours.out";
  fs::create_directories(www);
  MakePackage(package, sizeMb << 20);
  const Nginx server(work.path() / "nginx", www);
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/package.7z";
  cvn::DownloadEngine::Instance();  // made at start-up in the launcher, before any download
  std::printf("download: %llu MiB from nginx on 127.0.0.1:%d, %d run(s) each, alternating\n",
              static_cast<unsigned long long>(sizeMb), server.port(), runs);

  cvn::bench::LoadWatch load;
  std::vector<double> curlTimes, ourTimes, curlCpu, ourCpu, ratios;
  double rssGrowth = 0, curlRss = 0;
  for (int r = 0; r < runs; ++r) {
    Result c, o;
    // Alternate who goes first, so neither always meets the other's write-back.
    for (int k = 0; k < 2; ++k) {
      fs::remove(curlOut);
      fs::remove(ourOut);
      ::sync();
      if ((k == 0) == (r % 2 == 0)) {
        c = RunCurl(url, curlOut);
        if (!SameFile(package, curlOut)) throw std::runtime_error("curl's file differs from the served one");
      } else {
        o = RunOurs(url, ourOut);
        if (!SameFile(package, ourOut)) throw std::runtime_error("our file differs from the served one");
      }
      load.Sample();
    }
    curlTimes.push_back(c.seconds);
    ourTimes.push_back(o.seconds);
    curlCpu.push_back(c.cpuSeconds);
    ourCpu.push_back(o.cpuSeconds);
    rssGrowth = std::max(rssGrowth, o.peakRssMb);
    curlRss = std::max(curlRss, c.peakRssMb);
    ratios.push_back(c.seconds / o.seconds);
    std::printf("run %d: curl %.3f s (cpu %.3f s), ours %.3f s (cpu %.3f s), ratio %.3f\n", r + 1, c.seconds, c.cpuSeconds,
                o.seconds, o.cpuSeconds, ratios.back());
    std::fflush(stdout);
  }
  const double mib = static_cast<double>(sizeMb);
  const double c = Median(curlTimes), o = Median(ourTimes);
  const double ratio = Median(ratios);
  std::printf("curl -s -o: median %.3f s (%.0f MiB/s), min %.3f s, median cpu %.3f s, peak RSS %.1f MB\n", c, mib / c,
              *std::min_element(curlTimes.begin(), curlTimes.end()), Median(curlCpu), curlRss);
  std::printf("ours:       median %.3f s (%.0f MiB/s), min %.3f s, median cpu %.3f s, peak RSS growth %.1f MB (goal < %.0f MB)\n",
              o, mib / o, *std::min_element(ourTimes.begin(), ourTimes.end()), Median(ourCpu), rssGrowth, kRssGoalMb);
  std::printf("throughput ratio ours/curl, median of the %d pairs: %.3f (goal >= 1.00)\n", runs, ratio);
  if (checkRatio <= 0) return 0;
  // Memory does not depend on the machine's load: always a failure.
  if (rssGrowth >= kRssGoalMb) {
    std::printf("FAIL: our peak RSS grew by %.1f MB during a download (goal < %.0f MB)\n", rssGrowth, kRssGoalMb);
    return 1;
  }
  char goal[96];
  std::snprintf(goal, sizeof goal, "the throughput ratio %.3f is below %.2f", ratio, checkRatio);
  return load.Judge(ratio < checkRatio, goal);
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 2;
  }
}
