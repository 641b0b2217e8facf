// What a deployment sets in a launcher file and on its resource server: the launcher's resource
// strings and the download configuration's members, each with its meaning, its form and what a
// missing one gives. This table is the one place these are written down: `cvn-res check` and
// `cvn-res set` judge strings by it, and the publisher's guide (PUBLISHING.md) carries its two
// tables as StringsTable() and ConfigMembersTable() print them (a test keeps them equal).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::res {
class Bundle;
}

namespace cvn::deploy {

// Every string the launcher reads is cut to this many UTF-16 units (a buffer of 100).
inline constexpr std::size_t kStringUnits = 99;

struct DeployString {
  std::uint32_t id;
  std::string_view meaning;
  std::string_view form;
  std::string_view fallback;  // what the launcher does when the string is missing (or empty)
  bool required;              // the launcher does not start without it
  // Why `text` (not empty, at most kStringUnits units) cannot be this string, or empty when it
  // can. Null: any text.
  std::string (*check)(std::string_view text);
};

// The strings, by id.
std::span<const DeployString> Strings();
const DeployString* FindString(std::uint32_t id);

// Why `text` cannot be string `id`, or empty when it can: a string the launcher does not read, a
// required one left empty, a text longer than the launcher reads, or one outside the form.
std::string CheckString(std::uint32_t id, std::string_view text);

// Every problem of a launcher file's strings, one line each ("string 157: ..."), in id order:
// the check above for each string there, and each required string (and the report key) missing.
std::vector<std::string> CheckLauncherStrings(const res::Bundle& bundle);

// The download configuration's members, in the order the launcher reads them.
struct ConfigMember {
  std::string_view name;
  bool required;
  std::string_view meaning;
  std::string_view form;
};
std::span<const ConfigMember> ConfigMembers();

// The two tables in Markdown, as the publisher's guide holds them.
std::string StringsTable();
std::string ConfigMembersTable();

}  // namespace cvn::deploy
