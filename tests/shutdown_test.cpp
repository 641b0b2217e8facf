// Ending the launcher while its install runs: the window's end stops the install (the transfer in
// flight aborted, the extraction ended at its next step) and the threads are joined before the
// process ends. A stop is no failure: no box, no "download_end", the package file kept for the
// next start to continue.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/install/Install.h"
#include "net/PackageParts.h"
#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/launcher_fixture.h"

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

Package MakePackage(const test::TempDir& work, std::size_t noiseBytes = 600 * 1024) {
  const std::string src = work / "src";
  fsys::create_directories(src);
  std::string noise(noiseBytes, '\0');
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

class Shutdown : public test::LauncherTest {
 protected:
  explicit Shutdown(std::size_t noiseBytes = 600 * 1024) : LauncherTest("shutdown"), noiseBytes_(noiseBytes) {}

  void SetUp() override {
    LauncherTest::SetUp();
    package_ = MakePackage(work_, noiseBytes_);
    test::GameConfig config;
    config.gamePath = publisher_.Url(test::Publisher::kPackagePath);
    config.packageSha256 = package_.sha256;
    publisher_.SetConfig(config);
    // The handler holds what it needs by value: the server's thread may still answer while the
    // fixture ends.
    publisher_.ServePackage([bytes = package_.bytes, slow = slow_](const HttpRequest& req) {
      HttpResponse r = HttpServer::File(req, bytes, true);
      if (slow->load()) {
        // About 20 s for the whole package: far longer than a stop may take.
        r.pieceSize = 8 * 1024;
        r.pieceDelay = 250ms;
      }
      return r;
    });
  }

  std::string PackageFile() const { return Install("cvn/game.7z"); }
  std::vector<std::string> WorkerLog() const {
    std::vector<std::string> log = Log();
    std::erase_if(log, test::IsProgressRecord);
    return log;
  }
  // The Range header of each package request ("" when it had none).
  std::vector<std::string> Ranges() const {
    std::vector<std::string> ranges;
    for (const HttpRequest& r : publisher_.Requests(test::Publisher::kPackagePath)) {
      const auto range = r.headers.find("range");
      ranges.push_back(range == r.headers.end() ? "" : range->second);
    }
    return ranges;
  }

  const std::size_t noiseBytes_;
  // Starts the launcher at `exe` again with the package served at full speed, waits until it has
  // installed the game, and closes it.
  void InstallOnTheNextStart(const std::string& exe) {
    slow_->store(false);
    test::ChildProcess next({exe}, Options(exe));
    const auto window = WaitForLauncherWindow(60s);
    ASSERT_TRUE(window);
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          const auto records = WorkerLog();
          return std::find(records.begin(), records.end(), "7z decode end2") != records.end();
        },
        60s));
    Client().RequestClose(*window);
    EXPECT_EQ(next.Wait().exitCode, 0);
    EXPECT_TRUE(test::ReadFile(Game("cvn.exe")) == "#!/bin/sh\n");
  }

  test::TempDir work_{"shutdown-work"};
  Package package_;
  std::shared_ptr<std::atomic<bool>> slow_ = std::make_shared<std::atomic<bool>>(true);
};

TEST_F(Shutdown, ClosingDuringASlowDownloadStopsItAtOnceAndTheNextStartContinuesIt) {
  const std::string exe = PlaceLauncher();
  test::ChildProcess launcher({exe}, Options(exe));
  const auto window = WaitForLauncherWindow(60s);
  ASSERT_TRUE(window);
  // Some of the package is in its file: the transfer is in flight.
  ASSERT_TRUE(
      test::WaitUntil([&] { return fsys::exists(PackageFile()) && fsys::file_size(PackageFile()) >= 16 * 1024; }, 30s));
  const auto closed = std::chrono::steady_clock::now();
  Client().RequestClose(*window);
  // Well within the stall limit (60 s) and the rest of the transfer (about 20 s); the time
  // allows for a loaded machine.
  EXPECT_TRUE(test::WaitUntil([&] { return !launcher.Running(); }, 8s)) << "the launcher did not end";
  const auto took = std::chrono::steady_clock::now() - closed;
  const test::ProcessResult end = launcher.Wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_LT(took, 8s);
  EXPECT_EQ(end.out.find("download CURLcode:"), std::string::npos) << end.out;

  const std::vector<std::string> log = WorkerLog();
  const auto start = std::find(log.begin(), log.end(), "download start");
  ASSERT_NE(start, log.end());
  // The worker's records end with the stop, before the shutdown's own.
  EXPECT_EQ(std::vector<std::string>(start, log.end()),
            (std::vector<std::string>{"download start", "install stopped", "close launch"}));
  const std::vector<std::string> reports = publisher_.ReportTypes();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "download_end"), 0);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), "close launch");

  // What arrived stays: a beginning of the package.
  const std::string partial = test::ReadFile(PackageFile());
  ASSERT_GT(partial.size(), 0u);
  ASSERT_LT(partial.size(), package_.bytes.size());
  EXPECT_TRUE(partial == package_.bytes.substr(0, partial.size()));

  // The next start continues it from there and installs.
  const std::size_t asked = Ranges().size();
  InstallOnTheNextStart(exe);
  const std::vector<std::string> ranges = Ranges();
  EXPECT_EQ(std::vector<std::string>(ranges.begin() + static_cast<std::ptrdiff_t>(asked), ranges.end()),
            std::vector<std::string>{"bytes=" + std::to_string(partial.size()) + "-"});
}

// A package of 3 MiB from a server that keeps to ranges comes in three parts: the stop ends every
// part's connection and leaves the record of how far each got, and the next start asks for the
// rest of each.
class ShutdownInParts : public Shutdown {
 protected:
  ShutdownInParts() : Shutdown(std::size_t{3} << 20) {}
};

TEST_F(ShutdownInParts, ClosingDuringADownloadInPartsKeepsEachPartsPlaceForTheNextStart) {
  const std::string exe = PlaceLauncher();
  const std::string record = PackageFile() + ".parts";
  test::ChildProcess launcher({exe}, Options(exe));
  const auto window = WaitForLauncherWindow(60s);
  ASSERT_TRUE(window);
  // The parts are under way: their record is there.
  ASSERT_TRUE(test::WaitUntil([&] { return fsys::exists(record); }, 30s));
  Client().RequestClose(*window);
  EXPECT_TRUE(test::WaitUntil([&] { return !launcher.Running(); }, 8s)) << "the launcher did not end";
  const test::ProcessResult end = launcher.Wait();
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.out.find("download CURLcode:"), std::string::npos) << end.out;
  const std::vector<std::string> log = WorkerLog();
  const auto start = std::find(log.begin(), log.end(), "download start");
  ASSERT_NE(start, log.end());
  EXPECT_EQ(std::vector<std::string>(start, log.end()),
            (std::vector<std::string>{"download start", "download ./cvn/game.7z: 3 parts over 3 connections",
                                      "install stopped", "close launch"}));

  // The record says how far each part got, and every byte it counts is the package's.
  ASSERT_TRUE(fsys::exists(record)) << "the record stays for the next start";
  const auto parts = ParsePackageParts(test::ReadFile(record));
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->size, package_.bytes.size());
  EXPECT_LT(parts->Present(), parts->size);
  const std::string file = test::ReadFile(PackageFile());
  ASSERT_EQ(file.size(), package_.bytes.size());
  std::vector<std::string> rest;
  for (const PackagePart& part : parts->parts) {
    EXPECT_TRUE(file.compare(part.begin, part.done - part.begin, package_.bytes, part.begin, part.done - part.begin) ==
                0);
    if (part.done == part.end) continue;
    rest.push_back("bytes=" + std::to_string(part.done) + "-" + (rest.empty() ? "" : std::to_string(part.end - 1)));
  }

  // The next start asks for the rest of each part and installs.
  const std::size_t asked = Ranges().size();
  InstallOnTheNextStart(exe);
  EXPECT_FALSE(fsys::exists(record));
  std::vector<std::string> ranges = Ranges();
  ranges.erase(ranges.begin(), ranges.begin() + static_cast<std::ptrdiff_t>(asked));
  std::sort(ranges.begin(), ranges.end());
  std::sort(rest.begin(), rest.end());
  EXPECT_EQ(ranges, rest);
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
