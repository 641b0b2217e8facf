/*
 * Publishes one release of a game folder into a store folder and returns the configuration members
 * that point at it. Publisher::Run keeps a fixed order. It reads the store's index and every
 * listed release's manifest, so stored pieces can be reused. It then cuts each file into pieces,
 * compressing only unseen ones into one new pack, builds patches against recent releases and makes
 * the 7z package. The manifest is written only after the launcher's own reader accepts it; then
 * the index is updated and whatever no kept release names is deleted. Any error throws Failure,
 * which PublishRelease turns into a Result carrying the error.
 */
#include "Publish.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <unordered_map>

#include "core/update/Zstd.h"
#include "net/Sha256.h"
#include "platform/file.h"
#include "platform/file_status.h"
#include "platform/mapped_file.h"
#include "platform/process.h"

namespace cvn::publish {
namespace {

namespace stdfs = std::filesystem;
using nlohmann::json;
using update::FileEntry;
using update::Manifest;
using update::Piece;

// Store-relative name of the index that lists the published releases, oldest first.
constexpr std::string_view kIndex = "store.json";

struct Failure {
  std::string why;
};
// Unwinds to PublishRelease, the only place that catches Failure. StoreFile destructors on the way
// remove unfinished temporary files.
[[noreturn]] void Fail(std::string why) { throw Failure{std::move(why)}; }

struct Release {
  // manifest and package are file names relative to the store. sha256 is the manifest's digest,
  // checked whenever the manifest is read back.
  std::string version, manifest, sha256, package;
};

std::string Hex(std::string_view bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

std::string ReadWhole(const std::string& path) {
  auto bytes = file::ReadFile(path);
  if (!bytes) Fail("cannot read " + path + ": " + std::strerror(errno));
  return std::move(*bytes);
}

// A store without an index yields no releases, as on a first publish. An index that is present but
// unparsable or missing a field stops publishing.
std::vector<Release> LoadIndex(const std::string& store) {
  std::vector<Release> releases;
  const std::string path = store + "/" + std::string(kIndex);
  if (!stdfs::exists(path)) return releases;
  try {
    const json doc = json::parse(ReadWhole(path));
    for (const json& r : doc.at("releases")) {
      releases.push_back({r.at("version").get<std::string>(), r.at("manifest").get<std::string>(),
                          r.at("sha256").get<std::string>(), r.at("package").get<std::string>()});
    }
  } catch (const json::exception& e) {
    Fail(path + " is damaged: " + e.what());
  }
  return releases;
}

// Rewrites the whole index each time through WriteReplacing.
void WriteIndex(const std::string& store, const std::vector<Release>& releases) {
  json list = json::array();
  for (const auto& r : releases) {
    list.push_back({{"version", r.version}, {"manifest", r.manifest}, {"sha256", r.sha256}, {"package", r.package}});
  }
  const json doc{{"format", 1}, {"releases", std::move(list)}};
  if (!file::WriteReplacing(store + "/" + std::string(kIndex), doc.dump(1) + "\n", {0644, true})) {
    Fail("cannot write the store's index: " + std::string(std::strerror(errno)));
  }
}

// What the game folder holds, sorted by path: regular files and links (folders come with them).
struct Scanned {
  // Relative to the game folder, with no leading slash.
  std::string path;
  bool link = false;
  // For a link, the length of its target text.
  std::uint64_t size = 0;
  // Permission bits only; links always get 0777.
  std::uint32_t mode = 0;
  std::string target;
};

std::vector<Scanned> ScanFolder(const std::string& folder) {
  std::vector<Scanned> files;
  std::error_code ec;
  // The error-code form keeps a read error from throwing. The error ends the loop and is reported
  // below.
  for (auto it = stdfs::recursive_directory_iterator(folder, ec); !ec && it != stdfs::end(it); it.increment(ec)) {
    const std::string full = it->path().string();
    // Strips the folder and its separator. This relies on PublishRelease having removed trailing
    // slashes.
    const std::string rel = full.substr(folder.size() + 1);
    // StatNoFollow, so a link is recorded as a link rather than as what it points to.
    const node::Status st = node::StatNoFollow(full);
    // Folders themselves are not recorded, only their contents, so an empty folder is not
    // published.
    if (st.kind == node::Kind::kFolder) continue;
    if (st.kind == node::Kind::kFile) {
      files.push_back({rel, false, st.size, st.mode & 0777, {}});
    } else if (st.kind == node::Kind::kLink) {
      const auto target = node::ReadLink(full);
      if (!target) Fail("cannot read the link " + full);
      files.push_back({rel, true, target->size(), 0777, *target});
    } else {
      // Sockets, devices and other kinds stop publishing rather than being left out.
      Fail(full + " is neither a file, a link nor a folder");
    }
  }
  if (ec) Fail("cannot read the game folder " + folder + ": " + ec.message());
  // Sorted by byte-wise path, so the manifest's file order does not depend on directory order.
  std::sort(files.begin(), files.end(), [](const Scanned& a, const Scanned& b) { return a.path < b.path; });
  return files;
}

// A file being written in the store under a temporary name, then named by its digest.
class StoreFile {
 public:
  // Creates the folder if needed and opens a temporary ".new-" file in it; Prune leaves such names
  // alone.
  StoreFile(const std::string& folder, const char* suffix) : folder_(folder), suffix_(suffix) {
    if (!file::CreateFolders(folder)) Fail("cannot create " + folder);
    auto temp = file::CreateTemporary(folder, ".new-");
    if (!temp) Fail("cannot write in " + folder + ": " + std::strerror(errno));
    fd_ = std::move(temp->fd);
    temp_ = temp->path;
  }
  ~StoreFile() {
    // Runs when Keep was never reached or the file was empty, including during a Failure's
    // unwinding.
    if (!temp_.empty()) std::remove(temp_.c_str());
  }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  // Returns the offset at which these bytes start, which becomes the piece's or patch's offset in
  // the file. The digest takes in every byte written.
  std::uint64_t Append(std::string_view bytes) {
    if (!file::WriteAll(fd_.get(), bytes)) Fail("cannot write " + temp_ + ": " + std::strerror(errno));
    sha_.Update(bytes);
    const std::uint64_t at = size_;
    size_ += bytes.size();
    return at;
  }
  std::uint64_t size() const { return size_; }
  // The file's final name (below the folder's parent: "packs/<sha256>.pack"); empty for an empty file.
  std::string Keep() {
    // When nothing was written, no file is kept and the destructor removes the temporary one.
    if (size_ == 0) return {};
    // Named by the digest of its whole content, so identical content gets the same name.
    const std::string name = sha_.Hex() + suffix_;
    if (!fd_.Close() || std::rename(temp_.c_str(), (folder_ + "/" + name).c_str()) != 0) Fail("cannot keep " + temp_);
    temp_.clear();
    return stdfs::path(folder_).filename().string() + "/" + name;
  }

 private:
  std::string folder_, suffix_, temp_;
  UniqueFd fd_;
  Sha256 sha_;
  std::uint64_t size_ = 0;
};

// Where a piece already is in the store.
struct Stored {
  // Store-relative pack name, e.g. "packs/<sha256>.pack"; empty for a piece in the pack still
  // being written.
  std::string pack;
  // The piece as its manifest records it; its pack index belongs to that manifest and is remapped
  // through PackIndex.
  Piece piece;
};

class Publisher {
 public:
  explicit Publisher(const Options& o) : o_(o) {}

  // The steps must run in this order. LoadKept fills known_ before CutFiles, and MakePatches needs
  // the file digests and piece lengths that CutFiles sets.
  Result Run() {
    Result result;
    releases_ = LoadIndex(o_.store);
    for (const auto& r : releases_) {
      // Each release name can be published only once.
      if (r.version == o_.version) Fail("the store has release " + o_.version + " already");
    }
    LoadKept();
    m_.version = o_.version;
    m_.chunking = o_.chunking;
    const std::vector<Scanned> files = ScanFolder(o_.folder);
    result.newPieceBytes = CutFiles(files);
    result.patchBytes = MakePatches();
    MakePackage();
    const std::string stored = update::StoredManifest(m_, o_.level);
    result.manifestSha256 = Hex(stored);
    // The launcher's own check, so that nothing it would refuse is ever published.
    const update::ManifestResult check = update::ReadStoredManifest(stored, result.manifestSha256);
    if (!check.manifest) Fail("the release cannot be published: " + check.error);
    // EncodeName limits the file name to letters, digits, '.', '-' and escapes.
    result.manifestName = "release-" + EncodeName(o_.version) + ".manifest";
    if (!file::WriteReplacing(o_.store + "/" + result.manifestName, stored, {0644, true}))
      Fail("cannot write the manifest");
    // The old manifests are no longer needed once the patches exist.
    kept_.clear();
    // Added before Prune, so the new release counts among those kept.
    releases_.push_back({o_.version, result.manifestName, result.manifestSha256, m_.package.name});
    WriteIndex(o_.store, Prune());
    result.members = Members(result);
    result.manifest = std::move(m_);
    return result;
  }

 private:
  // Reads every listed release's manifest, checked against its recorded digest. try_emplace means
  // known_ points to the first release that holds a given piece.
  void LoadKept() {
    for (const auto& r : releases_) {
      update::ManifestResult read = update::ReadStoredManifest(ReadWhole(o_.store + "/" + r.manifest), r.sha256);
      if (!read.manifest) Fail("the manifest of release " + r.version + " in the store is refused: " + read.error);
      for (const Piece& p : read.manifest->pieces) {
        known_.try_emplace(p.sha256, Stored{read.manifest->packs[p.pack], p});
      }
      kept_.push_back(std::move(*read.manifest));
    }
  }

  std::uint32_t PackIndex(const std::string& name) {
    // Gives each pack name one index in the new manifest, appended on first use.
    const auto [it, added] = packIndex_.try_emplace(name, static_cast<std::uint32_t>(m_.packs.size()));
    if (added) m_.packs.push_back(name);
    return it->second;
  }

  // The manifest's piece for these bytes: one the store has, or a new one in the new pack.
  std::uint32_t AddPiece(std::string_view bytes, const std::string& sha, StoreFile& pack) {
    // A piece already in this manifest is shared, so a digest appears once in m_.pieces however
    // many files use it.
    if (const auto it = pieceIndex_.find(sha); it != pieceIndex_.end()) return it->second;
    Piece piece;
    if (const auto it = known_.find(sha); it != known_.end()) {
      // A stored piece is reused as it is; only its pack index is translated into this manifest's
      // list.
      piece = it->second.piece;
      piece.pack = PackIndex(it->second.pack);
    } else {
      const std::string frame = update::CompressFrame(bytes, o_.level);
      if (frame.empty()) Fail("cannot compress a piece");
      // A new piece's frame is appended to the new pack, with kNewPack as a placeholder pack index
      // and the frame's start as its offset.
      piece = {sha, static_cast<std::uint32_t>(bytes.size()), kNewPack, pack.Append(frame),
               static_cast<std::uint32_t>(frame.size())};
      // Recorded with no pack name; later lookups of this digest stop at pieceIndex_ first.
      known_.try_emplace(sha, Stored{{}, piece});
    }
    const auto index = static_cast<std::uint32_t>(m_.pieces.size());
    m_.pieces.push_back(std::move(piece));
    pieceIndex_.emplace(sha, index);
    return index;
  }

  std::uint64_t CutFiles(const std::vector<Scanned>& files) {
    // One pack receives every new piece of this release.
    StoreFile pack(o_.store + "/packs", ".pack");
    for (const Scanned& s : files) {
      FileEntry f{s.path, s.size, s.mode, {}, s.target, {}};
      if (!s.link) {
        const UniqueFd fd = file::OpenForReading(o_.folder + "/" + s.path);
        Sha256 whole;
        const bool ok = fd && update::CutFile(fd.get(), s.size, m_.chunking,
                                              [&](std::uint64_t, std::string_view bytes, const std::string& sha) {
                                                // whole takes each piece's bytes in order, giving
                                                // the file's digest without a second read.
                                                whole.Update(bytes);
                                                f.pieces.push_back(AddPiece(bytes, sha, pack));
                                              });
        if (!ok) Fail("cannot read " + o_.folder + "/" + s.path);
        f.sha256 = whole.Hex();
      }
      m_.files.push_back(std::move(f));
    }
    // Compressed bytes of new pieces; zero when every piece was already stored.
    const std::uint64_t bytes = pack.size();
    const std::string name = pack.Keep();
    // With an empty pack no piece carries kNewPack, so nothing needs rewriting.
    if (!name.empty()) {
      // The new pack gets its index after all reused packs, and that index then replaces the
      // placeholder.
      const std::uint32_t index = PackIndex(name);
      for (Piece& p : m_.pieces) {
        if (p.pack == kNewPack) p.pack = index;
      }
    }
    return bytes;
  }

  // An old release's file put together from its pieces in the store.
  std::string OldFile(const Manifest& old, const FileEntry& f) const {
    std::string bytes;
    // Each piece is read from its pack, decompressed to exactly its recorded size and checked
    // against its digest, so a damaged store stops publishing instead of yielding a bad patch
    // base.
    bytes.reserve(static_cast<std::size_t>(f.size));
    std::string raw;
    for (const std::uint32_t i : f.pieces) {
      const Piece& p = old.pieces[i];
      const UniqueFd fd = file::OpenForReading(o_.store + "/" + old.packs[p.pack]);
      std::string frame;
      if (!fd ||
          !file::ReadPiecesAt(fd.get(), p.offset, p.offset + p.length, [&](std::string_view b) { frame.append(b); })) {
        Fail("cannot read " + old.packs[p.pack] + " for release " + old.version);
      }
      raw.resize(p.size);
      // A non-empty result from DecompressFrame is taken as an error.
      if (!update::DecompressFrame(frame, raw).empty() || Hex(raw) != p.sha256) {
        Fail("a piece of release " + old.version + " in the store is damaged");
      }
      bytes += raw;
    }
    return bytes;
  }

  // Sums the compressed lengths of the new file's pieces, reused or new: what getting the file
  // without a patch costs.
  std::uint64_t CompressedSize(const FileEntry& f) const {
    std::uint64_t n = 0;
    for (const std::uint32_t i : f.pieces) n += m_.pieces[i].length;
    return n;
  }

  // Patches from one old release: for each file whose path the old release had with other
  // content, a frame against the old file, kept when smaller than the file's pieces.
  update::PatchSet PatchesFrom(const Manifest& old, std::uint64_t& bytes) {
    // Links are left out; only regular files can serve as a patch base.
    std::unordered_map<std::string_view, const FileEntry*> oldFiles;
    for (const auto& f : old.files) {
      if (!f.isLink()) oldFiles.emplace(f.path, &f);
    }
    StoreFile out(o_.store + "/patches", ".patch");
    update::PatchSet set{old.version, {}, {}};
    for (std::uint32_t i = 0; i < m_.files.size(); ++i) {
      const FileEntry& f = m_.files[i];
      const auto it = oldFiles.find(f.path);
      // Skipped: links, empty files, paths the old release lacked, and content that did not
      // change.
      if (f.isLink() || f.size == 0 || it == oldFiles.end() || it->second->sha256 == f.sha256) continue;
      // PatchFits decides from both sizes before any bytes are read.
      if (!update::PatchFits(it->second->size, f.size)) continue;
      const std::string base = OldFile(old, *it->second);
      const auto target = file::Mapping::ForReading(o_.folder + "/" + f.path);
      if (!target) Fail("cannot read " + o_.folder + "/" + f.path);
      const auto patch = update::MakePatch(base, target->bytes(), o_.level);
      // A patch is kept only when it is smaller than the pieces it would replace; otherwise the
      // file comes as pieces.
      if (!patch || patch->size() >= CompressedSize(f)) continue;
      // Each entry records the file's index in the new manifest, the base's digest, and where the
      // patch sits in the patch file.
      set.entries.push_back({i, it->second->sha256, out.Append(*patch), patch->size()});
    }
    bytes += out.size();
    // The name is empty when no patch was kept, and MakePatches drops such sets.
    set.name = out.Keep();
    return set;
  }

  std::uint64_t MakePatches() {
    std::uint64_t bytes = 0;
    // kept_ is oldest first, so k counts back from the newest. With five kept and patchFrom 2,
    // patches come from kept_[4] and kept_[3].
    const std::size_t from = std::min(o_.patchFrom, kept_.size());
    for (std::size_t k = 0; k < from; ++k) {
      update::PatchSet set = PatchesFrom(kept_[kept_.size() - 1 - k], bytes);
      if (!set.entries.empty()) m_.patches.push_back(std::move(set));
    }
    return bytes;
  }

  void MakePackage() {
    const std::string name = "game-" + EncodeName(o_.version) + ".7z";
    const std::string temp = o_.store + "/.new-" + name;
    // A leftover file from an earlier run is removed first, because 7z's "a" command adds to an
    // existing archive.
    std::remove(temp.c_str());
    const process::RunResult run =
        process::RunToEnd({o_.sevenZip, "a", "-t7z", "-snl", "-bso0", "-bsp0", temp, "*"}, o_.folder);
    if (!run.started || run.exitCode != 0) Fail("cannot make the package: " + run.why);
    const std::string bytes = ReadWhole(temp);
    // The package is read whole to take its size and its digest.
    m_.package = {name, bytes.size(), Hex(bytes)};
    if (std::rename(temp.c_str(), (o_.store + "/" + name).c_str()) != 0) Fail("cannot keep the package " + name);
  }

  // The releases beyond the newest `keep` go, with their manifests and packages; then every
  // pack and patch no kept manifest names.
  std::vector<Release> Prune() {
    // At least one release is always kept, so a keep of 0 still keeps the new one. Example: keep 3
    // with 5 releases removes the two oldest manifests and packages.
    const std::size_t keep = std::max<std::size_t>(o_.keep, 1);
    std::vector<Release> kept = releases_;
    while (kept.size() > keep) {
      std::remove((o_.store + "/" + kept.front().manifest).c_str());
      std::remove((o_.store + "/" + kept.front().package).c_str());
      kept.erase(kept.begin());
    }
    std::set<std::string> named;
    for (const auto& r : kept) {
      // Every kept manifest, the new one included, is read back to learn which packs and patches
      // are still named.
      const auto read = update::ReadStoredManifest(ReadWhole(o_.store + "/" + r.manifest), r.sha256);
      if (!read.manifest) Fail("the manifest of release " + r.version + " in the store is refused: " + read.error);
      named.insert(read.manifest->packs.begin(), read.manifest->packs.end());
      for (const auto& s : read.manifest->patches) named.insert(s.name);
    }
    for (const char* folder : {"packs", "patches"}) {
      std::error_code ec;
      for (const auto& e : stdfs::directory_iterator(o_.store + "/" + folder, ec)) {
        const std::string name = std::string(folder) + "/" + e.path().filename().string();
        // Names are compared in the manifest's "packs/<name>" form, and temporary ".new-" files
        // are left alone.
        if (!named.contains(name) && !e.path().filename().string().starts_with(".new-")) stdfs::remove(e.path(), ec);
      }
    }
    return kept;
  }

  std::string Members(const Result& r) const {
    // Trailing slashes are dropped, so exactly one "/" joins the base and each name.
    std::string base = o_.baseUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // ordered_json keeps the members in this order in the output.
    const nlohmann::ordered_json members{{"version", o_.version},
                                         {"gamePath", base + "/" + m_.package.name},
                                         {"packageName", m_.package.name},
                                         {"packageSha256", m_.package.sha256},
                                         {"manifest", base + "/" + r.manifestName},
                                         {"manifestSha256", r.manifestSha256}};
    return members.dump(1);
  }

  // Placeholder pack index for pieces in the pack being written; CutFiles replaces it once the
  // pack has its name.
  static constexpr std::uint32_t kNewPack = UINT32_MAX;

  const Options& o_;
  std::vector<Release> releases_;
  std::vector<Manifest> kept_;
  // Digest to where a piece already is, covering old releases and this release's new pieces.
  std::unordered_map<std::string, Stored> known_;
  // Digest to its index in m_.pieces.
  std::unordered_map<std::string, std::uint32_t> pieceIndex_;
  std::unordered_map<std::string, std::uint32_t> packIndex_;
  Manifest m_;
};

}  // namespace

// Letters, digits, '.' and '-' are kept; every other byte becomes '_' and two lowercase hex
// digits. Example: "1.0 beta" becomes "1.0_20beta", and '_' itself becomes "_5f", so distinct
// names stay distinct.
std::string EncodeName(std::string_view version) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (const char c : version) {
    const auto u = static_cast<unsigned char>(c);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-') {
      out += c;
    } else {
      out += '_';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

Result PublishRelease(const Options& given) {
  try {
    // 7z runs in the game folder: every path absolute.
    Options options = given;
    std::error_code ec;
    // lexically_normal can leave a trailing separator, which is removed below. A size of 1 keeps
    // the root "/" intact.
    options.folder = stdfs::absolute(given.folder, ec).lexically_normal().string();
    options.store = stdfs::absolute(given.store, ec).lexically_normal().string();
    while (options.folder.size() > 1 && options.folder.back() == '/') options.folder.pop_back();
    while (options.store.size() > 1 && options.store.back() == '/') options.store.pop_back();
    // Every input is checked before the store is created or anything is written into it.
    if (!update::IsVersionName(options.version)) Fail("the release name must be 1 to 64 printable ASCII characters");
    if (options.baseUrl.empty()) Fail("the store's address is missing");
    if (!update::ValidChunking(options.chunking)) Fail("the piece sizes are unusable");
    if (node::StatNoFollow(options.folder).kind != node::Kind::kFolder) Fail(options.folder + " is no folder");
    if (!file::CreateFolders(options.store)) Fail("cannot create the store " + options.store);
    return Publisher(options).Run();
  } catch (const Failure& f) {
    Result r;
    r.error = f.why;
    return r;
  }
}

}  // namespace cvn::publish
