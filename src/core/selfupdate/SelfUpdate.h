// The launcher updates itself: a signed configuration's "launcher" member naming a build greater
// than the running one brings that build beside the installed copy, checks it and swaps it in
// (core/selfupdate/Swap.h); the application then becomes the new build (exec), handing over the
// instance lock, before it has shown any window or sent any report.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/config/DownloadConfig.h"
#include "core/selfupdate/Swap.h"

namespace cvn::selfupdate {

// What a start does with the member (pure): nothing (with a record saying why, or none when
// there is no member or it names the running build), or fetch the build it names.
enum class Action { kNothing, kFetch };
struct Plan {
  Action action = Action::kNothing;
  std::string record;  // for the log; empty: nothing to say
};
// `signedConfig`: the configuration was taken with the publisher's signature (string 172);
// `failed`: the build remembered as failed. An unsigned configuration's member is ignored, a
// malformed one refused; a build not greater than the running one, or the failed one, is not
// fetched.
Plan Judge(const DownloadConfig& config, bool signedConfig, std::uint32_t running, std::optional<std::uint32_t> failed);

// Receives each record of the road, in order.
using Log = std::function<void(const std::string&)>;

// Main thread, once the configuration is taken and before anything else is done with it. The
// road of a newer build (Judge), with one record per step:
// - an installed copy already of that build (a start from another copy than the installed one):
//   it is the one to run;
// - otherwise the file is downloaded to `files.fresh` by the package download's road (the
//   transfer limits, the free-space check, and a cut download continued at the next start), and
//   checked: its SHA-256, then that it is a launcher file whose resource block reads and whose
//   build is the one named. A file that fails is removed and the running launcher goes on;
// - then the swap.
// Gives the launcher file this process is to become (exec), or nothing when it goes on as it is.
std::optional<std::string> TakeNewerBuild(const DownloadConfig& config, bool signedConfig, const Files& files,
                                          const Log& log);

// This process could not become the launcher file TakeNewerBuild gave (`why`): after a swap the
// build is remembered as failed and the previous copy put back. The record.
std::string AfterFailedHandOver(const Files& files, const std::string& why);

// Whether the deployment asks for the report "launcher_update" once a new build has shown its
// window: resource string 178, "1" on; missing, empty or "0" off, any other text off too (said
// once on standard error).
inline constexpr std::uint32_t kUpdateReportString = 178;
bool ReportsLauncherUpdate();

// The running launcher's files of an update, from the current folder (the installation folder)
// and the installed copy's host path.
Files FilesBeside(const std::string& installed);

}  // namespace cvn::selfupdate
