#include "core/install/Install.h"

#include <charconv>
#include <filesystem>
#include <iostream>
#include <utility>
#include <vector>

#include "core/install/PieceRoad.h"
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

std::atomic<bool> g_bDownloadFinished{false};

namespace {

using namespace std::chrono_literals;

// The records keep the source name they were always written with.
constexpr const char* kSource = "MainDlg";

constexpr std::uint32_t kWorkerPausesString = 174;
constexpr long kMaxPauseMs = 10000;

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
void InstallRelease(const GameFolder& game, const std::string& version, const sevenzip::Extractor& extractor,
                    const std::u16string& archive, sevenzip::ExtractOptions options, std::string digest) {
  if (!game.host) throw ArchiveError("cannot install into " + game.path + ": invalid path");
  std::vector<sevenzip::ExtractOptions::File> written;
  options.written = &written;
  // The record and the journal are the launcher's: a package holding either is refused before
  // anything of it is written.
  options.reservedNames = kControlFiles;
  ReleaseRecord record{version, std::move(digest), {}};
  const bool update = fs::GetAttributes(text::Widen(game.program)).has_value();
  if (!update) {
    extractor.Extract(archive, text::Widen(game.path), options);
    record.files = std::move(written);
    CheckReleaseIsWhole(*game.host, record);
    if (!WriteRecord(*game.host, record)) throw ArchiveError("cannot write the release record in " + game.path);
    return;
  }
  if (!game.stagingPath) {
    throw ArchiveError("cannot update " + game.path + ": its staging folder " + game.stagingHost.value_or("") +
                       " has no drive-letter form");
  }
  try {
    extractor.Extract(archive, text::Widen(*game.stagingPath), options);
  } catch (...) {
    // Nothing of it reached the game folder; what was staged is of no further use.
    std::error_code ec;
    std::filesystem::remove_all(*game.stagingHost, ec);
    throw;
  }
  record.files = std::move(written);
  MoveInStagedRelease(*game.host, record);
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
    : config_(std::move(config)),
      game_(MakeGameFolder(config_.path)),
      view_(view),
      report_(std::move(report)),
      pauses_(pauses) {}

Install::~Install() { Join(); }

bool Install::GameIsCurrent() {
  const bool named = !config_.version.empty();
  if (named && game_.host) {
    if (const std::string done = FinishPendingUpdate(*game_.host); !done.empty()) LogInfo(kSource, 427, done);
  }
  bool current = fs::GetAttributes(text::FitBuffer(text::Widen(game_.program), 1024)).has_value();
  if (current && named) {
    const std::optional<ReleaseRecord> record = game_.host ? ReadRecord(*game_.host) : std::nullopt;
    current = record && record->version == config_.version;
    // The same name with another package (a package mended under the same version) is an update.
    // A release recorded without a digest cannot be compared: it stays current.
    const bool otherPackage = current && !config_.packageSha256.empty() && !record->packageSha256.empty() &&
                              record->packageSha256 != text::AsciiLower(config_.packageSha256);
    current = current && !otherPackage && ReleaseIsWhole(*game_.host, *record);
    LogInfo(kSource, 428,
            (current ? "release current:" : "update to version ") + config_.version +
                (otherPackage ? " (another packageSha256 than the installed one's)" : ""));
    // With a manifest, the installed files are checked by their stamps: one lstat each.
    if (current && HasManifest(config_) && !InstalledFilesHold(*game_.host, config_.manifestSha256)) {
      LogInfo(kSource, 431, "repair check: the game folder changed since release " + config_.version + " was checked");
      current = false;
    }
  }
  return current;
}

void Install::Start() {
  if (worker_.joinable() || poller_.joinable()) return;
  worker_ = std::thread([this] {
    DownloadThreadProc(*this);
    workerDone_.store(true);
  });
  poller_ = std::thread([this] {
    ProgressThreadProc(*this);
    pollerDone_.store(true);
  });
}

void Install::Join() {
  if (!worker_.joinable() && !poller_.joinable()) return;
  Stop();
  view_.WaitFor([this] { return workerDone_.load() && pollerDone_.load(); });
  worker_.join();
  poller_.join();
}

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
  const std::u16string folder = text::Widen(game_.path);
  LogInfo(kSource, 364, " packageName:" + config_.packageName + ", path:" + game_.path);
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
    InstallRelease(game_, config_.version, extractor, archive, options,
                   checkedDigest ? *checkedDigest : text::AsciiLower(config_.packageSha256));
  }
  if (HasManifest(config_) && game_.host) {
    const PieceRoadRequest request = PieceRequest();
    KeepManifestAfterPackage(request);
    RemoveEarlierPackages(config_, true, false, request.note);
  }
  report_("decode_end");
  LogInfo(kSource, 369, "7z decode end");
  if (!Pause(pauses_.beforeFinished)) throw ExtractionStopped("stopped before the finished state");
  view_.ShowStatus("下载完成");
  LogInfo(kSource, 375, "7z decode end2");
}

bool Install::UsesPieces() const {
  if (!HasManifest(config_) || !game_.host || !fs::GetAttributes(text::Widen(game_.program))) return false;
  return ReadRecord(*game_.host).has_value();
}

PieceRoadRequest Install::PieceRequest() {
  return {&config_, game_.host.value_or(""), &stop_, &progress_,
          [](const std::string& record) { LogInfo(kSource, 432, record); }};
}

bool Install::RunPieceRoad() {
  const PieceRoadRequest request = PieceRequest();
  const PieceRoadResult prepared = PrepareByPieces(request);
  if (prepared.end == PieceRoadResult::End::kStopped) {
    LogStopped();
    return true;
  }
  if (prepared.end == PieceRoadResult::End::kPackage) return false;
  LogInfo(kSource, 346, "download end");
  report_("download_end");
  try {
    view_.ShowStatus("正在安装...");
    report_("decode_start");
    LogInfo(kSource, 433, "update move-in start");
    MoveInByPieces(request, prepared.outcome);
    report_("decode_end");
    LogInfo(kSource, 434, "update move-in end");
    if (!Pause(pauses_.beforeFinished)) {
      LogStopped();
      return true;
    }
    view_.ShowStatus("下载完成");
  } catch (const std::exception& e) {
    if (stopping()) {
      LogStopped();
      return true;
    }
    LogInfo(kSource, 378, e.what());
    std::cout << e.what() << std::endl;
    view_.ShowFailure();
  }
  return true;
}

void Install::RunWorker() {
  report_("download_start");
  LogInfo(kSource, 344, "download start");
  if (UsesPieces() && RunPieceRoad()) return;
  CURLcode code = CURLE_FAILED_INIT;
  std::optional<std::string> checkedDigest;
  std::string statusCause;
  const auto note = [](const std::string& record) { LogInfo(kSource, 345, record); };
  if (DownloadEngine::Instance().HasTransferHandle()) {
    PackageResult download =
        DownloadPackageFile({config_.gamePath, config_.packageName, config_.packageSha256, note, &stop_, &progress_});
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
  // A checked package may be continued or already there: its progress counts the bytes already
  // in the file as received, so the bar's range starts at 0 to show the whole package.
  const bool fromZero = PackageIsChecked(config_);
  for (;;) {
    if (until != nullptr && until->load()) return 0;
    // Two separate reads: a pass may combine figures of two progress calls.
    const std::int32_t now = progress_.now();
    const std::int32_t total = progress_.total();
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

unsigned DownloadThreadProc(Install& install) {
  try {
    install.RunWorker();
  } catch (...) {
    // Nothing may leave the thread; whatever happened, the work is over.
  }
  g_bDownloadFinished.store(true);
  return 1;
}

unsigned ProgressThreadProc(Install& install) {
  try {
    return install.PollProgress(nullptr);
  } catch (...) {
    return 1;
  }
}

unsigned ProgressThreadProcUntil(Install& install, const std::atomic<bool>& stop) {
  try {
    return install.PollProgress(&stop);
  } catch (...) {
    return 1;
  }
}

}  // namespace cvn
