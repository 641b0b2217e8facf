/*
 * Builds the identity texts of an event report: an operating-system level name, the hardware
 * address of a wired adapter and a per-report identifier. Each Get function only fetches the
 * machine's answers from sysinfo and hands them to the pure function that does the walking,
 * choosing and formatting, so every pure step can be fed made-up inputs. Nothing is kept between
 * calls.
 */
#include "net/Identity.h"

#include <cstdio>
#include <string_view>

namespace cvn {
namespace {

struct OsLevel {
  sysinfo::OsVersion version;
  std::string_view name;
};

// Tested in this order; later rows are higher levels.
constexpr OsLevel kOsLevels[] = {
    {{5, 1, 0}, "XPOrGreater"},       {{5, 1, 1}, "XPSP1OrGreater"},          {{5, 1, 2}, "XPSP2OrGreater"},
    {{5, 1, 3}, "XPSP3OrGreater"},    {{6, 0, 0}, "VistaOrGreater"},          {{6, 0, 1}, "VistaSP1OrGreater"},
    {{6, 0, 2}, "VistaSP2OrGreater"}, {{6, 1, 0}, "Windows7OrGreater"},       {{6, 1, 1}, "Windows7SP1OrGreater"},
    {{6, 2, 0}, "Windows8OrGreater"}, {{6, 3, 0}, "Windows8Point1OrGreater"}, {{10, 0, 0}, "Windows10OrGreater"},
};

}  // namespace

std::string OsNameFromTests(const std::function<bool(const sysinfo::OsVersion&)>& isAtLeast) {
  std::string name;
  for (const auto& level : kOsLevels) {
    // There is no early exit: a failing row does not stop the walk, so the name is that of the
    // last passing row, and empty when no row passes.
    if (isAtLeast(level.version)) name = level.name;
  }
  return name;
}

std::string GetOsName() { return OsNameFromTests(&sysinfo::IsVersionAtLeast); }

std::string MacAddrFromAdapters(const std::vector<sysinfo::NetAdapter>& adapters) {
  for (const auto& a : adapters) {
    if (a.address.size() != 6 || a.type != sysinfo::kLinkEthernet || a.wireless) continue;
    // 17 characters and the terminating NUL.
    char text[18];
    std::snprintf(text, sizeof text, "%02X:%02X:%02X:%02X:%02X:%02X", a.address[0], a.address[1], a.address[2],
                  a.address[3], a.address[4], a.address[5]);
    return text;
  }
  return {};
}

std::string GetMacAddr() { return MacAddrFromAdapters(sysinfo::ListAdapters()); }

std::string FormatGuid(const sysinfo::Guid& g) {
  // 38 characters (two braces, 32 digits, four hyphens) and the NUL.
  char text[39];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.data1, g.data2, g.data3,
                g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]);
  return text;
}

std::string FormatProcessorText(const sysinfo::CpuIdRegisters& leaf1) {
  char text[17];
  // Two 8-digit fields make the 16 characters; with the NUL they fill the 17-byte buffer.
  std::snprintf(text, sizeof text, "%08X%08X", leaf1.edx, leaf1.eax);
  return text;
}

std::string UdidFrom(const std::optional<sysinfo::Guid>& guid, const sysinfo::CpuIdRegisters& leaf1) {
  return guid ? FormatGuid(*guid) : FormatProcessorText(leaf1);
}

std::string GetUdid() {
  // An empty optional means no GUID could be made; only then is the processor signature read.
  const auto guid = sysinfo::NewGuid();
  // The processor is asked only when the fallback is needed.
  return UdidFrom(guid, guid ? sysinfo::CpuIdRegisters{} : sysinfo::ProcessorSignature());
}

}  // namespace cvn
