// The publisher's side of updates by pieces: makes release V of a game folder in a store
// folder that a plain static web server serves (see README.md, "Updates").
//
// The store:
//   store.json                    the releases in the store, oldest first (the tool's own index)
//   game-<V>.7z                   each kept release's 7z package (first installs, older launchers)
//   release-<V>.manifest          each kept release's manifest (core/update/Manifest.h)
//   packs/<sha256>.pack           pieces, each a zstd frame, in the order of the files they
//                                 belong to; one pack per release holds the pieces no earlier
//                                 kept release had
//   patches/<sha256>.patch        one per release and earlier release it patches from: a zstd
//                                 frame per changed file, made against the old file
// Every name but store.json and the manifests is its content's digest or a new release's, so a
// server or CDN may cache them for ever. <V> is the release name with every byte other than a
// letter, digit, '.' or '-' written as "_xx".
//
// A release builds on the store alone: the old files a patch needs are put together from the
// pieces of the old release's manifest. The store grows per release by one manifest, one
// package, one pack (the new pieces) and up to `patchFrom` patch files; releases beyond the
// newest `keep` are dropped (manifest and package), and so are the packs and patches no kept
// manifest names.
#pragma once

#include <cstdint>
#include <string>

#include "core/update/Manifest.h"

namespace cvn::publish {

struct Options {
  std::string folder;         // the game folder of the new release
  std::string store;          // the store folder (made when missing)
  std::string version;        // the new release's name (1 to 64 printable ASCII, new in the store)
  std::string baseUrl;        // where the server serves the store
  std::size_t patchFrom = 2;  // patches from this many of the newest earlier releases
  std::size_t keep = 4;       // releases kept in the store, the new one included (at least 1)
  int level = 19;             // zstd level of pieces, patches and the manifest
  update::Chunking chunking;
  std::string sevenZip = "7z";  // the program that makes the package
};

struct Result {
  std::string error;          // empty on success
  std::string members;        // the configuration members as one JSON object
  update::Manifest manifest;  // the new release's
  std::string manifestName, manifestSha256;
  std::uint64_t newPieceBytes = 0;  // the new pack's size
  std::uint64_t patchBytes = 0;     // the new patch files' sizes
};

Result PublishRelease(const Options& options);

// A release name as it stands in the store's file names.
std::string EncodeName(std::string_view version);

}  // namespace cvn::publish
