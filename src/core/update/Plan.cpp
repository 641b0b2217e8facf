/*
 * Plans an update one file at a time. It first learns where each piece's bytes already lie on the
 * disk, then records, for each piece of each file to build, either a seed or a fetch. It takes the
 * file's smallest matching patch when that patch is shorter than what the file's own unseeded
 * pieces would fetch. Separate fetch sets are kept so the pieces road and the patch road are
 * priced in one pass, and the package replaces the chosen road when it is smaller.
 */
#include "core/update/Plan.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "core/update/Chunker.h"
#include "platform/file.h"

namespace cvn::update {
namespace {

using SeedMap = std::unordered_map<std::string, SeedRef>;  // piece digest -> where it is

// Pieces whose bytes are on the disk already: every piece of a release file whose content an
// installed file is known to hold (no reading), then the pieces of the installed files at the
// paths being built, cut as the manifest cuts (read once each).
SeedMap FindSeeds(const Manifest& target, const std::string& gameFolder, const Installed& installed,
                  const std::vector<std::uint32_t>& toBuild) {
  // A digest keeps its first seed because try_emplace never replaces one, so seeds from installed
  // files of known content win over seeds found by cutting.
  SeedMap seeds;
  std::unordered_map<std::string_view, const std::string*> byDigest;
  for (const auto& [path, f] : installed) {
    if (f.kind == node::Kind::kFile && !f.sha256.empty()) byDigest.emplace(f.sha256, &path);
  }
  for (const FileEntry& f : target.files) {
    const auto holder = f.isLink() ? byDigest.end() : byDigest.find(f.sha256);
    if (holder == byDigest.end()) continue;
    // A release file with the same digest as an installed file has the same bytes, so each of its
    // pieces lies in that installed file at the sum of the sizes before it; pieces of 100 and 200
    // bytes start at 0 and 100.
    std::uint64_t offset = 0;
    for (const std::uint32_t p : f.pieces) {
      seeds.try_emplace(target.pieces[p].sha256, SeedRef{*holder->second, offset});
      offset += target.pieces[p].size;
    }
  }
  for (const std::uint32_t i : toBuild) {
    const FileEntry& f = target.files[i];
    const auto it = installed.find(f.path);
    if (f.isLink() || it == installed.end() || it->second.kind != node::Kind::kFile) continue;
    if (it->second.sha256 == f.sha256) continue;  // the same bytes (another mode): known already
    const UniqueFd fd = file::OpenForReading(gameFolder + "/" + f.path);
    if (!fd) continue;
    // Cutting with the manifest's own chunking makes unchanged stretches of the old file yield
    // pieces whose digests the manifest names.
    CutFile(fd.get(), it->second.size, target.chunking,
            [&](std::uint64_t offset, std::string_view, const std::string& sha) {
              seeds.try_emplace(sha, SeedRef{f.path, offset});
            });
  }
  return seeds;
}

// Every patch entry by the file it makes: (set, entry).
using PatchIndex = std::unordered_multimap<std::uint32_t, std::pair<std::uint32_t, std::uint32_t>>;

PatchIndex IndexPatches(const Manifest& target) {
  PatchIndex index;
  for (std::uint32_t s = 0; s < target.patches.size(); ++s) {
    for (std::uint32_t e = 0; e < target.patches[s].entries.size(); ++e) {
      index.emplace(target.patches[s].entries[e].file, std::pair{s, e});
    }
  }
  return index;
}

// The smallest patch that makes file `i` from the installed file at its path.
std::optional<std::pair<std::uint32_t, std::uint32_t>> BestPatch(const Manifest& target, const PatchIndex& patches,
                                                                 std::uint32_t i, const Installed& installed) {
  const auto it = installed.find(target.files[i].path);
  // A patch's reference is matched by digest, so with no regular file of known digest at the path
  // no patch can apply.
  if (it == installed.end() || it->second.kind != node::Kind::kFile || it->second.sha256.empty()) return std::nullopt;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> best;
  std::uint64_t bestLength = 0;
  const auto [from, to] = patches.equal_range(i);
  for (auto p = from; p != to; ++p) {
    const PatchEntry& e = target.patches[p->second.first].entries[p->second.second];
    if (e.baseSha256 != it->second.sha256) continue;
    // The shortest entry wins, and with strict < the first one met keeps a tie; equal_range's
    // order within a multimap is unspecified.
    if (!best || e.length < bestLength) {
      best = p->second;
      bestLength = e.length;
    }
  }
  return best;
}

// Adds the pieces of `b` without a seed to `fetch`, each once; gives the bytes that added.
std::uint64_t AddFetches(const Manifest& target, const Build& b, std::unordered_set<std::uint32_t>& fetch) {
  std::uint64_t bytes = 0;
  const FileEntry& f = target.files[b.file];
  for (std::size_t k = 0; k < f.pieces.size(); ++k) {
    // insert reports true only for a piece not yet in `fetch`, so a piece shared by several files,
    // or repeated in one, is counted once per set.
    if (!b.seeds[k] && fetch.insert(f.pieces[k]).second) bytes += target.pieces[f.pieces[k]].length;
  }
  return bytes;
}

}  // namespace

const char* RoadName(Road road) {
  switch (road) {
    case Road::kNothing: return "nothing";
    case Road::kPatch: return "patch";
    case Road::kPieces: return "pieces";
    case Road::kPackage: return "package";
  }
  return "?";
}

Plan PlanUpdate(const Manifest& target, const std::string& gameFolder, const Installed& installed,
                const std::vector<std::uint32_t>& toBuild, const PlanOptions& options) {
  Plan plan;
  plan.packageBytes = target.package.size;
  const SeedMap seeds = FindSeeds(target, gameFolder, installed, toBuild);
  const PatchIndex patches = IndexPatches(target);
  std::unordered_set<std::uint32_t> alone, mixed;  // fetched pieces: pieces road, patch road
  std::uint64_t patchBytes = 0, mixedPieceBytes = 0;
  bool patched = false;
  for (const std::uint32_t i : toBuild) {
    const FileEntry& f = target.files[i];
    // seeds is filled in the order of f.pieces, so b.seeds[k] answers for f.pieces[k]; a link has
    // no pieces and so no seeds.
    Build b{i, std::nullopt, {}};
    plan.stagedBytes += f.isLink() ? 0 : f.size;
    for (const std::uint32_t p : f.pieces) {
      const auto seed = seeds.find(target.pieces[p].sha256);
      b.seeds.push_back(seed == seeds.end() ? std::nullopt : std::optional<SeedRef>(seed->second));
    }
    // `alone` prices the pieces road over every file, `own` is this file's fetch alone for
    // weighing its patch, and `mixed` holds only files no patch makes. Unseeded pieces of 300 and
    // 500 bytes give ownBytes 800, so a 600-byte patch is taken and an 800-byte one is not.
    plan.pieceRoadBytes += AddFetches(target, b, alone);
    std::unordered_set<std::uint32_t> own;
    const std::uint64_t ownBytes = AddFetches(target, b, own);
    const auto patch = options.usePatches ? BestPatch(target, patches, i, installed) : std::nullopt;
    if (patch && target.patches[patch->first].entries[patch->second].length < ownBytes) {
      b.patch = patch;
      // An empty seeds vector is what marks a build as made by its patch.
      b.seeds.clear();
      patchBytes += target.patches[patch->first].entries[patch->second].length;
      patched = true;
    } else {
      mixedPieceBytes += AddFetches(target, b, mixed);
    }
    plan.builds.push_back(std::move(b));
  }
  // Once any file is patched, the patch road is the one taken, fetching those patches plus the
  // pieces of all other files.
  plan.patchRoadBytes = patched ? patchBytes + mixedPieceBytes : 0;
  plan.road = plan.builds.empty() ? Road::kNothing : patched ? Road::kPatch : Road::kPieces;
  plan.fetchBytes = patched ? plan.patchRoadBytes : plan.pieceRoadBytes;
  plan.fetch.assign((patched ? mixed : alone).begin(), (patched ? mixed : alone).end());
  std::sort(plan.fetch.begin(), plan.fetch.end());
  // The package is weighed only when something must be built; plan.fetch keeps the pieces or patch
  // road's list even when kPackage is chosen.
  if (options.allowPackage && !plan.builds.empty() && plan.packageBytes < plan.fetchBytes) {
    plan.road = Road::kPackage;
    plan.fetchBytes = plan.packageBytes;
  }
  return plan;
}

}  // namespace cvn::update
