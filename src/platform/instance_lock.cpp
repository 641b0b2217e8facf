#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace cvn::instance {
namespace {

// The lock file, open from the first try until the process ends; g_taken once it holds the
// lock. Main thread only.
UniqueFd g_file;
bool g_taken = false;

bool IsFolder(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

std::string LockFolder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  return IsFolder(runtime) ? std::string(runtime) : paths::HomeFolder() + "/.cache";
}

}  // namespace

std::string LockFilePath(const std::string& display) {
  std::string key;
  for (const char c : display) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    key += plain ? c : '_';
  }
  return LockFolder() + "/cvn_lx-" + key + ".lock";
}

Lock TryTake(const std::string& display) {
  if (g_taken) return Lock::kTaken;
  if (!g_file) {
    ::mkdir(LockFolder().c_str(), 0700);  // the fallback folder may not be there yet
    // Close-on-exec: the game the launcher starts must not keep the lock after the launcher
    // ends.
    g_file = UniqueFd(::open(LockFilePath(display).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!g_file) return Lock::kNoLock;
  }
  while (::flock(g_file.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return errno == EWOULDBLOCK ? Lock::kHeld : Lock::kNoLock;
  }
  g_taken = true;
  return Lock::kTaken;
}

}  // namespace cvn::instance
