#include "core/config/DownloadConfig.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "net/Md5.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cvn {
namespace {

// Why a package name from the configuration would leave "./cvn/", or empty when it stays in.
std::string UnsafePackageName(const std::string& name) {
  std::vector<std::string> names;
  switch (paths::SplitInside(name, names)) {
    case paths::Inside::kYes: return {};
    case paths::Inside::kNul: return "contains a NUL character";
    case paths::Inside::kAbsolute: return "is an absolute path";
    case paths::Inside::kDriveLetter: return "has a drive letter";
    case paths::Inside::kParent: return "has a \"..\" segment";
  }
  return {};
}

std::string MemberString(const nlohmann::json& doc, const char* key) { return doc.at(key).get<std::string>(); }

// A release name goes into the game folder's record and the log as it stands: printable ASCII
// only, so it never carries a line end or a byte the log cannot show.
bool IsReleaseVersion(const std::string& version) {
  if (version.empty() || version.size() > 64) return false;
  for (const char c : version) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

// The manifest's members: both or neither, and only for a named release.
std::string ReadManifestMembers(const nlohmann::json& doc, DownloadConfig& config) {
  if (doc.contains("manifest")) config.manifest = MemberString(doc, "manifest");
  if (doc.contains("manifestSha256")) config.manifestSha256 = MemberString(doc, "manifestSha256");
  if (!doc.contains("manifest") || !doc.contains("manifestSha256")) return "manifest and manifestSha256 go together";
  if (!IsHexDigits(config.manifestSha256, 64)) return "manifestSha256 is not 64 hexadecimal digits";
  for (char& c : config.manifestSha256) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::size_t slash = config.manifest.rfind('/');
  if (slash == std::string::npos || slash + 1 == config.manifest.size()) return "manifest is not a file's address";
  if (config.version.empty()) return "manifest needs version";
  return {};
}

ConfigReply Refused(std::string why) { return ConfigReply{std::nullopt, std::move(why)}; }

// An http or https address with a host, printable ASCII without blanks: libcurl is given it as it
// stands, and the log shows it.
bool IsHttpAddress(std::string_view url) {
  for (const char c : url) {
    if (c <= 0x20 || c >= 0x7F) return false;
  }
  const std::string lower = text::AsciiLower(url.substr(0, 8));
  std::size_t hostStart = 0;
  if (lower.starts_with("http://")) hostStart = 7;
  if (lower.starts_with("https://")) hostStart = 8;
  if (hostStart == 0) return false;
  const std::string_view authority = url.substr(hostStart, url.find_first_of("/?#", hostStart) - hostStart);
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  return !host.empty() && host[0] != ':';
}

// A JSON whole number from 1 to kMaxLauncherBuild (2.0 is a number of another kind, and no build).
bool IsBuildNumber(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto number = value.get<std::uint64_t>();
    return number >= 1 && number <= kMaxLauncherBuild;
  }
  if (!value.is_number_integer()) return false;
  const auto number = value.get<std::int64_t>();
  return number >= 1 && number <= kMaxLauncherBuild;
}

// The member "launcher" read into `config`, or why it cannot be (the rest of the reply stands).
void ReadLauncherOffer(const nlohmann::json& doc, DownloadConfig& config) {
  const auto member = doc.find("launcher");
  if (member == doc.end()) return;
  if (!member->is_object()) {
    config.launcherRefusal = "it is not an object";
    return;
  }
  LauncherOffer offer;
  const auto build = member->find("build");
  if (build == member->end() || !IsBuildNumber(*build)) {
    config.launcherRefusal = "its build is not a whole number from 1 to " + std::to_string(kMaxLauncherBuild);
    return;
  }
  offer.build = build->get<std::uint32_t>();
  const auto url = member->find("url");
  if (url == member->end() || !url->is_string() || !IsHttpAddress(url->get_ref<const std::string&>())) {
    config.launcherRefusal = "its url is not an http or https address with a host";
    return;
  }
  offer.url = url->get<std::string>();
  const auto sha256 = member->find("sha256");
  if (sha256 == member->end() || !sha256->is_string() || !IsHexDigits(sha256->get_ref<const std::string&>(), 64)) {
    config.launcherRefusal = "its sha256 is not 64 hexadecimal digits";
    return;
  }
  offer.sha256 = sha256->get<std::string>();
  config.launcher = std::move(offer);
}

}  // namespace

ConfigReply ParseDownloadConfig(std::string_view body) {
  if (body.size() > kMaxConfigReply) return Refused(std::string(kConfigTooLong));
  try {
    const nlohmann::json doc = nlohmann::json::parse(body, nullptr, true, false);
    DownloadConfig config;
    config.path = MemberString(doc, "path");
    config.gamePath = MemberString(doc, "gamePath");
    const std::string packageName = MemberString(doc, "packageName");
    if (const std::string why = UnsafePackageName(packageName); !why.empty()) return Refused("packageName " + why);
    config.packageName = "./cvn/" + packageName;
    if (doc.is_object() && doc.contains("packageSha256")) {
      config.packageSha256 = MemberString(doc, "packageSha256");
      if (!IsHexDigits(config.packageSha256, 64)) return Refused("packageSha256 is not 64 hexadecimal digits");
    }
    if (doc.is_object() && doc.contains("version")) {
      config.version = MemberString(doc, "version");
      if (!IsReleaseVersion(config.version)) return Refused("version is not 1 to 64 printable characters");
    }
    if (doc.is_object() && (doc.contains("manifest") || doc.contains("manifestSha256"))) {
      if (const std::string why = ReadManifestMembers(doc, config); !why.empty()) return Refused(why);
    }
    if (doc.is_object()) ReadLauncherOffer(doc, config);
    return ConfigReply{std::move(config), {}};
  } catch (const nlohmann::json::exception& e) {
    return Refused(e.what());
  }
}

}  // namespace cvn
