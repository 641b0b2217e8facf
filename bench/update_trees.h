// The update benchmark's tree pair: release 1 from a real software tree found on the machine (a
// copy of its first files in name order, up to a count, each at most 1 MiB) and a packed-asset
// file; release 2 from release 1 by seeded edits, the same on every run with the same seed and
// base: 3 % of the files edited in place or by a 200-byte insertion, 1 % deleted, 20 files of
// 256 KiB added, twelve scattered 4 KiB blocks of the asset changed and 1 MiB inserted in its
// middle.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace cvn::bench {

struct TreeShape {
  std::size_t files = 6000;
  std::uint64_t assetBytes = 64ull << 20;
  std::uint64_t seed = 2026;
  // Where the real files come from, in this order.
  std::vector<std::string> roots = {"/usr/lib/python3.11", "/usr/lib/python3", "/usr/share/perl", "/usr/share/doc"};
};

struct TreePair {
  std::size_t baseFiles = 0;  // real files copied
  std::uint64_t baseBytes = 0;
  std::size_t edited = 0, inserted = 0, deleted = 0, added = 0;
};

// Makes `out`/v1 and `out`/v2. The asset is `data/assets.pak`; added files are `data/added/`.
TreePair MakeTreePair(const TreeShape& shape, const std::filesystem::path& out);

}  // namespace cvn::bench
