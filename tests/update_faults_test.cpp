// An update that meets a fault refuses it with a clear reason and leaves the game folder as it
// was: the old release and the player's files, no staging folder, nothing written elsewhere.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <functional>

#include "core/install/Release.h"
#include "core/update/Apply.h"
#include "core/update/Update.h"
#include "core/update/Zstd.h"
#include "net/Sha256.h"
#include "platform/file.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/update_store.h"

namespace cvn {
namespace {

using test::Files;

const Files kV1 = {{"cvn.exe", test::RandomBytes(20'000, 1)},
                   {"data/a.pak", test::RandomBytes(40'000, 2)},
                   {"lib/libx.so.1", test::RandomBytes(5'000, 4)},
                   {"lib/libx.so", "link:libx.so.1"}};
const Files kV2 = [] {
  Files f = kV1;
  f["cvn.exe"].replace(7'000, 100, test::RandomBytes(100, 5));
  f["data/a.pak"].insert(20'000, test::RandomBytes(200, 6));
  f["data/new.bin"] = test::RandomBytes(8'000, 7);
  return f;
}();
const Files kPlayer = {{"saves/slot1.sav", "mine"}};

// A store that changes what it answers.
class TamperingSource : public update::FolderSource {
 public:
  using FolderSource::FolderSource;
  std::string Fetch(const std::string& name, const std::vector<update::Range>& ranges,
                    std::vector<std::string>& bodies) override {
    std::string why = FolderSource::Fetch(name, ranges, bodies);
    if (shift && name.starts_with(shiftOnly)) {
      for (auto& b : bodies) std::rotate(b.begin(), b.begin() + 1, b.end());  // right lengths, other bytes
    }
    if (shorten && why.empty() && !bodies.empty()) bodies.back().pop_back();
    return why;
  }
  bool shift = false, shorten = false;
  std::string shiftOnly;  // a prefix of the store names shifted
};

struct Setting {
  test::UpdateStore& store;
  TamperingSource& source;
  std::string& manifestName;
  std::string& manifestSha;
};

std::string Sha(const std::string& bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// Publishes `manifest` in the store under a name of its own and configures it.
void Configure(Setting& s, const update::Manifest& manifest) {
  const std::string stored = update::StoredManifest(manifest, 3);
  test::WriteFile(s.store.path() + "/hostile.manifest", stored);
  s.manifestName = "hostile.manifest";
  s.manifestSha = Sha(stored);
}

struct Fault {
  const char* name;
  std::size_t patchFrom;
  std::function<void(Setting&)> arrange;
  std::string error;  // part of the reason given
};

void PrintTo(const Fault& f, std::ostream* os) { *os << f.name; }

// A piece of release 2 that only the store has (data/new.bin's first, random bytes) replaced
// in its pack by a sound frame of as many other bytes.
void SwapNewPiece(Setting& s) {
  const update::Manifest& m = s.store.release("2").manifest;
  for (const auto& f : m.files) {
    if (f.path != "data/new.bin") continue;
    const update::Piece& p = m.pieces[f.pieces[0]];
    const std::string other = update::CompressFrame(test::RandomBytes(p.size, 99), 3);
    ASSERT_EQ(other.size(), p.length);
    const std::string pack = s.store.path() + "/" + m.packs[p.pack];
    std::string bytes = test::ReadFile(pack);
    bytes.replace(p.offset, p.length, other);
    test::WriteFile(pack, bytes);
  }
}

const Fault kFaults[] = {
    {"damaged_manifest", 2,
     [](Setting& s) {
       std::string bytes = test::ReadFile(s.store.path() + "/" + s.manifestName);
       bytes[bytes.size() / 2] ^= 1;
       test::WriteFile(s.store.path() + "/" + s.manifestName, bytes);
     },
     "manifest refused: the manifest failed its SHA-256 check"},
    {"path_escape_in_the_manifest", 2,
     [](Setting& s) {
       update::Manifest m = s.store.release("2").manifest;
       m.files[0].path = "../escape.txt";
       Configure(s, m);
     },
     "manifest refused: the path ../escape.txt has a \"..\" name"},
    {"link_escape_in_the_manifest", 2,
     [](Setting& s) {
       update::Manifest m = s.store.release("2").manifest;
       for (auto& f : m.files) {
         if (f.isLink()) f.link = "../../escape";
       }
       Configure(s, m);
     },
     "leads outside the game folder"},
    {"wrong_piece_digest", 0, SwapNewPiece, "failed its SHA-256 check"},
    {"source_answering_other_bytes_for_pieces", 0, [](Setting& s) { s.source.shift = true; }, "a piece of packs/"},
    {"source_answering_other_bytes_for_patches", 2,
     [](Setting& s) {
       s.source.shift = true;
       s.source.shiftOnly = "patches/";
     },
     "the patch of"},
    {"source_answering_fewer_bytes", 2, [](Setting& s) { s.source.shorten = true; },
     "the store answered other bytes than asked for"},
    {"disk_without_room", 2,
     [](Setting&) {
       file::SetFreeSpaceForTesting([](const std::string&) { return file::Space{1000, 4096, 1 << 20}; });
     },
     "not enough room for the update"},
};

class UpdateFaults : public testing::TestWithParam<Fault> {
 protected:
  void TearDown() override { file::SetFreeSpaceForTesting(nullptr); }
};

void ExpectOldRelease(const std::string& root, const std::string& game) {
  Files expected = kV1;
  expected.insert(kPlayer.begin(), kPlayer.end());
  EXPECT_EQ(test::Summary(test::FilesIn(game)), test::Summary(expected));
  EXPECT_EQ(ReadRecord(game)->version, "1");
  EXPECT_FALSE(test::Exists(StagingFolder(game)));
  EXPECT_FALSE(test::Exists(root + "/escape.txt"));
  EXPECT_FALSE(test::Exists(root + "/escape"));
}

TEST_P(UpdateFaults, RefuseAndLeaveTheOldRelease) {
  const Fault& fault = GetParam();
  test::UpdateStore store;
  store.Publish("1", kV1, fault.patchFrom);
  store.Publish("2", kV2, fault.patchFrom);
  test::TempDir root("game");
  const std::string game = root / "game";
  update::Stamps stamps;
  test::InstallRelease(game, store, "1", kV1, stamps);
  test::WriteFiles(game, kPlayer);
  TamperingSource source(store.path());
  std::string name = store.release("2").manifestName, sha = store.release("2").manifestSha256;
  Setting setting{store, source, name, sha};
  fault.arrange(setting);

  const update::UpdateRequest request{game, name, sha, {&store.release("1").manifest, &stamps}, {}, {}};
  const update::UpdateOutcome out = update::PrepareUpdate(source, request);
  EXPECT_NE(out.error.find(fault.error), std::string::npos) << out.error;
  ExpectOldRelease(root.path(), game);
}

INSTANTIATE_TEST_SUITE_P(Faults, UpdateFaults, testing::ValuesIn(kFaults),
                         [](const testing::TestParamInfo<Fault>& info) { return std::string(info.param.name); });

// A disk that fills while the staged files take their room: the file-size limit stands for it
// (a write past it fails as on a full disk).
TEST(UpdateFaultsDisk, DiskFillingUpWhileStaging) {
  test::UpdateStore store;
  store.Publish("1", kV1, 0);
  store.Publish("2", kV2, 0);
  test::TempDir root("game");
  const std::string game = root / "game";
  update::Stamps stamps;
  test::InstallRelease(game, store, "1", kV1, stamps);
  test::WriteFiles(game, kPlayer);
  update::FolderSource source(store.path());
  file::FailWritesPastSizeLimit();
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 30'000;  // below data/a.pak, above the others
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const update::UpdateRequest request{game,
                                      store.release("2").manifestName,
                                      store.release("2").manifestSha256,
                                      {&store.release("1").manifest, &stamps},
                                      {},
                                      {}};
  const update::UpdateOutcome out = update::PrepareUpdate(source, request);
  ::setrlimit(RLIMIT_FSIZE, &old);
  EXPECT_NE(out.error.find("cannot make room for"), std::string::npos) << out.error;
  ExpectOldRelease(root.path(), game);
}

}  // namespace
}  // namespace cvn
