// Facts about the machine that the event reports carry: the operating-system version test, the
// network adapters, a fresh random GUID and the processor signature.
//
// The version test answers the way Windows' "is the system at least version X" test does. This
// system is no Windows version, so it never passes unless a test has set a version to answer for.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace cvn::sysinfo {

struct OsVersion {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t servicePackMajor = 0;
};

// Whether the running system is at least `wanted`, comparing major version, then minor version,
// then service-pack major (greater-or-equal on all three, the higher part deciding first).
bool IsVersionAtLeast(const OsVersion& wanted);
// Makes IsVersionAtLeast answer for a system of version `v`; nothing restores the real answer.
// For tests: call it while no other thread runs the version test.
void SetVersionForTesting(std::optional<OsVersion> v);

// Link types (the kernel's ARPHRD numbers) that the adapter selection cares about.
inline constexpr std::uint32_t kLinkEthernet = 1;  // also what wireless adapters report
inline constexpr std::uint32_t kLinkLoopback = 772;

struct NetAdapter {
  std::string name;
  int index = 0;                      // interface index
  std::uint32_t type = 0;             // link type (ARPHRD number)
  std::vector<std::uint8_t> address;  // hardware address; empty when unreadable or inconsistent
  bool wireless = false;
};

// The network adapters in interface-index order, read from /sys/class/net. Adapters whose index
// or type cannot be read are left out.
std::vector<NetAdapter> ListAdapters();
// The same from another folder laid out like /sys/class/net (one folder per adapter with the
// files "ifindex", "type", "addr_len", "address" and, for wireless ones, a "wireless" folder).
std::vector<NetAdapter> ListAdapters(const std::string& classNetFolder);
// Makes ListAdapters() read `classNetFolder` instead of /sys/class/net; empty restores it.
// For tests: call it while no other thread lists adapters.
void SetNetClassFolderForTesting(std::string classNetFolder);

// A GUID laid out like Windows' structure: one 32-bit part, two 16-bit parts, eight bytes.
struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};
};

// A new random GUID (version 4, RFC 4122 variant) from the kernel's random source, or nothing
// when the source cannot be read.
std::optional<Guid> NewGuid();

struct CpuIdRegisters {
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
};

// The processor identification's leaf 1 (signature and feature bits), after leaf 0 has said it
// exists. All zeros on processors without that instruction or without leaf 1.
CpuIdRegisters ProcessorSignature();

}  // namespace cvn::sysinfo
