/*
 * Builds and parses Windows shortcut (".lnk") bytes. Encode lays out the header, the LinkInfo with
 * the target's path, the working folder and a terminal extra-data block through a Writer, patching
 * LinkInfo sizes and offsets once each part's position is known. Save feeds Encode the
 * stat-derived TargetInfo from InfoOf and writes the result through file::WriteReplacing. Read
 * walks the same sections in file order with a bytes::Reader, checks every size against the input,
 * skips the ID list and extra data, and reports its first failure through Fail.
 */
#include "platform/shelllink.h"

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/paths.h"

namespace cvn::shelllink {
namespace {

// Header fields and flags of the format.
constexpr std::uint32_t kHeaderSize = 0x4C;
// The 16-byte class identifier that Encode writes and Read requires byte for byte.
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// Header link flags: Encode sets only kHasLinkInfo, kIsUnicode and kHasWorkingDir, while Read also
// honours the others so it can skip or read their sections.
constexpr std::uint32_t kHasTargetIdList = 0x00000001;
constexpr std::uint32_t kHasLinkInfo = 0x00000002;
constexpr std::uint32_t kHasName = 0x00000004;
constexpr std::uint32_t kHasRelativePath = 0x00000008;
constexpr std::uint32_t kHasWorkingDir = 0x00000010;
constexpr std::uint32_t kHasArguments = 0x00000020;
constexpr std::uint32_t kHasIconLocation = 0x00000040;
constexpr std::uint32_t kIsUnicode = 0x00000080;
constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint32_t kShowNormal = 1;
// LinkInfo flag saying a VolumeID and a LocalBasePath are present; Read looks for paths only when
// it is set.
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x1;
// 0x24 rather than 0x1C, so Read takes the UTF-16 paths of links that Encode made.
constexpr std::uint32_t kLinkInfoHeaderSize = 0x24;  // with the Unicode path offsets
constexpr std::uint32_t kDriveFixed = 3;

// Appends little-endian integers and text to one growing byte string; PatchU32 overwrites bytes
// already written, which is how sizes and offsets known only later get filled in.
class Writer {
 public:
  void U16(std::uint16_t v) { Bytes(v, 2); }
  void U32(std::uint32_t v) { Bytes(v, 4); }
  void U64(std::uint64_t v) { Bytes(v, 8); }
  void Raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  // NUL-terminated text in the ANSI code page: characters outside ASCII become '?', because the
  // reader's code page is unknown (the Unicode copy next to it keeps them).
  void Ansi(std::u16string_view s) {
    for (char16_t c : s) out_ += c < 0x80 ? static_cast<char>(c) : '?';
    out_ += '\0';
  }
  void Unicode(std::u16string_view s, bool terminate) {
    for (char16_t c : s) U16(c);
    if (terminate) U16(0);
  }
  // Does not grow the string: `at` + 4 must not exceed size().
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }

 private:
  // Least significant byte first, so U32(0x4C) appends 4C 00 00 00.
  void Bytes(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

// 100-nanosecond intervals since 1601-01-01 (UTC).
std::uint64_t FileTime(const timespec& t) {
  // Seconds from 1601 to 1970; e.g. tv_sec 0 gives 11644473600 * 10^7 = 116444736000000000, while
  // times before 1970 give 0.
  constexpr std::uint64_t kEpochDifference = 11644473600ULL;
  if (t.tv_sec < 0) return 0;
  return (static_cast<std::uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ULL +
         static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

// Stats the host form of the target, following symbolic links; when the path does not convert or
// stat fails, `known` stays false and every field stays zero, so Encode writes zero attributes and
// times. Read-only here means only that the owner's write bit is clear.
TargetInfo InfoOf(std::u16string_view target) {
  TargetInfo info;
  struct stat st {};
  const auto host = paths::ToHost(target);
  if (!host || ::stat(host->c_str(), &st) != 0) return info;
  info.known = true;
  info.folder = S_ISDIR(st.st_mode);
  info.readOnly = (st.st_mode & S_IWUSR) == 0;
  info.created = FileTime(st.st_ctim);  // no birth time here: the change time stands in
  info.accessed = FileTime(st.st_atim);
  info.written = FileTime(st.st_mtim);
  // Only the low 32 bits fit the header: a size of 0x140000000 becomes 0x40000000.
  info.size = static_cast<std::uint32_t>(st.st_size & 0xFFFFFFFF);
  info.volumeSerial = static_cast<std::uint32_t>(st.st_dev * 2654435761u);  // a serial number per device
  return info;
}

using bytes::Reader;

// No bounds check: callers keep at + 4 within `s`, which Read ensures through its minimum LinkInfo
// and header sizes.
std::uint32_t U32At(std::string_view s, std::size_t at) {
  std::uint32_t v = 0;
  for (std::size_t i = 0; i < 4; ++i) v |= std::uint32_t(static_cast<unsigned char>(s[at + i])) << (8 * i);
  return v;
}

// A NUL-terminated ANSI text starting at `at` inside `s` (each byte one character).
std::optional<std::u16string> AnsiAt(std::string_view s, std::size_t at) {
  // An offset at or past the end, or a missing NUL, gives nothing, which Read reports as a path
  // running past its end.
  if (at >= s.size()) return std::nullopt;
  const std::size_t end = s.find('\0', at);
  if (end == std::string_view::npos) return std::nullopt;
  std::u16string out;
  for (std::size_t i = at; i < end; ++i) out += static_cast<char16_t>(static_cast<unsigned char>(s[i]));
  return out;
}

// A NUL-terminated UTF-16LE text starting at `at` inside `s`.
std::optional<std::u16string> UnicodeAt(std::string_view s, std::size_t at) {
  std::u16string out;
  // An odd trailing byte, an offset past the end or a missing 0x0000 unit all fall out of the loop
  // and give nothing.
  for (std::size_t i = at; i + 1 < s.size(); i += 2) {
    const auto c =
        static_cast<char16_t>(static_cast<unsigned char>(s[i]) | (static_cast<unsigned char>(s[i + 1]) << 8));
    if (c == 0) return out;
    out += c;
  }
  return std::nullopt;
}

// Stores the reason only when asked, and returns nothing so each check can end with `return
// Fail(...)`.
std::optional<Parsed> Fail(std::string* error, const char* why) {
  if (error != nullptr) *error = why;
  return std::nullopt;
}

}  // namespace

std::optional<std::string> Encode(const Link& link, const TargetInfo& info) {
  // The working folder's length goes into a 16-bit count, so more than 65,535 UTF-16 units cannot
  // be written.
  if (link.target.empty() || link.workingFolder.size() > 0xFFFF) return std::nullopt;
  Writer w;
  // ShellLinkHeader
  std::uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.workingFolder.empty()) flags |= kHasWorkingDir;
  std::uint32_t attributes = 0;
  // Attributes stay 0 for an unknown target; a folder is marked directory and anything else
  // archive.
  if (info.known) {
    attributes = info.folder ? kAttributeDirectory : kAttributeArchive;
    if (info.readOnly) attributes |= kAttributeReadOnly;
  }
  w.U32(kHeaderSize);
  w.Raw(kLinkClsid, sizeof kLinkClsid);
  w.U32(flags);
  w.U32(attributes);
  w.U64(info.created);
  w.U64(info.accessed);
  w.U64(info.written);
  w.U32(info.size);
  w.U32(0);  // icon index
  w.U32(kShowNormal);
  // Hot key and the reserved fields complete the header: 4+16+4+4+24+4+4+4+2+2+4+4 = 76 bytes,
  // which is kHeaderSize.
  w.U16(0);  // hot key
  w.U16(0);
  w.U32(0);
  w.U32(0);

  // LinkInfo: a volume of the fixed kind and the target's full path as its local base path
  // (the common path suffix stays empty).
  const std::size_t start = w.size();
  w.U32(0);  // size, patched below
  w.U32(kLinkInfoHeaderSize);
  w.U32(kVolumeIdAndLocalBasePath);
  const std::size_t offsets = w.size();
  // Offset slots at offsets+0, +4, +8, +12, +16 and +20; the one at +8 stays zero because there is
  // no network part.
  for (int i = 0; i < 6; ++i) w.U32(0);  // VolumeID, LocalBasePath, network, suffix, Unicode x2
  // Every offset inside LinkInfo counts from its first byte, so positions are taken relative to
  // `start`.
  const auto rel = [&] { return static_cast<std::uint32_t>(w.size() - start); };
  // The VolumeID follows the nine header fields directly, so its offset is 0x24.
  w.PatchU32(offsets, rel());
  // 0x11 is four 4-byte fields plus the single NUL of the empty label that starts at 0x10.
  w.U32(0x11);  // VolumeID size: four fields and an empty label
  w.U32(kDriveFixed);
  w.U32(info.volumeSerial);
  w.U32(0x10);  // label offset
  w.Ansi(u"");
  w.PatchU32(offsets + 4, rel());
  // Outside ASCII the ANSI copy holds '?', while the UTF-16 copy whose offset goes in at +16 keeps
  // the characters.
  w.Ansi(link.target);
  w.PatchU32(offsets + 12, rel());
  w.Ansi(u"");
  w.PatchU32(offsets + 16, rel());
  w.Unicode(link.target, true);
  w.PatchU32(offsets + 20, rel());
  w.Unicode(u"", true);
  // LinkInfo's own size goes in last; for the target u"C:\a" it is 0x24 + 0x11 + 5 + 1 + 10 + 2 =
  // 71 bytes.
  w.PatchU32(start, rel());

  // StringData: the working folder, counted, without terminator.
  if (!link.workingFolder.empty()) {
    // A count of UTF-16 units with no terminator, which Read expects because kIsUnicode is set.
    w.U16(static_cast<std::uint16_t>(link.workingFolder.size()));
    w.Unicode(link.workingFolder, false);
  }
  // ExtraData: only the terminal block.
  w.U32(0);
  return w.bytes();
}

std::optional<Parsed> Read(std::string_view bytes, std::string* error) {
  Reader r(bytes);
  Parsed out;
  std::uint32_t headerSize = 0;
  std::string_view clsid;
  if (!r.Get(headerSize) || headerSize != kHeaderSize || !r.Bytes(16, clsid) ||
      clsid != std::string_view(reinterpret_cast<const char*>(kLinkClsid), sizeof kLinkClsid)) {
    return Fail(error, "not a shell link header");
  }
  std::uint32_t ignored = 0;
  // The 24 skipped bytes are the three times; the icon index is read and dropped; the last 12 are
  // the hot key and reserved fields.
  if (!r.Get(out.flags) || !r.Get(out.fileAttributes) || !r.Skip(24) || !r.Get(out.fileSize) || !r.Get(ignored) ||
      !r.Get(out.showCommand) || !r.Skip(12)) {
    return Fail(error, "the header is cut short");
  }
  if (out.flags & kHasTargetIdList) {
    std::uint16_t idListSize = 0;
    // The ID list is a 16-bit size and then that many bytes, none of them used here.
    if (!r.Get(idListSize) || !r.Skip(idListSize)) return Fail(error, "the target ID list runs past the end");
  }
  if (out.flags & kHasLinkInfo) {
    const std::size_t start = r.pos();
    std::uint32_t size = 0;
    // A LinkInfo smaller than 0x1C is rejected so that the fixed fields read below stay inside
    // `info`; comparing against the bytes left from `start` keeps the check free of overflow.
    if (!r.Get(size) || size < 0x1C || bytes.size() - start < size) {
      return Fail(error, "the link information runs past the end");
    }
    const std::string_view info = bytes.substr(start, size);
    // Moves the reader past the whole LinkInfo, which the size check above guarantees is present.
    r.Skip(size - 4);
    const std::uint32_t infoHeaderSize = U32At(info, 4);
    const std::uint32_t infoFlags = U32At(info, 8);
    if (infoHeaderSize < 0x1C || infoHeaderSize > size) {
      return Fail(error, "the link information header has an impossible size");
    }
    if (infoFlags & kVolumeIdAndLocalBasePath) {
      std::optional<std::u16string> base, suffix;
      // A header of at least 0x24 bytes carries the UTF-16 offsets at 0x1C and 0x20; shorter ones
      // give only the ANSI offsets at 0x10 and 0x18.
      if (infoHeaderSize >= 0x24) {
        base = UnicodeAt(info, U32At(info, 0x1C));
        suffix = UnicodeAt(info, U32At(info, 0x20));
      } else {
        base = AnsiAt(info, U32At(info, 0x10));
        suffix = AnsiAt(info, U32At(info, 0x18));
      }
      if (!base || !suffix) return Fail(error, "a path of the link information runs past its end");
      out.target = *base + *suffix;
    }
  }
  const bool unicode = (out.flags & kIsUnicode) != 0;
  // These strings appear in this fixed order, and each present one must be consumed to reach the
  // next, even the name, relative path and icon location that are dropped.
  for (const std::uint32_t flag : {kHasName, kHasRelativePath, kHasWorkingDir, kHasArguments, kHasIconLocation}) {
    if ((out.flags & flag) == 0) continue;
    std::uint16_t count = 0;
    std::string_view chars;
    // Counts are in characters: two bytes each in Unicode links, one otherwise.
    if (!r.Get(count) || !r.Bytes(static_cast<std::size_t>(count) * (unicode ? 2 : 1), chars)) {
      return Fail(error, "a string runs past the end");
    }
    std::u16string text;
    for (std::size_t i = 0; i < count; ++i) {
      text += unicode ? static_cast<char16_t>(static_cast<unsigned char>(chars[2 * i]) |
                                              (static_cast<unsigned char>(chars[2 * i + 1]) << 8))
                      : static_cast<char16_t>(static_cast<unsigned char>(chars[i]));
    }
    if (flag == kHasWorkingDir) out.workingFolder = std::move(text);
    else if (flag == kHasArguments) out.arguments = std::move(text);
  }
  // Extra data: blocks of at least 8 bytes, ended by one of fewer than 4.
  for (;;) {
    std::uint32_t blockSize = 0;
    if (!r.Get(blockSize)) return Fail(error, "the extra data has no terminal block");
    if (blockSize < 4) break;
    if (blockSize < 8 || !r.Skip(blockSize - 4)) return Fail(error, "an extra data block runs past the end");
  }
  return out;
}

// An unconvertible path or an unencodable link gives false with nothing written; a target that
// cannot be looked at is still linked, only with zero attributes.
bool Save(std::u16string_view linkPath, const Link& link) {
  const auto host = paths::ToHost(linkPath);
  if (!host) return false;
  const std::optional<std::string> bytes = Encode(link, InfoOf(link.target));
  // Written beside and renamed, so a shortcut is either whole or absent.
  return bytes && file::WriteReplacing(*host, *bytes, {.mode = 0644});
}

}  // namespace cvn::shelllink
