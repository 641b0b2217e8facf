// Builds the files of a plan in the staging folder: seeds copied from the installed files,
// pieces fetched, patches applied against the installed files. Every piece is checked against
// its SHA-256 before it is written, every patch's reference before it is used, and every built
// file against its SHA-256 at the end. The game folder is only read; what is built waits in the
// staging folder for the journalled move-in (MoveInStagedRelease), with RecordOf as its record.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/install/Release.h"
#include "core/update/Manifest.h"
#include "core/update/Plan.h"
#include "core/update/Source.h"

namespace cvn::update {

struct ApplyOptions {
  Batching batching;
  const std::atomic<bool>* stop = nullptr;  // checked between requests and files
  // Told the bytes fetched so far, after each request (the progress bar's figure).
  std::function<void(std::uint64_t)> progress;
};

struct ApplyResult {
  std::string error;  // empty on success
  FetchCount fetched;
};

// Runs a plan of the patch or pieces road. The staging folder is made afresh (anything left in
// it is removed first); on failure it is removed again, so nothing half built stays.
ApplyResult ApplyPlan(const Plan& plan, const Manifest& target, const std::string& gameFolder,
                      const std::string& staging, Source& source, const ApplyOptions& options = {});

// The release record of a manifest: its version, its package's digest and its files.
ReleaseRecord RecordOf(const Manifest& manifest);

}  // namespace cvn::update
