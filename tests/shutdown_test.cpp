// Ending the launcher while its install runs: the window's end stops the install (the transfer in
// flight aborted, the extraction ended at its next step) and the threads are joined before the
// process ends. A stop is no failure: no box, no "download_end", the package file kept for the
// next start to continue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "install/Install.h"
#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_run.h"
#include "support/launcher_view.h"
#include "support/x_client.h"
#include "support/x_server.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// A package whose files do not compress: its download can be made slow by the server alone.
struct Package {
  std::string bytes, sha256;
};

Package MakePackage(const test::TempDir& work) {
  const std::string src = work / "src";
  fsys::create_directories(src);
  std::string noise(600 * 1024, '\0');
  std::uint32_t x = 2463534242u;
  for (char& c : noise) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    c = static_cast<char>(x);
  }
  test::WriteFile(src + "/data.bin", noise);
  test::WriteFile(src + "/cvn.exe", "#!/bin/sh\n");
  test::SevenZip({"a", work / "game.7z", "-mx0", "*"}, src);
  const auto sum = test::RunProcess({"/usr/bin/sha256sum", work / "game.7z"});
  EXPECT_EQ(sum.exitCode, 0);
  return Package{test::ReadFile(work / "game.7z"), sum.out.substr(0, 64)};
}

class Shutdown : public testing::Test {
 protected:
  Shutdown()
      : server_([this](const HttpRequest& req) {
          std::lock_guard lock(mutex_);
          if (req.target == "/report") {
            reports_.push_back(req.body.substr(5, req.body.find('&') - 5));  // "type=<event>&..."
            return HttpServer::Text("");
          }
          if (req.target == "/cfg.json") return HttpServer::Text(config_);
          const auto range = req.headers.find("range");
          ranges_.push_back(range == req.headers.end() ? "" : range->second);
          HttpResponse r = HttpServer::File(req, package_.bytes, true);
          if (slow_.load()) {
            // About 20 s for the whole package: far longer than a stop may take.
            r.pieceSize = 8 * 1024;
            r.pieceDelay = 250ms;
          }
          return r;
        }) {}

  void SetUp() override {
    ASSERT_TRUE(x_.ok()) << x_.error();
    client_ = std::make_unique<test::XClient>(x_.display());
    // Under the lock: the server thread reads them once the launcher asks, and nothing else
    // orders its reads after these writes.
    std::lock_guard lock(mutex_);
    package_ = MakePackage(work_);
    config_ = R"({"path":"C:\\Games\\vexa\\game","gamePath":")" + server_.Url("/game.7z") +
              R"(","packageName":"game.7z","packageSha256":")" + package_.sha256 + "\"}";
    test::MakeLauncherCopy(
        exe_, {{155, server_.Url("/cfg.json")}, {154, server_.Url("/report")}, {148, "about:blank"}, {174, "0,0"}});
  }

  test::ProcessOptions Options() const {
    test::ProcessOptions options;
    options.cwd = home_ / "Downloads";
    options.env["HOME"] = home_.path();
    options.env["DISPLAY"] = x_.display();
    options.timeout = 120s;
    return options;
  }
  std::string PackageFile() const { return home_ / "Games/vexa/cvn/cvn/game.7z"; }
  std::vector<std::string> Log() const {
    std::vector<std::string> log = test::LogRecords(home_ / "Games/vexa/cvn/cvn/logs");
    std::erase_if(log, test::IsProgressRecord);
    return log;
  }
  std::vector<std::string> Reports() {
    std::lock_guard lock(mutex_);
    return std::exchange(reports_, {});
  }

  test::XServer x_;
  std::unique_ptr<test::XClient> client_;
  test::TempDir home_{"shutdown-home"};
  test::TempDir work_{"shutdown-work"};
  const std::string exe_ = home_ / "Downloads/cvn_lx.exe";
  Package package_;
  std::mutex mutex_;
  std::string config_;
  std::atomic<bool> slow_{true};
  std::vector<std::string> reports_, ranges_;
  HttpServer server_;
};

TEST_F(Shutdown, ClosingDuringASlowDownloadStopsItAtOnceAndTheNextStartContinuesIt) {
  test::ChildProcess launcher({exe_}, Options());
  const auto window = client_->WaitForWindow(test::kLauncherTitle, 60s);
  ASSERT_TRUE(window);
  // Some of the package is in its file: the transfer is in flight.
  ASSERT_TRUE(
      test::WaitUntil([&] { return fsys::exists(PackageFile()) && fsys::file_size(PackageFile()) >= 16 * 1024; }, 30s));
  const auto closed = std::chrono::steady_clock::now();
  client_->RequestClose(*window);
  // Well within the stall limit (60 s) and the rest of the transfer (about 20 s); the time
  // allows for a loaded machine.
  EXPECT_TRUE(test::WaitUntil([&] { return !launcher.Running(); }, 8s)) << "the launcher did not end";
  const auto took = std::chrono::steady_clock::now() - closed;
  const test::ProcessResult end = launcher.Wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(end.out.find("download CURLcode:"), std::string::npos) << end.out;

  const std::vector<std::string> log = Log();
  const auto start = std::find(log.begin(), log.end(), "download start");
  ASSERT_NE(start, log.end());
  // The worker's records end with the stop, before the shutdown's own.
  EXPECT_EQ(std::vector<std::string>(start, log.end()),
            (std::vector<std::string>{"download start", "install stopped", "close launch"}));
  const std::vector<std::string> reports = Reports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "download_end"), 0);
  EXPECT_EQ(reports.back(), "close launch");

  // What arrived stays: a beginning of the package.
  const std::string partial = test::ReadFile(PackageFile());
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), package_.bytes.size());
  EXPECT_TRUE(partial == package_.bytes.substr(0, partial.size()));

  // The next start continues it from there and installs.
  slow_ = false;
  {
    std::lock_guard lock(mutex_);
    ranges_.clear();
  }
  test::ChildProcess next({exe_}, Options());
  const auto nextWindow = client_->WaitForWindow(test::kLauncherTitle, 60s);
  ASSERT_TRUE(nextWindow);
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        const auto records = Log();
        return std::find(records.begin(), records.end(), "7z decode end2") != records.end();
      },
      60s));
  client_->RequestClose(*nextWindow);
  EXPECT_EQ(next.Wait().exitCode, 0);
  EXPECT_TRUE(test::ReadFile(home_ / "Games/vexa/game/cvn.exe") == "#!/bin/sh\n");
  std::lock_guard lock(mutex_);
  EXPECT_EQ(ranges_, std::vector<std::string>{"bytes=" + std::to_string(partial.size()) + "-"});
}

// The extraction's side of a stop, in this process: a stop seen at the library's first call
// ends the extraction with ExtractionStopped, and the installed mark never stands in the folder.
TEST(ExtractionStop, AStoppedExtractionThrowsItsOwnErrorAndLeavesNoProgram) {
  test::TempDir work("stop-extract");
  const Package package = MakePackage(work);
  const sevenzip::Library library(paths::FromHost(CVN_7Z_LIBRARY).value());
  const sevenzip::Extractor extractor(library);
  std::atomic<bool> stop{true};
  sevenzip::ExtractOptions options;
  options.lastFile = "cvn.exe";
  options.stop = &stop;
  const std::u16string archive = paths::FromHost(work / "game.7z").value();
  const std::u16string folder = paths::FromHost(work / "out").value();
  EXPECT_THROW(extractor.Extract(archive, folder, options), ExtractionStopped);
  EXPECT_FALSE(fsys::exists(work / "out/cvn.exe"));
  // Not stopped, the same extraction installs.
  stop = false;
  extractor.Extract(archive, folder, options);
  EXPECT_TRUE(test::ReadFile(work / "out/cvn.exe") == "#!/bin/sh\n");
}

// The pause knob: two whole numbers of milliseconds, else the defaults, silently.
TEST(WorkerPauses, StringOneSeventyFourGivesBothPausesOrTheDefaults) {
  struct Case {
    std::string text;
    long finished, firstRead;
  };
  const std::vector<Case> cases = {
      {"0,0", 0, 0},           {"10000,250", 10000, 250}, {"", 2000, 1000},      {"5", 2000, 1000},
      {"10001,0", 2000, 1000}, {"-1,0", 2000, 1000},      {"1,2,3", 2000, 1000}, {" 1,2", 2000, 1000},
      {"1,", 2000, 1000},      {"0x10,0", 2000, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const WorkerPauses p = ParseWorkerPauses(c.text);
    EXPECT_EQ(p.beforeFinished.count(), c.finished);
    EXPECT_EQ(p.beforeFirstRead.count(), c.firstRead);
  }
}

}  // namespace
}  // namespace cvn
