// The record kept beside a package file that comes down in parts over several connections: the
// package's length and digest, and for each part where it is and how far it has come, so that a
// download cut short continues each part where it stopped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn {

// Bytes [begin, end) of the package; those from begin to done are in the file.
struct PackagePart {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  std::uint64_t done = 0;

  bool operator==(const PackagePart&) const = default;
};

struct PackageParts {
  std::uint64_t size = 0;          // the package's length: the file is this long while parts are missing
  std::string sha256;              // the package's digest, 64 lowercase hex digits
  std::vector<PackagePart> parts;  // in order, each ending where the next begins, the last at size

  bool operator==(const PackageParts&) const = default;

  // The bytes of the package in the file: all before the first part, and each part's done ones.
  std::uint64_t Present() const;
};

// The most parts a record may hold.
inline constexpr std::size_t kMaxPackageParts = 16;

// The record's text:
//   "cvn package parts 1\n"
//   "<size> <sha256>\n"
//   one "<begin> <end> <done>\n" per part
// numbers in decimal.
std::string FormatPackageParts(const PackageParts& record);

// The record in `text`, or nothing when the text is not one exactly as FormatPackageParts writes
// it: every number in range, the parts in order and touching, none done past its end, the last
// ending at the size, between 1 and kMaxPackageParts of them.
std::optional<PackageParts> ParsePackageParts(std::string_view text);

// The record's file beside the package file at the host path `packageFile`.
std::string PackagePartsPath(const std::string& packageFile);

// The mark beside a package file that a download of the package with digest `sha256` (lowercase)
// has begun to write: only a file so marked is continued by a later download of that package.
// It goes once the file holds a whole reply. Its text:
//   "cvn partial package 1\n"
//   "<sha256>\n"
std::string PartialMarkPath(const std::string& packageFile);
std::string PartialMarkText(std::string_view sha256);

}  // namespace cvn
