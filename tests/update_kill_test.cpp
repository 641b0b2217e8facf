// A real launcher updating an installed release 1 to release 2, killed (SIGKILL) at many points
// of the update: during the download, the extraction into the staging folder and the move-in.
// Each point is reached by watching the package file, the staging folder and the game folder,
// and what the kill really left is read off the folders afterwards. The launcher's state right
// after each kill never shows a finished game that is not a whole release, and the next start,
// run to its end, leaves a whole release 1 or 2, no staging folder, no journal, and the player's
// own file.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/install/Release.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"

namespace cvn {
namespace {

// Files each release has of its own: enough that the extraction and the move-in take long
// enough to be caught part way by polling the folders. A sanitizer build's launcher spends
// several times as long on each file, so fewer keep its phases as long to aim at, and its
// fifty-odd runs affordable.
// The sanitizer builds aim at every other point (the plain build aims at all of them and must
// hit 20): they look for memory and thread faults on the same roads, at several times the cost.
#ifdef CVN_SANITIZER_BUILD
constexpr int kOwnFiles = 1000;
constexpr std::size_t kAimEvery = 2;
constexpr std::size_t kLeastPoints = 9;
#else
constexpr int kOwnFiles = 2000;
constexpr std::size_t kAimEvery = 1;
constexpr std::size_t kLeastPoints = 20;
#endif
constexpr const char* kPlayerFile = "saves/slot1.sav";

struct Package {
  std::string bytes;
  std::string sha256;
  std::map<std::string, std::string> files;  // name -> content, folders left out
};

Package MakePackage(const test::TempDir& work, const std::string& name, const std::string& src) {
  test::SevenZip({"a", work / name, "-mx=1", "*"}, src);
  const auto sum = test::RunProcess({"/usr/bin/sha256sum", work / name});
  EXPECT_EQ(sum.exitCode, 0);
  Package package{test::ReadFile(work / name), sum.out.substr(0, 64), {}};
  for (const auto& [file, content] : test::TreeOf(src)) {
    if (content != "<dir>") package.files[file] = content;
  }
  return package;
}

// Release 1 and 2: the program and one data file change, each has its own many small files (the
// second's moved in, the first's deleted by the move-in).
std::pair<Package, Package> MakeReleases(const test::TempDir& work) {
  for (const int release : {1, 2}) {
    const std::string src = work / ("src" + std::to_string(release));
    const std::string own = release == 1 ? "/data/o/" : "/data/n/";
    test::WriteFile(src + "/cvn.exe", "release " + std::to_string(release));
    test::WriteFile(src + "/data/a.pak", test::RandomBytes(200'000 * static_cast<std::size_t>(release), release));
    for (int i = 0; i < kOwnFiles; ++i) {
      test::WriteFile(src + own + std::to_string(i) + ".dat",
                      test::RandomBytes(64, static_cast<std::uint32_t>(release * 100'000 + i)));
    }
  }
  return {MakePackage(work, "v1.7z", work / "src1"), MakePackage(work, "v2.7z", work / "src2")};
}

// Regular files in a folder (not below), 0 when it is missing.
int CountFiles(const std::string& folder) {
  std::error_code ec;
  int n = 0;
  for (auto it = fsys::directory_iterator(folder, ec); !ec && it != fsys::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

// Every regular file below `root` but the release record: name -> content.
std::map<std::string, std::string> FilesBelow(const std::string& root) {
  std::map<std::string, std::string> files;
  if (!test::Exists(root)) return files;
  for (const auto& [name, content] : test::TreeOf(root)) {
    if (content != "<dir>" && name != kReleaseRecord) files[name] = content;
  }
  return files;
}

// Where a kill is aimed: a phase and a condition on the folders that says the point is reached.
struct Aim {
  std::string phase;  // "download", "extraction", "move-in"
  std::string what;
  std::optional<std::size_t> stallAt;  // download: the server sends this many bytes, then stalls
  std::function<bool()> reached;
};

class UpdateKill : public test::LauncherTest {
 protected:
  UpdateKill() : LauncherTest("update-kill-home") {}

  void SetUp() override {
    LauncherTest::SetUp();
    exe_ = PlaceLauncher();
    publisher_.ServePackage([this](const HttpRequest& req) {
      ++packageRequests_;
      std::lock_guard lock(mutex_);
      HttpResponse reply = HttpServer::File(req, package_, true);
      if (stallAt_) {
        reply.end = HttpResponse::End::kStall;
        reply.endAfterBytes = *stallAt_;
      }
      return reply;
    });
  }

  // The publisher's configuration names `package` as release `version`; with `stallAt` the
  // package's transfer sends that many bytes and then nothing more.
  void Serve(const Package& package, const std::string& version, std::optional<std::size_t> stallAt = std::nullopt) {
    {
      std::lock_guard lock(mutex_);
      package_ = package.bytes;
      stallAt_ = stallAt;
    }
    packageRequests_ = 0;
    publisher_.SetConfig({.gamePath = publisher_.Url(test::Publisher::kPackagePath),
                          .packageSha256 = package.sha256,
                          .version = version});
  }

  std::string Staging() const { return Game() + std::string(kStagingSuffix); }
  std::string Journal() const { return Game() + "/" + std::string(kUpdateJournal); }
  std::string PackageFile() const { return Install("cvn/game.7z"); }

  test::ProcessOptions LauncherOptions() const {
    test::ProcessOptions options = Options(exe_);
    options.timeout = 300s;
    return options;
  }

  // A launcher run to its end: the install's record that the extraction is over, or the record
  // that the release is current (no install then); a failure box counts as a failure. Its window
  // is closed right then: what follows in the run only pauses and says so, and the folders are
  // final. Gives this run's records.
  std::vector<std::string> RunToTheEnd(bool* failed) {
    const std::size_t before = Log().size();
    test::ChildProcess launcher({exe_}, LauncherOptions());
    std::vector<std::string> log;
    const auto since = [&] {
      log = Log();
      log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())));
      return log;
    };
    const auto has = [&](const std::string& record) { return std::find(log.begin(), log.end(), record) != log.end(); };
    const auto window = WaitForLauncherWindow();
    EXPECT_TRUE(window) << "no launcher window";
    *failed = false;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (!launcher.Running()) return true;
          since();
          if (has("7z decode end") || has("release current:2")) return true;
          if (const auto box = Client().FindWindow(kBoxTitle)) {
            *failed = true;
            Client().RequestClose(*box);
            return true;
          }
          return false;
        },
        240s))
        << "the run never ended";
    if (window && launcher.Running()) Client().RequestClose(*window);
    const auto end = launcher.Wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
    since();
    std::erase_if(log, test::IsProgressRecord);
    return log;
  }

  // The game folder as the first install of release 1 left it, with the player's file. The
  // launcher only renames and deletes in the game folder, so hard links to the snapshot's files
  // make the copy without writing its thousands of files again.
  void RestoreRelease1() {
    fsys::remove_all(Game());
    fsys::remove_all(Staging());
    fsys::remove(PackageFile());
    fsys::copy(snapshot_, Game(), fsys::copy_options::recursive | fsys::copy_options::create_hard_links);
  }

  // What a kill left, read off the folders: the phase it fell in and where in it.
  std::pair<std::string, std::string> WhereKilled(const Package& v1, const Package& v2) {
    const auto record = ReadRecord(Game());
    const std::string recorded = record ? record->version : "none";
    const bool program = test::Exists(Game() + "/cvn.exe");
    const std::string moved = std::to_string(CountFiles(Game() + "/data/n")) + " moved in, " +
                              std::to_string(CountFiles(Game() + "/data/o")) + " old left";
    if (test::Exists(Journal())) {
      return {"move-in", "journal, " + moved + (program ? ", program there" : ", no program")};
    }
    if (test::Exists(Staging())) {
      if (recorded == "2") return {"move-in", "journal removed, staging being removed"};
      if (test::Exists(Staging() + "/" + std::string(kReleaseRecord)))
        return {"move-in", "staged record, no journal yet"};
      return {"extraction", std::to_string(CountFiles(Staging() + "/data/n")) + " files in staging" +
                                (test::Exists(Staging() + "/data/a.pak") ? ", a.pak" : "")};
    }
    if (recorded == "2") return {"after the move-in", "the install's end not logged yet"};
    std::error_code ec;
    const auto size = fsys::file_size(PackageFile(), ec);
    auto release1 = v1.files;
    release1[kPlayerFile] = "the player's";
    EXPECT_TRUE(FilesBelow(Game()) == release1) << "the game folder changed before the move-in";
    return {"download", ec ? "no package file" : std::to_string(size * 100 / v2.bytes.size()) + "% of the package"};
  }

  // A game folder with the program and no journal is taken for finished by the next start: it
  // must hold one whole release, the one its record names, and the player's file.
  void ExpectWholeRelease(const Package& v1, const Package& v2, const std::string& when) {
    SCOPED_TRACE(when);
    if (!test::Exists(Game() + "/cvn.exe") || test::Exists(Journal())) return;
    const auto record = ReadRecord(Game());
    ASSERT_TRUE(record) << "the program without a record";
    auto expected = (record->version == "2" ? v2 : v1).files;
    expected[kPlayerFile] = "the player's";
    const auto files = FilesBelow(Game());
    EXPECT_TRUE(files == expected) << "release " << record->version << " is not whole: " << files.size() << " files";
  }

  test::TempDir work_{"update-kill-work"};
  std::string exe_;
  const std::string snapshot_ = work_ / "release1-game";
  std::mutex mutex_;
  std::string package_;
  std::optional<std::size_t> stallAt_;
  std::atomic<int> packageRequests_ = 0;
};

TEST_F(UpdateKill, EveryKillLeavesAWholeReleaseAfterTheNextStart) {
  const auto [v1, v2] = MakeReleases(work_);

  // Release 1 installed, and a file of the player's beside it.
  Serve(v1, "1");
  bool failed = false;
  RunToTheEnd(&failed);
  ASSERT_FALSE(failed);
  ASSERT_EQ(FilesBelow(Game()), v1.files);
  test::WriteFile(Game() + "/" + kPlayerFile, "the player's");
  fsys::copy(Game(), snapshot_, fsys::copy_options::recursive);

  const int n = kOwnFiles;
  const auto staged = [this] { return CountFiles(Staging() + "/data/n"); };
  const auto movedIn = [this] { return CountFiles(Game() + "/data/n"); };
  const auto oldLeft = [this] { return CountFiles(Game() + "/data/o"); };
  std::vector<Aim> aims;
  // The download: the server stalls at a share of the package; the kill comes once the package
  // file holds what was sent (less what the launcher may still buffer).
  for (const int percent : {0, 20, 40, 60, 80, 99}) {
    const std::size_t at = v2.bytes.size() * static_cast<std::size_t>(percent) / 100;
    aims.push_back({"download", std::to_string(percent) + "%", at, [this, at] {
                      std::error_code ec;
                      const auto size = fsys::file_size(PackageFile(), ec);
                      return packageRequests_ > 0 && !ec && size + 32'768 >= at;
                    }});
  }
  // The extraction: by the files already in the staging folder.
  aims.push_back({"extraction", "staging folder made", std::nullopt, [this] { return test::Exists(Staging()); }});
  for (int part = 1; part < 6; ++part) {
    aims.push_back(
        {"extraction", std::to_string(part) + "/6 staged", std::nullopt, [=] { return staged() >= n * part / 6; }});
  }
  // The move-in: by the journal, the files moved in and the old files deleted.
  aims.push_back({"move-in", "staged record", std::nullopt,
                  [this] { return test::Exists(Staging() + "/" + std::string(kReleaseRecord)); }});
  aims.push_back({"move-in", "journal", std::nullopt, [this] { return test::Exists(Journal()); }});
  for (int part = 1; part < 8; ++part) {
    aims.push_back(
        {"move-in", std::to_string(part) + "/8 moved in", std::nullopt, [=] { return movedIn() >= n * part / 8; }});
  }
  for (int part = 1; part < 3; ++part) {
    aims.push_back({"move-in", std::to_string(part) + "/4 old deleted", std::nullopt,
                    [=, this] { return test::Exists(Journal()) && oldLeft() <= n - n * part / 4; }});
  }
  // After the move-in, before the install's end.
  aims.push_back({"after the move-in", "record moved in", std::nullopt, [this] {
                    const auto record = ReadRecord(Game());
                    return record && record->version == "2";
                  }});
  // The update is over (release 2's files moved in, no journal, no staging folder): an aim not
  // reached by then went by.
  const auto over = [&] { return movedIn() > 0 && !test::Exists(Journal()) && !test::Exists(Staging()); };

  std::map<std::string, std::set<std::string>> hit;  // phase -> the distinct points the kills fell on
  std::vector<std::string> missed;
  for (std::size_t i = 0; i < aims.size(); i += kAimEvery) {
    const Aim& aim = aims[i];
    SCOPED_TRACE(aim.phase + ": " + aim.what);
    RestoreRelease1();
    Serve(v2, "2", aim.stallAt);
    test::ChildProcess launcher({exe_}, LauncherOptions());
    // Polled without a pause: the move-in of a few thousand renames is over in milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    bool reached = false;
    while (launcher.Running() && std::chrono::steady_clock::now() < deadline) {
      if ((reached = aim.reached())) break;
      if (aim.phase != "after the move-in" && over()) break;
      std::this_thread::yield();
    }
    launcher.Kill(SIGKILL);
    const auto killed = launcher.Wait();
    ASSERT_TRUE(test::WaitUntil([&] { return !Client().FindWindow(test::kLauncherTitle); }, 60s));
    // What the next start must say it found first.
    const std::string found = test::Exists(Journal())   ? "update finished"
                              : test::Exists(Staging()) ? "staging removed"
                                                        : "";
    if (!reached || killed.signal != SIGKILL) {
      missed.push_back(aim.phase + ": " + aim.what);  // the point went by: the run ended first
    } else {
      const auto [phase, where] = WhereKilled(v1, v2);
      hit[phase].insert(where);
      ExpectWholeRelease(v1, v2, "right after the kill at " + where);
    }

    // The next start, to its end.
    Serve(v2, "2");
    const auto log = RunToTheEnd(&failed);
    EXPECT_FALSE(failed) << testing::PrintToString(log);
    if (!found.empty()) {
      EXPECT_NE(std::find(log.begin(), log.end(), found), log.end()) << found;
    }
    EXPECT_FALSE(test::Exists(Staging()));
    EXPECT_FALSE(test::Exists(Journal()));
    const auto record = ReadRecord(Game());
    ASSERT_TRUE(record);
    auto expected = (record->version == "2" ? v2 : v1).files;
    expected[kPlayerFile] = "the player's";
    const auto files = FilesBelow(Game());
    EXPECT_TRUE(files == expected) << "not a whole release " << record->version << ": " << files.size() << " files";
    if (HasFatalFailure()) return;
  }

  // The points of the three phases the kills fell on, all different.
  std::size_t distinct = 0;
  for (const auto& [phase, points] : hit) {
    if (phase != "after the move-in") distinct += points.size();
    std::cout << phase << ": " << points.size() << " points\n";
    for (const auto& point : points) std::cout << "  " << point << "\n";
  }
  std::cout << "aims that went by: " << testing::PrintToString(missed) << "\n";
  EXPECT_GE(distinct, kLeastPoints);
  for (const char* phase : {"download", "extraction", "move-in"}) {
    EXPECT_GE(hit[phase].size(), 2u) << phase;
  }
}

}  // namespace
}  // namespace cvn
