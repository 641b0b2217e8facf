// What a name in a folder is, without following a link at that name, and the few calls that
// make or read such names: the update's look at the installed files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "platform/unique_fd.h"

namespace cvn::node {

enum class Kind { kMissing, kFile, kLink, kFolder, kOther };

struct Status {
  Kind kind = Kind::kMissing;
  std::uint64_t size = 0;  // a link's: the length of its target
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;  // changes with the content, the mode, a rename or a new link to it
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  std::uint32_t mode = 0;  // permission bits (07777)
};

// One lstat of `path`: kMissing when nothing is there (or it cannot be looked at).
Status StatNoFollow(const std::string& path);

// A folder held open, so that many names below it are looked at without walking its own path
// each time (the warm start's lstat of every installed file).
class Folder {
 public:
  explicit Folder(const std::string& path);
  bool ok() const { return static_cast<bool>(fd_); }
  // One lstat of `name` below the folder; kMissing when the folder could not be opened.
  Status StatNoFollow(const std::string& name) const;

 private:
  UniqueFd fd_;
};

// The target of the link at `path`, or nothing (errno says why: EINVAL when it is no link).
std::optional<std::string> ReadLink(const std::string& path);

// Makes a link at `path` pointing at `target`; false with errno when it cannot.
bool MakeLink(const std::string& target, const std::string& path);

// Sets the permission bits of the open file; false with errno when it cannot.
bool SetMode(int fd, std::uint32_t mode);

// Flushes the open file's data to the disk; false with errno when it cannot.
bool Sync(int fd);

}  // namespace cvn::node
