#include "platform/instance_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::instance {
namespace {

// The lock file, open from the first try that found one until the process ends; g_taken once it
// holds the lock; g_why, why no folder had it. Main thread only.
UniqueFd g_file;
bool g_taken = false;
std::string g_why;

bool IsFolder(const char* path) {
  struct stat st {};
  return path != nullptr && path[0] == '/' && ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Letters, digits, '.' and '-' as they are; anything else '_'.
std::string FileNamePart(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const bool plain =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
    out += plain ? c : '_';
  }
  return out;
}

// The lock file in `folder` (made with `mode` when missing), open; or nothing, with why not.
UniqueFd OpenLockFile(const std::string& folder, mode_t mode, const std::string& name, std::string& why) {
  if (!file::CreateFolders(folder, mode)) {
    why = folder + ": " + std::strerror(errno);
    return {};
  }
  const std::string path = folder + "/" + name;
  // Close-on-exec: the game the launcher starts must not keep the lock after the launcher ends.
  // A link at the name is not followed; a FIFO there does not hold the start up.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd) {
    why = path + ": " + (errno == ELOOP ? "a symbolic link" : std::strerror(errno));
    return {};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    why = path + ": not a plain file";
    return {};
  }
  return fd;
}

// One try of the lock on the open lock file: 0 when taken, else errno.
int TryFlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The lock handed over by the launcher this program replaced (see kHandedLockVariable): its
// descriptor when it is this display's lock file, held through it; else nothing.
UniqueFd AdoptHandedLock(std::string_view display, const std::string& installFolder) {
  const std::string variable(kHandedLockVariable);
  const char* named = std::getenv(variable.c_str());
  if (named == nullptr) return {};
  const std::string digits(named);
  ::unsetenv(variable.c_str());
  int fd = -1;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), fd);
  struct stat held {};
  if (ec != std::errc() || end != digits.data() + digits.size() || fd <= 2 || ::fstat(fd, &held) != 0 ||
      !S_ISREG(held.st_mode)) {
    return {};
  }
  const std::string name = LockFileName(display);
  bool ours = false;
  for (const std::string& folder : LockFolders(installFolder)) {
    struct stat st {};
    ours = ours ||
           (::lstat((folder + "/" + name).c_str(), &st) == 0 && st.st_dev == held.st_dev && st.st_ino == held.st_ino);
  }
  // flock through the descriptor that holds the lock succeeds at once; through another one only
  // while nobody holds it, and then this one takes it.
  if (!ours || TryFlock(fd) != 0) return {};
  ::fcntl(fd, F_SETFD, ::fcntl(fd, F_GETFD) | FD_CLOEXEC);
  return UniqueFd(fd);
}

}  // namespace

std::string ServerKey(std::string_view display) {
  std::string_view name = display;
  std::string_view protocol;
  if (const std::size_t slash = name.find('/'); slash != std::string_view::npos && slash != 0) {
    protocol = name.substr(0, slash);
    name.remove_prefix(slash + 1);
  }
  const std::size_t colon = name.rfind(':');
  // No colon, or a DECnet name ("node::0"): kept whole.
  if (colon == std::string_view::npos || (colon > 0 && name[colon - 1] == ':')) return FileNamePart(display);
  const std::string_view number = name.substr(colon + 1).substr(0, name.substr(colon + 1).find('.'));
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || end != number.data() + number.size()) return FileNamePart(display);
  const std::string host = text::AsciiLower(name.substr(0, colon));
  const std::string transport = text::AsciiLower(protocol);
  const bool local =
      (host.empty() || host == "unix") && (transport.empty() || transport == "unix" || transport == "local");
  std::string key = local ? "" : FileNamePart(transport.empty() ? host : transport + "/" + host);
  return key + "_" + std::to_string(value);
}

std::string LockFileName(std::string_view display) { return "cvn_lx-" + ServerKey(display) + ".lock"; }

std::vector<std::string> LockFolders(const std::string& installFolder) {
  std::vector<std::string> folders;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (IsFolder(runtime)) folders.emplace_back(runtime);
  folders.push_back(paths::HomeFolder() + "/.cache");
  if (!installFolder.empty()) folders.push_back(installFolder + "/cvn");
  return folders;
}

Lock TryTake(std::string_view display, const std::string& installFolder) {
  if (g_taken) return Lock::kTaken;
  if (g_file) {
    const int err = TryFlock(g_file.get());
    if (err == 0) g_taken = true;
    return err == 0 ? Lock::kTaken : err == EWOULDBLOCK ? Lock::kHeld : Lock::kNoLock;
  }
  if (UniqueFd handed = AdoptHandedLock(display, installFolder)) {
    g_file = std::move(handed);
    g_taken = true;
    return Lock::kTaken;
  }
  g_why.clear();
  const std::string name = LockFileName(display);
  const std::vector<std::string> folders = LockFolders(installFolder);
  for (std::size_t i = 0; i < folders.size(); ++i) {
    // The runtime folder and the fallback under HOME are the user's alone; the installation
    // folder is made as the start-up makes it.
    const mode_t mode = i + 1 == folders.size() && !installFolder.empty() ? 0755 : 0700;
    std::string why;
    UniqueFd fd = OpenLockFile(folders[i], mode, name, why);
    if (fd) {
      const int err = TryFlock(fd.get());
      if (err == 0 || err == EWOULDBLOCK) {
        g_file = std::move(fd);
        g_taken = err == 0;
        return g_taken ? Lock::kTaken : Lock::kHeld;
      }
      why = folders[i] + "/" + name + ": " + std::strerror(err);
    }
    g_why += (g_why.empty() ? "" : "; ") + why;
  }
  return Lock::kNoLock;
}

std::string WhyNoLock() { return g_why; }

int HeldDescriptor() { return g_taken ? g_file.get() : -1; }

}  // namespace cvn::instance
