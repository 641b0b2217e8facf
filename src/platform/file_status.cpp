/*
 * Reports what a path, or a name below an open folder, is without following a link there, turning
 * struct stat into Status, and wraps readlink, symlink, fchmod and fsync so failures return false
 * or nothing with errno set.
 */
#include "platform/file_status.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

namespace cvn::node {
namespace {

// Seconds scaled to nanoseconds plus the nanosecond part: 2 s and 5 ns give 2000000005.
std::int64_t Nanoseconds(const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

Kind KindOf(mode_t mode) {
  if (S_ISREG(mode)) return Kind::kFile;
  if (S_ISLNK(mode)) return Kind::kLink;
  if (S_ISDIR(mode)) return Kind::kFolder;
  return Kind::kOther;
}

Status FromStat(const struct stat& st) {
  Status s;
  s.kind = KindOf(st.st_mode);
  s.size = static_cast<std::uint64_t>(st.st_size);
  s.mtimeNs = Nanoseconds(st.st_mtim);
  s.ctimeNs = Nanoseconds(st.st_ctim);
  s.inode = static_cast<std::uint64_t>(st.st_ino);
  s.device = static_cast<std::uint64_t>(st.st_dev);
  // Type bits are dropped while setuid, setgid and sticky are kept: 0100755 gives 0755.
  s.mode = static_cast<std::uint32_t>(st.st_mode & 07777);
  return s;
}

}  // namespace

Status StatNoFollow(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return FromStat(st);
}

Folder::Folder(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}

Status Folder::StatNoFollow(const std::string& name) const {
  struct stat st {};
  // A folder that failed to open, or a failing fstatat, gives the default Status, kMissing.
  if (!fd_ || ::fstatat(fd_.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
  return FromStat(st);
}

std::optional<std::string> ReadLink(const std::string& path) {
  std::vector<char> buffer(PATH_MAX + 1);
  const ssize_t n = ::readlink(path.c_str(), buffer.data(), buffer.size());
  if (n < 0) return std::nullopt;
  // The buffer is one byte longer than PATH_MAX, so a target that fills it may have been cut short
  // and is refused.
  if (static_cast<std::size_t>(n) >= buffer.size()) {
    errno = ENAMETOOLONG;
    return std::nullopt;
  }
  return std::string(buffer.data(), static_cast<std::size_t>(n));
}

bool MakeLink(const std::string& target, const std::string& path) {
  return ::symlink(target.c_str(), path.c_str()) == 0;
}

bool SetMode(int fd, std::uint32_t mode) { return ::fchmod(fd, static_cast<mode_t>(mode & 07777)) == 0; }

bool Sync(int fd) { return ::fsync(fd) == 0; }

}  // namespace cvn::node
