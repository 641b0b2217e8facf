/*
 * Answers the event reports' questions about the machine: an operating-system version test, the
 * network adapters from a sysfs-style folder, a random version-4 GUID and processor identification
 * leaf 1. The version to answer for and the adapter folder are test overrides in globals, guarded
 * by one mutex. ListAdapters() copies the folder under that lock and scans outside it, reading
 * each adapter's files through ReadLine, ReadNumber and ParseHardwareAddress.
 */
#include "platform/sysinfo.h"

#include <sys/random.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string_view>
#include <tuple>

namespace cvn::sysinfo {
namespace {

constexpr const char* kClassNet = "/sys/class/net";

// Test overrides; read by whichever thread probes, set by tests before they probe.
std::mutex g_overrideMutex;
// Empty: the version test fails for every request.
std::optional<OsVersion> g_version;
// Empty: ListAdapters() reads kClassNet.
std::string g_classNetFolder;

// The first line of a small text file, without surrounding blanks, or nothing.
std::optional<std::string> ReadLine(const std::filesystem::path& file) {
  // Only the first line counts; an unopenable or empty file gives nothing, but a first line of
  // only blanks gives an empty string.
  std::ifstream in(file);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  const auto first = line.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return std::string{};
  const auto last = line.find_last_not_of(" \t\r\n");
  return line.substr(first, last - first + 1);
}

// The whole trimmed line must be a decimal T: "12\n" passes, while "12x", "-1" for an unsigned T,
// or an out-of-range value give nothing.
template <typename T>
std::optional<T> ReadNumber(const std::filesystem::path& file) {
  const auto line = ReadLine(file);
  if (!line || line->empty()) return std::nullopt;
  T value{};
  const auto [end, ec] = std::from_chars(line->data(), line->data() + line->size(), value);
  if (ec != std::errc{} || end != line->data() + line->size()) return std::nullopt;
  return value;
}

// "aa:bb:cc" -> {0xAA, 0xBB, 0xCC}; nothing when any part is not two hexadecimal digits.
std::optional<std::vector<std::uint8_t>> ParseHardwareAddress(std::string_view text) {
  // Example "aa:bb": bytes 0-1 give 0xAA, ':' is required at 2, bytes 3-4 give 0xBB. Empty text
  // gives an empty vector rather than nothing, and a one-digit part such as "a:bb" fails.
  std::vector<std::uint8_t> bytes;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (!bytes.empty()) {
      if (text[pos] != ':') return std::nullopt;
      ++pos;
    }
    std::uint8_t b = 0;
    if (text.size() - pos < 2) return std::nullopt;
    const auto [end, ec] = std::from_chars(text.data() + pos, text.data() + pos + 2, b, 16);
    if (ec != std::errc{} || end != text.data() + pos + 2) return std::nullopt;
    bytes.push_back(b);
    pos += 2;
  }
  return bytes;
}

}  // namespace

bool IsVersionAtLeast(const OsVersion& wanted) {
  std::lock_guard lock(g_overrideMutex);
  // With no override, every request fails.
  if (!g_version) return false;
  // Compared in order: {6, 1, 0} is at least {6, 0, 5} because the minor version decides before
  // the service pack is looked at.
  return std::tie(g_version->major, g_version->minor, g_version->servicePackMajor) >=
         std::tie(wanted.major, wanted.minor, wanted.servicePackMajor);
}

void SetVersionForTesting(std::optional<OsVersion> v) {
  std::lock_guard lock(g_overrideMutex);
  g_version = v;
}

std::vector<NetAdapter> ListAdapters() {
  std::string folder;
  {
    std::lock_guard lock(g_overrideMutex);
    // Copied under the lock so the directory scan runs without holding it.
    folder = g_classNetFolder.empty() ? kClassNet : g_classNetFolder;
  }
  return ListAdapters(folder);
}

std::vector<NetAdapter> ListAdapters(const std::string& classNetFolder) {
  std::vector<NetAdapter> adapters;
  std::error_code ec;
  // An error opening or advancing the iterator ends the scan quietly, keeping the adapters found
  // so far.
  for (auto it = std::filesystem::directory_iterator(classNetFolder, ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path dir = it->path();
    const auto index = ReadNumber<int>(dir / "ifindex");
    const auto type = ReadNumber<std::uint32_t>(dir / "type");
    // Entries without both a numeric index and a type, such as stray files, are skipped.
    if (!index || !type) continue;
    NetAdapter adapter;
    adapter.name = dir.filename().string();
    adapter.index = *index;
    adapter.type = *type;
    // The address counts only when its text and the stated length agree.
    const auto length = ReadNumber<std::size_t>(dir / "addr_len");
    const auto text = ReadLine(dir / "address");
    // For example addr_len 6 with "aa:bb:cc:dd:ee:ff" is kept; a length of 6 with five parts
    // leaves the address empty.
    if (length && text) {
      if (auto bytes = ParseHardwareAddress(*text); bytes && bytes->size() == *length)
        adapter.address = std::move(*bytes);
    }
    std::error_code wec;
    // An error reads as not wireless.
    adapter.wireless = std::filesystem::is_directory(dir / "wireless", wec);
    adapters.push_back(std::move(adapter));
  }
  // The name breaks ties, so the order never depends on directory iteration order.
  std::sort(adapters.begin(), adapters.end(), [](const NetAdapter& a, const NetAdapter& b) {
    return std::tie(a.index, a.name) < std::tie(b.index, b.name);
  });
  return adapters;
}

void SetNetClassFolderForTesting(std::string classNetFolder) {
  std::lock_guard lock(g_overrideMutex);
  g_classNetFolder = std::move(classNetFolder);
}

std::optional<Guid> NewGuid() {
  unsigned char bytes[16];
  std::size_t got = 0;
  // getrandom may return fewer bytes or be interrupted, so it loops until all 16 are gathered;
  // EINTR retries, while any other error or a zero return gives nothing.
  while (got < sizeof bytes) {
    const ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<std::size_t>(n);
  }
  Guid g;
  // Big-endian: bytes 12 34 56 78 give data1 0x12345678.
  g.data1 = static_cast<std::uint32_t>(bytes[0]) << 24 | static_cast<std::uint32_t>(bytes[1]) << 16 |
            static_cast<std::uint32_t>(bytes[2]) << 8 | bytes[3];
  g.data2 = static_cast<std::uint16_t>(bytes[4] << 8 | bytes[5]);
  // Version 4 (random) in the top nibble of the third part, variant 10 in the top bits of the
  // eighth-last byte, as every random GUID carries.
  g.data3 = static_cast<std::uint16_t>(((bytes[6] & 0x0F) | 0x40) << 8 | bytes[7]);
  std::memcpy(g.data4.data(), bytes + 8, 8);
  // Top two bits of data4[0] forced to 10.
  g.data4[0] = static_cast<std::uint8_t>((g.data4[0] & 0x3F) | 0x80);
  return g;
}

CpuIdRegisters ProcessorSignature() {
  CpuIdRegisters r;
#if defined(__i386__) || defined(__x86_64__)
  // Leaf 1 is queried only when leaf 0 reports it; other architectures return all zeros.
  const unsigned highest = __get_cpuid_max(0, nullptr);
  if (highest >= 1) {
    unsigned a = 0, b = 0, c = 0, d = 0;
    __cpuid(1, a, b, c, d);
    r = {a, b, c, d};
  }
#endif
  return r;
}

}  // namespace cvn::sysinfo
