// The install's road by pieces, for a configuration with a release manifest ("manifest",
// "manifestSha256"): an update or a repair that fetches only what the game folder lacks (a patch
// from the installed file, else the missing pieces, the installed files serving as seed), built
// and checked in the staging folder and moved in with the release's journal; the manifest and the
// stamps of the installed files kept in the installation folder for the next start's check; the
// packages of earlier releases removed once a newer one is installed.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/config/DownloadConfig.h"
#include "core/update/Update.h"
#include "net/Transfer.h"

namespace cvn {

// In the installation folder: the installed release's manifest as fetched, the stamps of its
// files, and the packages the launcher downloaded (one path a line).
inline constexpr const char* kKeptManifest = "./cvn/release.manifest";
inline constexpr const char* kKeptStamps = "./cvn/release.stamps";
inline constexpr const char* kDownloadedPackages = "./cvn/packages.list";

// Whether the configuration asks for the road by pieces.
bool HasManifest(const DownloadConfig& config);

// The warm start's check: whether the kept stamps were taken against this manifest with every
// file there, and every file still has its stamp (one lstat per file, nothing read).
bool InstalledFilesHold(const std::string& gameFolder, const std::string& manifestSha256);

struct PieceRoadRequest {
  const DownloadConfig* config = nullptr;
  std::string gameFolder;  // host path
  const std::atomic<bool>* stop = nullptr;
  TransferProgress* progress = nullptr;
  std::function<void(const std::string&)> note;  // the road's log records
};

struct PieceRoadResult {
  enum class End {
    kStaged,   // the changed files wait in the staging folder (or nothing needed building)
    kPackage,  // the road by pieces cannot serve: the package is fetched as without a manifest
    kStopped,
  };
  End end = End::kPackage;
  update::UpdateOutcome outcome;
};

// Worker thread: the manifest fetched and checked, the road chosen and said, the changed files
// built in the staging folder. Nothing in the game folder changes.
PieceRoadResult PrepareByPieces(const PieceRoadRequest& request);

// Worker thread, after kStaged: the journalled move-in (or, with nothing built, the record of
// the release), then the manifest and the new stamps kept. Throws std::runtime_error when the
// move-in fails (the journal stays for the next start).
void MoveInByPieces(const PieceRoadRequest& request, const update::UpdateOutcome& outcome);

// Worker thread, after a package install of a release with a manifest: fetches the manifest and
// keeps it with the stamps of the files as extracted, so the next start checks them by stamp.
// Failures are only logged: the next start then reads the files once.
void KeepManifestAfterPackage(const PieceRoadRequest& request);

// Once a release is installed and recorded: removes the packages of earlier releases the
// launcher downloaded (with their parts record and partial mark). The configured package stays
// when it was `downloaded` for this release (it is noted then) or the release was only
// `repaired`.
void RemoveEarlierPackages(const DownloadConfig& config, bool downloaded, bool repaired,
                           const std::function<void(const std::string&)>& note);

}  // namespace cvn
