/*
 * Reads the download configuration reply as JSON into a DownloadConfig, or refuses it with a
 * reason. The members path, gamePath and packageName must be strings. The package name is checked
 * and then placed under "./cvn/". An optional packageSha256 must be 64 hex digits. JSON parse and
 * type errors, including a missing member, become refusals that carry the library's message.
 */
#include "DownloadConfig.h"

#include <nlohmann/json.hpp>

#include "net/Md5.h"

namespace cvn {
namespace {

// Why a package name from the configuration would leave "./cvn/", or empty when it stays in.
std::string UnsafePackageName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return "contains a NUL character";
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return "is an absolute path";
  if (name.size() >= 2 && name[1] == ':') return "has a drive letter";
  std::size_t start = 0;
  // The bound is "<=" so the last segment is checked even when it is empty. For "a/..", the
  // segments "a" and ".." are each compared.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    // The length test makes only an exact ".." match, so a segment such as "..x" is allowed.
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return "has a \"..\" segment";
    start = end + 1;
  }
  return {};
}

std::string MemberString(const nlohmann::json& doc, const char* key) { return doc.at(key).get<std::string>(); }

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
    return ConfigReply{std::move(config), {}};
  } catch (const nlohmann::json::exception& e) {
    return Refused(e.what());
  }
}

}  // namespace cvn
