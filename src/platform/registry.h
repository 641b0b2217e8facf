// The registry: hives kept as text files in the registry-export format.
//
// Each root key is one file, "<ROOT NAME>.reg", in $HOME/.local/share/corvane/registry/, written
// as "Windows Registry Editor Version 5.00", a blank line, then one "[ROOT\path]" section per
// key with its values ("name"="text", "name"=dword:0000002a, "name"=hex(N):..). Files are UTF-8
// with CR LF line ends; UTF-16 files with a byte-order mark, as regedit writes them, are read too.
// HKEY_LOCAL_MACHINE is a file of the user like the others: there is no machine-wide store.
//
// Key and value names compare case-insensitively, as on Windows; a key keeps the spelling it was
// created with. Every call is one transaction: it takes an exclusive lock on the hive's lock
// file (flock, so other threads and processes wait), reads the file, and writes a changed hive
// to a temporary file that is then renamed over the old one, so a crash leaves either the old
// or the new hive. A file that cannot be parsed is reported (see SetReportSink), kept beside as
// "<file>.damaged" and replaced by an empty hive; the call then goes on with the empty hive.
//
// Any thread may call any function.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::reg {

enum class Root { kClassesRoot, kCurrentUser, kLocalMachine, kUsers };

// Value types, with their Windows numbers.
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kSz = 1;
inline constexpr std::uint32_t kExpandSz = 2;
inline constexpr std::uint32_t kBinary = 3;
inline constexpr std::uint32_t kDword = 4;
inline constexpr std::uint32_t kMultiSz = 7;
inline constexpr std::uint32_t kQword = 11;

// A value as Windows stores it: the type and its bytes (text as UTF-16LE with its terminating
// zero, a DWORD as four little-endian bytes).
struct Value {
  std::uint32_t type = kNone;
  std::string data;
  bool operator==(const Value&) const = default;
};

Value StringValue(std::u16string_view text, std::uint32_t type = kSz);
Value DwordValue(std::uint32_t number);
// The text of a REG_SZ or REG_EXPAND_SZ value (up to its first zero), or nothing.
std::optional<std::u16string> AsString(const Value& value);
// The number of a 4-byte REG_DWORD value, or nothing.
std::optional<std::uint32_t> AsDword(const Value& value);

// "HKEY_CURRENT_USER", ...
std::u16string_view RootName(Root root);
// The hive file of a root.
std::string HivePath(Root root);

// Sub-key paths are names separated by '\' below the root ("SOFTWARE\Microsoft"); an empty path
// is the root itself. A path with an empty name in it is refused. The value name "" is the
// key's default value.

bool KeyExists(Root root, std::u16string_view subKey);
// Creates the key and its missing parents. True when the key exists afterwards.
bool CreateKey(Root root, std::u16string_view subKey);
// Sets a value of an existing key (false when the key does not exist or the hive cannot be
// written).
bool SetValue(Root root, std::u16string_view subKey, std::u16string_view name, const Value& value);
std::optional<Value> GetValue(Root root, std::u16string_view subKey, std::u16string_view name);
bool DeleteValue(Root root, std::u16string_view subKey, std::u16string_view name);
// Deletes a key that has no sub-keys, with its values. False when the key is missing, has
// sub-keys, or is the root.
bool DeleteKey(Root root, std::u16string_view subKey);
std::vector<std::u16string> ValueNames(Root root, std::u16string_view subKey);
std::vector<std::u16string> SubKeyNames(Root root, std::u16string_view subKey);

// The one value the system provides itself: "Desktop" under HKEY_CURRENT_USER's
// "SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders" answers, while the hive
// holds none, with the user's desktop folder in drive-letter form (REG_SZ), and is missing when
// the user has no desktop folder.

// Where reports about damaged hives go. A sink returns true once it has taken the report. Until
// a sink takes them, reports go to standard error and are kept (the latest few) for the next
// sink, so a report made before the program's log was ready still reaches it.
using ReportSink = bool (*)(std::string_view message);
void SetReportSink(ReportSink sink);

// Windows' ExpandEnvironmentStrings: "%NAME%" is replaced with the variable's value; %USERPROFILE%
// is the home folder in drive-letter form. Unknown names stay as written.
std::u16string ExpandEnvironmentStrings(std::u16string_view text);

}  // namespace cvn::reg
