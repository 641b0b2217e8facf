// The release manifest: every file of a release (relative path, size, mode, link target,
// SHA-256), the pieces each regular file is cut into and where the store keeps them, and the
// patches from earlier releases. The store serves it as one zstd frame of JSON text; the
// configuration names it with its SHA-256 ("manifest", "manifestSha256"), so a signed
// configuration signs the manifest, and the manifest signs everything else by digest.
//
// The JSON text:
//   {"format": 1, "version": "2", "chunking": [min, avg, max],
//    "package": {"name": "game-2.7z", "size": N, "sha256": "…"},
//    "packs": ["packs/<sha256>.pack", …],
//    "pieces": [["<sha256>", size, pack, offset, length], …],
//    "files": [{"path": "data/a.pak", "size": N, "mode": 420, "sha256": "…", "pieces": [0, 1]},
//              {"path": "lib/x.so", "mode": 511, "link": "x.so.1"}, …],
//    "patches": [{"from": "1", "name": "patches/<sha256>.patch",
//                 "files": [[file, "<sha256 of the old file>", offset, length], …]}, …]}
// A piece is one zstd frame of `size` bytes at `offset`, `length` bytes long, in the pack file
// `pack`; its SHA-256 is that of its bytes. A regular file is its pieces in order; a file of
// one piece may leave out its "sha256" (it is the piece's). A patch entry is a zstd frame in
// the patch file that makes the file `file` from an old file of the given digest (at the same
// path) as the reference prefix. Store names are relative to the manifest's own address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/update/Chunker.h"

namespace cvn::update {

// Bounds on what a manifest may ask for. A manifest is trusted only after its digest matched,
// but what it says is still checked, so that a publisher's mistake cannot make the launcher
// write outside the game folder or hold unbounded memory.
inline constexpr std::uint64_t kMaxManifestBytes = 64ull << 20;  // the stored (compressed) form
inline constexpr std::uint64_t kMaxManifestText = 512ull << 20;  // its JSON text
inline constexpr std::size_t kMaxFiles = 2'000'000;
inline constexpr std::size_t kMaxPieces = 64'000'000;
inline constexpr std::size_t kMaxStoreFiles = 1'000'000;  // packs
inline constexpr std::size_t kMaxPatchSets = 64;
inline constexpr std::uint64_t kMaxFileSize = 1ull << 50;
inline constexpr std::uint64_t kMaxTotalSize = 1ull << 56;
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxNameBytes = 255;

struct Piece {
  std::string sha256;
  std::uint32_t size = 0;
  std::uint32_t pack = 0;
  std::uint64_t offset = 0;
  std::uint32_t length = 0;
};

struct FileEntry {
  std::string path;  // "/" between its names
  std::uint64_t size = 0;
  std::uint32_t mode = 0644;  // permission bits, 0777 at most
  std::string sha256;         // regular files
  std::string link;           // links: the target; empty for regular files
  std::vector<std::uint32_t> pieces;
  bool isLink() const { return !link.empty(); }
};

struct PatchEntry {
  std::uint32_t file = 0;
  std::string baseSha256;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

struct PatchSet {
  std::string from;  // the release the patches were made from
  std::string name;  // the patch file in the store
  std::vector<PatchEntry> entries;
};

struct PackageInfo {
  std::string name;
  std::uint64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string version;
  Chunking chunking;
  PackageInfo package;
  std::vector<std::string> packs;
  std::vector<Piece> pieces;
  std::vector<FileEntry> files;
  std::vector<PatchSet> patches;
};

struct ManifestResult {
  std::optional<Manifest> manifest;
  std::string error;  // why it was refused
};

// The JSON text (no whitespace), and back. Parsing refuses anything but a well-formed manifest
// within the bounds above: paths that would leave the game folder (the archive layer's rules:
// no absolute path, drive letter, ".." name or NUL; here also no empty or "." name, no
// backslash, no control character), a path below a file or link, links whose target is
// absolute, climbs out of the game folder or passes through another link, the launcher's own
// files in the game folder, duplicate paths, pieces that do not add up to their file.
std::string ManifestText(const Manifest& manifest);
ManifestResult ParseManifest(std::string_view text);

// The stored form: one zstd frame of the text.
std::string StoredManifest(const Manifest& manifest, int level = 19);
// Checks the stored bytes against the configured digest first (nothing unverified is decoded),
// then decodes and parses them.
ManifestResult ReadStoredManifest(std::string_view stored, std::string_view expectedSha256);

// Whether a text is a release name as the configuration has it: 1 to 64 printable ASCII.
bool IsVersionName(std::string_view version);
// Whether a text is 64 lower-case hexadecimal digits.
bool IsSha256Hex(std::string_view text);
// Whether a name in the store is safe to append to the store's address: relative, "/" between
// non-empty names of letters, digits and "._-", none "." or "..".
bool IsStoreName(std::string_view name);

}  // namespace cvn::update
