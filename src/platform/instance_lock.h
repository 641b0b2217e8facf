// The lock that one launcher per user and display holds for its whole run, so that a second
// launcher started before the first has its window knows there is one already.
#pragma once

#include <string>

namespace cvn::instance {

enum class Lock {
  kTaken,   // this process holds it now, until it ends (the kernel lets go of it then)
  kHeld,    // another running process holds it
  kNoLock,  // the lock file cannot be made or locked: nothing is known of other launchers
};

// The lock file: in the user's runtime folder ($XDG_RUNTIME_DIR), else in $HOME/.cache, one
// per X display (launchers on other displays cannot see each other's windows either).
std::string LockFilePath(const std::string& display);

// Tries to take the lock without waiting; the lock file stays open for later tries. Once taken
// the lock is kept until the process ends; started programs do not inherit it. Calling it
// again after kTaken gives kTaken. Main thread.
Lock TryTake(const std::string& display);

}  // namespace cvn::instance
