// The release record and the update's move-in: a move-in cut short at any of its steps is
// finished by the next start, so the game folder always ends as the old or the new release, with
// the player's own files kept and no staging folder left.
#include "core/install/Release.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <stdexcept>

#include "platform/paths.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "uninstaller/Uninstaller.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

using Tree = std::map<std::string, std::string>;

struct Cut : std::runtime_error {
  Cut() : std::runtime_error("cut") {}
};

// Files only: folders a removed file leaves may stay.
Tree FilesOf(const std::string& root) {
  Tree files;
  for (const auto& [name, content] : test::TreeOf(root)) {
    if (content != "<dir>") files[name] = content;
  }
  return files;
}

ReleaseRecord RecordOf(const std::string& version, const Tree& files) {
  ReleaseRecord record{version, {}, {}};
  for (const auto& [name, content] : files) record.files.push_back({name, content.size()});
  return record;
}

// The two releases: a changed file, one the second drops, one it adds, and a deeper new folder.
const Tree kV1 = {
    {"cvn.exe", "program 1"}, {"data/a.pak", "a1"}, {"data/old.pak", "old"}, {"b.txt", "b"}, {"x/y/z1.txt", "z1"}};
const Tree kV2 = [] {
  Tree tree{{"cvn.exe", "program 2"}, {"data/a.pak", "a2 longer"}, {"data/new.pak", "new"},
            {"b.txt", "b"},           {"n/m/o.txt", "o"},          {"x/y/z2.txt", "z2"}};
  for (int i = 0; i < 8; ++i) tree["levels/l" + std::to_string(i) + ".pak"] = "level " + std::to_string(i);
  return tree;
}();
const Tree kPlayer = {{"saves/slot1.sav", "mine"}, {"data/mod.pak", "my mod"}};

class MoveIn : public testing::Test {
 protected:
  void TearDown() override { SetMoveInStepHookForTesting(nullptr); }

  // The game folder with release 1 (and its record) and the player's files, and release 2 fully
  // extracted into the staging folder.
  void Prepare() {
    stdfs::remove_all(game_);
    stdfs::remove_all(StagingFolder(game_));
    for (const auto& [name, content] : kV1) test::WriteFile(game_ + "/" + name, content);
    for (const auto& [name, content] : kPlayer) test::WriteFile(game_ + "/" + name, content);
    ASSERT_TRUE(WriteRecord(game_, RecordOf("1", kV1)));
    for (const auto& [name, content] : kV2) test::WriteFile(StagingFolder(game_) + "/" + name, content);
  }

  // The game folder as a finished release `release` leaves it, the player's files kept.
  static Tree Expected(const Tree& release, const std::string& version) {
    Tree tree = release;
    tree.insert(kPlayer.begin(), kPlayer.end());
    tree[std::string(kReleaseRecord)] = RecordText(RecordOf(version, release));
    return tree;
  }

  test::TempDir root_{"release"};
  const std::string game_ = root_ / "game";
};

TEST_F(MoveIn, TheWholeMoveInGivesTheNewReleaseAndKeepsThePlayersFiles) {
  Prepare();
  // The record's writers, the first install's and the move-in, note the game folder for the
  // uninstaller.
  EXPECT_EQ(uninstaller::ReadGameFolder(), paths::FromHost(game_));
  stdfs::remove_all(std::string(std::getenv("HOME")) + "/.local");
  ASSERT_EQ(uninstaller::ReadGameFolder(), std::nullopt);
  MoveInStagedRelease(game_, RecordOf("2", kV2));
  EXPECT_EQ(uninstaller::ReadGameFolder(), paths::FromHost(game_));
  EXPECT_EQ(FilesOf(game_), Expected(kV2, "2"));
  EXPECT_FALSE(stdfs::exists(StagingFolder(game_)));
  EXPECT_EQ(ReadRecord(game_)->version, "2");
  EXPECT_EQ(FinishPendingUpdate(game_), "");
}

// A launcher killed while it wrote the journal or the record leaves its temporary beside it: the
// next start removes it, and nothing of the player's that only looks alike.
TEST_F(MoveIn, TheNextStartRemovesATemporaryOfTheJournalOrTheRecord) {
  Prepare();
  MoveInStagedRelease(game_, RecordOf("2", kV2));
  const std::map<std::string, std::string> left = {{"..cvn-update.json.qc1MvEjNVCOw.tmp", "{\"remove\":[]}"},
                                                   {"..cvn-release.json.AbCdEf012345.tmp", "{"}};
  const std::map<std::string, std::string> players = {{"..cvn-update.json.mine.tmp", "a"},
                                                      {".cvn-update.json.qc1MvEjNVCOw.tmp", "b"},
                                                      {"..cvn-release.json.AbCdEf012345.tmp.bak", "c"}};
  for (const auto& [name, content] : left) test::WriteFile(game_ + "/" + name, content);
  for (const auto& [name, content] : players) test::WriteFile(game_ + "/" + name, content);
  EXPECT_EQ(FinishPendingUpdate(game_), "");
  Tree expected = Expected(kV2, "2");
  expected.insert(players.begin(), players.end());
  EXPECT_EQ(FilesOf(game_), expected);
}

// Cut at each step in turn (a throw where the process would have ended): the game folder never
// holds the program beside a mix of releases without the journal saying "unfinished", and the
// next start ends with one whole release.
TEST_F(MoveIn, CutAtAnyStepTheNextStartEndsWithOneWholeRelease) {
  int steps = 0;
  Prepare();
  SetMoveInStepHookForTesting([&] { ++steps; });
  MoveInStagedRelease(game_, RecordOf("2", kV2));
  ASSERT_GE(steps, 20);
  for (int cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("cut before step " + std::to_string(cut));
    Prepare();
    int step = 0;
    SetMoveInStepHookForTesting([&] {
      if (++step == cut) throw Cut();
    });
    EXPECT_THROW(MoveInStagedRelease(game_, RecordOf("2", kV2)), Cut);
    SetMoveInStepHookForTesting(nullptr);
    const Tree left = FilesOf(game_);
    const bool journal = left.contains(std::string(kUpdateJournal));
    if (!journal && left.contains("cvn.exe")) {
      EXPECT_TRUE(left == Expected(kV1, "1") || left == Expected(kV2, "2"))
          << testing::PrintToString(test::NamesOf(left));
    }
    const std::string said = FinishPendingUpdate(game_);
    EXPECT_TRUE(said == "update finished" || said == "staging removed" || said.empty()) << said;
    const Tree after = FilesOf(game_);
    EXPECT_TRUE(after == Expected(kV1, "1") || after == Expected(kV2, "2"))
        << testing::PrintToString(test::NamesOf(after));
    // Once the journal was written, the new release is what the next start finishes.
    if (journal) {
      EXPECT_EQ(after, Expected(kV2, "2"));
    }
    EXPECT_FALSE(stdfs::exists(StagingFolder(game_)));
    EXPECT_EQ(FinishPendingUpdate(game_), "");
  }
}

// A journal in the launcher's very form that names the player's files, as a package could leave
// one in the game folder: cut at each step of a move-in, the next start never deletes them. While
// it is there beside the staged record it is ignored (it names files the installed release does
// not list); once the launcher's own journal replaced it, that one is finished.
TEST_F(MoveIn, CutAtAnyStepAJournalTheLauncherDidNotWriteDeletesNothing) {
  const std::string journal = game_ + "/" + std::string(kUpdateJournal);
  const std::string planted = R"({"remove":["saves/slot1.sav","data/mod.pak"]})"
                              "\n";
  int steps = 0;
  Prepare();
  SetMoveInStepHookForTesting([&] { ++steps; });
  MoveInStagedRelease(game_, RecordOf("2", kV2));
  int ignored = 0;
  for (int cut = 1; cut <= steps; ++cut) {
    SCOPED_TRACE("cut before step " + std::to_string(cut));
    Prepare();
    test::WriteFile(journal, planted);
    int step = 0;
    SetMoveInStepHookForTesting([&] {
      if (++step == cut) throw Cut();
    });
    EXPECT_THROW(MoveInStagedRelease(game_, RecordOf("2", kV2)), Cut);
    SetMoveInStepHookForTesting(nullptr);
    const std::string said = FinishPendingUpdate(game_);
    if (said.starts_with("update journal ignored: ")) {
      ++ignored;
      EXPECT_EQ(said,
                "update journal ignored: it names saves/slot1.sav, which the installed release does not list; "
                "staging removed");
      EXPECT_EQ(test::ReadFile(journal), planted);
    } else {
      EXPECT_TRUE(said == "update finished" || said == "staging removed") << said;
    }
    Tree after = FilesOf(game_);
    after.erase(std::string(kUpdateJournal));
    EXPECT_TRUE(after == Expected(kV1, "1") || after == Expected(kV2, "2"))
        << testing::PrintToString(test::NamesOf(after));
    EXPECT_FALSE(stdfs::exists(StagingFolder(game_)));
  }
  EXPECT_GE(ignored, 1);
}

// With the staged record there (the removals still to come), a journal is acted on only in the
// form the launcher writes and naming only files of the installed release.
TEST_F(MoveIn, AJournalIsActedOnOnlyInTheLaunchersFormNamingTheOldReleasesFiles) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"remove":["data/old.pak","x/y/z1.txt"]})"
       "\n",
       "update finished"},
      {R"({"remove":["data/old.pak"]})", "update journal ignored: not in the launcher's form; staging removed"},
      {R"({"remove": ["data/old.pak"]})"
       "\n",
       "update journal ignored: not in the launcher's form; staging removed"},
      {R"({"remove":["data/old.pak"],"also":[]})"
       "\n",
       "update journal ignored: not in the launcher's form; staging removed"},
      {R"({"remove":"saves"})"
       "\n",
       "update journal ignored: not in the launcher's form; staging removed"},
      {R"({"remove":["data/old.pak","saves/slot1.sav"]})"
       "\n",
       "update journal ignored: it names saves/slot1.sav, which the installed release does not list; staging "
       "removed"},
  };
  for (const auto& [text, said] : cases) {
    SCOPED_TRACE(text);
    Prepare();
    test::WriteFile(StagingFolder(game_) + "/" + std::string(kReleaseRecord), RecordText(RecordOf("2", kV2)));
    test::WriteFile(game_ + "/" + std::string(kUpdateJournal), text);
    EXPECT_EQ(FinishPendingUpdate(game_), said);
    Tree after = FilesOf(game_);
    if (said == "update finished") {
      EXPECT_EQ(after, Expected(kV2, "2"));
    } else {
      EXPECT_EQ(after.extract(std::string(kUpdateJournal)).mapped(), text);
      EXPECT_EQ(after, Expected(kV1, "1"));
    }
    EXPECT_FALSE(stdfs::exists(StagingFolder(game_)));
  }
}

// A file of the old release that the new one lacks is deleted only as the old release installed
// it: one the player changed (another size) stays. Without a digest per file, a change that keeps
// the size is not seen.
TEST_F(MoveIn, AFileOfTheOldReleaseThePlayerChangedIsKept) {
  Prepare();
  test::WriteFile(game_ + "/data/old.pak", "old, and the player's changes");
  test::WriteFile(game_ + "/x/y/z1.txt", "Z1");
  MoveInStagedRelease(game_, RecordOf("2", kV2));
  Tree expected = Expected(kV2, "2");
  expected["data/old.pak"] = "old, and the player's changes";
  EXPECT_EQ(FilesOf(game_), expected);
}

// The record goes in only when every file it lists is in the game folder; until then the journal
// stays, and a start that finds the files there finishes the move-in.
TEST_F(MoveIn, TheRecordGoesInOnlyWhenEveryFileItListsIsThere) {
  Prepare();
  stdfs::remove(StagingFolder(game_) + "/n/m/o.txt");
  try {
    MoveInStagedRelease(game_, RecordOf("2", kV2));
    ADD_FAILURE() << "the move-in went through";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "release 2 lacks 1 of its 14 files (n/m/o.txt)");
  }
  EXPECT_EQ(ReadRecord(game_)->version, "1");
  EXPECT_FALSE(ReleaseIsWhole(game_, RecordOf("2", kV2)));
  EXPECT_EQ(FinishPendingUpdate(game_), "update not finished: release 2 lacks 1 of its 14 files (n/m/o.txt)");
  test::WriteFile(StagingFolder(game_) + "/n/m/o.txt", "o");
  EXPECT_EQ(FinishPendingUpdate(game_), "update finished");
  EXPECT_EQ(FilesOf(game_), Expected(kV2, "2"));
  EXPECT_TRUE(ReleaseIsWhole(game_, RecordOf("2", kV2)));
}

TEST(ReleaseRecordTest, RecordsReadBackAndNamesOutsideTheFolderAreRefused) {
  const ReleaseRecord record{"2.0 [b7]", "ab12", {{"cvn.exe", 9}, {"名字/a b.txt", 0}}};
  const auto back = ParseRecord(RecordText(record));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->version, record.version);
  EXPECT_EQ(back->packageSha256, record.packageSha256);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[1].name, "名字/a b.txt");
  for (const char* bad : {R"({"version":"1","files":[{"name":"../x","size":1}]})",
                          R"({"version":"1","files":[{"name":"/etc/x","size":1}]})", R"({"version":"1"})", "{",
                          R"({"version":1,"files":[]})"}) {
    EXPECT_FALSE(ParseRecord(bad)) << bad;
  }
}

}  // namespace
}  // namespace cvn
