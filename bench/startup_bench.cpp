// Start-up time of the launcher: from exec to its window mapped, against a peer program that
// only starts the toolkit and shows a window of the same size (bench/startup_peer.cpp).
//
//   startup_bench [--runs N] [--check-ms MS]
//
// Everything runs on a private X display (Xvfb) with a local configuration server and HOME in a
// temporary folder; the game counts as installed, so no download starts. Three kinds of run,
// interleaved, N of each: the peer; the launcher's first start (it installs itself, its library,
// the uninstaller and the shortcut); a later start (everything already there). Each run ends
// with a close request once its window is mapped. Prints the median, minimum and maximum of
// each. With --check-ms, exits 1 when a later start's median exceeds the peer's by more than MS
// milliseconds.
#include <X11/Xlib.h>
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/x_client.h"
#include "support/x_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace cvn;

namespace {

// Milliseconds from the start of `argv` to the map of its first top-level window, or -1. The
// program is then asked to close and waited for.
double TimeToMap(const std::vector<std::string>& argv, const test::ProcessOptions& options, const std::string& display) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return -1;
  XSelectInput(d, DefaultRootWindow(d), SubstructureNotifyMask);
  XSync(d, False);
  const auto start = Clock::now();
  test::ChildProcess child(argv, options);
  double ms = -1;
  Window mapped = 0;
  const auto deadline = start + std::chrono::seconds(60);
  while (mapped == 0 && Clock::now() < deadline && child.Running()) {
    while (mapped == 0 && XPending(d) > 0) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(d) && !ev.xmap.override_redirect) {
        ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        mapped = ev.xmap.window;
      }
    }
    if (mapped == 0) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      ::poll(&p, 1, 5);
    }
  }
  XCloseDisplay(d);
  if (mapped != 0) test::XClient(display).RequestClose(mapped);
  const test::ProcessResult r = child.Wait();
  if (r.exitCode != 0) {
    std::cerr << argv[0] << " ended with " << r.exitCode << ": " << r.err << "\n";
    return -1;
  }
  return ms;
}

struct Summary {
  double median = 0, min = 0, max = 0;
};

Summary Summarise(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  if (v.empty()) return {};
  return {v[v.size() / 2], v.front(), v.back()};
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 7;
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
  test::HttpServer config([](const test::HttpRequest& req) {
    if (req.target == "/report") return test::HttpServer::Text("");
    return test::HttpServer::Text(R"({"path":"C:\\Games\\vexa\\game","gamePath":"http://127.0.0.1:1/g.7z",)"
                                  R"("packageName":"g.7z"})");
  });
  test::TempDir work("startup-bench");
  const std::string launcher = work / "cvn_lx.exe";
  test::MakeLauncherCopy(launcher, {{155, config.Url("/cfg.json")}, {154, config.Url("/report")}});
  const std::string peer = (fs::path(argv[0]).parent_path() / "startup_peer").string();

  std::vector<double> peerMs, firstMs, laterMs;
  for (int i = 0; i < runs; ++i) {
    test::ProcessOptions peerOptions;
    peerOptions.env["DISPLAY"] = x.display();
    peerMs.push_back(TimeToMap({peer}, peerOptions, x.display()));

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
    firstMs.push_back(TimeToMap({home + "/Downloads/cvn_lx.exe"}, options, x.display()));
    laterMs.push_back(TimeToMap({home + "/Downloads/cvn_lx.exe"}, options, x.display()));
  }
  for (const auto* v : {&peerMs, &firstMs, &laterMs}) {
    if (std::find(v->begin(), v->end(), -1.0) != v->end()) {
      std::cerr << "startup_bench: a run did not map its window\n";
      return 2;
    }
  }
  const Summary p = Summarise(peerMs), f = Summarise(firstMs), l = Summarise(laterMs);
  std::printf("exec to window mapped, %d runs each (median / min / max, ms)\n", runs);
  std::printf("  peer (toolkit + window)   %7.1f / %7.1f / %7.1f\n", p.median, p.min, p.max);
  std::printf("  launcher, first start     %7.1f / %7.1f / %7.1f\n", f.median, f.min, f.max);
  std::printf("  launcher, later start     %7.1f / %7.1f / %7.1f\n", l.median, l.min, l.max);
  std::printf("  later start over the peer: %+.1f ms\n", l.median - p.median);
  if (checkMs >= 0 && l.median - p.median > checkMs) {
    std::printf("FAIL: a later start takes more than %.0f ms over the peer\n", checkMs);
    return 1;
  }
  return 0;
}
