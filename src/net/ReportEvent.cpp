// Signed event reports: one form POST per call, on the caller's thread, with a handle of its own
// that shares its connection, TLS session and DNS caches with the other reports.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "net/DownloadEngine.h"
#include "net/Identity.h"
#include "net/Md5.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace cvn {
namespace {

// The signing key is resource string 157, so a deployment sets its own with cvn-res.
constexpr std::uint32_t kSigningKeyString = 157;
constexpr std::size_t kSigningKeyLength = 32;

constexpr char kBodyFormat[] =
    "type=%s&device_model=d&os_ver=o&os_name=%s&mac_addr=%s&udid=%s&app_ver=1.0.0&network=wifi"
    "&platform_tag=flash_launch&sign=%s";

struct CurlCleanup {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
using CurlHandle = std::unique_ptr<CURL, CurlCleanup>;

bool IsAsciiLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The key, or nothing when the string is missing or is not 32 ASCII letters and digits. A report
// signed with a damaged key would only be rejected by the report server, so none is sent; the
// deployer is told once on standard error (without the text, which must stay private).
std::optional<std::string> SigningKey() {
  std::string key = res::LoadText(kSigningKeyString);
  if (key.size() == kSigningKeyLength && std::all_of(key.begin(), key.end(), IsAsciiLetterOrDigit)) return key;
  static std::once_flag told;
  std::call_once(told, [] {
    std::fputs(
        "event reports are not sent: the signing key (resource string 157) is missing or is not "
        "32 ASCII letters and digits\n",
        stderr);
  });
  return std::nullopt;
}

}  // namespace

// Runs on the caller's thread (main or worker) and blocks until libcurl has finished; reports
// from several threads may run at once: each has its own handle, only reads m_reportUrl, and
// the caches they share are locked by the share itself.
void DownloadEngine::ReportEvent(const std::string& type) {
  const std::optional<std::string> key = SigningKey();
  if (!key) return;

  CurlHandle curl(curl_easy_init());
  if (!curl) return;

  const std::string osName = GetOsName();
  const std::string macAddr = GetMacAddr();
  const std::string udid = GetUdid();
  const std::string sign = Md5Hex(udid + *key);
  if (sign.empty()) {
    // The crypto library refuses MD5 (a FIPS-only configuration): a report without its
    // signature would only be rejected, so none is sent. Said once, like a missing key.
    static std::once_flag told;
    std::call_once(told, [] {
      std::fputs("event reports are not sent: the crypto library refuses MD5, which signs them\n", stderr);
    });
    return;
  }

  // Values go in unencoded; a body longer than the buffer is cut, never overrun.
  char body[1024];
  std::snprintf(body, sizeof body, kBodyFormat, type.c_str(), osName.c_str(), macAddr.c_str(), udid.c_str(),
                sign.c_str());
  const auto length = static_cast<long>(std::strlen(body));

  // No write callback: libcurl's default puts the response body on standard output.
  curl_easy_setopt(curl.get(), CURLOPT_URL, m_reportUrl.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, length);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(curl.get(), CURLOPT_READFUNCTION, nullptr);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  // A report gives up on a server that stalls, so no caller (start-up, the worker, shutdown)
  // waits for ever; and a report, a few hundred bytes, never holds its caller (most often the
  // window) for longer than its own limit on the whole transfer.
  SetTransferLimits(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, LoadReportSeconds());
  // The open connection (and the TLS session and the host's address) of the reports before.
  if (CURLSH* share = ReportShareHandle()) curl_easy_setopt(curl.get(), CURLOPT_SHARE, share);
  curl_easy_perform(curl.get());  // the outcome does not matter to any caller
}

}  // namespace cvn
