// Package download speed of the launcher against curl's own tool, from the same local server.
//
//   download_bench [--size-mb N] [--runs N] [--check RATIO] [--delay-ms MS] [--cap-mb-per-s N]
//
// Serves a package of N MiB (default 1024) with nginx, started on a free port of 127.0.0.1 with
// a configuration of its own in a temporary folder, and downloads it alternately with
// `curl -s -o FILE URL` and with the launcher's package path: the worker's download step
// (DownloadPackageFile's plain road: the package file with its 64 KiB buffer, the shared transfer
// handle with the transfer's option set and progress) and a thread reading the transfer's
// progress every 200 ms as the poller does. Prints
// each run (a pair: curl's download and ours, one right after the other) with its throughput
// ratio (ours / curl's, above 1 means faster than curl), the medians, the median of the
// per-pair ratios and our peak RSS growth during a download; the processor time of each
// (user + system) is printed too, as it moves less than wall time on a busy machine. Every
// downloaded file is checked byte for byte against the served one; any difference or failure
// exits 2. With --check, exits 1 when the RSS growth reaches 8 MB, or when the median per-pair
// ratio is below RATIO on a machine that was not busy (load_watch.h: on a busy one, a warning).
//
// With --parts 1, ours is given the package's SHA-256, as a configuration with "packageSha256"
// gives it: the checked road, which takes a large package in parts over up to four connections
// from a server that keeps to ranges (nginx does); `aria2c -x4 -s4` joins as a second peer (when
// installed), and each run is a triple. Prints the median ratios ours/aria2c and ours/curl; with
// --check, the first must reach RATIO.
//
// With --delay-ms (one way, each direction) or --cap-mb-per-s (per connection, 10^6 bytes/s),
// both download through a DelayProxy (delay_proxy.h) in front of nginx, a slow route on
// loopback; the measured round trip (an HTTP exchange on an open connection) is printed beside
// the set one. The proxy does not delay the TCP handshake, so each download pays one round
// trip less than on a real route of that delay.
#include <spawn.h>
#include <sys/resource.h>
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
#include <string_view>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "load_watch.h"
#include "local_nginx.h"
#include "net/DownloadEngine.h"
#include "net/PackageDownload.h"
#include "net/Sha256.h"
#include "platform/paths.h"
#include "platform/text.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr double kRssGoalMb = 8.0;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using cvn::bench::Median;
using cvn::bench::Nginx;
using cvn::bench::TempDir;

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

// Runs a download tool (PATH searched) to its end: its wall time, processor time and peak RSS.
Result RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  if (const int e = ::posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ); e != 0) {
    throw std::runtime_error("cannot start " + args[0] + ": " + std::string(std::strerror(e)));
  }
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  Result r{Seconds(Clock::now() - t0), CpuSeconds(usage), static_cast<double>(usage.ru_maxrss) / 1024.0};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(args[0] + " failed, status " + std::to_string(status));
  return r;
}

Result RunCurl(const std::string& url, const fs::path& out) { return RunTool({"curl", "-s", "-o", out.string(), url}); }

// `aria2c -x4 -s4`: four connections to the server, the file in four pieces.
Result RunAria2(const std::string& url, const fs::path& out) {
  return RunTool({"aria2c", "-x4", "-s4", "--quiet=true", "--allow-overwrite=true", "--auto-file-renaming=false",
                  "--dir=" + out.parent_path().string(), "--out=" + out.filename().string(), url});
}

bool Installed(const char* tool) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const fs::path candidate = fs::path(std::string(rest.substr(0, colon))) / tool;
    if (::access(candidate.c_str(), X_OK) == 0) return true;
    rest.remove_prefix(colon == std::string_view::npos ? rest.size() : colon + 1);
  }
  return false;
}

// The package's SHA-256, as the configuration would give it.
std::string DigestOf(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  cvn::Sha256 digest;
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    digest.Update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return digest.Hex();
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
// DownloadPackageFile on the shared handle), and the poller's reads of its progress every 200 ms
// on another thread.
Result RunOurs(const std::string& url, const fs::path& out, const std::string& sha256) {
  cvn::TransferProgress progress;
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
      const std::int32_t now = progress.now();
      const std::int32_t total = progress.total();
      if (now != 0 && total != 0 && now == total) return;
    }
  });
  const auto result = cvn::DownloadPackageFile({url, packagePath, sha256, {}, nullptr, &progress});
  const CURLcode code = result.code;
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
  if (code != CURLE_OK)
    throw std::runtime_error("our download failed: CURLcode " + std::to_string(static_cast<int>(code)));
  if (result.sha256 != sha256) throw std::runtime_error("our download's digest is not the package's");
  return Result{seconds, CpuSeconds(u1) - CpuSeconds(u0),
                rssBefore < 0 || peak < 0 ? -1.0 : static_cast<double>(peak - rssBefore) / 1024.0};
}

}  // namespace

int Main(int argc, char** argv) {
  std::uint64_t sizeMb = 1024;
  int runs = 3;
  double checkRatio = 0;
  bool parts = false;
  cvn::bench::LinkShape shape;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mb") sizeMb = std::stoull(argv[i + 1]);
    else if (arg == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--check") checkRatio = std::stod(argv[i + 1]);
    else if (arg == "--parts") parts = std::string_view(argv[i + 1]) == "1";
    else if (arg == "--delay-ms") shape.delay = std::chrono::milliseconds(std::stoi(argv[i + 1]));
    else if (arg == "--cap-mb-per-s") shape.bytesPerSecond = static_cast<std::uint64_t>(std::stod(argv[i + 1]) * 1e6);
    else throw std::invalid_argument("unknown option " + arg);
  }
  const TempDir work("cvn-download-bench");
  const fs::path www = work.path() / "www", package = www / "package.7z";
  const fs::path curlOut = work.path() / "curl.out", ourOut = work.path() / "ours.out";
  const fs::path ariaOut = work.path() / "aria2c.out";
  fs::create_directories(www);
  MakePackage(package, sizeMb << 20);
  const std::string sha256 = parts ? DigestOf(package) : std::string();
  const bool aria = parts && Installed("aria2c");
  if (parts && !aria) std::printf("aria2c is not installed: the aria2c peer is left out\n");
  const Nginx server(work.path() / "nginx", www);
  // The proxy lives as long as the whole benchmark can (an hour at most).
  std::optional<cvn::bench::DelayProxy> proxy;
  if (shape.Shaped()) proxy.emplace(server.port(), shape, std::chrono::hours(1));
  const int port = proxy ? proxy->port() : server.port();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/package.7z";
  cvn::DownloadEngine::Instance();  // made at start-up in the launcher, before any download
  std::printf("download: %llu MiB from nginx on 127.0.0.1:%d, %d run(s) each, alternating\n",
              static_cast<unsigned long long>(sizeMb), server.port(), runs);
  if (proxy) {
    const auto rtt = cvn::bench::MeasureHttpRoundTrip(port, "/package.7z");
    std::printf(
        "through a delaying proxy: %s (in flight at most %zu KiB per direction); round trip set %.1f ms, "
        "measured %.1f ms; the TCP handshake itself is not delayed\n",
        shape.Describe().c_str(), shape.window / 1024, 2.0 * static_cast<double>(shape.delay.count()) / 1000.0,
        static_cast<double>(rtt.count()) / 1000.0);
  }

  cvn::bench::LoadWatch load;
  std::vector<double> curlTimes, ourTimes, curlCpu, ourCpu, ratios, ariaRatios;
  double rssGrowth = 0, curlRss = 0;
  for (int r = 0; r < runs; ++r) {
    Result c, o, a;
    // Turn about who goes first, so none always meets another's write-back.
    const int peers = aria ? 3 : 2;
    for (int k = 0; k < peers; ++k) {
      fs::remove(curlOut);
      fs::remove(ourOut);
      fs::remove(ariaOut);
      ::sync();
      const int who = (k + r) % peers;
      if (who == 0) {
        c = RunCurl(url, curlOut);
        if (!SameFile(package, curlOut)) throw std::runtime_error("curl's file differs from the served one");
      } else if (who == 1) {
        o = RunOurs(url, ourOut, sha256);
        if (!SameFile(package, ourOut)) throw std::runtime_error("our file differs from the served one");
      } else {
        a = RunAria2(url, ariaOut);
        if (!SameFile(package, ariaOut)) throw std::runtime_error("aria2c's file differs from the served one");
      }
      load.Sample();
    }
    if (aria) {
      ariaRatios.push_back(a.seconds / o.seconds);
      std::printf("run %d: aria2c %.3f s (cpu %.3f s), ratio ours/aria2c %.3f\n", r + 1, a.seconds, a.cpuSeconds,
                  ariaRatios.back());
    }
    curlTimes.push_back(c.seconds);
    ourTimes.push_back(o.seconds);
    curlCpu.push_back(c.cpuSeconds);
    ourCpu.push_back(o.cpuSeconds);
    rssGrowth = std::max(rssGrowth, o.peakRssMb);
    curlRss = std::max(curlRss, c.peakRssMb);
    ratios.push_back(c.seconds / o.seconds);
    std::printf("run %d: curl %.3f s (cpu %.3f s), ours %.3f s (cpu %.3f s), ratio %.3f\n", r + 1, c.seconds,
                c.cpuSeconds, o.seconds, o.cpuSeconds, ratios.back());
    std::fflush(stdout);
  }
  const double mib = static_cast<double>(sizeMb);
  const double c = Median(curlTimes), o = Median(ourTimes);
  const double ratio = Median(ratios);
  std::printf("curl -s -o: median %.3f s (%.0f MiB/s), min %.3f s, median cpu %.3f s, peak RSS %.1f MB\n", c, mib / c,
              *std::min_element(curlTimes.begin(), curlTimes.end()), Median(curlCpu), curlRss);
  std::printf(
      "ours:       median %.3f s (%.0f MiB/s), min %.3f s, median cpu %.3f s, peak RSS growth %.1f MB (goal < %.0f "
      "MB)\n",
      o, mib / o, *std::min_element(ourTimes.begin(), ourTimes.end()), Median(ourCpu), rssGrowth, kRssGoalMb);
  if (parts) {
    std::printf("throughput ratio ours/curl, median of the %d runs: %.3f (goal >= 3.00 on a capped route)\n", runs,
                ratio);
    if (aria) {
      std::printf("throughput ratio ours/aria2c -x4 -s4, median of the %d runs: %.3f (goal >= 0.95)\n", runs,
                  Median(ariaRatios));
    }
  } else {
    std::printf("throughput ratio ours/curl, median of the %d pairs: %.3f (goal >= 1.00)\n", runs, ratio);
  }
  if (checkRatio <= 0) return 0;
  // Memory does not depend on the machine's load: always a failure. Through the proxy, which runs
  // in this process with up to 4 MiB in flight per connection and direction, the growth is not
  // ours alone and is not judged.
  if (proxy) {
    std::printf("(the peak RSS growth includes the delaying proxy's buffers: not judged)\n");
  } else if (rssGrowth >= kRssGoalMb) {
    std::printf("FAIL: our peak RSS grew by %.1f MB during a download (goal < %.0f MB)\n", rssGrowth, kRssGoalMb);
    return 1;
  }
  char goal[96];
  const double judged = aria ? Median(ariaRatios) : ratio;
  std::snprintf(goal, sizeof goal, "the throughput ratio %.3f is below %.2f", judged, checkRatio);
  return load.Judge(judged < checkRatio, goal);
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "download_bench: %s\n", e.what());
    return 2;
  }
}
