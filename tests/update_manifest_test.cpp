// The formats of updates by pieces: the manifest refuses what would leave the game folder or
// not add up, pieces cut by content stay put around an edit, and a patch needs its reference.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "core/update/Chunker.h"
#include "core/update/Manifest.h"
#include "core/update/Zstd.h"
#include "net/Sha256.h"
#include "support/archives.h"

namespace cvn {
namespace {

using update::Manifest;

// Hex SHA-256 of the bytes, so that Sound() can give the pieces and files digests that agree, such
// as Sha("xyz") for a file made of the pieces "x" and "yz".
std::string Sha(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// A sound manifest: two files (one of two pieces), a link, a patch.
Manifest Sound() {
  Manifest m;
  m.version = "2";
  // The refusal "unusable_chunking" changes only the middle value, 1024, to 1000, and the manifest
  // is then refused.
  m.chunking = {256, 1024, 4096};
  m.package = {"game-2.7z", 1000, std::string(64, 'a')};
  m.packs = {"packs/p.pack"};
  // Sizes 1 and 2 match the bytes "x" and "yz". Both pieces name pack 0, the only entry in packs.
  // Raising piece 1's size to 5000 goes past the chunking maximum of 4096.
  m.pieces = {{Sha("x"), 1, 0, 0, 10}, {Sha("yz"), 2, 0, 10, 11}};
  // Mode 0755 is written as 493 in the text, which NumbersAndShapesAreChecked edits. data/a.pak
  // has size 3, which is 1 + 2 from its pieces 0 and 1. The link has no digest and no pieces, and
  // its target is relative to lib/.
  m.files = {{"cvn.exe", 1, 0755, Sha("x"), {}, {0}},
             {"data/a.pak", 3, 0644, Sha("xyz"), {}, {0, 1}},
             {"lib/libx.so", 9, 0777, {}, "libx.so.1", {}},
             {"lib/libx.so.1", 2, 0644, Sha("yz"), {}, {1}}};
  // The one patch entry names file 1, data/a.pak, a regular file. Pointing it at file 2, the link,
  // makes the manifest refused.
  m.patches = {{"1", "patches/q.patch", {{1, std::string(64, 'b'), 0, 50}}}};
  return m;
}

// The text round-trips unchanged through ParseManifest. The stored form is read back only when the
// given digest is the SHA-256 of the stored bytes.
TEST(UpdateManifest, SoundManifestReadsBackAsWritten) {
  const Manifest m = Sound();
  const update::ManifestResult read = update::ParseManifest(update::ManifestText(m));
  ASSERT_TRUE(read.manifest) << read.error;
  EXPECT_EQ(update::ManifestText(*read.manifest), update::ManifestText(m));
  const std::string stored = update::StoredManifest(m, 3);
  EXPECT_TRUE(update::ReadStoredManifest(stored, Sha(stored)).manifest);
  EXPECT_EQ(update::ReadStoredManifest(stored, Sha("other")).error, "the manifest failed its SHA-256 check");
}

// One way to spoil Sound(). error must appear as a substring of the parse error, not as all of it.
struct Refusal {
  const char* name;
  std::function<void(Manifest&)> spoil;
  std::string error;  // part of the reason
};

// Lets gtest print a failing case by its name instead of by its bytes.
void PrintTo(const Refusal& r, std::ostream* os) { *os << r.name; }

// Path always edits files[1], data/a.pak; Link edits files[2], the link lib/libx.so.
void Path(Manifest& m, const char* path) { m.files[1].path = path; }
void Link(Manifest& m, const char* target) { m.files[2].link = target; }

const Refusal kRefusals[] = {
    {"parent_name", [](Manifest& m) { Path(m, "../a.pak"); }, "has a \"..\" name"},
    {"parent_name_inside", [](Manifest& m) { Path(m, "data/../../a.pak"); }, "has a \"..\" name"},
    {"absolute_path", [](Manifest& m) { Path(m, "/etc/a.pak"); }, "is absolute"},
    {"drive_letter", [](Manifest& m) { Path(m, "C:/a.pak"); }, "has a drive letter"},
    {"backslash", [](Manifest& m) { Path(m, "data\\a.pak"); }, "backslash"},
    {"control_character", [](Manifest& m) { Path(m, "data/a\n.pak"); }, "control character"},
    {"nul_character", [](Manifest& m) { m.files[1].path = std::string("data/a\0.pak", 11); }, "NUL"},
    {"dot_name", [](Manifest& m) { Path(m, "./data/a.pak"); }, "not written plainly"},
    {"empty_name", [](Manifest& m) { Path(m, "data//a.pak"); }, "not written plainly"},
    {"launcher_record", [](Manifest& m) { Path(m, ".cvn-release.json"); }, "the launcher's own file"},
    {"listed_twice", [](Manifest& m) { Path(m, "cvn.exe"); }, "listed twice"},
    {"below_a_file", [](Manifest& m) { Path(m, "cvn.exe/a.pak"); }, "lies below a file or link"},
    {"below_a_link", [](Manifest& m) { Path(m, "lib/libx.so/a.pak"); }, "lies below a file or link"},
    {"link_absolute", [](Manifest& m) { Link(m, "/etc/passwd"); }, "points to an absolute path"},
    {"link_climbing_out", [](Manifest& m) { Link(m, "../../x"); }, "leads outside the game folder"},
    {"link_through_a_link",
     [](Manifest& m) {
       // lib/up points at "..", which from lib/ is the game folder itself. "up/cvn.exe" then stays
       // inside, so the refusal comes only from passing through a link.
       m.files.push_back({"lib/up", 2, 0777, {}, "..", {}});
       Link(m, "up/cvn.exe");
     },
     "passes through the link lib/up"},
    {"pieces_short_of_the_size", [](Manifest& m) { m.files[1].size = 4; }, "do not add up"},
    {"piece_beyond_the_table",
     [](Manifest& m) {
       // The table holds pieces 0 and 1 only, so index 7 is past its end.
       m.files[1].pieces = {0, 7};
     },
     "too large"},
    {"piece_in_a_missing_pack", [](Manifest& m) { m.pieces[1].pack = 3; }, "names a pack the manifest lacks"},
    {"piece_above_the_maximum", [](Manifest& m) { m.pieces[1].size = 5000; }, "too large"},
    {"single_piece_of_another_file", [](Manifest& m) { m.files[0].sha256 = Sha("other"); }, "is another file"},
    {"digest_not_hex", [](Manifest& m) { m.pieces[0].sha256 = std::string(64, 'G'); }, "lower-case hex"},
    {"unusable_chunking", [](Manifest& m) { m.chunking.avg = 1000; }, "chunking sizes are unusable"},
    {"pack_outside_the_store", [](Manifest& m) { m.packs[0] = "../p.pack"; }, "no plain store name"},
    {"patch_of_a_link", [](Manifest& m) { m.patches[0].entries[0].file = 2; }, "names no regular file"},
    {"version_with_a_line_end", [](Manifest& m) { m.version = "2\n"; }, "printable"},
};

class UpdateManifestRefusal : public testing::TestWithParam<Refusal> {};

TEST_P(UpdateManifestRefusal, IsRefusedWithItsReason) {
  Manifest m = Sound();
  // Each case spoils a fresh Sound(). ManifestText still writes the spoiled manifest, so each
  // refusal must come from ParseManifest.
  GetParam().spoil(m);
  const update::ManifestResult read = update::ParseManifest(update::ManifestText(m));
  EXPECT_FALSE(read.manifest);
  EXPECT_NE(read.error.find(GetParam().error), std::string::npos) << read.error;
}

// The case's name becomes the test's name, as in
// Refusals/UpdateManifestRefusal.IsRefusedWithItsReason/parent_name.
INSTANTIATE_TEST_SUITE_P(Refusals, UpdateManifestRefusal, testing::ValuesIn(kRefusals),
                         [](const testing::TestParamInfo<Refusal>& info) { return std::string(info.param.name); });

TEST(UpdateManifest, NumbersAndShapesAreChecked) {
  for (const char* text : {"", "[]", "{\"format\": 2}", "{\"format\": -1}", "{\"format\": 1.5}"}) {
    EXPECT_FALSE(update::ParseManifest(text).manifest) << text;
  }
  std::string text = update::ManifestText(Sound());
  // "\"mode\":493" is 10 characters long. Only its first match, the mode of cvn.exe, turns
  // negative.
  text.replace(text.find("\"mode\":493"), 10, "\"mode\":-19");
  EXPECT_NE(update::ParseManifest(text).error.find("not a whole number"), std::string::npos);
}

// Cuts of the bytes, as offsets.
std::set<std::uint64_t> Cuts(std::string_view data, const update::Chunking& c) {
  std::set<std::uint64_t> cuts;
  // CutPoint gives the length of the next piece from at. Each offset stored is a piece's end, so
  // the last one is data.size().
  for (std::uint64_t at = 0; at < data.size();) {
    at += update::CutPoint(data.substr(at), c);
    cuts.insert(at);
  }
  return cuts;
}

TEST(UpdateChunker, AnInsertionMovesOnlyTheCutsNearIt) {
  const update::Chunking c{16 * 1024, 64 * 1024, 256 * 1024};
  const std::string base = test::RandomBytes(4 << 20, 11);
  const std::set<std::uint64_t> before = Cuts(base, c);
  std::uint64_t previous = 0;
  for (const std::uint64_t cut : before) {
    // Every piece is at least min long, except the final one ending at the data's end, which may
    // be as short as 1 byte.
    EXPECT_GE(cut - previous, cut == base.size() ? 1u : c.min);
    EXPECT_LE(cut - previous, c.max);
    previous = cut;
  }
  // Sizes gather around the average.
  EXPECT_GT(before.size(), base.size() / (2 * c.avg));
  // For 4 MiB and an average of 64 KiB, the count must lie between 32 and 128.
  EXPECT_LT(before.size(), base.size() / (c.avg / 2));
  std::string edited = base;
  // 200 random bytes go in at offset 2 MiB, which is 2097152.
  edited.insert(2 << 20, test::RandomBytes(200, 12));
  std::size_t same = 0;
  // Cuts after the insertion are moved back by its 200 bytes, so they can be compared with the old
  // offsets.
  for (const std::uint64_t cut : Cuts(edited, c)) same += before.contains(cut > (2 << 20) ? cut - 200 : cut);
  // At most 3 of the old cuts, those near the edit, may be lost.
  EXPECT_GE(same + 3, before.size());
}

TEST(UpdatePatch, NeedsItsReferenceByteForByte) {
  const std::string base = test::RandomBytes(300'000, 21);
  std::string target = base;
  target.insert(150'000, "a small insertion");
  // A 17-byte insertion into 300,000 random bytes must give a patch under 1,000 bytes.
  const auto patch = update::MakePatch(base, target, 19);
  ASSERT_TRUE(patch);
  EXPECT_LT(patch->size(), 1'000u);
  // The output buffer is exactly the target's size; one byte short makes ApplyPatch return an
  // error.
  std::string out(target.size(), '\0');
  EXPECT_EQ(update::ApplyPatch(base, *patch, out), "");
  EXPECT_EQ(out, target);
  std::string other = base;
  // Flipping one bit of the reference still applies without error but gives wrong bytes.
  other[1000] ^= 1;
  EXPECT_EQ(update::ApplyPatch(other, *patch, out), "");  // zstd cannot tell: the caller checks the reference
  EXPECT_NE(out, target);
  std::string shorter(target.size() - 1, '\0');
  EXPECT_NE(update::ApplyPatch(base, *patch, shorter), "");
}

}  // namespace
}  // namespace cvn
