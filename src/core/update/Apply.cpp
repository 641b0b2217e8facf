/*
 * Builds the files of an update plan in a staging folder beside the game folder, without touching
 * the game folder itself. ApplyPlan runs one Applier through five steps in a fixed order: it
 * prepares the staging files at full size, copies pieces that are already on the disk, fetches and
 * decompresses the rest from packs, applies patches against the installed files, and then checks
 * and finishes every file. Pieces reach the files through a shared table that maps each piece to
 * every place it goes, so the copying step must fill that table before the fetch step uses it. The
 * first failure ends the run, and the staging folder is then removed.
 */
#include "core/update/Apply.h"

#include <cstring>
#include <filesystem>
#include <map>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/update/Installed.h"
#include "core/update/Zstd.h"
#include "net/Sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/mapped_file.h"

namespace cvn::update {
namespace {

std::string Sha256Of(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// Reads errno when it is called, so it must follow the failed call directly, before any other call
// can change errno.
std::string Errno(const std::string& what) { return what + ": " + std::strerror(errno); }

class Applier {
 public:
  Applier(const Plan& plan, const Manifest& target, std::string gameFolder, std::string staging, Source& source,
          const ApplyOptions& options)
      : plan_(plan),
        m_(target),
        game_(std::move(gameFolder)),
        staging_(std::move(staging)),
        source_(source),
        options_(options) {}

  // Each step runs only when every earlier one returned empty, so the first reason, "stopped"
  // included, is the one reported.
  std::string Run() {
    std::string why = Prepare();
    if (why.empty()) why = CopySeeds();
    if (why.empty()) why = FetchPieces();
    if (why.empty()) why = ApplyPatches();
    if (why.empty()) why = Finish();
    return why;
  }

  const FetchCount& fetched() const { return fetched_; }

 private:
  // Each staged file keeps the manifest's relative path under the staging folder, where Finish
  // expects to find it.
  std::string Staged(const FileEntry& f) const { return staging_ + "/" + f.path; }

  bool Stopped() const { return options_.stop != nullptr && options_.stop->load(); }

  // The staging folder afresh, every regular file created at its full size (the disk's room
  // taken now, so a full disk shows before anything is fetched).
  std::string Prepare() {
    std::error_code ec;
    // Leftovers from an earlier run are cleared first, so the kNew open below never finds a file
    // already there.
    std::filesystem::remove_all(staging_, ec);
    if (const auto space = file::FreeSpace(staging_); space && space->available < plan_.stagedBytes) {
      return "not enough room for the update: " + std::to_string(plan_.stagedBytes) + " bytes needed, " +
             std::to_string(space->available) + " free";
    }
    if (!file::CreateFolders(staging_)) return Errno("cannot create " + staging_);
    for (const Build& b : plan_.builds) {
      const FileEntry& f = m_.files[b.file];
      if (f.isLink()) continue;
      const std::string path = Staged(f);
      if (!file::CreateFolders(file::FolderOf(path))) return Errno("cannot create the folder of " + path);
      const UniqueFd fd = file::OpenForWriting(path, file::Create::kNew, 0600);
      // Zero-length files are only created, because there is no room to reserve for them.
      if (!fd || (f.size > 0 && !file::Reserve(fd.get(), f.size))) return Errno("cannot make room for " + path);
    }
    return {};
  }

  // Writes a checked piece wherever the builds want it.
  std::string Place(std::uint32_t piece, std::string_view bytes) {
    // One piece can be shared by several files or repeated at several offsets, and the same bytes
    // are written to each of those places.
    for (const auto& [file, offset] : wanted_[piece]) {
      const std::string path = Staged(m_.files[file]);
      const UniqueFd fd = file::OpenForUpdate(path, 0600);
      if (!fd || !file::WriteAt(fd.get(), offset, bytes)) return Errno("cannot write " + path);
    }
    return {};
  }

  // Pieces already on the disk, each checked as it is read and written wherever it goes; a
  // piece whose seed no longer holds it is fetched instead.
  std::string CopySeeds() {
    // Pieces the plan already marked for fetching are never read from a seed, even when a build
    // has a seed for them.
    for (const std::uint32_t p : plan_.fetch) fetch_.insert(p);
    std::vector<std::pair<std::uint32_t, const SeedRef*>> seeded;
    for (const Build& b : plan_.builds) {
      if (b.patch) continue;
      const FileEntry& f = m_.files[b.file];
      std::uint64_t offset = 0;
      for (std::size_t k = 0; k < f.pieces.size(); ++k) {
        auto& where = wanted_[f.pieces[k]];
        // Only the first want of a piece decides whether it is seeded, because once that want is
        // recorded `where` is no longer empty. A later build's seed for the same piece is ignored,
        // and Place still writes the piece to every want.
        if (where.empty() && b.seeds[k]) seeded.emplace_back(f.pieces[k], &*b.seeds[k]);
        where.emplace_back(b.file, offset);
        // Offsets are running sums of piece sizes. For pieces of 4096, 4096 and 100 bytes, the
        // offsets are 0, 4096 and 8192.
        offset += m_.pieces[f.pieces[k]].size;
      }
    }
    std::string bytes;
    for (const auto& [piece, seed] : seeded) {
      if (Stopped()) return "stopped";
      if (fetch_.contains(piece)) continue;
      if (!ReadSeed(*seed, m_.pieces[piece], bytes)) {
        // A seed that cannot be read, or that now hashes differently, falls back to the fetch step
        // instead of failing the update.
        fetch_.insert(piece);
        continue;
      }
      if (std::string why = Place(piece, bytes); !why.empty()) return why;
    }
    return {};
  }

  // Reads exactly piece.size bytes from the installed file at the seed's offset and compares them
  // with the piece's SHA-256.
  bool ReadSeed(const SeedRef& seed, const Piece& piece, std::string& bytes) const {
    bytes.clear();
    const UniqueFd fd = file::OpenForReading(game_ + "/" + seed.path);
    return fd &&
           file::ReadPiecesAt(fd.get(), seed.offset, seed.offset + piece.size,
                              [&](std::string_view b) { bytes.append(b); }) &&
           Sha256Of(bytes) == piece.sha256;
  }

  std::string FetchPieces() {
    std::map<std::uint32_t, std::vector<std::uint32_t>> byPack;
    // Grouping by pack in a std::map gives one FetchRanges call per pack, in ascending pack order.
    for (const std::uint32_t p : fetch_) byPack[m_.pieces[p].pack].push_back(p);
    std::string raw;
    for (const auto& entry : byPack) {
      // Named, not bound: lambdas capture names (clang 14 cannot capture structured bindings).
      const std::uint32_t pack = entry.first;
      const std::vector<std::uint32_t>& pieces = entry.second;
      std::vector<Range> ranges;
      ranges.reserve(pieces.size());
      // Ranges hold the compressed span inside the pack, while piece.size is the size after
      // decompression.
      for (const std::uint32_t p : pieces) ranges.push_back({m_.pieces[p].offset, m_.pieces[p].length});
      // `i` indexes both `ranges` and `pieces`, because both were built in the same order.
      const auto take = [&](std::size_t i, std::string_view frame) -> std::string {
        const Piece& piece = m_.pieces[pieces[i]];
        // The frame is decoded into a buffer of exactly the expected size, and the result is
        // hash-checked before it is placed.
        raw.resize(piece.size);
        if (std::string why = DecompressFrame(frame, raw); !why.empty())
          return "a piece of " + m_.packs[pack] + ": " + why;
        if (Sha256Of(raw) != piece.sha256) return "a piece of " + m_.packs[pack] + " failed its SHA-256 check";
        return Place(pieces[i], raw);
      };
      if (std::string why =
              FetchRanges(source_, m_.packs[pack], ranges, options_.batching, take, fetched_, options_.stop);
          !why.empty()) {
        return why;
      }
      // Progress is reported once per finished pack, as the running count of bytes fetched.
      if (options_.progress) options_.progress(fetched_.bytes);
    }
    return {};
  }

  std::string Patch(const Build& b, std::string_view patch) {
    const FileEntry& f = m_.files[b.file];
    const PatchEntry& e = m_.patches[b.patch->first].entries[b.patch->second];
    const auto base = file::Mapping::ForReading(game_ + "/" + f.path);
    if (!base) return Errno("cannot read " + f.path + " to patch it");
    // zstd decodes against the reference byte for byte: a changed reference makes garbage.
    if (Sha256Of(base->bytes()) != e.baseSha256) return "the installed " + f.path + " is not the patch's reference";
    const UniqueFd fd = file::OpenForUpdate(Staged(f), 0600);
    // The output is mapped at the file's final size, which Prepare already reserved.
    auto out = fd ? file::Mapping::ForWriting(fd.get(), f.size) : std::nullopt;
    if (!out) return Errno("cannot write " + Staged(f));
    if (std::string why = ApplyPatch(base->bytes(), patch, {out->writable(), out->size()}); !why.empty()) {
      return "the patch of " + f.path + ": " + why;
    }
    return {};
  }

  std::string ApplyPatches() {
    // Builds are grouped by patch set, so that each set's entries are fetched in one FetchRanges
    // pass.
    std::map<std::uint32_t, std::vector<const Build*>> bySet;
    for (const Build& b : plan_.builds) {
      if (b.patch) bySet[b.patch->first].push_back(&b);
    }
    for (const auto& entry : bySet) {
      const std::uint32_t set = entry.first;
      const std::vector<const Build*>& builds = entry.second;
      std::vector<Range> ranges;
      ranges.reserve(builds.size());
      for (const Build* b : builds) {
        // The entry's offset and length locate this file's patch inside the set's named file.
        const PatchEntry& e = m_.patches[set].entries[b->patch->second];
        ranges.push_back({e.offset, e.length});
      }
      const auto take = [&](std::size_t i, std::string_view patch) { return Patch(*builds[i], patch); };
      if (std::string why =
              FetchRanges(source_, m_.patches[set].name, ranges, options_.batching, take, fetched_, options_.stop);
          !why.empty()) {
        return why;
      }
      if (options_.progress) options_.progress(fetched_.bytes);
    }
    return {};
  }

  // Every built file checked whole, given its mode and flushed; links made last, so that no
  // file is ever written through one.
  std::string Finish() {
    for (const Build& b : plan_.builds) {
      if (Stopped()) return "stopped";
      const FileEntry& f = m_.files[b.file];
      if (f.isLink()) continue;
      const std::string path = Staged(f);
      // A file that cannot be read yields no hash, so it fails the check just as a wrong hash
      // does.
      if (FileSha256(path).value_or("") != f.sha256) return "the built " + f.path + " failed its SHA-256 check";
      const UniqueFd fd = file::OpenForUpdate(path, 0600);
      // The mode is set only after the check passes, and the sync flushes the file's data to the
      // disk.
      if (!fd || !node::SetMode(fd.get(), f.mode) || !node::Sync(fd.get())) return Errno("cannot finish " + path);
    }
    for (const Build& b : plan_.builds) {
      const FileEntry& f = m_.files[b.file];
      if (!f.isLink()) continue;
      const std::string path = Staged(f);
      if (!file::CreateFolders(file::FolderOf(path)) || !node::MakeLink(f.link, path))
        return Errno("cannot make the link " + path);
    }
    return {};
  }

  const Plan& plan_;
  const Manifest& m_;
  const std::string game_, staging_;
  Source& source_;
  const ApplyOptions& options_;
  FetchCount fetched_;
  std::unordered_set<std::uint32_t> fetch_;
  // Per piece: the files (and offsets in them) it goes to.
  std::unordered_map<std::uint32_t, std::vector<std::pair<std::uint32_t, std::uint64_t>>> wanted_;
};

}  // namespace

ApplyResult ApplyPlan(const Plan& plan, const Manifest& target, const std::string& gameFolder,
                      const std::string& staging, Source& source, const ApplyOptions& options) {
  ApplyResult result;
  // Other roads are refused before the staging folder is touched.
  if (plan.road != Road::kPatch && plan.road != Road::kPieces) {
    result.error = std::string("the ") + RoadName(plan.road) + " road builds nothing here";
    return result;
  }
  Applier applier(plan, target, gameFolder, staging, source, options);
  result.error = applier.Run();
  result.fetched = applier.fetched();
  // Only a failed run removes the staging folder. A successful run leaves the built tree there for
  // the caller.
  if (!result.error.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
  }
  return result;
}

// Every manifest file, links included, is recorded with its path and size, along with the version
// and the package's SHA-256.
ReleaseRecord RecordOf(const Manifest& manifest) {
  ReleaseRecord record{manifest.version, manifest.package.sha256, {}};
  record.files.reserve(manifest.files.size());
  for (const auto& f : manifest.files) record.files.push_back({f.path, f.size});
  return record;
}

}  // namespace cvn::update
