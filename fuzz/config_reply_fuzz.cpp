// The configuration reply, as any server could send it: whatever the bytes, the reader answers
// with members or a reason, and the members it answers with are safe to use.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string_view>

#include "core/config/DownloadConfig.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fault: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

bool IsHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The package file stays inside ./cvn/: no NUL, no root, no drive, no ".." between separators.
void CheckPackageName(const std::string& packageName) {
  if (packageName.rfind("./cvn/", 0) != 0) Fault("package name without ./cvn/", packageName);
  const std::string name = packageName.substr(6);
  if (name.find('\0') != std::string::npos) Fault("NUL in the package name", name);
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) Fault("absolute package name", name);
  // A drive is a letter and a colon; ";:" or "1:" is a name like any other.
  const char first = name.empty() ? '\0' : static_cast<char>(name[0] | 0x20);
  if (name.size() >= 2 && name[1] == ':' && first >= 'a' && first <= 'z') {
    Fault("package name with a drive", name);
  }
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0) Fault("package name climbs out", name);
    start = end + 1;
  }
}

// The offered launcher is one the launcher can fetch and check: a build in range, an http or
// https address of printable ASCII without blanks, a digest of 64 hex digits.
void CheckLauncherOffer(const cvn::DownloadConfig& c) {
  if (c.launcher && !c.launcherRefusal.empty()) Fault("a launcher member both taken and refused", c.launcherRefusal);
  if (!c.launcher) return;
  const cvn::LauncherOffer& offer = *c.launcher;
  if (offer.build < 1 || offer.build > cvn::kMaxLauncherBuild) Fault("launcher build out of range");
  if (!IsHex64(offer.sha256)) Fault("malformed launcher sha256", offer.sha256);
  const std::string lower = offer.url.substr(0, 8);
  bool http = false;
  for (const char* scheme : {"http://", "https://"}) {
    const std::size_t n = std::strlen(scheme);
    bool same = lower.size() >= n;
    for (std::size_t i = 0; same && i < n; ++i) same = (lower[i] | 0x20) == scheme[i];
    http = http || same;
  }
  if (!http) Fault("launcher url that is not http or https", offer.url);
  for (const char ch : offer.url) {
    if (ch <= 0x20 || ch >= 0x7F) Fault("launcher url with a blank, control or non-ASCII byte", offer.url);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const cvn::ConfigReply reply = cvn::ParseDownloadConfig(body);
  if (!reply.config) {
    if (reply.error.empty()) Fault("refused without a reason");
    return 0;
  }
  if (size > cvn::kMaxConfigReply) Fault("an over-long reply was taken");
  const cvn::DownloadConfig& c = *reply.config;
  CheckPackageName(c.packageName);
  if (!c.packageSha256.empty() && !IsHex64(c.packageSha256)) Fault("malformed packageSha256", c.packageSha256);
  CheckLauncherOffer(c);

  // The members are the document's strings (valid UTF-8): written into a reply of our own and
  // read again, they come back unchanged.
  nlohmann::json again = {{"path", c.path}, {"gamePath", c.gamePath}, {"packageName", c.packageName.substr(6)}};
  if (!c.packageSha256.empty()) again["packageSha256"] = c.packageSha256;
  if (c.launcher)
    again["launcher"] = {{"build", c.launcher->build}, {"url", c.launcher->url}, {"sha256", c.launcher->sha256}};
  const cvn::ConfigReply second = cvn::ParseDownloadConfig(again.dump());
  if (!second.config) Fault("own rendering refused", second.error);
  if (second.config->path != c.path || second.config->gamePath != c.gamePath ||
      second.config->packageName != c.packageName || second.config->packageSha256 != c.packageSha256 ||
      second.config->launcher.has_value() != c.launcher.has_value() ||
      (c.launcher &&
       (second.config->launcher->build != c.launcher->build || second.config->launcher->url != c.launcher->url ||
        second.config->launcher->sha256 != c.launcher->sha256))) {
    Fault("members changed on a second reading");
  }
  return 0;
}
