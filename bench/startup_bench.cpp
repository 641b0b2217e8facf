// Start-up of the launcher against peer programs on the same platform layer
// (bench/startup_peer.cpp): from exec to its window mapped, from exec to the portal page's first
// finished document ("web_load" at the report server), and the peak memory of its process tree
// (the launcher and WebKit's network and web processes).
//
//   startup_bench [--runs N] [--check-ms MS]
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
// one, a warning); 2 when a run fails.
#include <X11/Xlib.h>
#include <dirent.h>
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
#include <string>
#include <vector>

#include "load_watch.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/x_client.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cvn;

namespace {

// The report server's view of the "web_load" reports of the current run.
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

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  double checkMs = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--runs") == 0 && i + 1 < argc) runs = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--check-ms") == 0 && i + 1 < argc) checkMs = std::atof(argv[++i]);
    else {
      std::cerr << "usage: startup_bench [--runs N] [--check-ms MS]\n";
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
      return test::HttpServer::Text("not here", 404);
    }
    test::HttpResponse r = test::HttpServer::Text(html);
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    return r;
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
  std::vector<double> mapOvers, loadRatios, rssRatios;
  for (std::size_t i = 0; i < later.size(); ++i) {
    mapOvers.push_back(later[i].mapMs - barePeer[i].mapMs);
    loadRatios.push_back(later[i].loadMs / webPeer[i].loadMs);
    rssRatios.push_back(later[i].peak.rssMb / webPeer[i].peak.rssMb);
  }
  const double mapOver = bench::Median(mapOvers);
  std::printf(
      "later start, median of the %d rounds: window %+.1f ms over the bare peer; first web_load %.2fx the web peer's; "
      "peak RSS %.2fx the web peer's\n",
      runs, mapOver, bench::Median(loadRatios), bench::Median(rssRatios));
  if (checkMs < 0) return 0;
  char goal[96];
  std::snprintf(goal, sizeof goal, "a later start maps its window %.0f ms after the bare peer (goal <= %.0f ms)",
                mapOver, checkMs);
  return machine.Judge(mapOver > checkMs, goal);
}
