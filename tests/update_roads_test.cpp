// Updates by pieces and patches, from the store the publisher made: each road brings the game
// folder to exactly the new release, keeps the player's files, and fetches only what the road
// said it would.
#include <gtest/gtest.h>

#include "core/install/Release.h"
#include "core/update/Apply.h"
#include "core/update/Update.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/update_store.h"

namespace cvn {
namespace {

using test::Files;
using update::Road;

std::string Edited(std::string s, std::size_t at, const std::string& with) { return s.replace(at, with.size(), with); }
std::string Inserted(std::string s, std::size_t at, const std::string& what) { return s.insert(at, what); }

// Three releases of a small game: the program edited in place, a pack file with an insertion,
// a text edited later, a file dropped, one added, a library link that stays.
const Files kV1 = {{"cvn.exe", test::RandomBytes(20'000, 1)},
                   {"data/a.pak", test::RandomBytes(40'000, 2)},
                   {"data/text.txt", test::TextBytes(30'000, 3)},
                   {"data/old.txt", "dropped in release 2"},
                   {"lib/libx.so.1", test::RandomBytes(5'000, 4)},
                   {"lib/libx.so", "link:libx.so.1"},
                   {"empty.cfg", ""}};
const Files kV2 = [] {
  Files f = kV1;
  f["cvn.exe"] = Edited(f["cvn.exe"], 7'000, test::RandomBytes(100, 5));
  f["data/a.pak"] = Inserted(f["data/a.pak"], 20'000, test::RandomBytes(200, 6));
  f.erase("data/old.txt");
  f["data/new.bin"] = test::RandomBytes(8'000, 7);
  return f;
}();
const Files kV3 = [] {
  Files f = kV2;
  f["data/a.pak"] = Edited(f["data/a.pak"], 30'000, test::RandomBytes(64, 8));
  f["data/text.txt"] = Inserted(f["data/text.txt"], 100, "a line of release 3\n");
  return f;
}();
// Nothing in common with the others.
const Files kV4 = {{"cvn.exe", test::RandomBytes(30'000, 9)}, {"data/b.pak", test::RandomBytes(60'000, 10)}};
const Files kPlayer = {{"saves/slot1.sav", "mine"}, {"data/mod.pak", "my mod"}};

Files WithPlayer(Files release) {
  release.insert(kPlayer.begin(), kPlayer.end());
  return release;
}

struct Case {
  const char* name;
  std::string installed, target;
  std::size_t patchFrom;  // of every release published
  Road road;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class UpdateRoads : public testing::TestWithParam<Case> {};

TEST_P(UpdateRoads, BringTheGameToTheRelease) {
  const Case& c = GetParam();
  test::UpdateStore store;
  const std::map<std::string, const Files*> releases = {{"1", &kV1}, {"2", &kV2}, {"3", &kV3}, {"4", &kV4}};
  for (const auto& [version, files] : releases) store.Publish(version, *files, c.patchFrom);
  test::TempDir root("game");
  const std::string game = root / "game";
  update::Stamps stamps;
  test::InstallRelease(game, store, c.installed, *releases.at(c.installed), stamps);
  test::WriteFiles(game, kPlayer);

  update::FolderSource source(store.path());
  const test::UpdateRun run = test::RunUpdate(game, source, store, c.target, c.installed, stamps);
  const update::UpdateOutcome& out = run.outcome;
  ASSERT_EQ(out.error, "");
  EXPECT_EQ(out.plan.road, c.road) << update::RoadName(out.plan.road);
  const std::uint64_t manifestBytes = out.manifestBytes.size();
  if (c.road == Road::kPackage) {
    // The package road is the launcher's install of the package: nothing is built or fetched here.
    EXPECT_FALSE(run.movedIn);
    EXPECT_EQ(out.fetched.bytes, manifestBytes);
    EXPECT_EQ(test::Summary(test::FilesIn(game)), test::Summary(WithPlayer(*releases.at(c.installed))));
    return;
  }
  ASSERT_TRUE(run.movedIn);
  EXPECT_EQ(test::Summary(test::FilesIn(game)), test::Summary(WithPlayer(*releases.at(c.target))));
  EXPECT_EQ(ReadRecord(game)->version, c.target);
  EXPECT_FALSE(test::Exists(StagingFolder(game)));
  // What the plan promised, with nothing but small gaps between merged ranges on top; far below
  // the package; a handful of requests (the manifest, a patch file, the packs of the releases
  // that brought the pieces).
  EXPECT_GE(out.fetched.bytes, manifestBytes + out.plan.fetchBytes);
  EXPECT_LE(out.fetched.bytes, manifestBytes + out.plan.fetchBytes + 4 * 512);
  EXPECT_LT(out.plan.fetchBytes, out.plan.packageBytes / 4);
  EXPECT_LE(out.fetched.requests, 4u);
  // Every file checked now has its stamp: the next start reads nothing.
  EXPECT_TRUE(update::StampsHold(game, stamps, store.release(c.target).manifestSha256));
  // A second run finds nothing to do.
  const test::UpdateRun again = test::RunUpdate(game, source, store, c.target, c.target, stamps);
  EXPECT_EQ(again.outcome.plan.road, Road::kNothing);
  EXPECT_EQ(again.outcome.hashed, 0u);
}

INSTANTIATE_TEST_SUITE_P(Roads, UpdateRoads,
                         testing::Values(Case{"from_the_previous_release", "1", "2", 2, Road::kPatch},
                                         Case{"from_an_older_release_patched_from", "1", "3", 2, Road::kPatch},
                                         // Release 3's patches from release 2 serve release 1's files that 2 kept.
                                         Case{"from_an_older_release_by_patches_from_a_newer_one", "1", "3", 1,
                                              Road::kPatch},
                                         Case{"from_an_older_release_with_no_patch", "1", "3", 0, Road::kPieces},
                                         Case{"with_no_patch_in_the_store", "1", "2", 0, Road::kPieces},
                                         Case{"to_a_release_with_nothing_in_common", "2", "4", 2, Road::kPackage}),
                         [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

// Without the installed release's manifest or stamps (a folder the package installed) every
// installed file is read once to learn what it is; the result is the same.
TEST(UpdateRoads, WithoutStampsTheInstalledFilesAreReadOnce) {
  test::UpdateStore store;
  store.Publish("1", kV1);
  store.Publish("2", kV2);
  test::TempDir root("game");
  const std::string game = root / "game";
  update::Stamps stamps;
  test::InstallRelease(game, store, "1", kV1, stamps);
  update::Stamps none;
  update::FolderSource source(store.path());
  const test::UpdateRun run = test::RunUpdate(game, source, store, "2", "", none);
  ASSERT_EQ(run.outcome.error, "");
  EXPECT_EQ(run.outcome.plan.road, Road::kPatch);
  EXPECT_EQ(run.outcome.hashed, 5u);  // the regular files of release 2's paths that are there
  EXPECT_EQ(test::Summary(test::FilesIn(game)), test::Summary(kV2));
}

}  // namespace
}  // namespace cvn
