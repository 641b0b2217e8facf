// The launcher's copy in the installation folder replaced by a newer build, and put back when the
// new build ends before it has shown its window.
//
// The swap keeps the installed copy as the previous one (a second name of the same file), notes
// the swap in the registry, then renames the checked new file over the installed copy's name:
// that name always holds a whole launcher, the old build or the new one, and the running process
// keeps its own file. The new build counts as good once its window is shown; until then the note
// stays, and a start that finds it once the process that swapped runs no launcher any more puts
// the previous copy back and remembers the build as failed. Every step is one system call or one
// registry write, so a process killed anywhere leaves a state the next start reads.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::selfupdate {

// The download and the previous copy, beside the installed copy in the installation folder's
// "cvn" (the uninstaller removes that folder, and with it both).
inline constexpr std::string_view kFreshCopy = "./cvn/launcher.new";
inline constexpr std::string_view kPreviousCopy = "./cvn/launcher.previous";

// Where an update's launcher files lie (host paths).
struct Files {
  std::string installed;  // the installed copy (string 149's target)
  std::string fresh;      // the new build, downloaded and checked
  std::string previous;   // the installed copy kept while the new build starts
};

// The update's notes: HKEY_LOCAL_MACHINE "SOFTWARE\vexa\cvn\LauncherUpdate", values "Pending"
// (a swap whose new build has not shown its window) and "Failed" (the last build that ended
// before its window, in decimal). The uninstaller leaves them.
inline constexpr std::u16string_view kStateKey = u"SOFTWARE\\vexa\\cvn\\LauncherUpdate";

// A swap not confirmed yet, kept as one text so that it changes in one write:
// "build=N previous=M pid=P copy=<the installed copy, drive-letter form>".
struct Pending {
  std::uint32_t build = 0;     // swapped in
  std::uint32_t previous = 0;  // kept as the previous copy
  std::int64_t pid = 0;        // the process that swapped it: its program becomes build N (exec)
  std::string copy;            // the installed copy
  bool operator==(const Pending&) const = default;
};
std::string FormatPending(const Pending& pending);
std::optional<Pending> ParsePending(std::string_view text);

std::optional<Pending> ReadPending();
std::optional<std::uint32_t> ReadFailedBuild();

// The steps of a swap in their order, for tests that end the process after one of them.
enum class SwapStep { kOldPreviousRemoved, kPreviousKept, kPendingNoted, kRenamed };
using StepWatch = std::function<void(SwapStep)>;

// Main thread. Puts the checked new file (build `build`) in place of the installed copy (build
// `previous`) for the process that then becomes the new build (exec): the previous copy kept, the
// swap noted with this process's id, the rename. Empty when done; otherwise why not, and the
// installed copy is as it was.
std::string Swap(const Files& files, std::uint32_t build, std::uint32_t previous, const StepWatch& watch = {});

// The new build cannot be started after a swap: it is remembered as failed and the previous copy
// put back at once. Empty when done, else why not.
std::string UndoSwap(const Files& files, const Pending& pending);

// At the start, once this launcher holds the instance lock and before its configuration: a swap
// whose new build ended before its window (the process noted runs no launcher) is undone, the
// build remembered as failed ("launcher build N failed, build M restored"); a swap that never got
// to its rename is forgotten. `previous`: the previous copy's host path.
struct Recovery {
  std::string record;     // for the log; empty when nothing was pending
  bool handOver = false;  // this process runs the build that failed: the restored copy is to run
  std::string installed;  // the installed copy's host path, once restored
};
Recovery RecoverAtStart(std::uint32_t runningBuild, const std::string& previous);

// The running launcher has shown its window: the swap that made this process build
// `runningBuild` is good, and the previous copy goes. The record, or empty when there was none.
std::string ConfirmShown(std::uint32_t runningBuild, const std::string& previous);

}  // namespace cvn::selfupdate
