// The download configuration: the reply of the resource server, read into the members the rest
// of the launcher uses. Pure: the same bytes always give the same answer, and nothing else is
// touched.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvn {

// The longest reply taken. A configuration is a few hundred bytes; anything near this bound is
// not one.
inline constexpr std::size_t kMaxConfigReply = std::size_t{1} << 20;
// Why a longer reply is refused.
inline constexpr std::string_view kConfigTooLong = "the reply is longer than 1048576 bytes";

// The highest launcher build number there is (resource string 176; the member "launcher").
inline constexpr std::uint32_t kMaxLauncherBuild = 2147483647;

// The member "launcher": a launcher file the publisher offers in place of the running one.
struct LauncherOffer {
  std::uint32_t build = 0;  // "build": 1 to kMaxLauncherBuild
  std::string url;          // "url": where the file is, an http or https address with a host
  std::string sha256;       // "sha256": its SHA-256, 64 hexadecimal digits in either case
};

struct DownloadConfig {
  std::string path;                       // "path": the game folder
  std::string gamePath;                   // "gamePath": the package address
  std::string packageName;                // "./cvn/" + "packageName"
  std::string packageSha256;              // "packageSha256" (64 hex digits) when present, else empty
  std::string version;                    // "version" (1 to 64 printable ASCII characters) when present, else empty
  std::optional<LauncherOffer> launcher;  // "launcher", when present and well formed
  std::string launcherRefusal;            // when present but malformed: why, else empty
  // "manifest": the release manifest's address (updates by pieces), with "manifestSha256", its
  // digest (64 hex digits, lower case here); both empty without them.
  std::string manifest;
  std::string manifestSha256;
};

struct ConfigReply {
  std::optional<DownloadConfig> config;  // set when the reply is usable
  std::string error;                     // otherwise why not, for "cfg check err:"
};

// Reads the reply body exactly as the server sent it: one JSON document (no comments) that is an
// object with the string members "path", "gamePath" and "packageName" (looked up in this order;
// other members are ignored) and, optionally, "packageSha256" of 64 hexadecimal digits,
// "version" of 1 to 64 printable ASCII characters (0x20 to 0x7E), "launcher" (an object with
// the whole number "build", the address "url" and the digest "sha256"; other members ignored),
// and "manifest" (an address ending in a file name) with "manifestSha256" of 64 hexadecimal
// digits, taken only with "version". A
// package name that would leave "./cvn/" (absolute, a drive letter, a ".." segment, a NUL
// character) is refused, and so is a body longer than kMaxConfigReply. The error texts are the
// JSON parser's own messages or our reasons ("packageName has a \"..\" segment"). A malformed
// "launcher" member refuses only itself: the reply is taken without it, and `launcherRefusal`
// says why ("its build is not a whole number from 1 to 2147483647").
ConfigReply ParseDownloadConfig(std::string_view body);

}  // namespace cvn
