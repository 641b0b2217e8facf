/*
 * Runs the install's road by pieces on the worker thread. PrepareByPieces loads what the last
 * update kept, lets update::PrepareUpdate plan the road and stage the changed files through an
 * HttpSource, and logs the road and the bytes fetched. MoveInByPieces comes only after a kStaged
 * result: it moves the staged files in (or, with nothing built, only writes the record), then
 * keeps the manifest and the new stamps. KeepManifestAfterPackage keeps them after a package
 * install instead. RemoveEarlierPackages trims the packages list last, once a release is recorded.
 */
#include "core/install/PieceRoad.h"

#include <algorithm>
#include <cstdio>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "core/install/Release.h"
#include "core/update/HttpSource.h"
#include "net/PackageParts.h"
#include "platform/file.h"

namespace cvn {
namespace {

// The installed release as the last update or check left it: its manifest and its files' stamps.
struct Kept {
  // known() points into these optionals, so its pointers last only as long as this Kept does.
  std::optional<update::Manifest> manifest;
  std::optional<update::Stamps> stamps;
  update::Known known() const { return {manifest ? &*manifest : nullptr, stamps ? &*stamps : nullptr}; }
};

// The stamps are read first because the kept manifest is checked against the digest they name; a
// manifest that fails drops the stamps too, so the result holds both or neither.
Kept LoadKept() {
  Kept kept;
  const auto stampsText = file::ReadFile(kKeptStamps);
  if (stampsText) kept.stamps = update::ParseStamps(*stampsText);
  const auto stored = file::ReadFile(kKeptManifest);
  if (kept.stamps && stored) kept.manifest = update::ReadStoredManifest(*stored, kept.stamps->manifestSha256).manifest;
  if (!kept.manifest) kept.stamps.reset();
  return kept;
}

// The manifest first: stamps never name a manifest that is not there.
bool Keep(const std::string& manifestBytes, const update::Stamps& stamps) {
  // Removing the stamps before either write means a failure between the two writes leaves a
  // manifest without stamps, which LoadKept reads as nothing kept.
  std::remove(kKeptStamps);
  return file::WriteReplacing(kKeptManifest, manifestBytes) &&
         file::WriteReplacing(kKeptStamps, update::StampsText(stamps));
}

std::string RoadText(const update::Plan& plan, const std::string& version) {
  if (plan.road == update::Road::kNothing)
    return "update by pieces: nothing to fetch, the game folder holds release " + version;
  std::string text = "update by pieces: road " + std::string(update::RoadName(plan.road)) + ", " +
                     std::to_string(plan.builds.size()) + " files, " + std::to_string(plan.fetchBytes) +
                     " bytes to fetch (";
  // A patch total of 0 is read as no patch serving the update, not as a free patch.
  text += plan.patchRoadBytes == 0 ? std::string("no patch serves") : "patches " + std::to_string(plan.patchRoadBytes);
  text += ", pieces " + std::to_string(plan.pieceRoadBytes) + ", the package " + std::to_string(plan.packageBytes) +
          " bytes)";
  if (plan.road == update::Road::kPackage) text += ": the package is fetched";
  return text;
}

std::vector<std::string> DownloadedPackages() {
  std::vector<std::string> list;
  const auto text = file::ReadFile(kDownloadedPackages);
  if (!text) return list;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Empty lines are skipped, so an empty list file, or one ending in a newline, adds no empty
    // path.
    if (!line.empty()) list.push_back(line);
  }
  return list;
}

}  // namespace

bool HasManifest(const DownloadConfig& config) {
  // All three settings must be present; missing any one of them sends the install down the package
  // road.
  return !config.manifest.empty() && !config.manifestSha256.empty() && !config.version.empty();
}

bool InstalledFilesHold(const std::string& gameFolder, const std::string& manifestSha256) {
  const auto text = file::ReadFile(kKeptStamps);
  const auto stamps = text ? update::ParseStamps(*text) : std::nullopt;
  return stamps && update::StampsHold(gameFolder, *stamps, manifestSha256);
}

PieceRoadResult PrepareByPieces(const PieceRoadRequest& request) {
  PieceRoadResult result;
  const DownloadConfig& config = *request.config;
  std::string base, name;
  if (!update::SplitManifestAddress(config.manifest, base, name)) {
    request.note("update by pieces: the manifest's address " + config.manifest +
                 " ends in no store name; the package is fetched");
    return result;
  }
  const Kept kept = LoadKept();
  std::uint64_t total = 0;
  // total starts at 0 and is set only by the planned callback, so progress reported before the
  // plan arrives shows an unknown total.
  update::HttpSource source(base, request.stop, [&](std::uint64_t now) {
    if (request.progress != nullptr) request.progress->ShowUnfinished(now, total);
  });
  update::UpdateRequest update{request.gameFolder, name, config.manifestSha256, kept.known(), {}, {}};
  update.apply.batching = update::HttpSource::Batches();
  update.apply.stop = request.stop;
  update.planned = [&](const update::Plan& plan) {
    total = plan.fetchBytes;
    request.note(RoadText(plan, config.version));
  };
  result.outcome = update::PrepareUpdate(source, update);
  const update::UpdateOutcome& out = result.outcome;
  // The stop is checked before the error, so an update that failed because it was stopped ends as
  // kStopped and logs no failure.
  if (request.stop != nullptr && request.stop->load()) {
    result.end = PieceRoadResult::End::kStopped;
    return result;
  }
  if (!out.error.empty()) {
    request.note("update by pieces failed: " + out.error + "; the package is fetched");
    return result;
  }
  // A plan that chose the package returns the default kPackage end; RoadText has already said so.
  if (out.plan.road == update::Road::kPackage) return result;
  request.note("update by pieces: fetched " + std::to_string(out.fetched.bytes) + " bytes in " +
               std::to_string(out.fetched.requests) + " requests, the package is " +
               std::to_string(out.plan.packageBytes) + " bytes");
  if (request.progress != nullptr) {
    // A floor of 1000 gives the bar a range even when nothing was fetched: 0 bytes shows 1000 of
    // 1000, and the equal figures let the poller end.
    const std::uint64_t shown = std::max<std::uint64_t>(out.fetched.bytes, 1000);
    request.progress->Show(shown, shown);
  }
  result.end = PieceRoadResult::End::kStaged;
  return result;
}

void MoveInByPieces(const PieceRoadRequest& request, const update::UpdateOutcome& outcome) {
  const update::Manifest& manifest = *outcome.manifest;
  const std::optional<ReleaseRecord> before = ReadRecord(request.gameFolder);
  // The same version as the recorded one means the files were rebuilt in place, which is a repair
  // rather than an update.
  const bool repair = before && before->version == manifest.version;
  const ReleaseRecord record = update::RecordOf(manifest);
  // With nothing built there is no staging folder to move in, so only the record is written.
  if (outcome.plan.road == update::Road::kNothing) {
    if (!WriteRecord(request.gameFolder, record)) {
      throw std::runtime_error("cannot write the release record in " + request.gameFolder);
    }
  } else {
    MoveInStagedRelease(request.gameFolder, record);
  }
  if (repair) {
    for (const update::Build& b : outcome.plan.builds) request.note("repaired " + manifest.files[b.file].path);
  }
  const update::Stamps stamps = update::TakeStamps(request.gameFolder, manifest, request.config->manifestSha256);
  if (!Keep(outcome.manifestBytes, stamps))
    request.note("update by pieces: the stamps of the installed files cannot be kept");
  // downloaded is false because this road fetched no package.
  RemoveEarlierPackages(*request.config, false, repair, request.note);
}

void KeepManifestAfterPackage(const PieceRoadRequest& request) {
  const DownloadConfig& config = *request.config;
  std::string base, name, stored;
  // Without a store name there is nothing to fetch, and the stamps are left as they are.
  if (!update::SplitManifestAddress(config.manifest, base, name)) return;
  update::HttpSource source(base, request.stop);
  std::string why = source.FetchWhole(name, update::kMaxManifestBytes, stored);
  std::optional<update::Manifest> manifest;
  if (why.empty()) {
    update::ManifestResult read = update::ReadStoredManifest(stored, config.manifestSha256);
    manifest = std::move(read.manifest);
    why = read.error;
  }
  if (!manifest) {
    // Stamps of an earlier release would only make the next start read every file again.
    std::remove(kKeptStamps);
    request.note("release manifest not kept: " + why);
    return;
  }
  update::Stamps stamps = update::TakeStamps(request.gameFolder, *manifest, config.manifestSha256);
  // The package's files are taken for the manifest's by their sizes alone (the package passed its
  // own digest); where they differ the stamps are left incomplete and the next start reads them.
  for (const update::FileEntry& f : manifest->files) {
    const auto it = stamps.files.find(f.path);
    // Links are skipped. A regular file whose stamped size differs from the manifest's marks the
    // stamps incomplete.
    if (!f.isLink() && it != stamps.files.end() && it->second.size != f.size) stamps.complete = false;
  }
  if (!Keep(stored, stamps)) request.note("release manifest not kept: cannot write " + std::string(kKeptStamps));
}

void RemoveEarlierPackages(const DownloadConfig& config, bool downloaded, bool repaired,
                           const std::function<void(const std::string&)>& note) {
  // The configured package is the installed release's when it was just downloaded, or when the
  // installed release was only repaired; a file of its name kept from before is an earlier one's.
  const bool current = downloaded || repaired;
  bool listed = false;
  for (const std::string& path : DownloadedPackages()) {
    // The configured package is kept and remembered as listed, so it stays in the rewritten list.
    if (current && path == config.packageName) {
      listed = true;
      continue;
    }
    // The package, its parts record and its partial mark are each removed, but only the package's
    // own removal is noted.
    for (const std::string& p : {path, PackagePartsPath(path), PartialMarkPath(path)}) {
      if (std::remove(p.c_str()) == 0 && p == path) note("removed the package of an earlier release: " + path);
    }
  }
  // The list ends up holding only the configured package, or nothing. With downloaded and repaired
  // both false, even a listed configured package is removed and the list is written empty.
  const std::string kept = downloaded || listed ? config.packageName + "\n" : std::string();
  if (!file::WriteReplacing(kDownloadedPackages, kept)) note("cannot write " + std::string(kDownloadedPackages));
}

}  // namespace cvn
