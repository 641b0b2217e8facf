/*
 * Decides whether a signed configuration's launcher member calls for a newer build, downloads and
 * checks it, and leaves the swap and its undoing to Swap. TakeNewerBuild runs the road: the
 * running build and the remembered failed build go into Judge, the installed copy is read,
 * FetchAndCheck brings and verifies the file, then Swap puts it in place. AfterFailedHandOver
 * undoes a swap only when the pending note was written by this process.
 */
#include "core/selfupdate/SelfUpdate.h"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "core/selfupdate/LauncherFile.h"
#include "net/DownloadEngine.h"
#include "net/PackageDownload.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace cvn::selfupdate {
namespace {

std::string Build(std::uint32_t build) { return "launcher build " + std::to_string(build); }

// A launcher file as the log names it: its drive-letter form.
std::string Shown(const std::string& hostPath) {
  const auto drive = paths::FromHost(hostPath);
  return drive ? text::Narrow(*drive) : hostPath;
}

// The download and what the package download keeps beside it (its mark and its parts' record).
void RemoveDownload(const std::string& fresh) {
  // Each removal keeps its error to itself, so names that are not there are simply skipped.
  for (const char* suffix : {"", ".partial", ".parts"}) {
    std::error_code ec;
    std::filesystem::remove(fresh + suffix, ec);
  }
}

// Brings build `offer.build` into `files.fresh` and checks it. True when it is ready to be
// swapped in; otherwise the record says why and the running launcher goes on.
bool FetchAndCheck(const LauncherOffer& offer, const Files& files, std::uint32_t running, const Log& log) {
  const std::string name = Build(offer.build);
  const std::string goesOn = "; build " + std::to_string(running) + " goes on";
  const auto fresh = paths::FromHost(files.fresh);
  if (!fresh) {
    // The request takes the download's drive-letter path, so a fresh path without one ends here
    // before anything is fetched.
    log(name + " not downloaded: " + files.fresh + " has no drive-letter form" + goesOn);
    return false;
  }
  // No bar shows this file: the request has no progress of its own.
  PackageRequest request{offer.url, text::Narrow(*fresh), offer.sha256, log, nullptr, nullptr};
  const PackageResult result = DownloadPackageFile(request);
  // A failed transfer leaves its files in place; only a refusal below removes them.
  if (result.code != CURLE_OK) {
    log(name + " not downloaded: download CURLcode:" + std::to_string(result.code) + " (" +
        TransferErrorText(result.code) + ")" + goesOn);
    return false;
  }
  const auto refuse = [&](const std::string& why) {
    RemoveDownload(files.fresh);
    log(name + " refused: " + why + goesOn);
    return false;
  };
  // A status of 0 is not refused here; any other status outside 200 to 299 is.
  if (result.status != 0 && (result.status < 200 || result.status > 299)) {
    return refuse("HTTP " + std::to_string(result.status) + " from " + offer.url);
  }
  log(name + " downloaded");
  // The configured digest is lowered before the exact comparison, so a digest given in upper case
  // still matches.
  const std::string wanted = text::AsciiLower(offer.sha256);
  if (result.sha256 != wanted) return refuse("its SHA-256 is " + result.sha256 + ", not " + wanted);
  const LauncherFile file = ReadLauncherFile(files.fresh);
  if (!file.build) return refuse("it is no launcher file: " + file.why);
  // A launcher of another build than offered is refused even when newer: offered 7, read 8,
  // refused.
  if (*file.build != offer.build) {
    return refuse("it is build " + std::to_string(*file.build) + ", not " + std::to_string(offer.build));
  }
  log(name + " checked");
  return true;
}

}  // namespace

Plan Judge(const DownloadConfig& config, bool signedConfig, std::uint32_t running,
           std::optional<std::uint32_t> failed) {
  if (!config.launcher && config.launcherRefusal.empty()) return {};
  // The signature is checked first, so an unsigned configuration with a malformed member is logged
  // as ignored, not refused.
  if (!signedConfig) return {Action::kNothing, "launcher member ignored: the configuration is not signed"};
  if (!config.launcher) return {Action::kNothing, "launcher member refused: " + config.launcherRefusal};
  const LauncherOffer& offer = *config.launcher;
  // The same build again: every start after an update reads the member that brought it.
  if (offer.build == running) return {};
  if (offer.build < running) {
    return {Action::kNothing,
            Build(offer.build) + " ignored: the running launcher is build " + std::to_string(running)};
  }
  // An unset failed build never equals the offer. Running 5, offered 7, failed 7: nothing; offered
  // 8: fetch.
  if (failed == offer.build) return {Action::kNothing, Build(offer.build) + " ignored: it failed before"};
  return {Action::kFetch, Build(offer.build) + " found (running build " + std::to_string(running) + "): " + offer.url};
}

std::optional<std::string> TakeNewerBuild(const DownloadConfig& config, bool signedConfig, const Files& files,
                                          const Log& log) {
  const std::uint32_t running = RunningBuild();
  const Plan plan = Judge(config, signedConfig, running, ReadFailedBuild());
  if (!plan.record.empty()) log(plan.record);
  if (plan.action != Action::kFetch) return std::nullopt;
  const LauncherOffer& offer = *config.launcher;
  const std::string name = Build(offer.build);
  const std::string copy = Shown(files.installed);
  // The installed copy is read before any download, since this start may come from another copy
  // than the installed one.
  const LauncherFile installed = ReadLauncherFile(files.installed);
  if (!installed.build) {
    log(name + " not taken: the installed copy " + copy + " is no launcher file: " + installed.why);
    return std::nullopt;
  }
  if (*installed.build == offer.build) {
    log(name + " is the installed copy " + copy + ": it runs in place of build " + std::to_string(running));
    return files.installed;
  }
  // An installed copy newer than the offer stops the road even when the running build is older:
  // running 3, installed 9, offered 7.
  if (*installed.build > offer.build) {
    log(name + " ignored: the installed copy is build " + std::to_string(*installed.build));
    return std::nullopt;
  }
  if (!FetchAndCheck(offer, files, running, log)) return std::nullopt;
  // Taken before the swap, since afterwards the installed path holds the new build.
  const std::string kept = "build " + std::to_string(*installed.build);
  if (const std::string why = Swap(files, offer.build, *installed.build); !why.empty()) {
    log(name + " not swapped in: " + why + "; build " + std::to_string(running) + " goes on");
    return std::nullopt;
  }
  log(name + " swapped in at " + copy + ", " + kept + " kept as " + std::string(kPreviousCopy));
  return files.installed;
}

std::string AfterFailedHandOver(const Files& files, const std::string& why) {
  const auto pending = ReadPending();
  // No note, or one written by another process id: this process swapped nothing, so nothing is
  // undone.
  if (!pending || pending->pid != process::OwnId()) {
    return "the installed launcher " + Shown(files.installed) + " cannot start (" + why + "); build " +
           std::to_string(RunningBuild()) + " goes on";
  }
  // UndoSwap notes the build as failed before renaming the previous copy back, so Judge will not
  // fetch that build again.
  const std::string undone = UndoSwap(files, *pending);
  return Build(pending->build) + " cannot start (" + why + "); build " + std::to_string(pending->previous) +
         (undone.empty() ? " restored" : " cannot be restored: " + undone);
}

bool ReportsLauncherUpdate() {
  const std::string text = res::LoadText(kUpdateReportString);
  // Empty text and "0" are off without a message; only other text is reported, once per process.
  if (text.empty() || text == "0") return false;
  if (text == "1") return true;
  static std::once_flag told;
  std::call_once(told, [] {
    std::fprintf(stderr, "resource string %u is not 0 or 1; the report launcher_update stays off\n",
                 static_cast<unsigned>(kUpdateReportString));
  });
  return false;
}

Files FilesBeside(const std::string& installed) {
  // A name with no host form gives an empty path.
  return {installed, paths::ToHost(kFreshCopy).value_or(""), paths::ToHost(kPreviousCopy).value_or("")};
}

}  // namespace cvn::selfupdate
