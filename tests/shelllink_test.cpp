// Shell link bytes: what the launcher writes reads back the same, links written the older way
// (ANSI paths, a target ID list, extra data blocks) read too, and damaged bytes are refused.
#include "platform/shelllink.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text.h"

namespace cvn {
namespace {

// Each case is encoded, read back, then read again from every cut-short copy of its bytes; the
// long-paths case reaches a 65000-unit working folder.
TEST(ShellLinkTest, WhatIsWrittenReadsBackTheSame) {
  struct Case {
    const char* name;
    std::u16string target;
    std::u16string workingFolder;
    shelllink::TargetInfo info;
    std::uint32_t attributes;
  } cases[] = {
      {"plain",
       u"C:\\Downloads\\cvn_lx.exe",
       u"C:\\Games\\vexa\\cvn",
       {true, false, false, 1, 2, 3, 17'000'000, 7},
       0x20},
      {"non-ASCII names",
       text::Widen("C:\\\xe4\xb8\x8b\xe8\xbd\xbd\\\xf0\x9f\x8e\xae.exe"),
       text::Widen("C:\\\xc3\xa9t\xc3\xa9"),
       {true, false, true, 0, 0, 0, 5, 0},
       0x21},
      {"no working folder, target unknown", u"Z:\\opt\\cvn_lx.exe", u"", {}, 0},
      {"long paths", u"C:\\" + std::u16string(2000, u'p') + u"\\x.exe", u"C:\\" + std::u16string(65000, u'w'), {}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bytes = shelllink::Encode({c.target, c.workingFolder}, c.info);
    ASSERT_TRUE(bytes);
    std::string error;
    const auto read = shelllink::Read(*bytes, &error);
    ASSERT_TRUE(read) << error;
    EXPECT_EQ(read->target, c.target);
    EXPECT_EQ(read->workingFolder, c.workingFolder);
    // The expected attributes come from the case's info: the empty info of the last two cases
    // reads back as 0.
    EXPECT_EQ(read->fileAttributes, c.attributes);
    EXPECT_EQ(read->fileSize, c.info.size);
    // The read-back show command is 1 in every case, though no case passes one.
    EXPECT_EQ(read->showCommand, 1u);
    EXPECT_TRUE(read->arguments.empty());

    // Every cut short copy is refused, whatever part the cut falls in.
    for (std::size_t length = 0; length < bytes->size(); length += 1 + length / 64) {
      // Stepping by 1 + length/64 tries every length below 64, then grows about 1/64 per step, so
      // even the long-path link takes some hundreds of reads rather than one per byte. No error
      // pointer is passed here, so Read takes that argument as optional.
      EXPECT_FALSE(shelllink::Read(std::string_view(*bytes).substr(0, length))) << "cut at " << length;
    }
  }
  EXPECT_FALSE(shelllink::Encode({u"", u"C:\\"}, {}));
  // A 65536-unit working folder is refused, though 65000 units read back above; 65536 is one more
  // than the 16-bit counts before the strings of the hand-made link below can hold.
  EXPECT_FALSE(shelllink::Encode({u"C:\\x", std::u16string(65536, u'w')}, {}));
}

// A little-endian builder for hand-made links.
struct Bytes {
  std::string s;
  // The low byte goes first, so U16(9) appends 09 00.
  Bytes& U16(std::uint16_t v) { return Raw(std::string{char(v & 0xFF), char(v >> 8)}); }
  Bytes& U32(std::uint32_t v) {
    return Raw(std::string{char(v & 0xFF), char(v >> 8 & 0xFF), char(v >> 16 & 0xFF), char(v >> 24)});
  }
  Bytes& Raw(const std::string& r) {
    s += r;
    return *this;
  }
};

// Only the flags vary. The 1234 and 7 written below are what the older-link test expects as
// fileSize and showCommand.
std::string Header(std::uint32_t flags) {
  Bytes b;
  b.U32(0x4C)
      .Raw(std::string("\x01\x14\x02\x00\x00\x00\x00\x00\xC0\x00\x00\x00\x00\x00\x00\x46", 16))
      .U32(flags)
      .U32(0x20);
  b.Raw(std::string(24, '\0')).U32(1234).U32(0).U32(7).U16(0).U16(0).U32(0).U32(0);
  return b.s;
}

TEST(ShellLinkTest, OlderLinksWithAnsiPathsAndExtraBlocksRead) {
  // Target ID list, ANSI link information without Unicode offsets, ANSI strings, an extra block.
  Bytes info;
  const std::string base = std::string("C:\\Games\\old.exe") + '\0';
  // The total size is 0x1C + 0x11 + 17 + 1 = 63: the 28-byte information header, the 17-byte
  // volume, the base path "C:\Games\old.exe" with its NUL (17 bytes), and the 1-byte empty suffix.
  // A header size of 0x1C leaves no room for Unicode offsets.
  info.U32(0x1C + 0x11 + static_cast<std::uint32_t>(base.size()) + 1).U32(0x1C).U32(1);
  // The offsets run in order: volume at 0x1C, base path at 0x2D, 0 for no network part, and suffix
  // at 62.
  info.U32(0x1C).U32(0x1C + 0x11).U32(0).U32(0x1C + 0x11 + static_cast<std::uint32_t>(base.size()));
  // The label offset 0x10 skips the volume's four words and points at its single NUL, an empty
  // label.
  info.U32(0x11).U32(3).U32(0).U32(0x10).Raw(std::string(1, '\0'));  // volume
  info.Raw(base).Raw(std::string(1, '\0'));                          // base path, empty suffix
  Bytes link;
  link.Raw(Header(0x01 | 0x02 | 0x10 | 0x20)).U16(4).Raw("IDLS").Raw(info.s);
  // Without the Unicode flag, each string is ANSI, preceded by its count of characters: 9 for
  // "C:\Games\" and 3 for "-go".
  link.U16(9).Raw("C:\\Games\\").U16(3).Raw("-go");
  // A 12-byte extra block comes first, then the zero word that ends the extra data.
  link.U32(12).U32(0xA0000003).U32(0).U32(0);

  std::string error;
  const auto read = shelllink::Read(link.s, &error);
  ASSERT_TRUE(read) << error;
  EXPECT_EQ(read->target, u"C:\\Games\\old.exe");
  EXPECT_EQ(read->workingFolder, u"C:\\Games\\");
  EXPECT_EQ(read->arguments, u"-go");
  EXPECT_EQ(read->fileSize, 1234u);
  EXPECT_EQ(read->showCommand, 7u);

  struct Damage {
    const char* name;
    std::string bytes;
    std::string error;
  } damaged[] = {
      {"not a link", "MZ" + std::string(200, '\0'), "not a shell link header"},
      {"ID list past the end", Header(0x01) + Bytes().U16(500).s, "the target ID list runs past the end"},
      {"link information past the end", Header(0x02) + Bytes().U32(0x400).U32(0x1C).s,
       "the link information runs past the end"},
      {"path offset past the information",
       Header(0x02) + Bytes().U32(0x1C).U32(0x1C).U32(1).U32(0).U32(0x500).U32(0).U32(0).s + Bytes().U32(0).s,
       "a path of the link information runs past its end"},
      {"string past the end", Header(0x10 | 0x80) + Bytes().U16(40).Raw("ab").s, "a string runs past the end"},
      {"no terminal block", Header(0), "the extra data has no terminal block"},
      {"extra block past the end", Header(0) + Bytes().U32(64).U32(1).s, "an extra data block runs past the end"},
  };
  for (const auto& d : damaged) {
    SCOPED_TRACE(d.name);
    std::string why;
    EXPECT_FALSE(shelllink::Read(d.bytes, &why));
    // The reason must match word for word, so a reworded message in Read fails here.
    EXPECT_EQ(why, d.error);
  }
}

}  // namespace
}  // namespace cvn
