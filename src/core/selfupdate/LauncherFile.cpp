/*
 * Reads a launcher's build from resource string 176, for the running process through the resource
 * lookup and for another file through its resource bundle; both fall back to build 1 through
 * BuildOrFirst.
 */
#include "core/selfupdate/LauncherFile.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "core/config/DownloadConfig.h"
#include "platform/resources.h"

namespace cvn::selfupdate {
namespace {

// String 176 of a launcher: missing or malformed, it is build 1.
std::uint32_t BuildOrFirst(const std::string* text) {
  if (text == nullptr) return 1;
  return ParseBuild(*text).value_or(1);
}

}  // namespace

std::optional<std::uint32_t> ParseBuild(std::string_view text) {
  std::uint32_t build = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), build);
  // Unsigned from_chars takes no sign or blank and reports overflow, so "-3", " 7", "12a", "0" and
  // an over-long number all fail.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || build < 1 || build > kMaxLauncherBuild) {
    return std::nullopt;
  }
  return build;
}

std::uint32_t RunningBuild() {
  const std::string* text = res::FindResource(res::kStringType, kBuildString);
  // Only a present but malformed string is reported; a missing one is quietly build 1.
  if (text != nullptr && !ParseBuild(*text)) {
    static std::once_flag told;
    std::call_once(told, [] {
      std::fprintf(stderr, "resource string %u is not a whole number from 1 to %u; the launcher counts as build 1\n",
                   static_cast<unsigned>(kBuildString), static_cast<unsigned>(kMaxLauncherBuild));
    });
  }
  return BuildOrFirst(text);
}

LauncherFile ReadLauncherFile(const std::string& hostPath) {
  std::string error;
  const auto bundle = res::Bundle::ReadFrom(hostPath, error);
  // A block that does not read and a file without one are refused; a readable block lacking string
  // 176 still gives build 1.
  if (!bundle) return {std::nullopt, "its resource block does not read: " + error};
  if (!bundle->hasBlock()) return {std::nullopt, "it has no resource block"};
  return {BuildOrFirst(bundle->Find(res::kStringType, kBuildString)), {}};
}

}  // namespace cvn::selfupdate
