#include "core/config/DownloadConfig.h"

#include <cctype>
#include <nlohmann/json.hpp>
#include <vector>

#include "net/Md5.h"
#include "platform/paths.h"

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
    return ConfigReply{std::move(config), {}};
  } catch (const nlohmann::json::exception& e) {
    return Refused(e.what());
  }
}

}  // namespace cvn
