// Start-up of the launcher against peer programs on the same platform layer
// (bench/startup_peer.cpp): from exec to its window mapped, from exec to the portal page's first
// finished document ("web_load" at the report server), and the peak memory of its process tree
// (the launcher and WebKit's network and web processes).
//
//   startup_bench [--runs N] [--check-ms MS] [--delay-ms MS] [--extract-mb MB]
//
// Everything runs on a private X display (Xvfb) with a local publisher (configuration, a portal
// page with two frames, the report sink) and HOME in a temporary folder; the game counts as
// installed, so no download starts. Four kinds of run, interleaved, N of each: the bare peer (a
// window only); the web peer (a window with a web view at the portal's place loading the same
// page and reporting each document as the launcher does); the launcher's first start (it
// installs itself, its library, the uninstaller and the shortcut); a later start (everything
// already there). A run ends with a close request once its window is mapped and, with a page,
// its three documents are reported. Memory is sampled every 20 ms over the process and all its
// descendants: the sum of their resident sizes (RSS, shared pages counted in each process) and
// of their proportional sizes (PSS, shared pages split among their users). Prints the median,
// minimum and maximum of each figure, and the launcher's figures against its peers as the median
// of the per-round differences and ratios (each round runs all four kinds one after the other).
// With --check-ms, exits 1 when a later start maps its window more than MS milliseconds after
// the bare peer (median of the rounds) and the machine was not busy (load_watch.h: on a busy
// one, a warning); 2 when a run fails. Each of the launcher's figures is also given as the median
// of its per-round ratios to its peer, beside the goal for it.
//
// Then the same on a slow route (--delay-ms, 50 by default; 0 leaves it out): exec to the window
// mapped with the configuration on plain HTTP and the reports on HTTPS, each server (nginx) behind
// a DelayProxy (delay_proxy.h) of that one-way delay. The peer is the bare window after the two
// exchanges the launcher must make before its window, made one after the other (the
// configuration's GET, then one report POST on a fresh connection: startup_peer --config). The
// launcher runs as a later start, without and with the report warm-up (string 175), N rounds of
// the three, taking turns to go first. The report host's certificate is issued by a test CA that
// only these runs trust (test_ca.h: each run in a private mount namespace whose CA bundle has it;
// the peer runs the same way). Prints the proxy's measured round trip beside the set one and each
// launcher's median per-round ratio to the peer. Where no private mount namespace can be made,
// this part is skipped with a line saying so.
//
// Last, extraction in the running launcher (--extract-mb, 200 by default; 0 leaves it out): a
// package of this machine's own files (libraries, programs, shared data, about MB megabytes) packed
// by 7z as one solid LZMA2 block, installed by a later start with the portal page shown and no
// pauses (string 174 "0,0"), timed from its "decode_start" report to its "decode_end" report at
// the report server; the peer is `7z t` of the same package (decoding and checking every file,
// writing nothing: the least any extraction can take). N rounds of the two, taking turns to go
// first; each install must leave the game's program in place.
#include <X11/Xlib.h>
#include <dirent.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "load_watch.h"
#include "local_nginx.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/x_client.h"
#include "support/x_server.h"
#include "test_ca.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cvn;

namespace {

// The report server's view of the reports of one event type in the current run.
class WebLoads {
 public:
  void Reset() {
    std::lock_guard lock(mutex_);
    times_.clear();
  }
  void Add() {
    std::lock_guard lock(mutex_);
    times_.push_back(Clock::now());
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return times_.size();
  }
  std::optional<Clock::time_point> First() const {
    std::lock_guard lock(mutex_);
    if (times_.empty()) return std::nullopt;
    return times_.front();
  }
  // Adds the time of a report whose body names this event.
  void Take(const std::string& body, const std::string& event) {
    if (body.starts_with("type=" + event + "&")) Add();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Clock::time_point> times_;
};

// The process and its descendants, from /proc.
std::vector<pid_t> Tree(pid_t root) {
  std::multimap<pid_t, pid_t> children;
  if (DIR* dir = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(dir)) {
      const pid_t pid = std::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
      std::string stat;
      std::getline(in, stat);
      // "pid (name) state ppid ...": the name may hold blanks and parentheses.
      const std::size_t close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 1));
      std::string state;
      pid_t parent = 0;
      if (rest >> state >> parent) children.emplace(parent, pid);
    }
    ::closedir(dir);
  }
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    const auto [from, to] = children.equal_range(tree[i]);
    for (auto it = from; it != to; ++it) tree.push_back(it->second);
  }
  return tree;
}

// A field of /proc/PID/smaps_rollup in KiB (0 when the process is gone).
long RollupKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  }
  return 0;
}

struct Memory {
  double rssMb = 0, pssMb = 0;
};

Memory TreeMemory(pid_t root) {
  long rss = 0, pss = 0;
  for (const pid_t pid : Tree(root)) {
    rss += RollupKiB(pid, "Rss");
    pss += RollupKiB(pid, "Pss");
  }
  return {rss / 1024.0, pss / 1024.0};
}

struct Run {
  double mapMs = -1;   // exec to the first top-level window mapped
  double loadMs = -1;  // exec to the first "web_load" (runs with a page)
  Memory peak;
};

// Starts `argv`, follows it until its window is mapped and, when `documents` is not 0, that many
// "web_load" reports have come in; samples its process tree's memory meanwhile. The program is
// then asked to close and waited for.
Run Measure(const std::vector<std::string>& argv, const test::ProcessOptions& options, const std::string& display,
            WebLoads& loads, std::size_t documents) {
  Run run;
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return run;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  loads.Reset();
  const auto start = Clock::now();
  test::ChildProcess child(argv, options);
  Window mapped = 0;
  const auto deadline = start + std::chrono::seconds(90);
  auto nextSample = start;
  while ((mapped == 0 || loads.Count() < documents) && Clock::now() < deadline && child.Running()) {
    while (mapped == 0 && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(d) && !ev.xmap.override_redirect) {
        run.mapMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        mapped = ev.xmap.window;
      }
    }
    if (Clock::now() >= nextSample && child.Pid() > 0) {
      const Memory m = TreeMemory(child.Pid());
      run.peak.rssMb = std::max(run.peak.rssMb, m.rssMb);
      run.peak.pssMb = std::max(run.peak.pssMb, m.pssMb);
      nextSample = Clock::now() + std::chrono::milliseconds(20);
    }
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    ::poll(&p, 1, 5);
  }
  XCloseDisplay(d);
  if (documents > 0 && loads.Count() >= documents) {
    run.loadMs = std::chrono::duration<double, std::milli>(*loads.First() - start).count();
  }
  if (mapped != 0) test::XClient(display).RequestClose(mapped);
  const test::ProcessResult r = child.Wait();
  if (r.exitCode != 0) {
    std::cerr << argv[0] << " ended with " << r.exitCode << ": " << r.err << "\n";
    return Run{};
  }
  return run;
}

struct Summary {
  double median = 0, min = 0, max = 0;
};

Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

template <typename Field>
std::vector<double> Column(const std::vector<Run>& runs, Field field) {
  std::vector<double> out;
  for (const Run& r : runs) out.push_back(field(r));
  return out;
}

void PrintRow(const char* name, const std::vector<double>& values, const char* format) {
  const Summary s = Summarise(values);
  std::printf("  %-28s", name);
  std::printf(format, s.median, s.min, s.max);
  std::printf("\n");
}

// Exec to the window mapped on a slow route (see the top of this file). Returns 0, or 2 when a
// run fails.
int SlowRoute(int runs, int delayMs, const std::string& display, const std::string& peer, bench::LoadWatch& machine) {
  std::printf(
      "\nexec to window mapped, %d ms each way (round trip %d ms): configuration over plain HTTP, reports "
      "over HTTPS\n",
      delayMs, 2 * delayMs);
  const std::vector<std::string> prefix = bench::PrivateMountNamespace();
  if (prefix.empty()) {
    std::printf(
        "  skipped: no private mount namespace can be made here (unshare -m, unshare -r -m), so no process "
        "of ours alone can trust the report host's test CA\n");
    return 0;
  }
  const bench::TempDir dir("startup-bench-route");
  const std::string caFile = bench::MakeTestCertificates(dir.path());
  const std::vector<std::string> trusting = bench::TrustingTestCa(prefix, dir.path() / "bundle.crt", caFile);
  const std::string d = dir.path().string() + "/";
  fs::create_directories(dir.path() / "www-reports");
  fs::create_directories(dir.path() / "www-config");
  test::WriteFile(dir.path() / "www-config/cfg.json",
                  R"({"path":"C:\\Games\\vexa\\game","gamePath":"http://127.0.0.1:1/g.7z","packageName":"g.7z"})");
  const fs::path log = dir.path() / "reports.log";
  const bench::Nginx reports(
      dir.path() / "nginx-reports", dir.path() / "www-reports", " ssl",
      "    ssl_certificate " + d + "server.crt;\n    ssl_certificate_key " + d +
          "server.key;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_session_cache off;\n    ssl_session_tickets off;\n"
          "    keepalive_timeout 300s;\n    access_log " +
          log.string() + ";\n    location / { return 204; }\n");
  const bench::Nginx config(dir.path() / "nginx-config", dir.path() / "www-config", "",
                            "    keepalive_timeout 300s;\n");
  bench::LinkShape shape;
  shape.delay = std::chrono::milliseconds(delayMs);
  bench::DelayProxy configRoute(config.port(), shape, std::chrono::minutes(30));
  bench::DelayProxy reportRoute(reports.port(), shape, std::chrono::minutes(30));
  const std::string configUrl = "http://127.0.0.1:" + std::to_string(configRoute.port()) + "/cfg.json";
  const std::string reportUrl = "https://127.0.0.1:" + std::to_string(reportRoute.port()) + "/report";
  const double configRtt =
      std::chrono::duration<double, std::milli>(bench::MeasureHttpRoundTrip(configRoute.port(), "/cfg.json")).count();
  const bench::TlsRoundTrip reportRtt = bench::MeasureTlsRoundTrip(reportUrl, d + "ca.crt");
  std::printf(
      "  round trip set %d ms; measured %.1f ms to the configuration server, %.1f ms to the report server (an "
      "exchange on an open connection); the report server speaks %s (nginx 1.22 offers TLS 1.3 only when told)\n",
      2 * delayMs, configRtt, reportRtt.ms, reportRtt.version.c_str());
  std::printf(
      "  the proxy does not delay the TCP handshake: a fresh connection costs one round trip less here than "
      "on a real route\n");

  // The launcher as a later start in a HOME of its own, without and with the warm-up; each copy
  // starts once first, unmeasured, to install itself.
  const std::string home = dir.path() / "home";
  test::WriteFile(home + "/Games/vexa/game/cvn.exe", "the game");
  fs::create_directories(home + "/Desktop");
  const std::map<int, std::string> strings = {{148, "about:blank"}, {155, configUrl}, {154, reportUrl}};
  const std::string plain = home + "/Downloads/cvn_lx.exe", warm = home + "/Downloads/cvn_lx_warm.exe";
  test::MakeLauncherCopy(plain, strings);
  std::map<int, std::string> warmStrings = strings;
  warmStrings.emplace(175, "1");
  test::MakeLauncherCopy(warm, warmStrings);
  test::ProcessOptions options;
  options.cwd = home + "/Downloads";
  options.env["HOME"] = home;
  options.env["DISPLAY"] = display;
  const auto through = [&](std::vector<std::string> argv) {
    argv.insert(argv.begin(), trusting.begin(), trusting.end());
    return argv;
  };
  WebLoads none;
  for (const std::string& exe : {plain, warm}) {
    if (Measure(through({exe}), options, display, none, 0).mapMs < 0) {
      std::cerr << "startup_bench: a first start on the slow route failed\n";
      return 2;
    }
  }
  const std::vector<std::string> peerArgv =
      through({fs::absolute(peer).string(), "--config", configUrl, "--report", reportUrl, "--resources", plain});
  std::vector<double> peerMs, plainMs, warmMs, plainRatios, warmRatios;
  for (int i = 0; i < runs; ++i) {
    double times[3] = {-1, -1, -1};
    for (int k = 0; k < 3; ++k) {
      const int which = (i + k) % 3;  // taking turns to go first
      const std::size_t before = bench::ReportPostsAnswered(log);
      const Run run = which == 0   ? Measure(peerArgv, options, display, none, 0)
                      : which == 1 ? Measure(through({plain}), options, display, none, 0)
                                   : Measure(through({warm}), options, display, none, 0);
      // nginx logs a request just after answering it: wait a moment for its line.
      const auto deadline = Clock::now() + std::chrono::seconds(10);
      while (bench::ReportPostsAnswered(log) == before && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (run.mapMs < 0 || bench::ReportPostsAnswered(log) == before) {
        std::cerr << "startup_bench: a run on the slow route did not map its window or send its report\n";
        return 2;
      }
      times[which] = run.mapMs;
    }
    machine.Sample();
    peerMs.push_back(times[0]);
    plainMs.push_back(times[1]);
    warmMs.push_back(times[2]);
    plainRatios.push_back(times[1] / times[0]);
    warmRatios.push_back(times[2] / times[0]);
    std::printf("  round %d: peer %.1f ms, launcher %.1f ms (%.2fx), with the warm-up %.1f ms (%.2fx)\n", i + 1,
                times[0], times[1], plainRatios.back(), times[2], warmRatios.back());
    std::fflush(stdout);
  }
  const char* ms = "%8.1f / %8.1f / %8.1f";
  std::printf("  exec to window mapped (ms), median / min / max of %d runs\n", runs);
  PrintRow("peer (GET, POST, window)", peerMs, ms);
  PrintRow("launcher, later start", plainMs, ms);
  PrintRow("  with the warm-up (175=1)", warmMs, ms);
  std::printf("  launcher / peer, median of the %d rounds: %.2fx without the warm-up, %.2fx with it (goal <= 0.90x)\n",
              runs, bench::Median(plainRatios), bench::Median(warmRatios));
  return 0;
}

// The portal page with its two frames, as the publisher serves it; nothing for other paths.
std::optional<test::HttpResponse> PortalPage(const std::string& path) {
  std::string html;
  if (path == "/corvaneol/index.php") {
    html =
        "<!doctype html><html><head><meta charset='utf-8'><title>Corvane</title>"
        "<style>body{margin:0;background:#1b2a3a;color:#eee;font:14px sans-serif}"
        "iframe{width:280px;height:200px;border:0}</style></head><body><h1>Corvane</h1>"
        "<iframe src='/corvaneol/news.html'></iframe><iframe src='/corvaneol/notes.html'></iframe>"
        "<button onclick=\"window.external.AppLogin('token')\">start</button></body></html>";
  } else if (path.starts_with("/corvaneol/")) {
    html = "<!doctype html><meta charset='utf-8'><ul><li>news</li><li>more news</li></ul>";
  } else {
    return std::nullopt;
  }
  test::HttpResponse r = test::HttpServer::Text(html);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  return r;
}

// Real files of this machine (its libraries, programs and shared data, in name order) copied
// into `to` until `bytes` are there: a package of real files, code, data and text as a game has.
std::uint64_t CopyRealFiles(const fs::path& to, std::uint64_t bytes) {
  std::uint64_t total = 0;
  for (const char* root : {"/usr/lib/x86_64-linux-gnu", "/usr/bin", "/usr/share"}) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec)) files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    for (const fs::path& file : files) {
      if (total >= bytes) return total;
      const std::uint64_t size = fs::file_size(file, ec);
      if (ec || size == 0 || size > (std::uint64_t{8} << 20) || ::access(file.c_str(), R_OK) != 0) continue;
      const fs::path target = to / fs::relative(file, "/");
      fs::create_directories(target.parent_path(), ec);
      if (fs::copy_file(file, target, ec)) total += size;
    }
  }
  return total;
}

// 7-Zip's own tool with `args`, in `cwd`, run to its end.
test::ProcessResult SevenZip(const std::vector<std::string>& args, const std::string& cwd) {
  std::vector<std::string> argv{"/usr/bin/7z"};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProcessOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::minutes(30);
  return test::ChildProcess(argv, options).Wait();
}

// Extraction in the running launcher (see the top of this file). Returns 0, or 2 when a run fails.
int ExtractionInTheLauncher(int runs, int megabytes, const std::string& display, bench::LoadWatch& machine) {
  const bench::TempDir dir("startup-bench-extract");
  const fs::path tree = dir.path() / "tree";
  const std::uint64_t bytes = CopyRealFiles(tree, std::uint64_t(megabytes) << 20);
  test::WriteFile(tree / "cvn.exe", "the game");
  const fs::path archive = dir.path() / "game.7z";
  const test::ProcessResult packed = SevenZip({"a", "-t7z", "-mx=5", "-bd", archive.string(), "."}, tree);
  if (packed.exitCode != 0) {
    std::cerr << "startup_bench: 7z a failed: " << packed.err << "\n";
    return 2;
  }
  const std::string package = test::ReadFile(archive);
  std::printf(
      "\nextraction in the running launcher (install road, the portal page shown): %.0f MB of this machine's "
      "files as a solid LZMA2 package of %.0f MB, from \"decode_start\" to \"decode_end\" at the report server, "
      "against 7z t of the same package (decoding and checking, nothing written: the limit)\n",
      static_cast<double>(bytes) / 1e6, static_cast<double>(package.size()) / 1e6);
  WebLoads starts, ends;
  test::HttpServer server([&](const test::HttpRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/report") {
      starts.Take(req.body, "decode_start");
      ends.Take(req.body, "decode_end");
      return test::HttpServer::Text("");
    }
    if (path == "/cfg.json") {
      return test::HttpServer::Text(R"({"path":"C:\\Games\\vexa\\game","gamePath":")" + server.Url("/game.7z") +
                                    R"(","packageName":"game.7z"})");
    }
    if (path == "/game.7z") return test::HttpServer::File(req, package, true);
    return PortalPage(path).value_or(test::HttpServer::Text("not here", 404));
  });
  const std::string home = dir.path() / "home";
  const std::string exe = home + "/Downloads/cvn_lx.exe";
  fs::create_directories(home + "/Desktop");
  test::MakeLauncherCopy(exe, {{148, server.Url("/corvaneol/index.php") + " "},
                               {155, server.Url("/cfg.json")},
                               {154, server.Url("/report")},
                               {174, "0,0"}});
  test::ProcessOptions options;
  options.cwd = home + "/Downloads";
  options.env["HOME"] = home;
  options.env["DISPLAY"] = display;
  options.timeout = std::chrono::minutes(10);
  // One install: from the package's arrival to its last file, in the launcher as the player runs it.
  const auto launcher = [&]() -> double {
    fs::remove_all(home + "/Games/vexa/game");
    starts.Reset();
    ends.Reset();
    test::ChildProcess child({exe}, options);
    while (ends.Count() == 0 && child.Running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (const auto window = test::XClient(display).WaitForWindow("Corvane", std::chrono::seconds(60))) {
      test::XClient(display).RequestClose(*window);
    }
    const test::ProcessResult r = child.Wait();
    if (r.exitCode != 0 || !starts.First() || !ends.First() || !fs::exists(home + "/Games/vexa/game/cvn.exe")) {
      std::cerr << "startup_bench: the launcher's install failed: " << r.err << "\n";
      return -1;
    }
    return std::chrono::duration<double, std::milli>(*ends.First() - *starts.First()).count();
  };
  const auto peer = [&]() -> double {
    const auto start = Clock::now();
    const test::ProcessResult r = SevenZip({"t", "-bd", archive.string()}, dir.path());
    return r.exitCode == 0 ? std::chrono::duration<double, std::milli>(Clock::now() - start).count() : -1;
  };
  if (launcher() < 0) return 2;  // the first start installs the launcher itself, unmeasured
  std::vector<double> ours, theirs, ratios;
  for (int i = 0; i < runs; ++i) {
    double t[2];
    for (int k = 0; k < 2; ++k) {
      const int which = (i + k) % 2;  // taking turns to go first
      t[which] = which == 0 ? launcher() : peer();
      if (t[which] < 0) return 2;
    }
    machine.Sample();
    ours.push_back(t[0]);
    theirs.push_back(t[1]);
    ratios.push_back(t[0] / t[1]);
    std::printf("  round %d: launcher %.1f ms, 7z t %.1f ms (%.2fx)\n", i + 1, t[0], t[1], ratios.back());
    std::fflush(stdout);
  }
  const char* ms = "%8.1f / %8.1f / %8.1f";
  std::printf("  extraction (ms), median / min / max of %d runs\n", runs);
  PrintRow("7z t (the limit)", theirs, ms);
  PrintRow("launcher, install road", ours, ms);
  std::printf("  launcher / 7z t, median of the %d rounds: %.2fx (goal <= 1.08x)\n", runs, bench::Median(ratios));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double checkMs = -1;
  int delayMs = 50;
  int extractMb = 200;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--check-ms") == 0 && i + 1 < argc) checkMs = std::atof(argv[++i]);
    else if (std::strcmp(argv[i], "--delay-ms") == 0 && i + 1 < argc) delayMs = std::max(0, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--extract-mb") == 0 && i + 1 < argc) extractMb = std::max(0, std::atoi(argv[++i]));
    else {
      std::cerr << "usage: startup_bench [--runs N] [--check-ms MS] [--delay-ms MS] [--extract-mb MB]\n";
      return 2;
    }
  }
  test::XServer x;
  if (!x.ok()) {
    std::cerr << "startup_bench: " << x.error() << "\n";
    return 2;
  }
  WebLoads loads;
  test::HttpServer publisher([&loads](const test::HttpRequest& req) {
    const std::string path = req.target.substr(0, req.target.find('?'));
    if (path == "/report") {
      if (req.body.starts_with("type=web_load&")) loads.Add();
      return test::HttpServer::Text("");
    }
    if (path == "/cfg.json") {
      return test::HttpServer::Text(R"({"path":"C:\\Games\\vexa\\game","gamePath":"http://127.0.0.1:1/g.7z",)"
                                    R"("packageName":"g.7z"})");
    }
    return PortalPage(path).value_or(test::HttpServer::Text("not here", 404));
  });
  constexpr std::size_t kDocuments = 3;  // the page and its two frames
  const std::string page = publisher.Url("/corvaneol/index.php");
  test::TempDir work("startup-bench");
  const std::string launcher = work / "cvn_lx.exe";
  test::MakeLauncherCopy(launcher,
                         {{148, page + " "}, {155, publisher.Url("/cfg.json")}, {154, publisher.Url("/report")}});
  const std::string peer = (fs::path(argv[0]).parent_path() / "startup_peer").string();

  bench::LoadWatch machine;
  std::vector<Run> barePeer, webPeer, first, later;
  for (int i = 0; i < runs; ++i) {
    test::ProcessOptions peerOptions;
    peerOptions.env["DISPLAY"] = x.display();
    barePeer.push_back(Measure({peer}, peerOptions, x.display(), loads, 0));
    webPeer.push_back(Measure({peer, "--page", page, "--report", publisher.Url("/report"), "--resources", launcher},
                              peerOptions, x.display(), loads, kDocuments));

    // A fresh HOME for the first start, then a later start in the same one.
    const std::string home = work / ("home" + std::to_string(i));
    test::WriteFile(home + "/Games/vexa/game/cvn.exe", "the game");
    fs::create_directories(home + "/Desktop");
    fs::create_directories(home + "/Downloads");
    fs::copy_file(launcher, home + "/Downloads/cvn_lx.exe");
    test::ProcessOptions options;
    options.cwd = home + "/Downloads";
    options.env["HOME"] = home;
    options.env["DISPLAY"] = x.display();
    first.push_back(Measure({home + "/Downloads/cvn_lx.exe"}, options, x.display(), loads, kDocuments));
    later.push_back(Measure({home + "/Downloads/cvn_lx.exe"}, options, x.display(), loads, kDocuments));
    machine.Sample();
  }
  for (const auto* v : {&barePeer, &webPeer, &first, &later}) {
    for (const Run& r : *v) {
      if (r.mapMs < 0 || (v != &barePeer && r.loadMs < 0)) {
        std::cerr << "startup_bench: a run did not map its window or load its page\n";
        return 2;
      }
    }
  }
  const auto map = [](const Run& r) { return r.mapMs; };
  const auto load = [](const Run& r) { return r.loadMs; };
  const auto rss = [](const Run& r) { return r.peak.rssMb; };
  const auto pss = [](const Run& r) { return r.peak.pssMb; };
  const char* ms = "%8.1f / %8.1f / %8.1f";
  std::printf("start-up, %d runs each (median / min / max); %ld processors\n", runs, ::sysconf(_SC_NPROCESSORS_ONLN));
  std::printf("exec to window mapped (ms)\n");
  PrintRow("peer (toolkit + window)", Column(barePeer, map), ms);
  PrintRow("peer with web view", Column(webPeer, map), ms);
  PrintRow("launcher, first start", Column(first, map), ms);
  PrintRow("launcher, later start", Column(later, map), ms);
  std::printf("exec to first web_load (ms)\n");
  PrintRow("peer with web view", Column(webPeer, load), ms);
  PrintRow("launcher, first start", Column(first, load), ms);
  PrintRow("launcher, later start", Column(later, load), ms);
  std::printf("peak memory of the process tree, RSS summed (MB)\n");
  PrintRow("peer (toolkit + window)", Column(barePeer, rss), ms);
  PrintRow("peer with web view", Column(webPeer, rss), ms);
  PrintRow("launcher, first start", Column(first, rss), ms);
  PrintRow("launcher, later start", Column(later, rss), ms);
  std::printf("peak memory of the process tree, PSS summed (MB)\n");
  PrintRow("peer with web view", Column(webPeer, pss), ms);
  PrintRow("launcher, later start", Column(later, pss), ms);
  // Round by round: the later start against the peers run just before it.
  std::vector<double> mapOvers, mapRatios, loadRatios, rssRatios;
  for (std::size_t i = 0; i < later.size(); ++i) {
    mapOvers.push_back(later[i].mapMs - barePeer[i].mapMs);
    mapRatios.push_back(later[i].mapMs / barePeer[i].mapMs);
    loadRatios.push_back(later[i].loadMs / webPeer[i].loadMs);
    rssRatios.push_back(later[i].peak.rssMb / webPeer[i].peak.rssMb);
  }
  const double mapOver = bench::Median(mapOvers);
  std::printf(
      "later start, median of the %d rounds: window %+.1f ms over the bare peer, %.2fx its time (goal <= 1.15x); "
      "first web_load %.2fx the web peer's (goal <= 1.00x); peak RSS %.2fx the web peer's\n",
      runs, mapOver, bench::Median(mapRatios), bench::Median(loadRatios), bench::Median(rssRatios));
  if (delayMs > 0) {
    try {
      if (const int failed = SlowRoute(runs, delayMs, x.display(), peer, machine); failed != 0) return failed;
    } catch (const std::exception& e) {
      std::cerr << "startup_bench: the slow route: " << e.what() << "\n";
      return 2;
    }
  }
  if (extractMb > 0) {
    try {
      if (const int failed = ExtractionInTheLauncher(runs, extractMb, x.display(), machine); failed != 0) return failed;
    } catch (const std::exception& e) {
      std::cerr << "startup_bench: extraction in the launcher: " << e.what() << "\n";
      return 2;
    }
  }
  if (checkMs < 0) {
    machine.Sample();
    std::printf("load average: highest %.2f during the run, %ld processors\n", machine.highest(),
                ::sysconf(_SC_NPROCESSORS_ONLN));
    return 0;
  }
  char goal[96];
  std::snprintf(goal, sizeof goal, "a later start maps its window %.0f ms after the bare peer (goal <= %.0f ms)",
                mapOver, checkMs);
  return machine.Judge(mapOver > checkMs, goal);
}
