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

std::atomic<std::int32_t> DownloadEngine::m_ulnow{0};
std::atomic<std::int32_t> DownloadEngine::m_ultotal{0};

DownloadEngine& DownloadEngine::Instance() {
  static DownloadEngine engine;
  return engine;
}

DownloadEngine::DownloadEngine()
    : m_reportUrl(res::LoadText(154)),
      m_curl(curl_easy_init()),
      m_transferShare(std::make_unique<CacheShare>()),
      m_reportShare(std::make_unique<CacheShare>()) {
  // The package's extra connections (net/CheckedDownload) live in a transfer of their own, so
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

int OnProgress(void* client, double dltotal, double dlnow, double, double) {
  const auto* package = static_cast<const PackageProgress*>(client);
  // Non-zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (package != nullptr && package->stop != nullptr && package->stop->load()) return 1;
  if (package != nullptr && package->counted) return 0;
  if (package != nullptr && !package->plain) {
    const auto base = static_cast<double>(package->base);
    const double total = package->judged && dltotal > 0 ? base + dltotal : 0.0;
    const double now = package->judged ? base + dlnow : base;
    const auto totalK = static_cast<std::int32_t>(total / 1000.0);
    auto nowK = static_cast<std::int32_t>(now / 1000.0);
    if (totalK > 0 && nowK >= totalK) nowK = totalK - 1;
    DownloadEngine::m_ultotal.store(totalK, std::memory_order_relaxed);
    DownloadEngine::m_ulnow.store(nowK, std::memory_order_relaxed);
    return 0;
  }
  DownloadEngine::m_ultotal.store(static_cast<std::int32_t>(dltotal / 1000.0), std::memory_order_relaxed);
  DownloadEngine::m_ulnow.store(static_cast<std::int32_t>(dlnow / 1000.0), std::memory_order_relaxed);
  return 0;
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<FILE*>(stream));
}

// Runs inside libcurl: nothing may be thrown from here.
std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream) {
  auto& out = *static_cast<std::stringstream*>(stream);
  const std::size_t n = size * count;
  try {
    const std::streamoff held = out.tellp();
    if (held < 0 || n > kMaxTextBody - static_cast<std::size_t>(held)) {
      out.setstate(std::ios::failbit);
      return 0;
    }
    out.write(data, static_cast<std::streamsize>(n));
    return out ? n : 0;
  } catch (...) {
    return 0;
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

CURLcode FetchText(const std::string& url, std::stringstream& body, long* status) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToStream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  SetTransferLimits(curl);
  const CURLcode rc = curl_easy_perform(curl);
  if (status != nullptr && curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, status) != CURLE_OK) *status = 0;
  return rc;
}

namespace {

// Runs inside libcurl: nothing may be thrown from here.
std::size_t WriteToShortText(char* data, std::size_t size, std::size_t count, void* stream) {
  auto& text = *static_cast<ShortText*>(stream);
  const std::size_t n = size * count;
  if (n > text.limit - text.body.size()) {
    text.tooLong = true;
    return 0;
  }
  try {
    text.body.append(data, n);
    return n;
  } catch (...) {
    return 0;
  }
}

}  // namespace

CURLcode FetchShortText(const std::string& url, ShortText& text) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToShortText);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &text);
  SetTransferLimits(curl);
  const CURLcode rc = curl_easy_perform(curl);
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &text.status) != CURLE_OK) text.status = 0;
  return rc;
}

namespace {}  // namespace

// A file download outside the launcher's package road (tests and the transfer probe): the
// transfer's own figures in the counters.
CURLcode DownloadToFile(const std::string& url, FILE* file) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  SetTransferLimits(curl);
  return curl_easy_perform(curl);
}

}  // namespace cvn
