// One update or repair up to the move-in: the manifest fetched and checked against its
// configured digest, the installed files looked at, the road chosen and, for the patch and
// pieces roads, the changed files built and checked in the staging folder. The caller then
// moves them in with the journal (MoveInStagedRelease with RecordOf(manifest)) and keeps the
// new stamps (TakeStamps), or takes the package road when the plan says so.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/update/Apply.h"
#include "core/update/Installed.h"
#include "core/update/Manifest.h"
#include "core/update/Plan.h"
#include "core/update/Source.h"

namespace cvn::update {

struct UpdateRequest {
  std::string gameFolder;      // host path
  std::string manifestName;    // the manifest's store name (the configured address's last part)
  std::string manifestSha256;  // the configured digest
  Known known;                 // the installed release's manifest and stamps, when kept
  PlanOptions plan;
  ApplyOptions apply;
  // Told the plan once it is made, before anything of it is fetched.
  std::function<void(const Plan&)> planned = {};
};

struct UpdateOutcome {
  std::string error;  // empty on success
  std::optional<Manifest> manifest;
  Plan plan;
  std::string manifestBytes;  // the manifest as fetched, to keep beside the stamps
  FetchCount fetched;         // the manifest included
  std::size_t hashed = 0;     // installed files read to learn their digest
};

UpdateOutcome PrepareUpdate(Source& source, const UpdateRequest& request);

}  // namespace cvn::update
