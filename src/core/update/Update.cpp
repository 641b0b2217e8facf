/*
 * Runs the update up to staging in a fixed order: fetch the manifest and check its digest, inspect
 * the installed files, plan the roads, and, for the patch or pieces road only, build into the
 * staging folder. Each step's failure ends the run with its error.
 */
#include "core/update/Update.h"

#include "core/install/Release.h"

namespace cvn::update {

UpdateOutcome PrepareUpdate(Source& source, const UpdateRequest& request) {
  UpdateOutcome out;
  if (std::string why = source.FetchWhole(request.manifestName, kMaxManifestBytes, out.manifestBytes); !why.empty()) {
    out.error = "cannot fetch the manifest: " + why;
    return out;
  }
  // FetchWhole reports no counts, so the manifest's single request and its bytes are added here.
  ++out.fetched.requests;
  out.fetched.bytes += out.manifestBytes.size();
  ManifestResult read = ReadStoredManifest(out.manifestBytes, request.manifestSha256);
  if (!read.manifest) {
    out.error = "manifest refused: " + read.error;
    return out;
  }
  out.manifest = std::move(read.manifest);
  const Installed installed = Inspect(request.gameFolder, *out.manifest, request.known, &out.hashed);
  out.plan =
      PlanUpdate(*out.manifest, request.gameFolder, installed, Differences(*out.manifest, installed), request.plan);
  // The callback sees the plan before any of it is fetched.
  if (request.planned) request.planned(out.plan);
  // The nothing and package roads return without building; the caller acts on plan.road.
  if (out.plan.road != Road::kPatch && out.plan.road != Road::kPieces) return out;
  const ApplyResult applied =
      ApplyPlan(out.plan, *out.manifest, request.gameFolder, StagingFolder(request.gameFolder), source, request.apply);
  out.fetched.bytes += applied.fetched.bytes;
  out.fetched.requests += applied.fetched.requests;
  out.error = applied.error;
  return out;
}

}  // namespace cvn::update
