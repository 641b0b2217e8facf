/*
 * Compares the game folder with manifests and keeps stamps that let a start skip reading files.
 * StampsText and ParseStamps write and read the stamps text: a header line with the manifest
 * digest and "complete" or "partial", then one line per file with size, mtime, ctime, inode and
 * path. TakeStamps records the stamps after a check, and StampsHold decides whether a warm start
 * may trust them. Inspect gathers each path's status, trusting a digest only when the stamp
 * matches, and Differences lists the target entries the folder does not hold as listed.
 */
#include "core/update/Installed.h"

#include <charconv>

#include "net/Sha256.h"
#include "platform/file.h"

namespace cvn::update {
namespace {

// The trailing space is part of the header: the 64-character manifest digest follows it directly.
constexpr std::string_view kStampsHeader = "cvn-stamps 1 ";

Stamp StampOf(const node::Status& s) { return {s.size, s.mtimeNs, s.ctimeNs, s.inode}; }

std::string Join(const std::string& folder, const std::string& name) { return folder + "/" + name; }

template <typename T>
bool TakeNumber(std::string_view& line, T& value) {
  const auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), value);
  if (ec != std::errc() || end == line.data() + line.size() || *end != ' ') return false;
  line.remove_prefix(static_cast<std::size_t>(end - line.data()) + 1);
  return true;
}

// The installed manifest's regular files by path.
using Digests = std::unordered_map<std::string_view, std::string_view>;

void Look(const std::string& gameFolder, const std::string& path, const Known& known, const Digests& digests,
          bool hashUnknown, Installed& installed, std::size_t* hashed) {
  // A path listed in both the target and the installed manifest is looked at only once. Inspect
  // calls for the target's paths first, so the hashing call wins.
  if (installed.contains(path)) return;
  const node::Status st = node::StatNoFollow(Join(gameFolder, path));
  InstalledFile f{st.kind, st.size, st.mode, {}, {}};
  // A link that cannot be read gets an empty target. ReadFile refuses empty targets in any
  // manifest, so Differences always marks such a link.
  if (st.kind == node::Kind::kLink) f.link = node::ReadLink(Join(gameFolder, path)).value_or("");
  if (st.kind == node::Kind::kFile && known.stamps != nullptr) {
    const auto stamp = known.stamps->files.find(path);
    const auto digest = digests.find(path);
    // The installed digest is reused only when three things hold: a stamp was recorded for the
    // path, it equals the stamp from the new lstat, and the installed manifest lists the path as a
    // regular file.
    if (stamp != known.stamps->files.end() && stamp->second == StampOf(st) && digest != digests.end()) {
      f.sha256 = std::string(digest->second);
    }
  }
  // hashUnknown is false for paths found only in the installed manifest, so those keep an empty
  // digest and are never read.
  if (st.kind == node::Kind::kFile && f.sha256.empty() && hashUnknown) {
    // An unreadable file gets an empty digest, which never equals a manifest digest of 64 hex
    // characters.
    f.sha256 = FileSha256(Join(gameFolder, path)).value_or("");
    if (hashed != nullptr) ++*hashed;
  }
  installed.emplace(path, std::move(f));
}

}  // namespace

std::string StampsText(const Stamps& stamps) {
  std::string out =
      std::string(kStampsHeader) + stamps.manifestSha256 + (stamps.complete ? " complete\n" : " partial\n");
  // The path goes last, after the four numbers, so ParseStamps can take the rest of the line as
  // the path even when it holds spaces. Manifest paths cannot hold a newline.
  for (const auto& [path, s] : stamps.files) {
    out += std::to_string(s.size) + ' ' + std::to_string(s.mtimeNs) + ' ' + std::to_string(s.ctimeNs) + ' ' +
           std::to_string(s.inode) + ' ' + path + '\n';
  }
  return out;
}

std::optional<Stamps> ParseStamps(std::string_view text) {
  const std::size_t eol = text.find('\n');
  if (eol == std::string_view::npos || !text.starts_with(kStampsHeader)) return std::nullopt;
  std::string_view head = text.substr(kStampsHeader.size(), eol - kStampsHeader.size());
  Stamps stamps;
  // The header is exactly 64 lower-case hex characters followed by " complete" or " partial";
  // anything else fails.
  stamps.manifestSha256 = std::string(head.substr(0, 64));
  head.remove_prefix(std::min<std::size_t>(64, head.size()));
  if (!IsSha256Hex(stamps.manifestSha256) || (head != " complete" && head != " partial")) return std::nullopt;
  stamps.complete = head == " complete";
  text.remove_prefix(eol + 1);
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    // Every line must end in a newline, the last one included; a cut-off text is refused as a
    // whole.
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end + 1);
    Stamp s;
    // Four numbers, then a non-empty path.
    if (!TakeNumber(line, s.size) || !TakeNumber(line, s.mtimeNs) || !TakeNumber(line, s.ctimeNs) ||
        !TakeNumber(line, s.inode) || line.empty()) {
      return std::nullopt;
    }
    stamps.files.emplace(std::string(line), s);
  }
  return stamps;
}

Stamps TakeStamps(const std::string& gameFolder, const Manifest& manifest, const std::string& manifestSha256) {
  Stamps stamps;
  stamps.manifestSha256 = manifestSha256;
  stamps.complete = true;
  stamps.files.reserve(manifest.files.size());
  for (const auto& f : manifest.files) {
    const node::Status st = node::StatNoFollow(Join(gameFolder, f.path));
    // A missing file is left out and marks the stamps incomplete, so StampsHold will reject them.
    if (st.kind == node::Kind::kMissing) {
      stamps.complete = false;
      continue;
    }
    stamps.files.emplace(f.path, StampOf(st));
  }
  return stamps;
}

bool StampsHold(const std::string& gameFolder, const Stamps& stamps, std::string_view manifestSha256) {
  // Stamps taken for another manifest, or with any file missing, never hold.
  if (!stamps.complete || stamps.manifestSha256 != manifestSha256) return false;
  const node::Folder folder(gameFolder);
  for (const auto& [path, stamp] : stamps.files) {
    const node::Status st = folder.StatNoFollow(path);
    // One changed or missing file rejects the whole warm start.
    if (st.kind == node::Kind::kMissing || StampOf(st) != stamp) return false;
  }
  return true;
}

Installed Inspect(const std::string& gameFolder, const Manifest& target, const Known& known, std::size_t* hashed) {
  Installed installed;
  installed.reserve(target.files.size() + (known.manifest != nullptr ? known.manifest->files.size() : 0));
  Digests digests;
  if (known.manifest != nullptr) {
    digests.reserve(known.manifest->files.size());
    for (const auto& f : known.manifest->files) {
      if (!f.isLink()) digests.emplace(f.path, f.sha256);
    }
  }
  // The target's paths come first, with unknown files hashed; the old release's leftover paths
  // follow without hashing.
  for (const auto& f : target.files) Look(gameFolder, f.path, known, digests, true, installed, hashed);
  if (known.manifest != nullptr) {
    for (const auto& f : known.manifest->files) Look(gameFolder, f.path, known, digests, false, installed, hashed);
  }
  return installed;
}

std::vector<std::uint32_t> Differences(const Manifest& target, const Installed& installed) {
  std::vector<std::uint32_t> differ;
  for (std::uint32_t i = 0; i < target.files.size(); ++i) {
    const FileEntry& f = target.files[i];
    const auto it = installed.find(f.path);
    bool same = it != installed.end();
    // For a link, only the kind and the target are compared; size, digest and mode are not.
    if (same && f.isLink()) {
      same = it->second.kind == node::Kind::kLink && it->second.link == f.link;
    } else if (same) {
      // For a regular file, an empty (unknown) digest never matches, so every file that was not
      // hashed counts as different.
      same = it->second.kind == node::Kind::kFile && it->second.size == f.size && it->second.sha256 == f.sha256 &&
             it->second.mode == f.mode;
    }
    if (!same) differ.push_back(i);
  }
  return differ;
}

std::optional<std::string> FileSha256(const std::string& path) {
  const UniqueFd fd = file::OpenForReading(path);
  if (!fd) return std::nullopt;
  Sha256 sha;
  if (!file::ReadPieces(fd.get(), [&](std::string_view bytes) { sha.Update(bytes); })) return std::nullopt;
  return sha.Hex();
}

}  // namespace cvn::update
