// The device-identity values of an event report: the operating-system level name, the hardware
// address of the first Ethernet adapter and a fresh per-report identifier.
//
// Each probe is computed afresh on the calling thread and never fails: a value that cannot be
// found is empty (os name, hardware address) or falls back to the processor text (identifier).
// The pure parts (table walk, adapter choice, formatting) take their inputs as arguments so
// they can be checked without the machine's answers.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "platform/sysinfo.h"

namespace cvn {

// The name of the last row of the version table that the running system passes, or "".
std::string GetOsName();
// "XX:XX:XX:XX:XX:XX" of the first Ethernet adapter in interface-index order, or "".
std::string GetMacAddr();
// A new GUID text of 38 characters, or the 16-character processor text when no GUID can be made.
std::string GetUdid();

// GetOsName's table walk with the version test given: every row is tested, in order, and the
// last one passing names the result.
std::string OsNameFromTests(const std::function<bool(const sysinfo::OsVersion&)>& isAtLeast);
// GetMacAddr's choice among adapters already in interface-index order: the first with a 6-byte
// address whose link type is Ethernet and that is not wireless.
std::string MacAddrFromAdapters(const std::vector<sysinfo::NetAdapter>& adapters);
// "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}"
std::string FormatGuid(const sysinfo::Guid& guid);
// "%08X%08X" of leaf 1's EDX, then its EAX.
std::string FormatProcessorText(const sysinfo::CpuIdRegisters& leaf1);
// GetUdid's choice: the GUID text when there is a GUID, else the processor text.
std::string UdidFrom(const std::optional<sysinfo::Guid>& guid, const sysinfo::CpuIdRegisters& leaf1);

}  // namespace cvn
