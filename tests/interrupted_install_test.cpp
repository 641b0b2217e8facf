// Real launcher runs of installs that fail, are cut short or killed, and of the start after
// them: a failed install is never taken for a finished one, the next start installs again, a
// package with a configured SHA-256 is continued or kept rather than downloaded again, and a disk
// without room is said so. Each test runs launcher copies in a temporary HOME on its own display
// against a local publisher.
#include <gtest/gtest.h>

#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>

#include "app/controls/Progress.h"
#include "core/install/Release.h"
#include "net/DownloadEngine.h"
#include "net/Sha256.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"
#include "support/minisign.h"

namespace cvn {
namespace {

// The close button's middle and a point of the progress bar's client area, in the window.
constexpr int kCloseX = 1073 + 19, kCloseY = 95 + 19;
constexpr int kBarX = 524, kBarY = 643;

struct Package {
  std::string bytes;
  std::string sha256;
  std::map<std::string, std::string> tree;  // as 7z itself extracts it
};

// A package of the files below `src`, made with 7z's `options`.
Package MakePackage(const test::TempDir& work, const std::string& name, const std::string& src,
                    const std::vector<std::string>& options) {
  std::vector<std::string> args{"a", work / name};
  args.insert(args.end(), options.begin(), options.end());
  args.push_back("*");
  test::SevenZip(args, src);
  test::SevenZip({"x", "-o" + (work / (name + ".ref")), work / name}, work.path());
  const auto sum = test::RunProcess({"/usr/bin/sha256sum", work / name});
  EXPECT_EQ(sum.exitCode, 0);
  return Package{test::ReadFile(work / name), sum.out.substr(0, 64), test::TreeOf(work / (name + ".ref"))};
}

// What the publisher answered one package request with.
struct Answer {
  std::string range;  // the request's Range header, "" without one
  int status;
  std::size_t bytes;  // body bytes it meant to send
};

// How a launcher run ended.
struct RunEnd {
  test::ProcessResult process;
  bool installed = false;        // the worker's last record ("7z decode end2") was written
  int failureBoxes = 0;          // "下载出错请重新打开" boxes shown (and closed as a player would)
  std::vector<std::string> log;  // this run's records, without the poller's
};

class InterruptedInstall : public test::LauncherTest {
 protected:
  InterruptedInstall() : LauncherTest("interrupted-home") {}

  void SetUp() override {
    LauncherTest::SetUp();
    client_ = &Client();
    exe_ = PlaceLauncher();
  }

  // The configuration: the game folder C:\Games\vexa\game, the package from the publisher.
  void Configure(const std::string& sha256, const std::string& packageName = "game.7z",
                 const std::string& gamePath = {}, const std::string& version = {}) {
    config_ = test::ConfigJson({.gamePath = gamePath.empty() ? publisher_.Url("/game.7z") : gamePath,
                                .packageName = packageName,
                                .packageSha256 = sha256,
                                .version = version});
    publisher_.SetConfigReply(HttpServer::Text(config_));
  }
  // Package requests are answered by `reply` from now on, and the answers and reports counted
  // from here.
  void Serve(std::function<HttpResponse(const HttpRequest&)> reply) {
    {
      std::lock_guard lock(answerLog_->mutex);
      answerLog_->answers.clear();
    }
    {
      std::lock_guard lock(mutex_);
      reportsBefore_ = publisher_.Reports().size();
    }
    // The server thread may still be in this handler while the test ends: what it touches is
    // shared with it, not the fixture's.
    publisher_.ServePackage([log = answerLog_, reply = std::move(reply)](const HttpRequest& req) {
      const auto range = req.headers.find("range");
      HttpResponse answer = reply(req);
      std::lock_guard lock(log->mutex);
      log->answers.push_back({range == req.headers.end() ? "" : range->second, answer.status,
                              answer.closeAfterBytes ? *answer.closeAfterBytes : answer.body.size()});
      return answer;
    });
  }
  // Serves `bytes`, keeping to ranges or not.
  void ServeFile(const std::string& bytes, bool honourRanges = true) {
    Serve([bytes, honourRanges](const HttpRequest& req) { return HttpServer::File(req, bytes, honourRanges); });
  }
  std::vector<Answer> Answers() {
    std::lock_guard lock(answerLog_->mutex);
    return answerLog_->answers;
  }
  std::vector<std::string> Reports() {
    auto types = publisher_.ReportTypes();
    std::lock_guard lock(mutex_);
    types.erase(types.begin(), types.begin() + static_cast<std::ptrdiff_t>(std::min(reportsBefore_, types.size())));
    return types;
  }

  std::string PackageFile(const std::string& name = "game.7z") const { return Home("Games/vexa/cvn/cvn/" + name); }

  // Starts a launcher copy (through `wrapper` when given: a program that runs the command
  // following it) and waits until its install is over: the worker's last record, or a failure
  // box, which is closed as a player closes it. Then `beforeClose` may look at the window, and
  // the window is closed: with a close request, or with its close button when `closeButton`.
  // Gives how the run ended.
  RunEnd Run(const std::vector<std::string>& wrapper = {}, bool closeButton = false,
             const std::function<void(unsigned long window)>& beforeClose = nullptr) {
    const std::size_t logBefore = Log().size();
    std::vector<std::string> argv = wrapper;
    argv.push_back(exe_);
    test::ProcessOptions options = Options(exe_);
    options.timeout = 300s;
    test::ChildProcess launcher(argv, options);
    RunEnd end;
    const auto since = [&] {
      auto log = Log();
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(logBefore, log.size())));
      return log;
    };
    const auto window = client_->WaitForWindow(test::kLauncherTitle, 180s);
    EXPECT_TRUE(window) << "no launcher window";
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (!launcher.Running()) return true;
          const auto log = since();
          if (std::find(log.begin(), log.end(), "7z decode end2") != log.end()) {
            end.installed = true;
            return true;
          }
          if (const auto box = client_->FindWindow(kBoxTitle)) {
            ++end.failureBoxes;
            client_->RequestClose(*box);
            return true;
          }
          return false;
        },
        240s))
        << "the install never ended";
    if (window && launcher.Running()) {
      if (beforeClose) beforeClose(*window);
      if (closeButton) {
        // The flag is set right after the box is closed: a click that comes first gets the
        // "still downloading" warning, which is closed and the click repeated.
        EXPECT_TRUE(WaitUntilPainted(*window));
        EXPECT_TRUE(test::WaitUntil(
            [&] {
              if (!launcher.Running()) return true;
              if (const auto box = client_->FindWindow(kBoxTitle)) client_->RequestClose(*box);
              client_->Click(*window, kCloseX, kCloseY);
              return test::WaitUntil([&] { return !launcher.Running() || client_->FindWindow(kBoxTitle).has_value(); },
                                     5s) &&
                     !launcher.Running();
            },
            120s))
            << "the close button never closed the window";
      } else {
        client_->RequestClose(*window);
      }
    }
    end.process = launcher.Wait();
    end.log = since();
    std::erase_if(end.log, test::IsProgressRecord);
    return end;
  }

  // Starts a launcher copy that is expected to find the game installed: once its window is
  // painted (the start-up road decided by then) it is closed.
  RunEnd RunInstalled() {
    const std::size_t logBefore = Log().size();
    test::ProcessOptions options = Options(exe_);
    options.timeout = 300s;
    test::ChildProcess launcher({exe_}, options);
    RunEnd end;
    const auto window = client_->WaitForWindow(test::kLauncherTitle, 180s);
    EXPECT_TRUE(window) << "no launcher window";
    if (window) {
      EXPECT_TRUE(WaitUntilPainted(*window));
      client_->RequestClose(*window);
    }
    end.process = launcher.Wait();
    auto log = Log();
    end.log.assign(log.begin() + static_cast<std::ptrdiff_t>(std::min(logBefore, log.size())), log.end());
    std::erase_if(end.log, test::IsProgressRecord);
    return end;
  }

  static bool Is(const gfx::Image& shot, int x, int y, gfx::Rgb colour) {
    if (shot.empty()) return false;
    const auto p = shot.At(x, y);
    return p.b == colour.b && p.g == colour.g && p.r == colour.r;
  }
  bool WaitUntilPainted(unsigned long window) {
    return test::WaitUntil(
        [&] {
          const gfx::Image shot = client_->Capture(window);
          return Is(shot, kBarX, kBarY, CProgress::kTrackColour) || Is(shot, kBarX, kBarY, CProgress::kFillColour);
        },
        60s);
  }

  // The worker's records of a run, from "download start" to its end.
  static std::vector<std::string> WorkerRecords(const RunEnd& run) {
    const auto start = std::find(run.log.begin(), run.log.end(), "download start");
    std::vector<std::string> records(start, run.log.end());
    std::erase(records, "close launch");
    return records;
  }

  // The package tree as it must be in the game folder, and nothing else there.
  void ExpectInstalled(const RunEnd& run, const Package& package) {
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_TRUE(run.installed);
    EXPECT_EQ(run.failureBoxes, 0);
    const auto tree = test::TreeOf(Game());
    EXPECT_TRUE(tree == package.tree) << testing::PrintToString(test::NamesOf(tree));
  }
  // The package's files in the game folder beside its record.
  void ExpectInstalledFiles(const RunEnd& run, const Package& package) {
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_TRUE(run.installed);
    EXPECT_EQ(run.failureBoxes, 0);
    std::map<std::string, std::string> files, expected;
    for (const auto& [name, content] : test::TreeOf(Game())) {
      if (content != "<dir>" && name != kReleaseRecord) files[name] = content;
    }
    for (const auto& [name, content] : package.tree) {
      if (content != "<dir>") expected[name] = content;
    }
    EXPECT_TRUE(files == expected) << testing::PrintToString(test::NamesOf(files));
    EXPECT_TRUE(test::Exists(Game() + "/" + std::string(kReleaseRecord)));
  }
  void ExpectFailed(const RunEnd& run) {
    EXPECT_EQ(run.process.exitCode, 0) << run.process.err;
    EXPECT_FALSE(run.installed);
    EXPECT_EQ(run.failureBoxes, 1);
    EXPECT_FALSE(test::Exists(Game() + "/cvn.exe")) << "a failed install is never taken for a finished one";
  }

  test::XClient* client_ = nullptr;
  test::TempDir work_{"interrupted-work"};
  std::string exe_;
  std::string config_;  // as served
  struct AnswerLog {
    std::mutex mutex;
    std::vector<Answer> answers;
  };
  std::mutex mutex_;
  std::shared_ptr<AnswerLog> answerLog_ = std::make_shared<AnswerLog>();
  std::size_t reportsBefore_ = 0;
};

// The record of a failed transfer, and the worker's records of a download that failed so.
std::string ResultRecord(CURLcode code) {
  return "download CURLcode:" + std::to_string(static_cast<int>(code)) + " (" + TransferErrorText(code) + ")";
}
std::vector<std::string> FailedDownloadRecords(CURLcode code) {
  return {"download start", ResultRecord(code), "download end"};
}

std::string Sha256Of(const std::string& bytes) {
  Sha256 digest;
  digest.Update(bytes);
  return digest.Hex();
}

// The lines of `text`, sorted.
std::string SortedLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const auto& line : lines) out += line;
  return out;
}

std::vector<std::string> InstalledRecords(const std::string& package = "./cvn/game.7z") {
  return {"download start",  "download end",
          "7z decode start", " packageName:" + package + ", path:C:\\Games\\vexa\\game",
          "7z decode end",   "7z decode end2"};
}

// An archive entry that fails its check after the game program was written: the box, no program
// in the game folder, so the next start installs again and finishes.
TEST_F(InterruptedInstall, AnEntryFailingItsCheckLeavesNoProgramAndTheNextStartInstalls) {
  const std::string src = work_ / "src";
  test::WriteFile(src + "/cvn.exe", test::RandomBytes(200'000, 1));
  test::WriteFile(src + "/data/level.pak", std::string(100'000, 'p'));
  // Stored and not solid: the program's entry comes first and is written in full before the
  // level's damaged data fails its CRC.
  const Package good = MakePackage(work_, "good.7z", src, {"-m0=Copy", "-ms=off", "-mhc=off"});
  const std::string listing = test::SevenZip({"l", "-slt", work_ / "good.7z"}, work_.path()).out;
  ASSERT_LT(listing.find("Path = cvn.exe"), listing.find("Path = data/level.pak"));
  std::string damaged = good.bytes;
  damaged[damaged.find(std::string(100'000, 'p')) + 50'000] = 'X';
  Configure("");

  ServeFile(damaged);
  const RunEnd failed = Run();
  ExpectFailed(failed);
  ASSERT_FALSE(test::Exists(Game() + "/cvn.exe")) << "the next start would take the game for installed";
  const auto records = WorkerRecords(failed);
  ASSERT_GE(records.size(), 5u);
  EXPECT_NE(records[4].find("data/level.pak: CRC error"), std::string::npos) << records[4];
  for (const auto& [name, content] : test::TreeOf(Game())) {
    EXPECT_TRUE(good.tree.contains(name) && good.tree.at(name) == content) << "not a complete entry: " << name;
  }

  ServeFile(good.bytes);
  const RunEnd next = Run();
  ExpectInstalled(next, good);
  EXPECT_EQ(WorkerRecords(next), InstalledRecords());
}

// The launcher killed while it extracts: the program is not in place, so the next start
// installs again, and the temporaries the killed run left are gone afterwards.
TEST_F(InterruptedInstall, KilledWhileExtractingTheNextStartInstallsAgain) {
  const std::string src = work_ / "src";
  test::WriteFile(src + "/cvn.exe", test::RandomBytes(300'000, 2));
  test::WriteFile(src + "/data/big.txt", test::TextBytes(24'000'000, 3));
  // PPMd decodes at tens of megabytes a second: the big entry takes a while after the program.
  const Package package = MakePackage(work_, "game.7z", src, {"-m0=PPMd", "-ms=off"});
  Configure("");
  ServeFile(package.bytes);

  const auto temporaryIn = [](const std::string& folder) {
    std::error_code ec;
    for (const auto& e : fsys::directory_iterator(folder, ec)) {
      if (e.path().filename().string().ends_with(".part")) return true;
    }
    return false;
  };
  bool killedMidway = false;
  for (int attempt = 0; attempt < 3 && !killedMidway; ++attempt) {
    fsys::remove_all(Game());
    test::ProcessOptions options = Options(exe_);
    options.timeout = 300s;
    test::ChildProcess launcher({exe_}, options);
    // The big entry is being written: kill the launcher there.
    ASSERT_TRUE(test::WaitUntil([&] { return !launcher.Running() || temporaryIn(Game() + "/data"); }, 240s));
    launcher.Kill(SIGKILL);
    const auto killed = launcher.Wait();
    ASSERT_EQ(killed.signal, SIGKILL) << killed.err;
    // Its window must be gone before the next start looks for a running launcher.
    ASSERT_TRUE(test::WaitUntil([&] { return !client_->FindWindow(test::kLauncherTitle); }, 60s));
    // Only a kill while the big entry was still unfinished shows what this test is about.
    killedMidway = temporaryIn(Game() + "/data");
  }
  ASSERT_TRUE(killedMidway) << "the extraction always ended before the kill";
  ASSERT_FALSE(test::Exists(Game() + "/cvn.exe")) << "the next start would take the game for installed";

  const RunEnd next = Run();
  ExpectInstalled(next, package);  // the killed run's temporaries are gone too
  EXPECT_EQ(WorkerRecords(next), InstalledRecords());
}

// With the package's SHA-256 configured, a transfer cut at 60% is continued by the next start
// with a range request from the cut; a server that ignores ranges sends the whole package again.
TEST_F(InterruptedInstall, ATransferCutShortIsContinuedByTheNextStart) {
  const std::string src = work_ / "src";
  test::MakeSampleTree(src);
  const Package package = MakePackage(work_, "game.7z", src, {"-ms=on"});
  const std::size_t cut = package.bytes.size() * 6 / 10;
  Configure(package.sha256);
  for (const bool honourRanges : {true, false}) {
    SCOPED_TRACE(honourRanges ? "the server keeps to ranges" : "the server ignores ranges");
    fsys::remove_all(Game());
    fsys::remove(PackageFile());

    // By value: the server thread may still answer while the test ends.
    Serve([bytes = package.bytes, cut](const HttpRequest& req) {
      HttpResponse r = HttpServer::File(req, bytes, false);
      r.closeAfterBytes = cut;
      return r;
    });
    const RunEnd failed = Run();
    ExpectFailed(failed);
    EXPECT_EQ(WorkerRecords(failed), FailedDownloadRecords(CURLE_PARTIAL_FILE));
    EXPECT_NE(failed.process.out.find("download CURLcode:18\n"), std::string::npos) << failed.process.out;
    EXPECT_TRUE(test::ReadFile(PackageFile()) == package.bytes.substr(0, cut));

    ServeFile(package.bytes, honourRanges);
    const RunEnd next = Run();
    ExpectInstalled(next, package);
    EXPECT_TRUE(test::ReadFile(PackageFile()) == package.bytes);
    const std::string from = "bytes=" + std::to_string(cut) + "-";
    const auto answers = Answers();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].range, from);
    EXPECT_EQ(answers[0].status, honourRanges ? 206 : 200);
    EXPECT_EQ(answers[0].bytes, honourRanges ? package.bytes.size() - cut : package.bytes.size());
    std::vector<std::string> records = InstalledRecords();
    records.insert(records.begin() + 1, "download continues ./cvn/game.7z from byte " + std::to_string(cut));
    if (!honourRanges) {
      records.insert(records.begin() + 2,
                     "download ./cvn/game.7z: the server sent the whole package (HTTP 200); it is written from byte 0");
    }
    EXPECT_EQ(WorkerRecords(next), records);
  }
}

// With the package's SHA-256 configured, a package file an earlier start left whole is used as
// it is (no transfer, the bar full), and one as long as the package but with wrong bytes, which
// no download of this package left (the last release's package under the same name), is
// downloaded once more, whole, without a range request past its end.
TEST_F(InterruptedInstall, APackageFileAlreadyThereIsKeptWhenCorrectAndReplacedOnceWhenNot) {
  const std::string src = work_ / "src";
  test::MakeSampleTree(src);
  const Package package = MakePackage(work_, "game.7z", src, {"-ms=on"});
  Configure(package.sha256);
  ServeFile(package.bytes);
  struct Case {
    const char* name;
    std::string before;
    std::vector<int> answered;
  } cases[] = {
      {"complete and correct", package.bytes, {}},
      {"as long, wrong bytes", std::string(package.bytes.size(), 'w'), {200}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(Game());
    test::WriteFile(PackageFile(), c.before);
    ServeFile(package.bytes);
    bool barFull = false;
    const RunEnd run = Run({}, false, [&](unsigned long window) {
      // The bar's last column.
      barFull =
          test::WaitUntil([&] { return Is(client_->Capture(window), kBarX + 553, kBarY, CProgress::kFillColour); },
                          60s);
    });
    ExpectInstalled(run, package);
    EXPECT_TRUE(barFull) << "the bar shows the package complete";
    EXPECT_TRUE(test::ReadFile(PackageFile()) == package.bytes);
    std::vector<int> answered;
    for (const Answer& a : Answers()) answered.push_back(a.status);
    EXPECT_EQ(answered, c.answered);
    EXPECT_NE(run.process.out.find("download CURLcode:0\n"), std::string::npos) << run.process.out;
    EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "download_start", "download_end", "decode_start",
                                                   "decode_end", "close launch"}));
    std::vector<std::string> records = InstalledRecords();
    if (!c.answered.empty()) {
      records.insert(records.begin() + 1, "download ./cvn/game.7z: the file there (SHA-256 " + Sha256Of(c.before) +
                                              ") was not left by a download of this package; it is downloaded again "
                                              "from byte 0");
    }
    EXPECT_EQ(WorkerRecords(run), records) << "the records of a transfer";
  }
}

// Without room (a small file system mounted in a private mount namespace where the package or
// the game goes), with the package's SHA-256 configured or not: a record saying how much is
// needed and free, the box, nothing half written. A reply without a length is written until
// the space kept free is reached and no further; without a digest to continue it against, what
// arrived is removed.
TEST_F(InterruptedInstall, WithoutRoomTheRecordSaysHowMuchAndNothingIsHalfWritten) {
  std::vector<std::string> unshare;
  for (std::vector<std::string> prefix :
       {std::vector<std::string>{"/usr/bin/unshare", "-m"}, std::vector<std::string>{"/usr/bin/unshare", "-r", "-m"}}) {
    prefix.insert(prefix.end(), {"/bin/sh", "-c", "mount -t tmpfs -o size=64k tmpfs \"$0\"", work_.path()});
    if (test::RunProcess(prefix).exitCode == 0) {
      unshare.assign(prefix.begin(), prefix.end() - 4);
      break;
    }
  }
  if (unshare.empty()) {
    GTEST_SKIP() << "no private mount namespace with a tmpfs here (unshare -m and unshare -r -m fail); "
                    "CheckedPackageTest.ThePackageAndItsTreeMustFitTheFreeSpace shows the same with given figures";
  }
  const std::string src = work_ / "src";
  test::MakeSampleTree(src);
  const Package package = MakePackage(work_, "game.7z", src, {"-ms=on"});
  ASSERT_GT(package.bytes.size(), 1u << 20);
  // A reply without a length, longer than the room a 72 MiB file system has above the 64 MiB
  // kept free.
  const std::string endless = test::RandomBytes(std::size_t{16} << 20, 7);
  constexpr std::uint64_t kKeptFree = std::uint64_t{64} << 20;
  const std::string noRoom = R"(download \./cvn/pkg/game\.7z: not enough free space: )" +
                             std::to_string(package.bytes.size()) + R"( bytes needed, (\d+) bytes free)";
  const std::string noRoomToExtract =
      R"(not enough free space to extract \./cvn/pkg/game\.7z into C:\\Games\\vexa\\game: (\d+) bytes needed, (\d+) bytes free)";
  const std::string stopped =
      R"(download \./cvn/pkg/game\.7z: stopped after (\d+) bytes of a reply without a length: (\d+) bytes free, )" +
      std::to_string(kKeptFree) + " bytes are kept free";
  const auto littleFree = [](const std::smatch& m) { EXPECT_LE(std::stoull(m[m.size() - 1]), 1u << 20); };
  const auto stoppedNearTheKeptSpace = [&](const std::smatch& m) {
    // Most of the 8 MiB above the kept space was written, and the kept space never touched.
    EXPECT_GE(std::stoull(m[1]), std::uint64_t{6} << 20);
    EXPECT_LE(std::stoull(m[1]), std::uint64_t{8} << 20);
    EXPECT_GE(std::stoull(m[2]), kKeptFree);
  };
  struct Case {
    const char* name;
    bool digest;                                      // the configuration names the package's SHA-256
    std::string mountPoint;                           // gets the tmpfs
    const char* size;                                 // the tmpfs's size
    bool withLength;                                  // the reply announces its length (the package); else `endless`
    std::string record;                               // the run's record says this...
    std::function<void(const std::smatch&)> figures;  // ...with these figures
    std::string left;                                 // what the tmpfs holds afterwards
  } cases[] = {
      {"SHA-256, the package's folder", true, PackageFile("pkg"), "1m", true, noRoom, littleFree, ""},
      {"SHA-256, the game folder", true, Game(), "1m", true, noRoomToExtract, littleFree, ""},
      {"no SHA-256, the package's folder", false, PackageFile("pkg"), "1m", true, noRoom, littleFree, ""},
      {"no SHA-256, the game folder", false, Game(), "1m", true, noRoomToExtract, littleFree, ""},
      {"no SHA-256, no length", false, PackageFile("pkg"), "72m", false, stopped, stoppedNearTheKeptSpace, ""},
      // The part is kept for the next start to continue, and the kept space stays free.
      // It is marked as this package's start.
      {"SHA-256, no length", true, PackageFile("pkg"), "72m", false, stopped, stoppedNearTheKeptSpace,
       "./game.7z\n./game.7z.partial\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Configure(c.digest ? package.sha256 : "", "pkg/game.7z");
    if (c.withLength) {
      ServeFile(package.bytes);
    } else {
      Serve([endless](const HttpRequest&) {
        HttpResponse r;
        r.body = endless;
        r.chunked = true;
        r.pieceSize = 256 * 1024;
        return r;
      });
    }
    fsys::remove_all(Game());
    fsys::remove_all(PackageFile("pkg"));
    fsys::create_directories(c.mountPoint);
    fsys::create_directories(PackageFile("pkg"));
    // The launcher runs in the namespace; afterwards the tmpfs's content is listed for the test.
    const std::string listing = work_ / "listing";
    std::vector<std::string> wrapper = unshare;
    wrapper.insert(wrapper.end(),
                   {"/bin/sh", "-c",
                    R"(mp=$1 size=$2 listing=$3; shift 3; mount -t tmpfs -o size=$size tmpfs "$mp" || exit 97; )"
                    R"("$@"; rc=$?; (cd "$mp" && find . -mindepth 1) > "$listing"; exit $rc)",
                    "sh", c.mountPoint, c.size, listing});
    const RunEnd run = Run(wrapper);
    ExpectFailed(run);
    EXPECT_EQ(SortedLines(test::ReadFile(listing)), c.left) << "nothing half written in the full file system";
    std::smatch m;
    const auto said = std::find_if(run.log.begin(), run.log.end(),
                                   [&](const std::string& r) { return std::regex_match(r, m, std::regex(c.record)); });
    ASSERT_NE(said, run.log.end()) << testing::PrintToString(run.log);
    std::regex_match(*said, m, std::regex(c.record));
    c.figures(m);
    if (c.mountPoint != Game()) {
      EXPECT_NE(run.process.out.find("download CURLcode:23\n"), std::string::npos) << run.process.out;
      EXPECT_EQ(WorkerRecords(run),
                (std::vector<std::string>{"download start", *said, ResultRecord(CURLE_WRITE_ERROR), "download end"}));
    }
  }
}

// A download that fails (the package server gone after the configuration): the box, and then
// the close button closes the window.
TEST_F(InterruptedInstall, AFailedDownloadSaysSoAndThenTheCloseButtonCloses) {
  Configure("", "game.7z", closed_.Url("/game.7z"));
  const RunEnd run = Run({}, true);
  ExpectFailed(run);
  EXPECT_NE(run.process.out.find("download CURLcode:7\n"), std::string::npos) << run.process.out;
  EXPECT_EQ(WorkerRecords(run), FailedDownloadRecords(CURLE_COULDNT_CONNECT));
  EXPECT_EQ(run.log.back(), "close launch");
  EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "download_start", "download_end", "close launch"}));
}

// A launcher with a publisher key and a configuration signed by it: a package whose bytes are
// not the signed digest (another, well-formed package served in its place) is never extracted,
// whether it arrives fresh or is found complete in the package folder; the game folder, which
// holds only the player's own file, stays as it was.
TEST_F(InterruptedInstall, APackageThatIsNotTheSignedOneIsNeverExtracted) {
  if (test::MinisignPath().empty()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
  const auto key = test::MakeMinisignKey(work_ / "keys");
  PlaceLauncher("Downloads/cvn_lx.exe", {{172, key.publicKeyLine}});
  const std::string src = work_ / "src";
  test::WriteFile(src + "/cvn.exe", test::RandomBytes(100'000, 5));
  const Package signedPackage = MakePackage(work_, "signed.7z", src, {});
  test::WriteFile(src + "/cvn.exe", test::RandomBytes(100'000, 6));
  const Package planted = MakePackage(work_, "planted.7z", src, {});

  Configure(signedPackage.sha256);
  test::WriteFile(work_ / "PCDownloadCfg.json", config_);
  const std::string signature = test::MinisignSign(key, work_ / "PCDownloadCfg.json");
  Serve([signature, bytes = planted.bytes](const HttpRequest& req) {
    if (req.target == std::string(test::Publisher::kConfigPath) + ".minisig") return HttpServer::Text(signature);
    return HttpServer::File(req, bytes, true);
  });
  test::WriteFile(Game() + "/settings.ini", "player's own");
  const auto before = test::TreeOf(Game());

  for (const bool alreadyThere : {false, true}) {
    SCOPED_TRACE(alreadyThere ? "the planted package already in the package folder" : "the planted package served");
    if (alreadyThere) test::WriteFile(PackageFile(), planted.bytes);
    const RunEnd run = Run();
    ExpectFailed(run);
    EXPECT_TRUE(test::TreeOf(Game()) == before) << testing::PrintToString(test::NamesOf(test::TreeOf(Game())));
    const auto records = WorkerRecords(run);
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back(), "package ./cvn/game.7z failed its SHA-256 check: expected " + signedPackage.sha256 +
                                  ", got " + planted.sha256);
    const auto log = Log();
    EXPECT_NE(std::find_if(log.begin(), log.end(),
                           [](const std::string& r) { return r.starts_with("cfg signature ok:"); }),
              log.end());
  }
}

// Files only (folders a removed file leaves may stay), without the release record.
std::map<std::string, std::string> GameFiles(const std::string& game) {
  std::map<std::string, std::string> files;
  for (const auto& [name, content] : test::TreeOf(game)) {
    if (content != "<dir>" && name != kReleaseRecord) files[name] = content;
  }
  return files;
}

std::map<std::string, std::string> FilesOf(const Package& package) {
  std::map<std::string, std::string> files;
  for (const auto& [name, content] : package.tree) {
    if (content != "<dir>") files[name] = content;
  }
  return files;
}

// Two releases: the second changes a file, drops one and adds one.
struct Releases {
  Package v1, v2;
};
Releases MakeReleases(const test::TempDir& work) {
  const std::string src1 = work / "v1", src2 = work / "v2";
  test::WriteFile(src1 + "/cvn.exe", "release 1");
  test::WriteFile(src1 + "/data/a.pak", test::RandomBytes(300'000, 1));
  test::WriteFile(src1 + "/data/old.pak", "old");
  test::WriteFile(src2 + "/cvn.exe", "release 2");
  test::WriteFile(src2 + "/data/a.pak", test::RandomBytes(400'000, 2));
  test::WriteFile(src2 + "/data/new.pak", "new");
  return Releases{MakePackage(work, "v1.7z", src1, {"-mx=1"}), MakePackage(work, "v2.7z", src2, {"-mx=1"})};
}

// With a release name, the install records it; a later start of the same release finishes at
// once; a new release is installed on the install's road, keeping the player's files.
TEST_F(InterruptedInstall, AnUpdateBringsTheNextReleaseAndKeepsThePlayersFiles) {
  const Releases r = MakeReleases(work_);
  Configure("", "game.7z", {}, "1");
  ServeFile(r.v1.bytes);
  ExpectInstalledFiles(Run(), r.v1);
  const auto first = ReadRecord(Game());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->version, "1");
  ASSERT_EQ(first->files.size(), 3u);
  EXPECT_EQ(first->files[0].name, "cvn.exe");
  EXPECT_EQ(first->files[0].size, 9u);

  // The same release: nothing fetched, nothing changed.
  test::WriteFile(Game() + "/saves/slot1.sav", "the player's");
  ServeFile(r.v1.bytes);
  const RunEnd same = RunInstalled();
  EXPECT_EQ(same.process.exitCode, 0) << same.process.err;
  EXPECT_TRUE(Answers().empty());
  EXPECT_EQ(std::count(same.log.begin(), same.log.end(), "download start"), 0);
  EXPECT_EQ(std::count(same.log.begin(), same.log.end(), "release current:1"), 1);

  // The next release.
  Configure("", "game.7z", {}, "2");
  ServeFile(r.v2.bytes);
  const RunEnd update = Run();
  EXPECT_EQ(update.process.exitCode, 0) << update.process.err;
  EXPECT_TRUE(update.installed);
  EXPECT_EQ(update.failureBoxes, 0);
  EXPECT_EQ(Reports(), (std::vector<std::string>{"launch_start", "download_start", "download_end", "decode_start",
                                                 "decode_end", "close launch"}));
  EXPECT_EQ(WorkerRecords(update), InstalledRecords());
  EXPECT_EQ(std::count(update.log.begin(), update.log.end(), "update to version 2"), 1);
  auto expected = FilesOf(r.v2);
  expected["saves/slot1.sav"] = "the player's";
  const auto files = GameFiles(Game());
  EXPECT_TRUE(files == expected) << testing::PrintToString(test::NamesOf(files));
  EXPECT_EQ(ReadRecord(Game())->version, "2");
  EXPECT_FALSE(test::Exists(Game() + ".staging"));
  EXPECT_FALSE(test::Exists(Game() + "/.cvn-update.json"));

  // And it is current now.
  ServeFile(r.v2.bytes);
  const RunEnd after = RunInstalled();
  EXPECT_TRUE(Answers().empty());
  EXPECT_EQ(std::count(after.log.begin(), after.log.end(), "download start"), 0);
  EXPECT_EQ(GameFiles(Game()), expected);
}

// A publisher's mistakes with the package under one name, and their mending: a digest typo is
// refused with the digests named, and the fix under the same version installs from the package
// already there; a package mended under the same version (another digest) is an update; the next
// release under the same package name is downloaded whole from its first byte (the last
// release's package is no start of it), with no range request past that file's end.
TEST_F(InterruptedInstall, ReleasesUnderOnePackageNameAreToldApartByTheirDigests) {
  const Releases r = MakeReleases(work_);
  // The same tree but cvn.exe mended: another package of the same release.
  const std::string mendedSrc = work_ / "mended";
  test::WriteFile(mendedSrc + "/cvn.exe", "game v1.1");
  test::WriteFile(mendedSrc + "/data/a.pak", test::RandomBytes(300'000, 1));
  const Package mended = MakePackage(work_, "mended.7z", mendedSrc, {"-mx=1"});
  const auto ranges = [&] {
    std::vector<std::string> out;
    for (const Answer& a : Answers()) out.push_back(a.range);
    return out;
  };

  std::string typo = r.v1.sha256;
  typo[0] = typo[0] == 'a' ? 'b' : 'a';
  Configure(typo, "game.7z", {}, "1");
  ServeFile(r.v1.bytes);
  const RunEnd refused = Run();
  ExpectFailed(refused);
  const auto refusedRecords = WorkerRecords(refused);
  ASSERT_FALSE(refusedRecords.empty());
  EXPECT_EQ(refusedRecords.back(),
            "package ./cvn/game.7z failed its SHA-256 check: expected " + typo + ", got " + r.v1.sha256);

  Configure(r.v1.sha256, "game.7z", {}, "1");
  ServeFile(r.v1.bytes);
  ExpectInstalledFiles(Run(), r.v1);
  EXPECT_EQ(ranges(), std::vector<std::string>{}) << "the package there was the right one: no transfer";

  Configure(mended.sha256, "game.7z", {}, "1");
  ServeFile(mended.bytes);
  const RunEnd mend = Run();
  ExpectInstalledFiles(mend, mended);
  EXPECT_EQ(std::count(mend.log.begin(), mend.log.end(),
                       "update to version 1 (another packageSha256 than the installed one's)"),
            1);
  EXPECT_EQ(ranges(), std::vector<std::string>{""});
  EXPECT_EQ(ReadRecord(Game())->packageSha256, mended.sha256);

  Configure(r.v2.sha256, "game.7z", {}, "2");
  ServeFile(r.v2.bytes);
  const RunEnd next = Run();
  ExpectInstalledFiles(next, r.v2);
  EXPECT_EQ(ranges(), std::vector<std::string>{""}) << "no range past the last release's package";
  std::vector<std::string> records = InstalledRecords();
  records.insert(records.begin() + 1, "download ./cvn/game.7z: the file there (SHA-256 " + mended.sha256 +
                                          ") was not left by a download of this package; it is downloaded again "
                                          "from byte 0");
  EXPECT_EQ(WorkerRecords(next), records);
}

// Without a release name an installed game is left as it is, whatever the package now holds:
// whether it was installed without one, or with one (its record, and an update's staging folder
// and journal that a killed launcher left, are not looked at either).
TEST_F(InterruptedInstall, WithoutAVersionAnInstalledGameIsNeverTouched) {
  const Releases r = MakeReleases(work_);
  for (const std::string installedAs : {"", "1"}) {
    SCOPED_TRACE(installedAs.empty() ? "installed without a version" : "installed as version 1");
    fsys::remove_all(Game());
    Configure("", "game.7z", {}, installedAs);
    ServeFile(r.v1.bytes);
    const RunEnd first = Run();
    ASSERT_TRUE(first.installed) << testing::PrintToString(first.log);
    if (installedAs.empty()) {
      ExpectInstalled(first, r.v1);
    } else {
      ExpectInstalledFiles(first, r.v1);
    }
    if (!installedAs.empty()) {
      test::WriteFile(Game() + ".staging/data/a.pak", "staged");
      test::WriteFile(Game() + "/.cvn-update.json", "{\"remove\":[\"data/old.pak\"]}\n");
    }
    const auto before = test::TreeOf(Game());
    Configure("");
    ServeFile(r.v2.bytes);
    const RunEnd later = RunInstalled();
    EXPECT_EQ(later.process.exitCode, 0) << later.process.err;
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(std::count(later.log.begin(), later.log.end(), "download start"), 0);
    EXPECT_TRUE(test::TreeOf(Game()) == before);
    EXPECT_EQ(test::Exists(Game() + "/.cvn-release.json"), !installedAs.empty());
    EXPECT_EQ(test::Exists(Game() + ".staging/data/a.pak"), !installedAs.empty());
    fsys::remove_all(Game() + ".staging");
  }
}

}  // namespace
}  // namespace cvn
