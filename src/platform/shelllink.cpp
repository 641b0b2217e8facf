#include "platform/shelllink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace cvn::shelllink {
namespace {

// Header fields and flags of the format.
constexpr std::uint32_t kHeaderSize = 0x4C;
constexpr unsigned char kLinkClsid[16] = {0x01, 0x14, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::uint32_t kHasLinkInfo = 0x00000002;
constexpr std::uint32_t kHasWorkingDir = 0x00000010;
constexpr std::uint32_t kIsUnicode = 0x00000080;
constexpr std::uint32_t kAttributeReadOnly = 0x01;
constexpr std::uint32_t kAttributeDirectory = 0x10;
constexpr std::uint32_t kAttributeArchive = 0x20;
constexpr std::uint32_t kShowNormal = 1;
constexpr std::uint32_t kVolumeIdAndLocalBasePath = 0x1;
constexpr std::uint32_t kLinkInfoHeaderSize = 0x24;  // with the Unicode path offsets
constexpr std::uint32_t kDriveFixed = 3;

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
  void PatchU32(std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::size_t size() const { return out_.size(); }
  const std::string& bytes() const { return out_; }

 private:
  void Bytes(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_ += static_cast<char>((v >> (8 * i)) & 0xFF);
  }
  std::string out_;
};

// 100-nanosecond intervals since 1601-01-01 (UTC).
std::uint64_t FileTime(const timespec& t) {
  constexpr std::uint64_t kEpochDifference = 11644473600ULL;
  if (t.tv_sec < 0) return 0;
  return (static_cast<std::uint64_t>(t.tv_sec) + kEpochDifference) * 10000000ULL + static_cast<std::uint64_t>(t.tv_nsec) / 100;
}

std::string Build(const Link& link) {
  struct stat st {};
  const auto host = paths::ToHost(link.target);
  const bool known = host && ::stat(host->c_str(), &st) == 0;

  Writer w;
  // ShellLinkHeader
  std::uint32_t flags = kHasLinkInfo | kIsUnicode;
  if (!link.workingFolder.empty()) flags |= kHasWorkingDir;
  std::uint32_t attributes = 0;
  if (known) {
    attributes = S_ISDIR(st.st_mode) ? kAttributeDirectory : kAttributeArchive;
    if ((st.st_mode & S_IWUSR) == 0) attributes |= kAttributeReadOnly;
  }
  w.U32(kHeaderSize);
  w.Raw(kLinkClsid, sizeof kLinkClsid);
  w.U32(flags);
  w.U32(attributes);
  w.U64(known ? FileTime(st.st_ctim) : 0);  // no birth time here: the change time stands in
  w.U64(known ? FileTime(st.st_atim) : 0);
  w.U64(known ? FileTime(st.st_mtim) : 0);
  w.U32(known ? static_cast<std::uint32_t>(st.st_size & 0xFFFFFFFF) : 0);
  w.U32(0);  // icon index
  w.U32(kShowNormal);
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
  for (int i = 0; i < 6; ++i) w.U32(0);  // VolumeID, LocalBasePath, network, suffix, Unicode x2
  const auto rel = [&] { return static_cast<std::uint32_t>(w.size() - start); };
  w.PatchU32(offsets, rel());
  w.U32(0x11);  // VolumeID size: four fields and an empty label
  w.U32(kDriveFixed);
  w.U32(known ? static_cast<std::uint32_t>(st.st_dev * 2654435761u) : 0);  // a serial number per device
  w.U32(0x10);                                                            // label offset
  w.Ansi(u"");
  w.PatchU32(offsets + 4, rel());
  w.Ansi(link.target);
  w.PatchU32(offsets + 12, rel());
  w.Ansi(u"");
  w.PatchU32(offsets + 16, rel());
  w.Unicode(link.target, true);
  w.PatchU32(offsets + 20, rel());
  w.Unicode(u"", true);
  w.PatchU32(start, rel());

  // StringData: the working folder, counted, without terminator.
  if (!link.workingFolder.empty()) {
    w.U16(static_cast<std::uint16_t>(link.workingFolder.size()));
    w.Unicode(link.workingFolder, false);
  }
  // ExtraData: only the terminal block.
  w.U32(0);
  return w.bytes();
}

}  // namespace

bool Save(std::u16string_view linkPath, const Link& link) {
  if (link.target.empty() || link.workingFolder.size() > 0xFFFF) return false;
  const auto host = paths::ToHost(linkPath);
  if (!host) return false;
  const std::string bytes = Build(link);
  // Written beside and renamed, so a shortcut is either whole or absent.
  const std::string tmp = *host + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return false;
  bool ok = true;
  for (std::size_t done = 0; ok && done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = fd.Close() && ok;
  ok = ok && ::rename(tmp.c_str(), host->c_str()) == 0;
  if (!ok) ::unlink(tmp.c_str());
  return ok;
}

}  // namespace cvn::shelllink
