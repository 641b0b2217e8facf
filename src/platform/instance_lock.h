// The lock that one launcher per user and X server holds from its start until its window has
// gone, so that a second launcher started before the first has its window knows there is one
// already.
//
// The lock file carries a note from its last holder: empty while a launcher holds it, "released"
// once the holder let go of it on purpose (Release). The next holder reads the note as it takes
// the lock (ReleasedByHolder) and empties it. A launcher that waited for another one's window
// learns from it whether that launcher closed its window (it starts as a normal start) or ended
// without ever showing one (a failed start: it ends too).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvn::instance {

enum class Lock {
  kTaken,   // this process holds it now, until Release or its end (the kernel lets go of it then)
  kHeld,    // another running process holds it
  kNoLock,  // no place would take the lock file: nothing is known of other launchers
};

// The X server a display name leads to, as a part of a file name: the same for every name of one
// server. The screen is left out (":7" and ":7.0" are one server), and so is the local
// transport (":7", "unix:7" and "unix/:7" all reach the local server 7 through its socket):
// "_7". Another host keeps its name, in lower case ("localhost:10.0" gives "localhost_10"; a
// connection over the network may lead to another server than the local one of that number).
// A name this does not read (a socket path, a number missing) is kept whole, its characters
// other than letters, digits, '.' and '-' made '_'.
std::string ServerKey(std::string_view display);

// The folders the lock file may be in, in the order they are tried: the user's runtime folder
// ($XDG_RUNTIME_DIR, when it is an absolute path to a folder), $HOME/.cache, and
// `installFolder`/cvn (host path; left out when empty). Each holds "cvn_lx-<ServerKey>.lock".
std::vector<std::string> LockFolders(const std::string& installFolder);
std::string LockFileName(std::string_view display);

// Tries to take the lock without waiting, in the first of the folders above that will have it:
// a folder that cannot be made, a lock file that cannot be made or opened, or anything but a
// plain file at its name (a symbolic link is never followed) sends it on to the next folder. The
// first lock file opened decides, and stays open for later tries. Once taken the lock is kept
// until Release or the process's end; started programs do not inherit it. Calling it again after
// kTaken gives kTaken. Main thread.
Lock TryTake(std::string_view display, const std::string& installFolder);

// Lets go of the lock now, before the process ends, with the note "released" in the lock file,
// and closes the file: a launcher started from here on takes the lock. Nothing when this process
// does not hold it. Main thread.
//
// The launcher lets go once its window has left the screen, its install has stopped and its
// records are written out: what it still does then (the "close launch" report, the end of its
// web engine's processes) does not meet a new launcher's work. Handing the lock over across an
// exec (kHandedLockVariable) does not let go of it: the descriptor stays open and locked.
void Release();

// After a TryTake that gave kTaken: whether the holder before this process let go of the lock
// with Release (its window had come and gone) rather than ending without it. Main thread.
bool ReleasedByHolder();

// After kNoLock: why each folder would not have the lock file, for the log. Main thread.
std::string WhyNoLock();

// A launcher that replaces its program with another launcher's (exec) hands it the lock, so that
// the lock is never free between the two: the descriptor stays open across the exec and its
// number goes in this environment variable. TryTake in the new program takes it over when it is
// this display's lock file in one of the folders and held by this very descriptor (the variable
// is removed from the environment either way, so no program started later sees it).
inline constexpr std::string_view kHandedLockVariable = "CVN_HANDED_LOCK";
// The descriptor of the lock this process holds, or -1 when it holds none. Main thread.
int HeldDescriptor();

}  // namespace cvn::instance
