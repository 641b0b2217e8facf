// The lock that one launcher per user and X server holds for its whole run, so that a second
// launcher started before the first has its window knows there is one already.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cvn::instance {

enum class Lock {
  kTaken,   // this process holds it now, until it ends (the kernel lets go of it then)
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
// until the process ends; started programs do not inherit it. Calling it again after kTaken
// gives kTaken. Main thread.
Lock TryTake(std::string_view display, const std::string& installFolder);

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
