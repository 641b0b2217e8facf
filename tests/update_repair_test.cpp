// The repair check at a start with a manifest: a warm start trusts the stamps (one lstat per
// file, nothing read); a missing, edited or truncated file is found by its digest and mended by
// its own pieces, the intact parts of a damaged file serving as seed; the player's files stay.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "core/install/Release.h"
#include "core/update/Apply.h"
#include "core/update/Update.h"
#include "platform/file_status.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/update_store.h"

namespace cvn {
namespace {

using test::Files;
namespace stdfs = std::filesystem;

// Large files of incompressible bytes: a piece fetched costs about its size.
const Files kRelease = {{"cvn.exe", test::RandomBytes(30'000, 1)},
                        {"data/a.pak", test::RandomBytes(60'000, 2)},
                        {"data/b.pak", test::RandomBytes(50'000, 3)},
                        {"data/c.txt", test::TextBytes(20'000, 4)}};
const Files kPlayer = {{"saves/slot1.sav", "mine"}, {"data/mod.pak", "my mod"}};

struct Damage {
  const char* name;
  const char* file;
  std::function<void(const std::string& path)> harm;
  // At most this share of the file's own pieces is fetched to mend it.
  double fetchedShare;
};

void PrintTo(const Damage& d, std::ostream* os) { *os << d.name; }

const Damage kDamages[] = {
    {"missing_file", "data/a.pak", [](const std::string& p) { stdfs::remove(p); }, 1.0},
    {"edited_in_place", "data/a.pak",
     [](const std::string& p) {
       std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
       f.seekp(30'000);
       f.write("damaged", 7);
     },
     0.25},
    {"truncated", "data/b.pak", [](const std::string& p) { stdfs::resize_file(p, 20'000); }, 0.75},
    {"made_not_executable", "cvn.exe", [](const std::string& p) { ::chmod(p.c_str(), 0644); }, 0.0},
};

class UpdateRepair : public testing::TestWithParam<Damage> {
 protected:
  void SetUp() override {
    store_.Publish("1", kRelease);
    test::InstallRelease(game_, store_, "1", kRelease, stamps_);
    test::WriteFiles(game_, kPlayer);
  }
  const update::Manifest& manifest() const { return store_.release("1").manifest; }
  const std::string& sha() const { return store_.release("1").manifestSha256; }

  test::UpdateStore store_;
  test::TempDir root_{"game"};
  const std::string game_ = root_ / "game";
  update::Stamps stamps_;
};

TEST_P(UpdateRepair, MendsTheFileWithItsOwnPieces) {
  const Damage& d = GetParam();
  d.harm(game_ + "/" + d.file);
  EXPECT_FALSE(update::StampsHold(game_, stamps_, sha()));

  update::FolderSource source(store_.path());
  const test::UpdateRun run = test::RunUpdate(game_, source, store_, "1", "1", stamps_);
  ASSERT_EQ(run.outcome.error, "");
  ASSERT_EQ(run.outcome.plan.builds.size(), 1u);
  EXPECT_EQ(manifest().files[run.outcome.plan.builds[0].file].path, d.file);
  // Only the damaged file was read to learn what it holds.
  EXPECT_EQ(run.outcome.hashed, d.fetchedShare == 1.0 ? 0u : 1u);
  Files expected = kRelease;
  expected.insert(kPlayer.begin(), kPlayer.end());
  EXPECT_EQ(test::Summary(test::FilesIn(game_)), test::Summary(expected));
  std::uint64_t own = 0;
  for (const auto& f : manifest().files) {
    if (f.path != d.file) continue;
    EXPECT_EQ(node::StatNoFollow(game_ + "/" + f.path).mode, f.mode);
    for (const auto p : f.pieces) own += manifest().pieces[p].length;
  }
  const std::uint64_t fetched = run.outcome.fetched.bytes - run.outcome.manifestBytes.size();
  EXPECT_LE(fetched, static_cast<std::uint64_t>(static_cast<double>(own) * d.fetchedShare)) << "of " << own;
  EXPECT_TRUE(update::StampsHold(game_, stamps_, sha()));
}

INSTANTIATE_TEST_SUITE_P(Damages, UpdateRepair, testing::ValuesIn(kDamages),
                         [](const testing::TestParamInfo<Damage>& info) { return std::string(info.param.name); });

// A warm start reads nothing: every stamp holds, and a check with the manifest finds nothing to
// do without hashing a file. A file rewritten with the same size (a new change time) is read
// once, found intact, and not fetched.
TEST_F(UpdateRepair, WarmStartReadsNothing) {
  EXPECT_TRUE(update::StampsHold(game_, stamps_, sha()));
  const auto text = update::StampsText(stamps_);
  const auto parsed = update::ParseStamps(text);
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(update::StampsHold(game_, *parsed, sha()));
  EXPECT_FALSE(update::StampsHold(game_, *parsed, std::string(64, '0')));  // another release's stamps

  std::size_t hashed = 0;
  const update::Known known{&manifest(), &stamps_};
  EXPECT_TRUE(update::Differences(manifest(), update::Inspect(game_, manifest(), known, &hashed)).empty());
  EXPECT_EQ(hashed, 0u);

  test::WriteFile(game_ + "/data/c.txt", kRelease.at("data/c.txt"));
  EXPECT_FALSE(update::StampsHold(game_, stamps_, sha()));
  EXPECT_TRUE(update::Differences(manifest(), update::Inspect(game_, manifest(), known, &hashed)).empty());
  EXPECT_EQ(hashed, 1u);
}

}  // namespace
}  // namespace cvn
