// One fixture for tests that run the real launcher: a publisher on 127.0.0.1 playing every
// server the launcher talks to, a closed port, launcher copies with their resource strings, a
// temporary HOME, a private X display, the wait for the launcher's window and its log.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_run.h"
#include "support/launcher_view.h"
#include "support/x_client.h"
#include "support/x_server.h"

namespace cvn::test {

// A configuration reply's members, written out in this order; the optional ones are left out
// when empty.
struct GameConfig {
  std::string path = "C:\\Games\\vexa\\game";
  std::string gamePath = "http://127.0.0.1:1/pkg/game.7z";
  std::string packageName = "game.7z";
  std::string packageSha256 = {};
  std::string version = {};
  std::string manifest = {};
  std::string manifestSha256 = {};
};
// The JSON text of `config`, e.g. {"path":"C:\\Games\\vexa\\game","gamePath":"...","packageName":"game.7z"}.
std::string ConfigJson(const GameConfig& config = {});

// A socket bound to a port on 127.0.0.1 but not listening: connections to it are refused for as
// long as the object lives, and no other program can take the port meanwhile.
class ClosedPort {
 public:
  ClosedPort();
  ~ClosedPort();
  ClosedPort(const ClosedPort&) = delete;
  ClosedPort& operator=(const ClosedPort&) = delete;
  int port() const { return port_; }
  std::string Url(const std::string& path = "/") const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Every server a launcher run talks to, on one local HTTP server: the configuration (a reply
// the test sets), the report sink (which keeps what it got), the package behind a gate the test
// can hold shut, and any other page a test routes.
class Publisher {
 public:
  static constexpr const char* kConfigPath = "/package/vexa/PCDownloadCfg.json";
  static constexpr const char* kReportPath = "/log/log";
  static constexpr const char* kPackagePath = "/pkg/game.7z";
  using Handler = std::function<HttpResponse(const HttpRequest&)>;

  // Serves ConfigJson() and takes every report with an empty 200 answer.
  Publisher();
  ~Publisher();  // opens the gate, releases the configuration and the reports first: a held request ends with the
                 // server
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  std::string Url(const std::string& path = "/") const { return server_.Url(path); }
  int port() const { return server_.port(); }

  void SetConfig(const GameConfig& config) { SetConfigReply(HttpServer::Text(ConfigJson(config))); }
  void SetConfigReply(HttpResponse reply);
  void SetReportReply(HttpResponse reply);
  // How package requests (every path not routed otherwise) are answered; 404 until set.
  void ServePackage(Handler handler);
  // Serves `bytes` as a file server does (see HttpServer::File).
  void ServePackageFile(std::string bytes, bool honourRanges = true);
  // Answers requests for exactly `path` (the query included) with `handler`.
  void Route(const std::string& path, Handler handler);

  // While shut, a package request waits (without an answer) until the gate is opened.
  void ShutGate();
  void OpenGate();
  // While held, a configuration request waits (without an answer) until it is released.
  void HoldConfig();
  void ReleaseConfig();
  // While held, a report of event `type` ("close launch") waits without an answer until the
  // next ReleaseReports; a report of that type that comes after the release is held again, until
  // holding is ended (EndHoldingReports, and the publisher's end). `onArrival` runs on the
  // server's thread as each such report arrives, before it is held.
  void HoldReports(const std::string& type, std::function<void()> onArrival = {});
  void ReleaseReports();
  void EndHoldingReports();
  // Waits until `n` reports have been held since the publisher started.
  bool WaitForHeldReports(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;
  // Waits until `n` package requests are waiting at the shut gate.
  bool WaitAtGate(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(120)) const;

  // What was asked: every request, or those for one path.
  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  std::vector<HttpRequest> Requests(const std::string& path) const;
  std::vector<HttpRequest> ConfigRequests() const { return Requests(kConfigPath); }
  std::vector<HttpRequest> Reports() const { return Requests(kReportPath); }
  // The reports' events ("type=<event>&..."), in order.
  std::vector<std::string> ReportTypes() const;

 private:
  HttpResponse Answer(const HttpRequest& request);

  mutable std::mutex mutex_;
  mutable std::condition_variable gateChanged_;
  HttpResponse config_, report_;
  Handler package_;
  std::map<std::string, Handler> routes_;
  bool gateShut_ = false;
  bool configHeld_ = false;
  std::size_t atGate_ = 0;
  std::string heldReportType_;  // empty: no report is held
  std::function<void()> onHeldReport_;
  std::size_t reportReleases_ = 0;  // a held report waits for the next release
  std::size_t reportsHeld_ = 0;
  HttpServer server_;  // last: it stops (and its threads end) before the rest goes
};

// The worker's pauses (after the extraction, and before the poller's first read), in whole
// milliseconds, as resource string 174 gives them to a launcher copy.
inline constexpr int kPausesString = 174;
inline constexpr const char* kNoPauses = "0,0";
inline constexpr const char* kShippedPauses = "2000,1000";

// A launcher run's world. Each test has its own HOME (a temporary folder), its own X display
// and its own publisher; launcher copies placed in HOME ask that publisher for their
// configuration, report to it, show no portal page (a page would add its own reports) and
// pause for nothing between the install's steps.
class LauncherTest : public testing::Test {
 protected:
  explicit LauncherTest(const std::string& tag = "launcher", XServer::Options display = {});
  void SetUp() override;

  std::string Home(const std::string& rel = "") const;
  // The installation folder, HOME/Games/vexa/cvn, and the game folder of the default
  // configuration, HOME/Games/vexa/game.
  std::string Install(const std::string& rel = "") const;
  std::string Game(const std::string& rel = "") const;
  std::string LogFolder() const { return Install("cvn/logs"); }

  // The resource strings every launcher copy gets unless the test gives its own value.
  std::map<int, std::string> DefaultStrings() const;
  // Copies the built launcher to HOME/<where> with DefaultStrings() and `strings` (which win).
  std::string PlaceLauncher(const std::string& where = "Downloads/cvn_lx.exe", std::map<int, std::string> strings = {});

  // Options for running `exe` in its own folder with this HOME and display, ended after 120 s.
  ProcessOptions Options(const std::string& exe, std::map<std::string, std::optional<std::string>> env = {}) const;
  // Runs `exe` to its end, closing its window as soon as it shows.
  LauncherResult Run(const std::string& exe, std::map<std::string, std::optional<std::string>> env = {});
  // Runs `exe` to its end through `wrapper` (a program that runs the command following it).
  LauncherResult RunThrough(const std::vector<std::string>& wrapper, const std::string& exe);

  // A connection to this test's display, made on first use.
  XClient& Client();
  // The launcher's window on this display, waited for.
  std::optional<unsigned long> WaitForLauncherWindow(std::chrono::milliseconds timeout = std::chrono::seconds(180));

  // The messages of the launcher's log records, in order (see test::LogRecords).
  std::vector<std::string> Log() const { return LogRecords(LogFolder()); }
  // The same, each message after its level and a blank ("LOG_INFO cfg check end").
  std::vector<std::string> LogWithLevels() const;
  // Whether the log holds `record` (as LogWithLevels gives them).
  bool Logged(const std::string& record) const;

  // Pauses the worker makes in the copies placed from now on (see kPausesString).
  std::string pauses_ = kNoPauses;
  XServer x_;
  TempDir home_;
  ClosedPort closed_;
  Publisher publisher_;

 private:
  std::unique_ptr<XClient> client_;
};

}  // namespace cvn::test

namespace cvn {

// The names the launcher-run tests share, for the tests in namespace cvn.
namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using test::kBoxTitle;

}  // namespace cvn
