// Starting things the way the Windows shell's "open" does, and the process priority.
#pragma once

#include <string>
#include <string_view>

namespace cvn::shell {

// Show commands (only what callers here pass).
inline constexpr int kHide = 0;
inline constexpr int kShowNormal = 1;

// ShellExecute's "open" (an empty verb means the same). A ".bat" file is run by the batch
// interpreter (platform/batch.h) in a detached process: its own session, standard streams on
// /dev/null, no other descriptors, never waited for, so it outlives the caller. `file` is taken
// relative to `folder` (the current folder when empty), which is also the batch file's working
// folder; `parameters` become %1 .. %9 (blank-separated, double quotes group). The batch file is
// read before this returns; a missing or unreadable file gives false. There is no window to
// show or hide: `show` is accepted for the caller's sake.
//
// Anything else (an address such as "https://...", or a file or folder) goes to the desktop's
// default handler (see OpenUri).
//
// Forking runs the interpreter in the child without exec, so start batch files only from a
// single-threaded process (the uninstaller).
bool ShellOpen(std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
               std::u16string_view folder, int show);

// Opens an address with the desktop's default handler (GIO's default application for the
// scheme, e.g. the browser for "https:"). True when the handler was started; otherwise `whyNot`,
// when given, receives the desktop's reason.
bool OpenUri(std::string_view uri, std::string* whyNot = nullptr);

// Raises the process to the highest scheduling class it may get (real-time first-in-first-out at
// the top priority, else the lowest nice value); children start with normal scheduling again.
// Failures (no privilege) are ignored.
void RaiseToRealtimePriority();

}  // namespace cvn::shell
