// Which road brings the game folder to a manifest, and what each road would fetch.
//
// Every file the folder lacks (Differences) is built, by the cheapest road the store and the
// installed files can prove:
//   - a patch: the store has a patch for the file whose reference is the installed file at its
//     path (matched by that file's SHA-256, so a patch made from any earlier release serves
//     every install that still holds the same old file);
//   - its pieces: each piece already in an installed file (the installed file at the same path,
//     cut the same way, or any installed file known to hold the same content) is copied from
//     there, the others are fetched;
//   - the full package, when that would fetch fewer bytes than either.
// A patch is taken for a file when it is smaller than the pieces that file would fetch.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/update/Installed.h"
#include "core/update/Manifest.h"

namespace cvn::update {

enum class Road { kNothing, kPatch, kPieces, kPackage };
// "nothing", "patch", "pieces", "package": the words of the log.
const char* RoadName(Road road);

// Bytes of a piece already on the disk: the installed file `path` at `offset`.
struct SeedRef {
  std::string path;
  std::uint64_t offset = 0;
};

struct Build {
  std::uint32_t file = 0;  // index into the manifest's files
  // Set when a patch makes it: the patch set and the entry in it.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> patch;
  // For each of its pieces when no patch makes it: where its bytes are already, or nothing
  // (fetched).
  std::vector<std::optional<SeedRef>> seeds;
};

struct Plan {
  Road road = Road::kNothing;
  std::vector<Build> builds;
  std::vector<std::uint32_t> fetch;  // the pieces to fetch, each once
  std::uint64_t fetchBytes = 0;      // what the chosen road fetches (the package's size for kPackage)
  // What each road would fetch: patches where they serve with pieces for the rest (0 when no
  // patch serves), pieces alone, the package.
  std::uint64_t patchRoadBytes = 0;
  std::uint64_t pieceRoadBytes = 0;
  std::uint64_t packageBytes = 0;
  std::uint64_t stagedBytes = 0;  // what the builds write
};

struct PlanOptions {
  bool usePatches = true;
  bool allowPackage = true;
};

// Plans the builds of the files `toBuild` (indices into target.files). Reads the installed
// regular files at the paths of files built from pieces (to cut them into pieces); nothing
// else is read.
Plan PlanUpdate(const Manifest& target, const std::string& gameFolder, const Installed& installed,
                const std::vector<std::uint32_t>& toBuild, const PlanOptions& options = {});

}  // namespace cvn::update
