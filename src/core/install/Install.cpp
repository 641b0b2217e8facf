#include "core/install/Install.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "core/install/Release.h"
#include "net/DownloadEngine.h"
#include "net/Md5.h"
#include "net/PackageDownload.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;

// The records keep the source name they were always written with.
constexpr const char* kSource = "MainDlg";

constexpr std::uint32_t kWorkerPausesString = 174;
constexpr long kMaxPauseMs = 10000;

// The file whose presence means "the game is installed" (the start-up test and the portal's game
// start look for it): extracted last.
constexpr std::string_view kGameProgram = "cvn.exe";

// Whether the package download takes the configured SHA-256 into account (continuing a partial
// package file, keeping a complete one). A malformed figure cannot get past the configuration
// check; should one arrive here, the plain download runs and the install refuses the package.
bool PackageIsChecked(const DownloadConfig& config) { return IsHexDigits(config.packageSha256, 64); }

// A package reply with an HTTP status other than a success is still installed when it is a good
// package, as it always was; when the install then fails, the status is named as the cause
// ("package ./cvn/game.7z: HTTP 404 from <address>"). Empty for a success or no reply.
std::string PackageStatusCause(const DownloadConfig& config, long status) {
  if (status == 0 || (status >= 200 && status <= 299)) return {};
  return "package " + config.packageName + ": HTTP " + std::to_string(status) + " from " + config.gamePath;
}

std::optional<long> PauseMs(std::string_view text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0 || value > kMaxPauseMs) {
    return std::nullopt;
  }
  return value;
}

// Worker thread: the install of a named release. A game folder holding the game is updated: the
// package goes into the staging folder (its free space checked there), and only a complete,
// checked extraction is moved in. Either way the record of the release is written last.
void InstallRelease(const DownloadConfig& config, const sevenzip::Extractor& extractor, const std::u16string& archive,
                    sevenzip::ExtractOptions options, const std::optional<std::string>& checkedDigest) {
  const auto gameFolder = paths::ToHost(config.path);
  if (!gameFolder) throw ArchiveError("cannot install into " + config.path + ": invalid path");
  std::vector<sevenzip::ExtractOptions::File> written;
  options.written = &written;
  // The record and the journal are the launcher's: a package holding either is refused before
  // anything of it is written.
  options.reservedNames = kControlFiles;
  ReleaseRecord record{config.version, checkedDigest ? *checkedDigest : text::AsciiLower(config.packageSha256), {}};
  const bool update = fs::GetAttributes(text::Widen(config.path) + u"/cvn.exe").has_value();
  if (!update) {
    extractor.Extract(archive, text::Widen(config.path), options);
    record.files = std::move(written);
    CheckReleaseIsWhole(*gameFolder, record);
    if (!WriteRecord(*gameFolder, record)) throw ArchiveError("cannot write the release record in " + config.path);
    return;
  }
  const std::string staging = StagingFolder(*gameFolder);
  try {
    extractor.Extract(archive, text::Widen(config.path + std::string(kStagingSuffix)), options);
  } catch (...) {
    // Nothing of it reached the game folder; what was staged is of no further use.
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    throw;
  }
  record.files = std::move(written);
  MoveInStagedRelease(*gameFolder, record);
}

}  // namespace

WorkerPauses ParseWorkerPauses(std::string_view text) {
  const std::size_t comma = text.find(',');
  if (comma == std::string_view::npos) return {};
  const auto finished = PauseMs(text.substr(0, comma));
  const auto firstRead = PauseMs(text.substr(comma + 1));
  if (!finished || !firstRead) return {};
  return WorkerPauses{std::chrono::milliseconds(*finished), std::chrono::milliseconds(*firstRead)};
}

WorkerPauses LoadWorkerPauses() { return ParseWorkerPauses(res::LoadText(kWorkerPausesString)); }

Install::Install(DownloadConfig config, InstallView& view, Reporter report, WorkerPauses pauses)
    : config_(std::move(config)), view_(view), report_(std::move(report)), pauses_(pauses) {}

void Install::Stop() {
  {
    // Under the mutex, so a pause cannot miss the wake between its check and its wait.
    std::lock_guard lock(pauseMutex_);
    stop_.store(true);
  }
  pauseWake_.notify_all();
}

bool Install::Pause(std::chrono::milliseconds pause) {
  std::unique_lock lock(pauseMutex_);
  return !pauseWake_.wait_for(lock, pause, [this] { return stop_.load(); });
}

void Install::LogStopped() { LogInfo(kSource, 380, "install stopped"); }

void Install::InstallPackage(const std::optional<std::string>& checkedDigest) {
  view_.ShowStatus("正在安装...");
  report_("decode_start");
  LogInfo(kSource, 358, "7z decode start");
  sevenzip::Library library(u"./cvn/7za.dll");
  sevenzip::Extractor extractor(library);
  const std::u16string archive = text::Widen(config_.packageName);
  const std::u16string folder = text::Widen(config_.path);
  LogInfo(kSource, 364, " packageName:" + config_.packageName + ", path:" + config_.path);
  if (!config_.packageSha256.empty()) {
    // Without a digest from the download (a malformed figure took the plain road) there is
    // nothing that could match: the package is refused.
    const std::string expected = text::AsciiLower(config_.packageSha256);
    const std::string actual = checkedDigest.value_or("none");
    if (actual != expected) {
      throw ArchiveError("package " + config_.packageName + " failed its SHA-256 check: expected " + expected +
                         ", got " + actual);
    }
  }
  sevenzip::ExtractOptions options;
  options.lastFile = kGameProgram;
  options.checkFreeSpace = true;
  options.stop = &stop_;
  if (config_.version.empty()) {
    extractor.Extract(archive, folder, options);
  } else {
    InstallRelease(config_, extractor, archive, options, checkedDigest);
  }
  report_("decode_end");
  LogInfo(kSource, 369, "7z decode end");
  if (!Pause(pauses_.beforeFinished)) throw ExtractionStopped("stopped before the finished state");
  view_.ShowStatus("下载完成");
  LogInfo(kSource, 375, "7z decode end2");
}

void Install::RunWorker() {
  report_("download_start");
  LogInfo(kSource, 344, "download start");
  const std::string& url = config_.gamePath;
  DownloadEngine& engine = DownloadEngine::Instance();
  CURLcode code = CURLE_FAILED_INIT;
  std::optional<std::string> checkedDigest;
  std::string statusCause;
  const auto note = [](const std::string& record) { LogInfo(kSource, 345, record); };
  if (engine.HasTransferHandle()) {
    PackageResult download = DownloadPackageFile({url, config_.packageName, config_.packageSha256, note, &stop_});
    code = download.code;
    if (PackageIsChecked(config_)) checkedDigest = std::move(download.sha256);
    statusCause = PackageStatusCause(config_, download.status);
    if (stopping()) {
      LogStopped();
      return;
    }
    std::cout << "download CURLcode:" << static_cast<int>(code) << std::endl;
  }
  if (code != CURLE_OK) {
    LogInfo(kSource, 345,
            "download CURLcode:" + std::to_string(static_cast<int>(code)) + " (" + TransferErrorText(code) + ")");
  }
  LogInfo(kSource, 346, "download end");
  report_("download_end");
  if (code != CURLE_OK) {
    // Said as a failed install is said: otherwise the label would read "下载中" for good and the
    // portal would answer that the game is still downloading.
    if (!stopping()) view_.ShowFailure();
    return;
  }
  try {
    InstallPackage(checkedDigest);
  } catch (const std::exception& e) {
    if (stopping()) {
      // Whatever ended the extraction then, it was asked to end: no failure to show.
      LogStopped();
      return;
    }
    // ArchiveError from the extraction kit, or a failure of the program itself (out of memory)
    // on the way: the user learns that the install did not happen either way. A package that
    // came with an error status was the server's error page: that is the cause.
    const std::string why = statusCause.empty() ? std::string(e.what()) : statusCause;
    LogInfo(kSource, 378, why);
    std::cout << why << std::endl;
    view_.ShowFailure();
  }
}

unsigned Install::PollProgress(const std::atomic<bool>* until) {
  if (!Pause(pauses_.beforeFirstRead)) return 0;
  bool first = true;
  // A checked package may be continued or already there: its counters count the bytes already
  // in the file as received, so the bar's range starts at 0 to show the whole package.
  const bool fromZero = PackageIsChecked(config_);
  for (;;) {
    if (until != nullptr && until->load()) return 0;
    DownloadEngine::Instance();
    // Two separate reads: a pass may combine figures of two progress calls.
    const std::int32_t now = DownloadEngine::m_ulnow.load(std::memory_order_relaxed);
    const std::int32_t total = DownloadEngine::m_ultotal.load(std::memory_order_relaxed);
    if (now != 0 && total != 0) {
      const bool setRange = std::exchange(first, false);
      // The first figures seen are the range's low limit (0 for a checked package).
      view_.ShowProgress(setRange, fromZero ? 0 : now, total, now);
      LogInfo(kSource, 406, "m_ulnow:" + std::to_string(now) + ",m_ultotal:" + std::to_string(total));
      if (now == total) return 1;
    }
    if (!Pause(200ms)) return 0;
  }
}

}  // namespace cvn
