// Reading and writing files, the one careful way every writer of the programs uses.
//
// Rules kept here so that callers cannot get them wrong:
// - A file is never created or written through a symbolic link at its last name (O_NOFOLLOW:
//   the call fails with ELOOP), and never opened when it is not a regular file (a FIFO would
//   block, a device would swallow the bytes: the call fails with EINVAL, EISDIR for a folder).
// - Temporary files get a random name and are created exclusively (O_EXCL), so nothing planted
//   under a guessed name is ever written or followed.
// - A file that must be whole or absent is written under a temporary name beside it and renamed
//   into place (WriteReplacing).
// Failures return false or an empty descriptor with errno saying why; clean-up after a failure
// never changes errno.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

namespace cvn::file {

// Writes all of `bytes` to `fd`, going on after partial writes and interruptions. False when a
// write fails (a write that stores nothing counts as ENOSPC). `written` receives how many bytes
// reached the file, also on failure.
bool WriteAll(int fd, std::string_view bytes, std::size_t* written = nullptr);

// Writes all of `bytes` at `offset` of `fd`, leaving its position as it is; otherwise as WriteAll.
bool WriteAt(int fd, std::uint64_t offset, std::string_view bytes, std::size_t* written = nullptr);

// Writes a file through a buffer of its own: smaller pieces are gathered into writes of the
// buffer's size, and a piece at least that large goes to the file at once (after what is
// buffered), so large writes are not copied.
class BufferedWriter {
 public:
  BufferedWriter(UniqueFd fd, std::size_t bufferSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  // Hands `bytes` to the file. False when a write failed (errno says why); nothing more is
  // written after that.
  bool Write(std::string_view bytes);
  // Writes what is buffered and closes the file. False when that or any earlier write failed.
  bool Close();

 private:
  bool Flush();

  UniqueFd fd_;
  std::unique_ptr<char[]> buffer_;
  std::size_t capacity_, used_ = 0;
  bool failed_ = false;
};

// Reads from `fd` to its end, appending to `out`. False on a read error.
bool ReadAll(int fd, std::string& out);

// Opens a regular file for reading (following links, as readers do). A folder, FIFO, socket or
// device is refused without waiting on it.
UniqueFd OpenForReading(const std::string& path);

// The whole content of a regular file, or nothing (errno says why).
std::optional<std::string> ReadFile(const std::string& path);

enum class Create {
  kNew,       // the name must not exist yet (EEXIST otherwise)
  kTruncate,  // created, or an existing regular file emptied
  kAppend,    // created, or an existing regular file written at its end
};

// Opens a file for writing at `path`, created with `mode` (less the umask). Never through a
// link at the last name, never a file that is not regular.
UniqueFd OpenForWriting(const std::string& path, Create how, mode_t mode);

// Opens a regular file for reading and writing at `path`, created with `mode` (less the umask)
// when missing; what it holds is kept. Never through a link at the last name.
UniqueFd OpenForUpdate(const std::string& path, mode_t mode);

// Reads from the descriptor's position to the end in pieces of up to 1 MiB, handing each to
// `piece`. False on a read error.
bool ReadPieces(int fd, const std::function<void(std::string_view)>& piece);

// Reads bytes `from` to `to` (exclusive) of `fd` in pieces of up to 1 MiB, handing each to
// `piece`, leaving its position as it is. False on a read error or when the file ends first.
bool ReadPiecesAt(int fd, std::uint64_t from, std::uint64_t to, const std::function<void(std::string_view)>& piece);

// Which file an open descriptor is.
struct FileId {
  dev_t device = 0;
  ino_t inode = 0;
  bool operator==(const FileId&) const = default;
};
std::optional<FileId> IdOf(int fd);

// Removes the name `path` when it still names the file `id`: never a link, nor another file
// put at that name meanwhile. False (errno says why) when nothing was removed.
bool RemoveIfSame(const std::string& path, const FileId& id);

// Flushes the file or folder at `path` to the disk. False (errno says why) when it cannot be
// opened or flushed.
bool Sync(const std::string& path);

// The size of the open file, or nothing.
std::optional<std::uint64_t> SizeOf(int fd);

// Cuts or extends the open file to `size` bytes and puts its position there.
bool Resize(int fd, std::uint64_t size);

// Makes the open file `size` bytes long with its blocks taken on the disk now, so that writing
// anywhere below `size` later cannot find the disk full; what it holds is kept. Where the file
// system cannot set blocks aside, the file is only extended. False (errno says why) when the
// disk has no room for it or the file cannot be extended.
bool Reserve(int fd, std::uint64_t size);

// Room on the file system that holds `path`, or would hold it: when `path` does not exist yet,
// its nearest existing parent folder is asked.
struct Space {
  std::uint64_t available = 0;  // bytes this process may still write
  std::uint64_t blockSize = 0;  // the unit files take space in
  std::uint64_t total = 0;      // the file system's size (0: not known)
};
std::optional<Space> FreeSpace(const std::string& path);

// Tests only: answers FreeSpace with `figure` instead of asking the file system (null: the file
// system again).
void SetFreeSpaceForTesting(std::function<std::optional<Space>(const std::string& path)> figure);

// "<prefix><12 random letters and digits><suffix>".
std::string RandomName(std::string_view prefix, std::string_view suffix = {});

// A new, empty file under a random name in `folder`, created exclusively with mode 0600.
struct Temporary {
  UniqueFd fd;
  std::string path;
};
std::optional<Temporary> CreateTemporary(const std::string& folder, std::string_view prefix);

struct ReplaceOptions {
  mode_t mode = 0644;  // the new file's permission bits, exactly (the umask does not apply)
  bool sync = false;   // flush file and folder to the disk before returning
  // When set, receives which file now stands at `path` (for a later RemoveIfSame).
  FileId* written = nullptr;
};

// Replaces the file at `path` with `bytes`: written to a temporary beside it and renamed over
// it, so `path` holds either what it held before or all of the new bytes. A link at `path` is
// replaced, never followed. The temporary is removed again on failure.
bool WriteReplacing(const std::string& path, std::string_view bytes, const ReplaceOptions& options = {});

// Creates a folder and its missing parents with `mode` (less the umask). Folders that exist are
// used as they are (also when the user made them links to folders elsewhere). True when `path`
// is a folder afterwards; otherwise errno says why (ENOTDIR: something else is in the way).
bool CreateFolders(const std::string& path, mode_t mode = 0755);

// Makes a write past the process's file-size limit fail (EFBIG, like a full disk) instead of
// ending the process with SIGXFSZ.
void FailWritesPastSizeLimit();

// The folder part of a path ("." when there is none, "/" for the root's entries).
std::string FolderOf(const std::string& path);

}  // namespace cvn::file
