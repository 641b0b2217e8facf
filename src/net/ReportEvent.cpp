// Signed event reports: one form POST per call, on the caller's thread, with a handle of its own
// that shares its connection, TLS session and DNS caches with the other reports; and the
// warm-up that opens the first report's connection ahead of it.
#include <algorithm>
#include <chrono>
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
#include "util/log.h"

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

struct MultiCleanup {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
using MultiHandle = std::unique_ptr<CURLM, MultiCleanup>;

bool IsAsciiLetterOrDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool UsableKey(const std::string& key) {
  return key.size() == kSigningKeyLength && std::all_of(key.begin(), key.end(), IsAsciiLetterOrDigit);
}

// The records of the reports, under the name they were always written with.
constexpr const char* kSource = "DownloadEngine";

// Why no report is sent, said once: on standard error and in the log (the player's log is what a
// publisher gets to see).
void TellOnce(std::once_flag& told, const char* why) {
  std::call_once(told, [why] {
    std::fprintf(stderr, "%s\n", why);
    LogInfo(kSource, 60, why);
  });
}

// The key, or nothing when the string is missing or is not 32 ASCII letters and digits. A report
// signed with a damaged key would only be rejected by the report server, so none is sent; the
// deployer is told once (without the text, which must stay private).
std::optional<std::string> SigningKey() {
  std::string key = res::LoadText(kSigningKeyString);
  if (UsableKey(key)) return key;
  static std::once_flag told;
  TellOnce(told,
           "event reports are not sent: the signing key (resource string 157) is missing or is not "
           "32 ASCII letters and digits");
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
    TellOnce(told, "event reports are not sent: the crypto library refuses MD5, which signs them");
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
  SetReportHandleOptions(curl.get());
  curl_easy_perform(curl.get());  // the outcome does not matter to any caller, nor to the log
}

void DownloadEngine::SetReportHandleOptions(CURL* curl) const {
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // A report gives up on a server that stalls, so no caller (start-up, the worker, shutdown)
  // waits for ever; and a report, a few hundred bytes, never holds its caller (most often the
  // window) for longer than its own limit on the whole transfer.
  SetTransferLimits(curl);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, LoadReportSeconds());
  // The open connection (and the TLS session and the host's address) of the reports before.
  if (CURLSH* share = ReportShareHandle()) curl_easy_setopt(curl, CURLOPT_SHARE, share);
}

namespace {

// Runs inside libcurl: a body, which a HEAD answer should not have, is dropped.
std::size_t DiscardBody(char*, std::size_t size, std::size_t count, void*) { return size * count; }

}  // namespace

// The warm-up's handles: the transfer, in a multi handle of its own so that the destructor can
// wake it and end it at once. The easy handle is cleaned up first, after it has left the multi
// handle on the warm-up's thread. `deadline` bounds the thread's wait whatever libcurl does.
struct ReportWarmUp::Transfer {
  MultiHandle multi;
  CurlHandle easy;
  std::chrono::steady_clock::time_point deadline;
};

ReportWarmUp::ReportWarmUp() {
  DownloadEngine& engine = DownloadEngine::Instance();
  if (!LoadReportWarmUp() || engine.m_reportUrl.empty() || engine.ReportShareHandle() == nullptr ||
      !UsableKey(res::LoadText(kSigningKeyString))) {
    return;
  }
  auto transfer = std::make_unique<Transfer>();
  transfer->multi.reset(curl_multi_init());
  transfer->easy.reset(curl_easy_init());
  if (!transfer->multi || !transfer->easy) return;
  CURL* curl = transfer->easy.get();
  curl_easy_setopt(curl, CURLOPT_URL, engine.m_reportUrl.c_str());
  curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &DiscardBody);
  engine.SetReportHandleOptions(curl);
  if (curl_multi_add_handle(transfer->multi.get(), curl) != CURLM_OK) return;
  transfer->deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LoadReportSeconds());
  transfer_ = std::move(transfer);
  try {
    thread_ = std::thread([this] {
      // libcurl ends the transfer itself at the report limit; the deadline is the same limit,
      // so the thread ends then even if libcurl does not.
      Transfer& t = *transfer_;
      int running = 1;
      while (!stop_.load()) {
        if (curl_multi_perform(t.multi.get(), &running) != CURLM_OK || running == 0) break;
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(t.deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int wait = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 1000));
        if (curl_multi_poll(t.multi.get(), nullptr, 0, wait, nullptr) != CURLM_OK) break;
      }
      // A finished transfer has put its connection into the share's cache already; one still
      // running is ended here and its connection closed.
      curl_multi_remove_handle(t.multi.get(), t.easy.get());
    });
  } catch (...) {
    // No thread: no warm-up. The handle leaves the multi handle before both go.
    curl_multi_remove_handle(transfer_->multi.get(), transfer_->easy.get());
  }
}

ReportWarmUp::~ReportWarmUp() {
  stop_.store(true);
  if (thread_.joinable()) {
    curl_multi_wakeup(transfer_->multi.get());
    thread_.join();
  }
}

void ReportWarmUp::Finish() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace cvn
