// Real launchers updating and repairing an installed release with a release manifest in the
// configuration, against a store published with the publisher's own code and served by a local
// web server: the patch road, the pieces road, the package when the store cannot serve (none,
// a damaged manifest or pack, a server lying on ranges), the repair of a missing, edited or
// truncated file, the player's files kept, earlier packages removed; and without the manifest
// member the launcher asks for nothing but what it always asked for.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <mutex>

#include "core/install/Release.h"
#include "net/Sha256.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"
#include "support/update_store.h"

namespace cvn {
namespace {

using test::Files;
using test::RangeAnswer;

const Files kPlayer = {{"saves/slot1.sav", "mine"}, {"data/mod.pak", "my mod"}};

// Release 1: 24 files; release 2 changes four of them, adds one and drops one; release 3
// changes the same four again (so no patch made from release 2 serves an install of release 1).
Files Release(int n) {
  Files files{{"cvn.exe", "release " + std::to_string(n)}};
  for (int i = 0; i < 24; ++i) files["data/f" + std::to_string(i) + ".bin"] = test::RandomBytes(5000, 10 + i);
  if (n == 1) files["data/old.bin"] = "only in release 1";
  if (n >= 2) files["data/new.bin"] = test::RandomBytes(3000, 99);
  for (int i = 0; n >= 2 && i < 4; ++i) {
    files["data/f" + std::to_string(i) + ".bin"] = test::RandomBytes(5000, static_cast<std::uint32_t>(100 * n + i));
  }
  return files;
}

Files WithPlayer(Files files) {
  files.insert(kPlayer.begin(), kPlayer.end());
  return files;
}

struct Case {
  const char* name;
  const char* installed;
  RangeAnswer answer;
  bool withManifest;
  std::function<void(const std::string& game, const std::string& store)> harm;  // before the run
  const char* road;  // the first record of the road ("update by pieces: road patch", ...)
  bool package;      // whether the package is fetched
  // Whether the start finds the release by its record and the damage by the stamps ("repair
  // check: ..."); a file the record lists gone makes it an update of the release.
  bool stampCheck = false;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

void FlipPacks(const std::string&, const std::string& store) {
  for (const auto& e : fsys::directory_iterator(store + "/packs")) {
    std::string bytes = test::ReadFile(e.path().string());
    for (char& c : bytes) c = static_cast<char>(~c);
    test::WriteFile(e.path().string(), bytes);
  }
}

const Case kCases[] = {
    {"patch_from_the_previous_release", "2", RangeAnswer::kHonest, true, {}, "update by pieces: road patch,", false},
    {"pieces_from_an_older_release", "1", RangeAnswer::kHonest, true, {}, "update by pieces: road pieces,", false},
    {"server_answers_one_merged_range", "1", RangeAnswer::kMerged, true, {}, "update by pieces: road pieces,", false},
    {"no_store", "2", RangeAnswer::kHonest, true,
     [](const std::string&, const std::string& store) { fsys::remove(store + "/release-3.manifest"); },
     "update by pieces failed: cannot fetch the manifest: ", true},
    {"damaged_manifest", "2", RangeAnswer::kHonest, true,
     [](const std::string&, const std::string& store) {
       std::string bytes = test::ReadFile(store + "/release-3.manifest");
       bytes[bytes.size() / 2] ^= 1;
       test::WriteFile(store + "/release-3.manifest", bytes);
     },
     "update by pieces failed: manifest refused: ", true},
    {"damaged_pieces", "1", RangeAnswer::kHonest, true, FlipPacks, "update by pieces failed: a piece of packs/", true},
    {"server_lying_on_ranges", "1", RangeAnswer::kWrongRange, true, {}, "update by pieces failed: ", true},
    {"server_cutting_a_part_short", "1", RangeAnswer::kShortPart, true, {}, "update by pieces failed: ", true},
    {"repair_a_missing_file", "3", RangeAnswer::kHonest, true,
     [](const std::string& game, const std::string&) { fsys::remove(game + "/data/f7.bin"); }, "repaired data/f7.bin",
     false},
    {"repair_an_edited_file", "3", RangeAnswer::kHonest, true,
     [](const std::string& game, const std::string&) {
       std::string bytes = test::ReadFile(game + "/data/f8.bin");
       bytes.replace(2000, 7, "damaged");
       test::WriteFile(game + "/data/f8.bin", bytes);
     },
     "repaired data/f8.bin", false, true},
    {"repair_a_truncated_file", "3", RangeAnswer::kHonest, true,
     [](const std::string& game, const std::string&) { fsys::resize_file(game + "/data/f9.bin", 100); },
     "repaired data/f9.bin", false, true},
    {"without_the_manifest_member", "2", RangeAnswer::kHonest, false, {}, "", true},
};

class LauncherUpdate : public test::LauncherTest, public testing::WithParamInterface<Case> {
 protected:
  LauncherUpdate() : LauncherTest("launcher-update-home") {}

  void SetUp() override {
    LauncherTest::SetUp();
    exe_ = PlaceLauncher();
    store_.Publish("1", Release(1));
    store_.Publish("2", Release(2));
    store_.Publish("3", Release(3), 1);
    publisher_.ServePackage([this](const HttpRequest& r) {
      const std::string prefix = "/store/";
      const std::string name = r.target.starts_with(prefix) ? r.target.substr(prefix.size()) : "";
      std::error_code ec;
      if (name.empty() || name.find("..") != std::string::npos ||
          !fsys::is_regular_file(store_.path() + "/" + name, ec)) {
        return HttpServer::Text("no such file", 404);
      }
      return test::StoreFileReply(r, test::ReadFile(store_.path() + "/" + name), answer_);
    });
  }

  // The game folder as the launcher leaves release `version`: its files, the record, the kept
  // manifest and stamps; the player's files; an earlier release's package it downloaded.
  void Installed(const std::string& version) {
    update::Stamps stamps;
    test::InstallRelease(Game(), store_, version, Release(std::stoi(version)), stamps);
    test::WriteFiles(Game(), kPlayer);
    const auto& r = store_.release(version);
    test::WriteFile(Install("cvn/release.manifest"), test::ReadFile(store_.path() + "/" + r.manifestName));
    test::WriteFile(Install("cvn/release.stamps"), update::StampsText(stamps));
    test::WriteFile(Install("cvn/game-0.7z"), "an earlier release's package");
    test::WriteFile(Install("cvn/packages.list"), "./cvn/game-0.7z\n");
  }

  void Configure(bool withManifest) {
    const auto& r = store_.release("3");
    test::GameConfig config{.gamePath = publisher_.Url("/store/" + r.manifest.package.name),
                            .packageName = r.manifest.package.name,
                            .packageSha256 = r.manifest.package.sha256,
                            .version = "3"};
    if (withManifest) {
      config.manifest = publisher_.Url("/store/" + r.manifestName);
      config.manifestSha256 = r.manifestSha256;
    }
    publisher_.SetConfig(config);
  }

  // Runs the launcher until its install is over (`last` logged, or a failure box), then closes
  // its window.
  void RunUntil(const std::string& last) { RunUntil(std::vector<std::string>{last}); }
  // The same, until one of `ends` is logged.
  void RunUntil(const std::vector<std::string>& ends) {
    const auto seen = [&] {
      const auto log = Log();
      return std::count_if(log.begin(), log.end(),
                           [&](const std::string& r) { return std::find(ends.begin(), ends.end(), r) != ends.end(); });
    };
    const auto before = seen();
    test::ChildProcess launcher({exe_}, Options(exe_));
    bool box = false;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (const auto b = Client().FindWindow(kBoxTitle)) {
            box = true;
            Client().RequestClose(*b);
          }
          return box || seen() > before || !launcher.Running();
        },
        180s))
        << testing::PrintToString(Log());
    EXPECT_FALSE(box) << "a failure box: " << testing::PrintToString(Log());
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          if (const auto w = Client().FindWindow(test::kLauncherTitle)) Client().RequestClose(*w);
          return !launcher.Running();
        },
        120s));
    const auto end = launcher.Wait();
    EXPECT_EQ(end.exitCode, 0) << end.err;
  }

  // The records of the road by pieces, the progress records left out.
  std::vector<std::string> RoadRecords() const {
    std::vector<std::string> records;
    for (const std::string& r : Log()) {
      if (r.starts_with("update by pieces") || r.starts_with("repaired ") || r.starts_with("repair check") ||
          r.starts_with("removed the package") || r.starts_with("release manifest")) {
        records.push_back(r);
      }
    }
    return records;
  }

  std::string exe_;
  test::UpdateStore store_;
  RangeAnswer answer_ = RangeAnswer::kHonest;
};

TEST_P(LauncherUpdate, FetchesWhatTheGameLacksOrThePackage) {
  const Case& c = GetParam();
  Installed(c.installed);
  answer_ = c.answer;
  if (c.harm) c.harm(Game(), store_.path());
  Configure(c.withManifest);
  const std::size_t packageBytes = store_.release("3").manifest.package.size;
  const std::string packagePath = "/store/" + store_.release("3").manifest.package.name;

  RunUntil(c.package ? "7z decode end2" : "update move-in end");

  EXPECT_EQ(test::Summary(test::FilesIn(Game())), test::Summary(WithPlayer(Release(3))));
  const auto record = ReadRecord(Game());
  ASSERT_TRUE(record);
  EXPECT_EQ(record->version, "3");
  EXPECT_FALSE(test::Exists(Game() + std::string(kStagingSuffix)));
  // The window and the report server see an install as always.
  std::vector<std::string> stages;
  for (const std::string& t : publisher_.ReportTypes()) {
    if (t.starts_with("download_") || t.starts_with("decode_")) stages.push_back(t);
  }
  EXPECT_EQ(stages, (std::vector<std::string>{"download_start", "download_end", "decode_start", "decode_end"}));

  const auto records = RoadRecords();
  std::vector<std::string> asked;
  for (const auto& r : publisher_.Requests()) {
    if (r.target != test::Publisher::kReportPath) asked.push_back(r.target);
  }
  if (!c.withManifest) {
    // Nothing of the store but the package, no record of the road, the old package untouched.
    EXPECT_EQ(asked, (std::vector<std::string>{test::Publisher::kConfigPath, packagePath}));
    EXPECT_EQ(records, std::vector<std::string>{});
    EXPECT_TRUE(test::Exists(Install("cvn/game-0.7z")));
    return;
  }
  ASSERT_FALSE(records.empty());
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.starts_with(c.road); }))
      << testing::PrintToString(records);
  EXPECT_EQ(std::count(asked.begin(), asked.end(), packagePath), c.package ? 1 : 0) << testing::PrintToString(asked);
  EXPECT_FALSE(test::Exists(Install("cvn/game-0.7z")));
  EXPECT_EQ(test::Exists(Install("cvn/" + store_.release("3").manifest.package.name)), c.package);
  if (!c.package) {
    // Fetched: what the road said, against the package's size; then a warm start checks by stamp.
    const std::string fetched = "update by pieces: fetched ";
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.starts_with(fetched); });
    ASSERT_NE(it, records.end()) << testing::PrintToString(records);
    EXPECT_TRUE(it->ends_with("the package is " + std::to_string(packageBytes) + " bytes")) << *it;
    EXPECT_LT(std::stoull(it->substr(fetched.size())), packageBytes / 2) << *it;
  }
  const std::string check = "repair check: the game folder changed since release 3 was checked";
  const auto checks = [&] {
    const auto log = Log();
    return std::count(log.begin(), log.end(), check);
  };
  EXPECT_EQ(checks(), c.stampCheck ? 1 : 0);
  // Unless the store could not give the manifest, the next start finds the release whole by its
  // stamps and asks for nothing but the configuration.
  if (std::string(c.road).find("manifest") != std::string::npos) return;
  const std::size_t before = publisher_.Requests().size();
  RunUntil("release current:3");
  const auto after = publisher_.Requests();
  for (std::size_t i = before; i < after.size(); ++i) {
    EXPECT_TRUE(after[i].target == test::Publisher::kReportPath || after[i].target == test::Publisher::kConfigPath)
        << after[i].target;
  }
  EXPECT_EQ(checks(), c.stampCheck ? 1 : 0);
}

// A launcher killed (SIGKILL) once the changed files are staged, or as their move-in starts: the
// game folder holds release 2 without a journal, or a journal the next start finishes; the next
// start ends with release 3 whole, the player's files kept, no staging folder.
TEST_F(LauncherUpdate, KilledMidwayTheNextStartEndsWithTheNewRelease) {
  for (const std::string point : {"update by pieces: fetched ", "update move-in start"}) {
    SCOPED_TRACE(point);
    fsys::remove_all(Game());
    fsys::remove_all(Game() + std::string(kStagingSuffix));
    Installed("2");
    Configure(true);
    const std::size_t before = Log().size();
    const auto reached = [&] {
      const auto log = Log();
      return std::any_of(log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())), log.end(),
                         [&](const std::string& r) { return r.starts_with(point); });
    };
    {
      test::ChildProcess launcher({exe_}, Options(exe_));
      ASSERT_TRUE(test::WaitUntil(reached, 180s)) << testing::PrintToString(Log());
      launcher.Kill(SIGKILL);
      launcher.Wait();
    }
    const bool journal = test::Exists(Game() + "/" + std::string(kUpdateJournal));
    // Less a temporary of the journal or the record the kill may have left (the next start
    // removes it).
    Files left = test::FilesIn(Game());
    std::erase_if(left, [](const auto& f) { return f.first.starts_with("..cvn-") && f.first.ends_with(".tmp"); });
    const auto files = test::Summary(left);
    if (!journal) {
      EXPECT_TRUE(files == test::Summary(WithPlayer(Release(2))) || files == test::Summary(WithPlayer(Release(3))))
          << testing::PrintToString(files);
    }
    // The next start moves in again, or finishes the journal's move-in (then, the stamps of
    // release 3 not kept yet, checks the files), or finds release 3 whole and checked.
    RunUntil(std::vector<std::string>{"update move-in end", "release current:3"});
    EXPECT_EQ(test::Summary(test::FilesIn(Game())), test::Summary(WithPlayer(Release(3))));
    EXPECT_FALSE(test::Exists(Game() + std::string(kStagingSuffix)));
    EXPECT_FALSE(test::Exists(Game() + "/" + std::string(kUpdateJournal)));
  }
}

INSTANTIATE_TEST_SUITE_P(Roads, LauncherUpdate, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvn
