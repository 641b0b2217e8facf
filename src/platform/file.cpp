/*
 * POSIX file helpers. Opens are done non-blocking and pass through a check that refuses anything
 * but regular files and then restores blocking mode. Writes go on through partial writes and
 * interruptions, either directly or through a buffering writer whose failure sticks. Files are
 * identified by device and inode, so a removal can confirm the file is still the one written.
 * WriteReplacing replaces a file through a temporary file and a rename; failures come back as
 * false or nullopt, with errno left to tell why.
 */
#include "platform/file.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <utility>

namespace cvn::file {
namespace {

// Keeps errno across clean-up calls.
class SavedErrno {
 public:
  // Captures errno now and restores it on destruction, so clean-up calls such as unlink cannot
  // overwrite the cause of a failure.
  SavedErrno() : value_(errno) {}
  ~SavedErrno() { errno = value_; }
  SavedErrno(const SavedErrno&) = delete;
  SavedErrno& operator=(const SavedErrno&) = delete;

 private:
  int value_;
};

// Makes sure an opened descriptor is a regular file and switches blocking back on.
UniqueFd RegularOnly(UniqueFd fd) {
  // An invalid descriptor passes through, with errno still set by open.
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (!S_ISREG(st.st_mode)) {
    // A directory gives EISDIR, and any other non-regular file (FIFO, device, socket) gives
    // EINVAL; errno is set after Reset so closing cannot change it.
    const int why = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    fd.Reset();
    errno = why;
    return fd;
  }
  const int flags = ::fcntl(fd.get(), F_GETFL);
  // Clears the O_NONBLOCK used for the open, so later reads and writes block normally.
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return UniqueFd();
  return fd;
}

}  // namespace

namespace {

// Writes all of `bytes` with `put(data, size, done)`, a write or pwrite of the rest, going on
// after partial writes and interruptions (see WriteAll).
template <typename Put>
bool WriteEvery(std::string_view bytes, std::size_t* written, Put put) {
  std::size_t done = 0;
  bool ok = true;
  while (done < bytes.size()) {
    // `done` is handed to `put` so that a positioned write can resume at the right offset.
    const ssize_t n = put(bytes.data() + done, bytes.size() - done, done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes counts as a full disk, so the loop cannot spin.
      if (n == 0) errno = ENOSPC;
      ok = false;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  // Reports the bytes written even on failure, e.g. 10 bytes with a first write of 4 and then an
  // error gives 4 and false.
  if (written != nullptr) *written = done;
  return ok;
}

}  // namespace

bool WriteAll(int fd, std::string_view bytes, std::size_t* written) {
  return WriteEvery(bytes, written,
                    [fd](const char* data, std::size_t size, std::size_t) { return ::write(fd, data, size); });
}

bool WriteAt(int fd, std::uint64_t offset, std::string_view bytes, std::size_t* written) {
  return WriteEvery(bytes, written, [fd, offset](const char* data, std::size_t size, std::size_t done) {
    // Each retry writes at offset + done, and the descriptor's file position is left unchanged.
    return ::pwrite(fd, data, size, static_cast<off_t>(offset + done));
  });
}

// The buffer is left uninitialised. With a size of 0, every non-empty write goes straight to the
// descriptor.
BufferedWriter::BufferedWriter(UniqueFd fd, std::size_t bufferSize)
    : fd_(std::move(fd)), buffer_(std::make_unique_for_overwrite<char[]>(bufferSize)), capacity_(bufferSize) {}

bool BufferedWriter::Flush() {
  if (used_ == 0) return true;
  // failed_ sticks, so later writes return false at once. The buffer is emptied even on failure,
  // and its bytes are dropped.
  failed_ = !WriteAll(fd_.get(), std::string_view(buffer_.get(), used_));
  used_ = 0;
  return !failed_;
}

bool BufferedWriter::Write(std::string_view bytes) {
  if (failed_) return false;
  // Bytes that fit are copied, and a buffer that becomes exactly full is flushed at once, e.g.
  // capacity 8, used 5, write 3.
  if (used_ + bytes.size() <= capacity_) {
    std::memcpy(buffer_.get() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return used_ < capacity_ || Flush();
  }
  if (!Flush()) return false;
  // After the flush, data of at least one buffer's size is written directly; smaller data starts a
  // new buffer, e.g. capacity 8, used 6, write 5 flushes 6 and keeps 5.
  if (bytes.size() >= capacity_) {
    failed_ = !WriteAll(fd_.get(), bytes);
    return !failed_;
  }
  std::memcpy(buffer_.get(), bytes.data(), bytes.size());
  used_ = bytes.size();
  return true;
}

bool BufferedWriter::Close() {
  // After a failure the flush is skipped, but close is still attempted so the descriptor is
  // released.
  const bool flushed = !failed_ && Flush();
  const bool closed = fd_.Close();
  return flushed && closed;
}

bool ReadAll(int fd, std::string& out) {
  // Appends to `out` without clearing it; on error, `out` keeps what was read so far.
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

UniqueFd OpenForReading(const std::string& path) {
  // Non-blocking, so that opening a FIFO does not wait for a writer before it can be refused.
  return RegularOnly(UniqueFd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)));
}

std::optional<std::string> ReadFile(const std::string& path) {
  UniqueFd fd = OpenForReading(path);
  std::string out;
  // An empty file gives an empty string, not nullopt.
  if (!fd || !ReadAll(fd.get(), out)) return std::nullopt;
  return out;
}

UniqueFd OpenForWriting(const std::string& path, Create how, mode_t mode) {
  // O_NOFOLLOW refuses a symbolic link as the last path component; `mode` applies only when the
  // file is created.
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  switch (how) {
    // kNew fails with EEXIST when the path exists, which CreateTemporary relies on.
    case Create::kNew: flags |= O_EXCL; break;
    case Create::kTruncate: flags |= O_TRUNC; break;
    case Create::kAppend: flags |= O_APPEND; break;
  }
  return RegularOnly(UniqueFd(::open(path.c_str(), flags, mode)));
}

UniqueFd OpenForUpdate(const std::string& path, mode_t mode) {
  // Opens an existing file or creates one, without truncating it.
  return RegularOnly(
      UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode)));
}

bool ReadPieces(int fd, const std::function<void(std::string_view)>& piece) {
  // One 1 MiB buffer is reused, so each view is valid only during its callback.
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  for (;;) {
    const ssize_t n = ::read(fd, buf.get(), kPiece);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    piece(std::string_view(buf.get(), static_cast<std::size_t>(n)));
  }
}

bool ReadPiecesAt(int fd, std::uint64_t from, std::uint64_t to, const std::function<void(std::string_view)>& piece) {
  constexpr std::size_t kPiece = std::size_t{1} << 20;
  const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  // Reads [from, to) and goes on after short reads; when from >= to it reads nothing and returns
  // true.
  while (from < to) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, to - from));
    const ssize_t n = ::pread(fd, buf.get(), want, static_cast<off_t>(from));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;  // the file is shorter than asked
      return false;
    }
    piece(std::string_view(buf.get(), static_cast<std::size_t>(n)));
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

std::optional<FileId> IdOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return FileId{st.st_dev, st.st_ino};
}

bool RemoveIfSame(const std::string& path, const FileId& id) {
  struct stat st {};
  // lstat does not follow a link at `path`. Anything that is not this very regular file gives
  // ESTALE and is left in place.
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (!S_ISREG(st.st_mode) || st.st_dev != id.device || st.st_ino != id.inode) {
    errno = ESTALE;
    return false;
  }
  return ::unlink(path.c_str()) == 0;
}

bool Sync(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  return fd && ::fsync(fd.get()) == 0;
}

std::optional<std::uint64_t> SizeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_size);
}

bool Resize(int fd, std::uint64_t size) {
  const auto at = static_cast<off_t>(size);
  // Sets the length, which may shrink or extend the file, and moves the file position to the new
  // end.
  return ::ftruncate(fd, at) == 0 && ::lseek(fd, at, SEEK_SET) == at;
}

bool Reserve(int fd, std::uint64_t size) {
  const auto length = static_cast<off_t>(size);
  // The system call itself, not posix_fallocate: where the file system has no way to set blocks
  // aside, glibc's fallback writes a byte into every block, as slow as writing the whole file.
  int rc = 0;
  do {
    rc = ::fallocate(fd, 0, 0, length);
  } while (rc != 0 && errno == EINTR);
  if (rc == 0) return true;
  // Only a file system without support for the call falls back; any other error fails.
  if (errno != EOPNOTSUPP && errno != ENOSYS) return false;
  const auto have = SizeOf(fd);
  // The fallback succeeds when the file is already large enough; otherwise ftruncate sets the size
  // without setting blocks aside.
  return have && (*have >= size || ::ftruncate(fd, length) == 0);
}

namespace {
std::mutex freeSpaceMutex;
// The hook runs with freeSpaceMutex held, so it must not call SetFreeSpaceForTesting.
std::function<std::optional<Space>(const std::string&)> freeSpaceForTesting;
}  // namespace

std::optional<Space> FreeSpace(const std::string& path) {
  {
    std::lock_guard lock(freeSpaceMutex);
    if (freeSpaceForTesting) return freeSpaceForTesting(path);
  }
  // An empty path means the current folder.
  std::string at = path.empty() ? std::string(".") : path;
  for (;;) {
    struct statvfs vfs {};
    if (::statvfs(at.c_str(), &vfs) == 0) {
      // Block counts are in f_frsize units, with f_bsize used when that is 0; e.g. 1000 available
      // blocks of 4096 give 4096000 bytes. f_bavail counts only the blocks an unprivileged user
      // may take.
      const std::uint64_t unit = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
      return Space{static_cast<std::uint64_t>(vfs.f_bavail) * unit, unit,
                   static_cast<std::uint64_t>(vfs.f_blocks) * unit};
    }
    // A missing path climbs to the nearest existing ancestor, e.g. "/data/new/sub" to "/data", so
    // a folder not yet made reports the space where it will live; "." or "/" ends the climb.
    if (errno != ENOENT && errno != ENOTDIR) return std::nullopt;
    const std::string parent = FolderOf(at);
    if (parent == at) return std::nullopt;
    at = parent;
  }
}

void SetFreeSpaceForTesting(std::function<std::optional<Space>(const std::string& path)> figure) {
  std::lock_guard lock(freeSpaceMutex);
  // An empty function restores the real statvfs query.
  freeSpaceForTesting = std::move(figure);
}

std::string RandomName(std::string_view prefix, std::string_view suffix) {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char random[12];
  // A failed or short result from getrandom falls back to std::random_device, one byte at a time.
  if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) {
    std::random_device device;
    for (auto& b : random) b = static_cast<unsigned char>(device());
  }
  std::string name(prefix);
  // Each of the 12 bytes picks one of the 62 characters; the -1 leaves out the terminating null.
  for (unsigned char b : random) name += kChars[b % (sizeof kChars - 1)];
  name += suffix;
  return name;
}

std::optional<Temporary> CreateTemporary(const std::string& folder, std::string_view prefix) {
  // Only a name collision (EEXIST) is retried, at most 16 times; any other error stops at once.
  for (int attempt = 0; attempt < 16; ++attempt) {
    std::string path = folder + "/" + RandomName(prefix, ".tmp");
    UniqueFd fd = OpenForWriting(path, Create::kNew, 0600);
    if (fd) return Temporary{std::move(fd), std::move(path)};
    if (errno != EEXIST) return std::nullopt;
  }
  return std::nullopt;
}

bool WriteReplacing(const std::string& path, std::string_view bytes, const ReplaceOptions& options) {
  const std::string folder = FolderOf(path);
  // With no slash, npos + 1 wraps to 0 and the whole path is taken as the name.
  const std::string name = path.substr(path.find_last_of('/') + 1);
  // The temporary file sits in the same folder so the rename stays on one file system, e.g.
  // ".cfg.json." plus 12 characters and ".tmp".
  auto temp = CreateTemporary(folder, "." + name + ".");
  if (!temp) return false;
  // fchmod sets the mode regardless of umask, and the fsync puts the data on disk before the name
  // appears.
  bool ok = WriteAll(temp->fd.get(), bytes) && ::fchmod(temp->fd.get(), options.mode) == 0 &&
            (!options.sync || ::fsync(temp->fd.get()) == 0);
  // The identity is taken while the descriptor is open; the close below runs even after an earlier
  // failure.
  const std::optional<FileId> id = ok ? IdOf(temp->fd.get()) : std::nullopt;
  ok = ok && id.has_value();
  ok = temp->fd.Close() && ok;
  ok = ok && ::rename(temp->path.c_str(), path.c_str()) == 0;
  if (!ok) {
    // Keeps the failing step's errno across the unlink.
    SavedErrno keep;
    ::unlink(temp->path.c_str());
    return false;
  }
  // Gives the new file's identity, e.g. for a later RemoveIfSame.
  if (options.written != nullptr) *options.written = *id;
  if (options.sync) {
    // The folder's fsync makes the rename durable; a failure here is ignored.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
  }
  return true;
}

bool CreateFolders(const std::string& path, mode_t mode) {
  if (path.empty()) {
    errno = ENOENT;
    return false;
  }
  // Creates each prefix ending before a '/' or at the end; e.g. "a/b/" makes "a", then "a/b", and
  // skips the trailing slash. Starting at 1 keeps "/" itself from being created.
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos < path.size() && path[pos] != '/') continue;
    if (path[pos - 1] == '/') continue;  // "a//b", or a trailing '/'
    if (::mkdir(path.substr(0, pos).c_str(), mode) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  // EEXIST was accepted above even for a non-folder, so this check catches it; stat follows links,
  // so a link to a folder passes.
  if (::stat(path.c_str(), &st) != 0) return false;
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return false;
  }
  return true;
}

// With SIGXFSZ ignored, a write past the file size limit fails with EFBIG instead of ending the
// process.
void FailWritesPastSizeLimit() { ::signal(SIGXFSZ, SIG_IGN); }

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  // "x" gives ".", "/x" gives "/", and "a/b" or "a/b/" give "a" and "a/b".
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace cvn::file
