/*
 * Reads and writes the release manifest, a JSON document with format, version, chunking, package,
 * packs, pieces, files and patches. ParseManifest parses the text and ReadManifest validates each
 * part in turn; every helper throws Refusal, which is caught at the end and turned into an error
 * string. Packs are read before pieces, pieces before files and files before patches, because each
 * later part indexes into the one before it. ManifestText writes the same shape back, leaving out
 * a file's sha256 when its single piece already implies it. StoredManifest and ReadStoredManifest
 * wrap the text in a zstd frame and check the SHA-256 of the stored bytes before decompressing.
 */
#include "core/update/Manifest.h"

#include <zstd.h>

#include <nlohmann/json.hpp>
#include <unordered_map>
#include <unordered_set>

#include "core/install/Release.h"
#include "core/update/Zstd.h"
#include "net/Sha256.h"
#include "platform/paths.h"

namespace cvn::update {
namespace {

using nlohmann::json;

// Thrown inside the parser only, and caught at its end.
struct Refusal {
  std::string why;
};

// Never returns: the throw unwinds to ParseManifest's catch, so every check is a single line.
[[noreturn]] void Refuse(std::string why) { throw Refusal{std::move(why)}; }

std::uint64_t Number(const json& value, std::uint64_t max, const char* what) {
  // Negative and fractional numbers are not unsigned in the JSON library, so they are refused here
  // rather than converted.
  if (!value.is_number_unsigned()) Refuse(std::string(what) + " is not a whole number");
  const auto n = value.get<std::uint64_t>();
  if (n > max) Refuse(std::string(what) + " is too large");
  return n;
}

std::string Text(const json& value, const char* what) {
  if (!value.is_string()) Refuse(std::string(what) + " is not a string");
  return value.get<std::string>();
}

std::string Digest(const json& value, const char* what) {
  std::string d = Text(value, what);
  if (!IsSha256Hex(d)) Refuse(std::string(what) + " is not a SHA-256 in lower-case hex");
  return d;
}

// Checks that the value is an object before the lookup, so an array or string in an object's place
// is reported with the key it was meant to hold.
const json& Member(const json& object, const char* key) {
  if (!object.is_object()) Refuse(std::string("an object was expected for ") + key);
  const auto it = object.find(key);
  if (it == object.end()) Refuse(std::string("\"") + key + "\" is missing");
  return *it;
}

const json& Array(const json& value, std::size_t max, const char* what) {
  if (!value.is_array()) Refuse(std::string(what) + " is not an array");
  if (value.size() > max) Refuse(std::string("too many ") + what);
  return value;
}

// Bytes below 0x20 and DEL count as control characters; bytes of 0x80 and above pass, so UTF-8
// names are allowed.
bool HasControl(std::string_view s) {
  for (const char c : s) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// The archive layer's rules first (absolute, drive letter, "..", NUL), then the manifest's own:
// one spelling per path, so two entries can never name one file.
void CheckPath(const std::string& path) {
  if (path.empty() || path.size() > kMaxPathBytes) Refuse("a path is empty or too long");
  std::vector<std::string> names;
  // Each verdict other than kYes refuses the path with its own reason.
  switch (paths::SplitInside(path, names)) {
    case paths::Inside::kYes: break;
    case paths::Inside::kAbsolute: Refuse("the path " + path + " is absolute");
    case paths::Inside::kDriveLetter: Refuse("the path " + path + " has a drive letter");
    case paths::Inside::kParent: Refuse("the path " + path + " has a \"..\" name");
    case paths::Inside::kNul: Refuse("a path holds a NUL character");
  }
  if (HasControl(path) || path.find('\\') != std::string::npos)
    Refuse("the path " + path + " has a control character or a backslash");
  std::string joined;
  for (const auto& n : names) {
    if (n.size() > kMaxNameBytes) Refuse("a name in " + path + " is too long");
    joined += (joined.empty() ? "" : "/") + n;
  }
  // Rejoining the names with single slashes and comparing refuses any path whose names do not read
  // back as itself, so two spellings of one file cannot both pass.
  if (joined != path) Refuse("the path " + path + " is not written plainly");
  if (path == kReleaseRecord || path == kUpdateJournal) Refuse("the path " + path + " is the launcher's own file");
}

// A link's target, resolved from the link's own folder, stays in the game folder and passes
// through no other link the manifest makes (the archive layer's rule for links).
void CheckLinkTarget(const std::string& path, const std::string& target,
                     const std::unordered_map<std::string, bool>& isLink) {
  // ReadFile has already refused empty targets, so front() below has a character to read.
  if (target.size() > kMaxPathBytes || HasControl(target)) Refuse("the link " + path + " has an unusable target");
  if (target.front() == '/') Refuse("the link " + path + " points to an absolute path");
  std::vector<std::string> at;
  // at holds the folder names of the link's own path, without its last name: "a/b/l" gives [a, b].
  for (std::size_t from = 0, slash = 0; from < path.size(); from = slash + 1) {
    slash = path.find('/', from);
    if (slash == std::string::npos) break;
    at.push_back(path.substr(from, slash - from));
  }
  std::vector<std::string> parts;
  // Splits the target and drops empty and "." names: "../x/./y" gives [.., x, y].
  for (std::size_t from = 0; from <= target.size();) {
    std::size_t end = target.find('/', from);
    if (end == std::string::npos) end = target.size();
    if (end > from && target.compare(from, end - from, ".") != 0) parts.push_back(target.substr(from, end - from));
    from = end + 1;
  }
  std::string through;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // Each ".." steps up one folder. From link "a/l", target "../../x" empties at with the first
    // ".." and is refused at the second.
    if (parts[i] == "..") {
      if (at.empty()) Refuse("the link " + path + " leads outside the game folder");
      at.pop_back();
      continue;
    }
    at.push_back(parts[i]);
    // The last name is the link's destination, not a folder passed through, so it may itself be a
    // link.
    if (i + 1 == parts.size()) break;
    through.clear();
    for (const auto& n : at) through += (through.empty() ? "" : "/") + n;
    // Every folder on the way is checked against the manifest's links. From link "l", target "d/f"
    // is refused when "d" is a link; folders the manifest does not list are not in isLink.
    if (const auto it = isLink.find(through); it != isLink.end() && it->second) {
      Refuse("the link " + path + " passes through the link " + through);
    }
  }
}

Chunking ReadChunking(const json& value) {
  const json& a = Array(value, 3, "chunking");
  if (a.size() != 3) Refuse("chunking is not [min, avg, max]");
  // Each size is capped at kMaxPieceSize before the cast, so it fits in 32 bits.
  Chunking c{static_cast<std::uint32_t>(Number(a[0], kMaxPieceSize, "chunking")),
             static_cast<std::uint32_t>(Number(a[1], kMaxPieceSize, "chunking")),
             static_cast<std::uint32_t>(Number(a[2], kMaxPieceSize, "chunking"))};
  if (!ValidChunking(c)) Refuse("chunking sizes are unusable");
  return c;
}

std::vector<Piece> ReadPieces(const json& value, std::size_t packs, const Chunking& c) {
  std::vector<Piece> pieces;
  const json& a = Array(value, kMaxPieces, "pieces");
  pieces.reserve(a.size());
  for (const json& p : a) {
    if (!p.is_array() || p.size() != 5) Refuse("a piece is not [sha256, size, pack, offset, length]");
    // A piece's size may be at most c.max. Its stored length may be at most zstd's worst-case
    // compressed size for a piece of c.max bytes.
    Piece piece{Digest(p[0], "a piece's sha256"), static_cast<std::uint32_t>(Number(p[1], c.max, "a piece's size")),
                static_cast<std::uint32_t>(Number(p[2], UINT32_MAX, "a piece's pack")),
                Number(p[3], kMaxTotalSize, "a piece's offset"),
                static_cast<std::uint32_t>(Number(p[4], ZSTD_compressBound(c.max), "a piece's length"))};
    if (piece.size == 0 || piece.length == 0) Refuse("a piece is empty");
    // The pack index must fall within the packs already read.
    if (piece.pack >= packs) Refuse("a piece names a pack the manifest lacks");
    pieces.push_back(std::move(piece));
  }
  return pieces;
}

FileEntry ReadFile(const json& f, const std::vector<Piece>& pieces) {
  FileEntry e;
  e.path = Text(Member(f, "path"), "a path");
  CheckPath(e.path);
  e.mode = static_cast<std::uint32_t>(Number(Member(f, "mode"), 0777, "a mode"));
  // A link entry has no pieces and no digest; its size is the length of its target.
  if (f.contains("link")) {
    e.link = Text(f.at("link"), "a link target");
    if (e.link.empty()) Refuse("the link " + e.path + " has an empty target");
    e.size = e.link.size();
    return e;
  }
  e.size = Number(Member(f, "size"), kMaxFileSize, "a file size");
  std::uint64_t sum = 0;
  for (const json& i : Array(Member(f, "pieces"), kMaxPieces, "pieces of a file")) {
    // Checked first, because pieces.size() - 1 would otherwise wrap to the largest value.
    if (pieces.empty()) Refuse("a piece index names no piece");
    const auto index = Number(i, pieces.size() - 1, "a piece index");
    e.pieces.push_back(static_cast<std::uint32_t>(index));
    sum += pieces[index].size;
    // The loop stops once the sum passes the file's size, so a long list cannot run on; the check
    // below then refuses the file.
    if (sum > e.size) break;
  }
  if (sum != e.size) Refuse("the pieces of " + e.path + " do not add up to its size");
  // An explicit digest must equal the piece's digest when there is a single piece, and the digest
  // of no bytes when the file is empty. When the digest is left out, it comes from the single
  // piece or from the empty content; a file with neither is refused.
  if (f.contains("sha256")) {
    e.sha256 = Digest(f.at("sha256"), "a file's sha256");
    if (e.pieces.size() == 1 && e.sha256 != pieces[e.pieces[0]].sha256)
      Refuse("the piece of " + e.path + " is another file");
    if (e.size == 0 && e.sha256 != Sha256().Hex()) Refuse("the empty file " + e.path + " has another digest");
  } else if (e.pieces.size() == 1) {
    e.sha256 = pieces[e.pieces[0]].sha256;
  } else if (e.size == 0) {
    e.sha256 = Sha256().Hex();
  } else {
    Refuse("the file " + e.path + " has no sha256");
  }
  return e;
}

// No entry below another file or link, and no link's target leaving the game folder.
void CheckTree(const std::vector<FileEntry>& files) {
  // One map from path to whether it is a link serves three checks: duplicates, entries below
  // another entry, and link targets.
  std::unordered_map<std::string, bool> isLink;
  isLink.reserve(files.size());
  for (const auto& f : files) {
    if (!isLink.emplace(f.path, f.isLink()).second) Refuse("the path " + f.path + " is listed twice");
  }
  for (const auto& f : files) {
    // Every proper prefix of the path is checked: if "a" is an entry, "a/b" is refused.
    for (std::size_t slash = f.path.find('/'); slash != std::string::npos; slash = f.path.find('/', slash + 1)) {
      if (isLink.contains(f.path.substr(0, slash))) Refuse("the path " + f.path + " lies below a file or link");
    }
    if (f.isLink()) CheckLinkTarget(f.path, f.link, isLink);
  }
}

std::vector<PatchSet> ReadPatches(const json& value, const std::vector<FileEntry>& files) {
  std::vector<PatchSet> sets;
  for (const json& s : Array(value, kMaxPatchSets, "patch sets")) {
    PatchSet set{Text(Member(s, "from"), "a patch set's release"), Text(Member(s, "name"), "a patch file"), {}};
    if (!IsVersionName(set.from)) Refuse("a patch set's release is not a release name");
    if (!IsStoreName(set.name)) Refuse("the patch file " + set.name + " is no plain store name");
    std::unordered_set<std::uint32_t> seen;
    for (const json& p : Array(Member(s, "files"), kMaxFiles, "patches")) {
      if (!p.is_array() || p.size() != 4) Refuse("a patch is not [file, sha256, offset, length]");
      // Checked first, because files.size() - 1 would otherwise wrap.
      if (files.empty()) Refuse("a patch names no file");
      PatchEntry e{static_cast<std::uint32_t>(Number(p[0], files.size() - 1, "a patched file")),
                   Digest(p[1], "a patch's base sha256"), Number(p[2], kMaxTotalSize, "a patch's offset"),
                   Number(p[3], kMaxFileSize, "a patch's length")};
      if (files[e.file].isLink() || e.length == 0) Refuse("a patch names no regular file");
      // Within one set, each file may be patched only once.
      if (!seen.insert(e.file).second) Refuse("a patch set patches one file twice");
      set.entries.push_back(std::move(e));
    }
    sets.push_back(std::move(set));
  }
  return sets;
}

Manifest ReadManifest(const json& doc) {
  // Only format 1 is read; any other number is refused.
  if (Number(Member(doc, "format"), UINT32_MAX, "format") != 1) Refuse("unknown manifest format");
  Manifest m;
  m.version = Text(Member(doc, "version"), "version");
  if (!IsVersionName(m.version)) Refuse("version is not 1 to 64 printable characters");
  m.chunking = ReadChunking(Member(doc, "chunking"));
  const json& pkg = Member(doc, "package");
  m.package = {Text(Member(pkg, "name"), "the package name"),
               Number(Member(pkg, "size"), kMaxTotalSize, "the package size"),
               Digest(Member(pkg, "sha256"), "the package sha256")};
  std::vector<std::string> names;
  // The package name must both stay inside the store and be a plain store name.
  if (paths::SplitInside(m.package.name, names) != paths::Inside::kYes || !IsStoreName(m.package.name)) {
    Refuse("the package name is no plain store name");
  }
  for (const json& p : Array(Member(doc, "packs"), kMaxStoreFiles, "packs")) {
    m.packs.push_back(Text(p, "a pack name"));
    if (!IsStoreName(m.packs.back())) Refuse("the pack " + m.packs.back() + " is no plain store name");
  }
  m.pieces = ReadPieces(Member(doc, "pieces"), m.packs.size(), m.chunking);
  std::uint64_t total = 0;
  for (const json& f : Array(Member(doc, "files"), kMaxFiles, "files")) {
    m.files.push_back(ReadFile(f, m.pieces));
    total += m.files.back().size;
    // The total is checked after each file, so it is refused as soon as it passes the limit.
    if (total > kMaxTotalSize) Refuse("the release is too large");
  }
  // Runs after all files are read, because a path's parents and a link's target may be listed
  // later in the document.
  CheckTree(m.files);
  m.patches = ReadPatches(Member(doc, "patches"), m.files);
  return m;
}

json FileJson(const FileEntry& f, const std::vector<Piece>& pieces) {
  json j{{"path", f.path}, {"mode", f.mode}};
  if (f.isLink()) {
    j["link"] = f.link;
    return j;
  }
  j["size"] = f.size;
  // Mirrors ReadFile: a left-out sha256 is derived from the single piece again, so the text reads
  // back to the same entry.
  const bool implied = (f.pieces.size() == 1 && pieces[f.pieces[0]].sha256 == f.sha256);
  if (!implied) j["sha256"] = f.sha256;
  j["pieces"] = f.pieces;
  return j;
}

}  // namespace

bool IsVersionName(std::string_view version) {
  if (version.empty() || version.size() > 64) return false;
  for (const char c : version) {
    // Only printable ASCII passes. A byte of 0x80 or above fails the first test where char is
    // signed and the second where it is unsigned.
    if (c < 0x20 || c > 0x7E) return false;
  }
  return true;
}

bool IsSha256Hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsStoreName(std::string_view name) {
  if (name.empty() || name.size() > kMaxPathBytes) return false;
  std::size_t from = 0;
  for (;;) {
    // Each slash-separated part must be non-empty, not "." or "..", and made only of letters,
    // digits, ".", "_" and "-". So "packs/p1.zst" passes, while "a//b" or a name with a leading or
    // trailing slash fails.
    const std::size_t slash = std::min(name.find('/', from), name.size());
    const std::string_view part = name.substr(from, slash - from);
    if (part.empty() || part == "." || part == "..") return false;
    for (const char c : part) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                      c == '_' || c == '-';
      if (!ok) return false;
    }
    if (slash == name.size()) return true;
    from = slash + 1;
  }
}

std::string ManifestText(const Manifest& m) {
  json pieces = json::array();
  for (const auto& p : m.pieces) pieces.push_back(json::array({p.sha256, p.size, p.pack, p.offset, p.length}));
  json files = json::array();
  for (const auto& f : m.files) files.push_back(FileJson(f, m.pieces));
  json patches = json::array();
  for (const auto& s : m.patches) {
    json entries = json::array();
    for (const auto& e : s.entries) entries.push_back(json::array({e.file, e.baseSha256, e.offset, e.length}));
    patches.push_back({{"from", s.from}, {"name", s.name}, {"files", std::move(entries)}});
  }
  const json doc{{"format", 1},
                 {"version", m.version},
                 {"chunking", {m.chunking.min, m.chunking.avg, m.chunking.max}},
                 {"package", {{"name", m.package.name}, {"size", m.package.size}, {"sha256", m.package.sha256}}},
                 {"packs", m.packs},
                 {"pieces", std::move(pieces)},
                 {"files", std::move(files)},
                 {"patches", std::move(patches)}};
  return doc.dump();
}

ManifestResult ParseManifest(std::string_view text) {
  if (text.size() > kMaxManifestText) return {std::nullopt, "the manifest is too long"};
  try {
    // No callback, exceptions on, and comments not ignored, so a manifest with comments is a parse
    // error.
    const json doc = json::parse(text, nullptr, true, false);
    return {ReadManifest(doc), {}};
  } catch (const Refusal& r) {
    return {std::nullopt, r.why};
  } catch (const json::exception& e) {
    return {std::nullopt, e.what()};
  }
}

std::string StoredManifest(const Manifest& manifest, int level) { return CompressFrame(ManifestText(manifest), level); }

ManifestResult ReadStoredManifest(std::string_view stored, std::string_view expectedSha256) {
  // The size is checked before hashing, and the hash before any decompression, so only the
  // expected bytes are ever decompressed.
  if (stored.size() > kMaxManifestBytes) return {std::nullopt, "the manifest is too long"};
  Sha256 sha;
  sha.Update(stored);
  if (sha.Hex() != expectedSha256) return {std::nullopt, "the manifest failed its SHA-256 check"};
  // The frame must declare its content size, so the output buffer's size is known beforehand and
  // capped at kMaxManifestText.
  const unsigned long long size = ZSTD_getFrameContentSize(stored.data(), stored.size());
  if (size == ZSTD_CONTENTSIZE_ERROR || size == ZSTD_CONTENTSIZE_UNKNOWN)
    return {std::nullopt, "the manifest is no zstd frame"};
  if (size > kMaxManifestText) return {std::nullopt, "the manifest is too long"};
  std::string text(static_cast<std::size_t>(size), '\0');
  if (std::string why = DecompressFrame(stored, text); !why.empty()) return {std::nullopt, "the manifest: " + why};
  // ParseManifest applies the same text limit again and does the full validation.
  return ParseManifest(text);
}

}  // namespace cvn::update
