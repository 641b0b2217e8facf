#include "net/DownloadEngine.h"

#include <charconv>
#include <cstdio>
#include <mutex>

#include "net/SharedHandle.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace cvn {
namespace {

constexpr std::uint32_t kStallLimitString = 170;
constexpr std::uint32_t kConnectLimitString = 171;
constexpr std::uint32_t kReportLimitString = 173;
constexpr std::uint32_t kReportWarmUpString = 175;
constexpr long kMaxLimitSeconds = 86400;
constexpr long kMaxReportSeconds = 60;
constexpr long kDefaultReportSeconds = 5;

// A limit from its resource string, or `fallback` when the string is missing or malformed
// (outside 1..`most`).
long LimitSeconds(std::uint32_t id, long fallback, long most = kMaxLimitSeconds) {
  const std::string text = res::LoadText(id);
  if (text.empty()) return fallback;
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc() && end == text.data() + text.size() && value >= 1 && value <= most) return value;
  static std::once_flag told[3];
  std::call_once(told[id == kStallLimitString     ? 0
                      : id == kConnectLimitString ? 1
                                                  : 2],
                 [&] {
                   std::fprintf(stderr, "resource string %u is not a number of seconds from 1 to %ld; using %ld\n",
                                static_cast<unsigned>(id), most, fallback);
                 });
  return fallback;
}

// libcurl's share lock callbacks: one mutex per kind of shared data, since reports run on the
// window thread and the worker thread at once. They run inside libcurl, so they are noexcept: a
// mutex that cannot be locked (it never happens with these) ends the process rather than
// unwinding through C.
struct ShareLocks {
  std::mutex kinds[CURL_LOCK_DATA_LAST];
};

void LockShare(CURL*, curl_lock_data data, curl_lock_access, void* locks) noexcept {
  static_cast<ShareLocks*>(locks)->kinds[data].lock();
}

void UnlockShare(CURL*, curl_lock_data data, void* locks) noexcept {
  static_cast<ShareLocks*>(locks)->kinds[data].unlock();
}

struct ShareCleanup {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};

}  // namespace

// Owns a share handle (connection, TLS session and DNS caches) and its locks; the locks are
// declared first so they outlive the handle (curl_share_cleanup takes them too).
class DownloadEngine::CacheShare {
 public:
  CacheShare() {
    std::unique_ptr<CURLSH, ShareCleanup> share(curl_share_init());
    if (!share) return;
    // The locks' target first: curl_share_cleanup calls the lock functions with it.
    const bool ready = curl_share_setopt(share.get(), CURLSHOPT_USERDATA, &locks_) == CURLSHE_OK &&
                       curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &LockShare) == CURLSHE_OK &&
                       curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &UnlockShare) == CURLSHE_OK &&
                       curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK &&
                       curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) == CURLSHE_OK &&
                       curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) == CURLSHE_OK;
    // Without its locks a share would be unsafe across threads: then no share at all.
    if (ready) share_ = std::move(share);
  }
  CURLSH* get() const { return share_.get(); }

 private:
  ShareLocks locks_;
  std::unique_ptr<CURLSH, ShareCleanup> share_;
};

DownloadEngine& DownloadEngine::Instance() {
  static DownloadEngine engine;
  return engine;
}

DownloadEngine::DownloadEngine()
    : m_reportUrl(res::LoadText(154)),
      m_curl(curl_easy_init()),
      m_transferShare(std::make_unique<CacheShare>()),
      m_reportShare(std::make_unique<CacheShare>()) {
  // The package's extra connections (net/CheckedDownload) live in transfers of their own, so
  // the shared handle keeps its connections in caches those connections see too: the package
  // then goes on over the configuration's connection, as a single transfer does.
  if (m_curl != nullptr && m_transferShare->get() != nullptr) {
    curl_easy_setopt(m_curl, CURLOPT_SHARE, m_transferShare->get());
  }
}

CURL* SharedTransferHandle() { return DownloadEngine::Instance().m_curl; }

CURLSH* SharedTransferCaches() { return DownloadEngine::Instance().m_transferShare->get(); }

std::string TransferErrorText(CURLcode code) { return curl_easy_strerror(code); }

CURLSH* DownloadEngine::ReportShareHandle() const { return m_reportShare->get(); }

DownloadEngine::~DownloadEngine() {
  if (m_curl != nullptr) {
    curl_easy_cleanup(m_curl);
    m_curl = nullptr;
  }
}

TransferLimits LoadTransferLimits() {
  TransferLimits limits;
  limits.stallSeconds = LimitSeconds(kStallLimitString, limits.stallSeconds);
  limits.connectSeconds = LimitSeconds(kConnectLimitString, limits.connectSeconds);
  return limits;
}

long LoadReportSeconds() { return LimitSeconds(kReportLimitString, kDefaultReportSeconds, kMaxReportSeconds); }

bool LoadReportWarmUp() {
  const std::string text = res::LoadText(kReportWarmUpString);
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  static std::once_flag told;
  std::call_once(told, [] {
    std::fprintf(stderr, "resource string %u is not 0 or 1; the report warm-up stays off\n",
                 static_cast<unsigned>(kReportWarmUpString));
  });
  return false;
}

void SetTransferLimits(CURL* curl) {
  const TransferLimits limits = LoadTransferLimits();
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, limits.stallSeconds);
  curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, limits.connectSeconds);
}

}  // namespace cvn
