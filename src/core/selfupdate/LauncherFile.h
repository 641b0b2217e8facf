// The launcher's build number (resource string 176) and what another file is as a launcher: the
// build a launcher replaces itself with must be a launcher file whose resource block reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::selfupdate {

inline constexpr std::uint32_t kBuildString = 176;

// A build number's text: a whole number from 1 to kMaxLauncherBuild, nothing else.
std::optional<std::uint32_t> ParseBuild(std::string_view text);

// The running launcher's build: string 176; 1 when it is missing, and when it is malformed (said
// once on standard error), as a launcher built before the string existed is build 1.
std::uint32_t RunningBuild();

// A file as a launcher: whether its resource block reads, every piece checked (a file without a
// block, cut short or damaged does not), and then its build, read as the launcher reads its own
// (string 176; 1 when missing or malformed).
struct LauncherFile {
  std::optional<std::uint32_t> build;  // set when the file reads as a launcher
  std::string why;                     // otherwise why not ("it has no resource block ...")
};
LauncherFile ReadLauncherFile(const std::string& hostPath);

}  // namespace cvn::selfupdate
