// What the game folder holds against a manifest, and the stamps that let a start trust it
// without reading it.
//
// After every update or check the stamps of the release's files are kept: size, modification
// and change times (nanoseconds) and inode, one lstat each. A later start compares them with a
// new lstat: a file whose stamp holds is what it was when it was checked (a write changes the
// modification time, a chmod, rename or touch the change time, which nobody can set back), so
// its digest is the manifest's without reading it. Only a file whose stamp does not hold is
// read and hashed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/update/Manifest.h"
#include "platform/file_status.h"

namespace cvn::update {

struct Stamp {
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  std::int64_t ctimeNs = 0;
  std::uint64_t inode = 0;
  bool operator==(const Stamp&) const = default;
};

struct Stamps {
  std::string manifestSha256;  // the manifest the files were checked against
  bool complete = false;       // every file of that manifest was there
  std::unordered_map<std::string, Stamp> files;
};

// The stamps file's bytes, and back (nothing when they are not what StampsText writes).
std::string StampsText(const Stamps& stamps);
std::optional<Stamps> ParseStamps(std::string_view text);

// The stamps of the manifest's files and links as they are now, one lstat each; missing ones
// are left out (and the stamps are not complete).
Stamps TakeStamps(const std::string& gameFolder, const Manifest& manifest, const std::string& manifestSha256);

// The warm start: whether the stamps were taken for this manifest with every file there, and
// every file still has its stamp. One lstat per file, nothing read, the manifest not needed.
bool StampsHold(const std::string& gameFolder, const Stamps& stamps, std::string_view manifestSha256);

// One installed name as the update sees it.
struct InstalledFile {
  node::Kind kind = node::Kind::kMissing;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;
  std::string sha256;  // a regular file's digest when known, else empty
  std::string link;    // a link's target
};
using Installed = std::unordered_map<std::string, InstalledFile>;

// What the installed release is known to be: its manifest and the stamps taken against it
// (either may be missing: then every file is read).
struct Known {
  const Manifest* manifest = nullptr;
  const Stamps* stamps = nullptr;
};

// Looks at every path of `target` and of the installed manifest: one lstat each. A regular
// file whose stamp holds takes its digest from the installed manifest; any other regular file
// at one of `target`'s paths is read and hashed (`hashed` counts those).
Installed Inspect(const std::string& gameFolder, const Manifest& target, const Known& known,
                  std::size_t* hashed = nullptr);

// The files of `target` that the folder does not hold as listed: missing, of another kind,
// content, mode or link target. Indices into target.files, in order.
std::vector<std::uint32_t> Differences(const Manifest& target, const Installed& installed);

// The SHA-256 of the regular file at `path`, or nothing when it cannot be read.
std::optional<std::string> FileSha256(const std::string& path);

}  // namespace cvn::update
