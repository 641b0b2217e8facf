#include "platform/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::res {
namespace {

constexpr char kBlockMagic[8] = {'C', 'V', 'N', 'R', 'E', 'S', '0', '2'};
constexpr char kTrailerMagic[8] = {'C', 'V', 'N', 'R', 'T', 'A', 'I', 'L'};
// magic, block size (u64), the directory's crc32 (u32), the directory's size (u32)
constexpr std::size_t kTrailerSize = 24;
constexpr std::string_view kChecksumMismatch = "resource block damaged: checksum mismatch";

// CRC-32 (the polynomial of zip and PNG). zlib's routine reads several bytes per step: an
// embedded file runs to megabytes.
std::uint32_t Crc32(std::string_view data) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  while (!data.empty()) {
    const auto piece = static_cast<uInt>(std::min<std::size_t>(data.size(), 1u << 30));
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(data.data()), piece);
    data.remove_prefix(piece);
  }
  return static_cast<std::uint32_t>(crc);
}

using bytes::Put;
using bytes::Reader;

bool ReadAt(int fd, off_t offset, std::size_t size, std::string& out) {
  out.resize(size);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out.data() + done, size - done, offset + static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

constexpr std::string_view kNoBlock =
    "no resource block (not a built launcher or uninstaller, or the file was cut short)";

// What the last kTrailerSize bytes of a file of `fileSize` bytes say.
enum class TrailerKind { kNone, kGood, kBad };
struct Trailer {
  std::uint64_t blockSize = 0;
  std::uint32_t directoryCrc = 0;
  std::uint32_t directorySize = 0;
};

TrailerKind ParseTrailer(std::string_view bytes, std::uint64_t fileSize, Trailer& trailer, std::string& error) {
  if (fileSize < kTrailerSize || bytes.size() != kTrailerSize || std::memcmp(bytes.data(), kTrailerMagic, 8) != 0) {
    return TrailerKind::kNone;
  }
  Reader r(bytes.substr(8));
  r.Get(trailer.blockSize);
  r.Get(trailer.directoryCrc);
  r.Get(trailer.directorySize);
  if (trailer.blockSize > fileSize - kTrailerSize) {
    error = "resource block damaged: its size runs past the start of the file";
    return TrailerKind::kBad;
  }
  if (trailer.directorySize > trailer.blockSize) {
    error = "resource block damaged: bad header";
    return TrailerKind::kBad;
  }
  return TrailerKind::kGood;
}

// One directory entry: where a piece lies in the block and what its bytes must sum to.
struct Piece {
  std::string_view type;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
};

// The pieces a block's directory names (checked against the trailer's checksum first), each
// within a block of `blockSize` bytes. A later entry of the same type and id replaces an
// earlier one, as Bundle::Set does; the index keeps that linear for any number of entries.
std::optional<std::vector<Piece>> ParseDirectory(std::string_view directory, std::uint64_t blockSize, std::uint32_t crc,
                                                 std::string& error) {
  if (Crc32(directory) != crc) {
    error = kChecksumMismatch;
    return std::nullopt;
  }
  Reader r(directory);
  std::string_view magic;
  std::uint32_t count = 0;
  if (!r.Bytes(8, magic) || std::memcmp(magic.data(), kBlockMagic, 8) != 0 || !r.Get(count)) {
    error = "resource block damaged: bad header";
    return std::nullopt;
  }
  std::vector<Piece> pieces;
  std::map<std::pair<std::string_view, std::uint32_t>, std::size_t> index;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t typeLen = 0;
    Piece piece;
    if (!r.Get(typeLen) || !r.Bytes(typeLen, piece.type) || !r.Get(piece.id) || !r.Get(piece.offset) ||
        !r.Get(piece.size) || !r.Get(piece.crc) || piece.offset > blockSize || piece.size > blockSize - piece.offset) {
      error = "resource block damaged: bad directory entry";
      return std::nullopt;
    }
    const auto [it, added] = index.try_emplace({piece.type, piece.id}, pieces.size());
    if (added) {
      pieces.push_back(piece);
    } else {
      pieces[it->second] = piece;
    }
  }
  if (r.pos() != directory.size()) {
    error = "resource block damaged: bad header";
    return std::nullopt;
  }
  return pieces;
}

std::string MakeTrailer(std::uint64_t blockSize, std::string_view directory) {
  std::string trailer(kTrailerMagic, 8);
  Put<std::uint64_t>(trailer, blockSize);
  Put<std::uint32_t>(trailer, Crc32(directory));
  Put<std::uint32_t>(trailer, static_cast<std::uint32_t>(directory.size()));
  return trailer;
}

}  // namespace

std::optional<Bundle> Bundle::Parse(std::string_view block, std::size_t directorySize, std::uint32_t directoryCrc,
                                    std::string& error) {
  const auto pieces = ParseDirectory(block.substr(0, directorySize), block.size(), directoryCrc, error);
  if (!pieces) return std::nullopt;
  Bundle bundle;
  bundle.hasBlock_ = true;
  bundle.entries_.reserve(pieces->size());
  for (const Piece& piece : *pieces) {
    const std::string_view data = block.substr(piece.offset, piece.size);
    if (Crc32(data) != piece.crc) {
      error = kChecksumMismatch;
      return std::nullopt;
    }
    bundle.entries_.push_back(Entry{std::string(piece.type), piece.id, std::string(data)});
  }
  return bundle;
}

std::optional<Bundle> Bundle::FromImage(std::string_view image, std::string& error) {
  Trailer trailer;
  const std::string_view tail =
      image.size() >= kTrailerSize ? image.substr(image.size() - kTrailerSize) : std::string_view{};
  switch (ParseTrailer(tail, image.size(), trailer, error)) {
    case TrailerKind::kNone: return Bundle();
    case TrailerKind::kBad: return std::nullopt;
    case TrailerKind::kGood: break;
  }
  const std::string_view block = image.substr(image.size() - kTrailerSize - trailer.blockSize, trailer.blockSize);
  return Parse(block, trailer.directorySize, trailer.directoryCrc, error);
}

namespace {

// Where the program part of an open file ends, and its block: only the trailer and the block
// are read (a launcher carries megabytes of program). The block is not checked here.
struct Layout {
  std::uint64_t programSize = 0;
  std::string block;
  bool hasBlock = false;
  Trailer trailer;
};

// The trailer of an open file: kNone (and the file's size as `programSize`) when there is none.
TrailerKind ReadTrailer(int fd, Trailer& trailer, std::uint64_t& programSize, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read the file's size";
    return TrailerKind::kBad;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  programSize = size;
  std::string tail;
  if (size >= kTrailerSize && !ReadAt(fd, static_cast<off_t>(size - kTrailerSize), kTrailerSize, tail)) {
    error = "cannot read the file";
    return TrailerKind::kBad;
  }
  const TrailerKind kind = ParseTrailer(tail, size, trailer, error);
  if (kind == TrailerKind::kGood) programSize = size - kTrailerSize - trailer.blockSize;
  return kind;
}

std::optional<Layout> ReadLayout(int fd, std::string& error) {
  Layout layout;
  switch (ReadTrailer(fd, layout.trailer, layout.programSize, error)) {
    case TrailerKind::kNone: return layout;
    case TrailerKind::kBad: return std::nullopt;
    case TrailerKind::kGood: break;
  }
  layout.hasBlock = true;
  if (!ReadAt(fd, static_cast<off_t>(layout.programSize), layout.trailer.blockSize, layout.block)) {
    error = "cannot read the resource block";
    return std::nullopt;
  }
  return layout;
}

std::string CannotOpen(const std::string& hostPath) {
  if (errno == EISDIR) return hostPath + " is a folder, not a file";
  if (errno == EINVAL) return hostPath + " is not a regular file";
  return "cannot open " + hostPath + ": " + std::strerror(errno);
}

}  // namespace

std::optional<Bundle> Bundle::ReadFrom(const std::string& hostPath, std::string& error) {
  UniqueFd fd = file::OpenForReading(hostPath);
  if (!fd) {
    error = CannotOpen(hostPath);
    return std::nullopt;
  }
  auto layout = ReadLayout(fd.get(), error);
  if (!layout) return std::nullopt;
  if (!layout->hasBlock) return Bundle();
  return Parse(layout->block, layout->trailer.directorySize, layout->trailer.directoryCrc, error);
}

std::string Bundle::Serialize(std::size_t& directorySize) const {
  directorySize = 12;
  for (const auto& e : entries_) directorySize += 2 + e.type.size() + 4 + 8 + 8 + 4;
  std::uint64_t offset = directorySize;
  std::string out(kBlockMagic, 8);
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    Put<std::uint16_t>(out, static_cast<std::uint16_t>(e.type.size()));
    out += e.type;
    Put<std::uint32_t>(out, e.id);
    Put<std::uint64_t>(out, offset);
    Put<std::uint64_t>(out, e.data.size());
    Put<std::uint32_t>(out, Crc32(e.data));
    offset += e.data.size();
  }
  for (const auto& e : entries_) out += e.data;
  return out;
}

std::string Bundle::Image(std::string_view program) const {
  std::size_t directorySize = 0;
  const std::string block = Serialize(directorySize);
  std::string image(program);
  image += block;
  image += MakeTrailer(block.size(), std::string_view(block).substr(0, directorySize));
  return image;
}

bool Bundle::WriteTo(const std::string& hostPath, std::string& error) const {
  struct stat link {};
  if (::lstat(hostPath.c_str(), &link) != 0) {
    error = "cannot open " + hostPath + ": " + std::strerror(errno);
    return false;
  }
  if (S_ISLNK(link.st_mode)) {
    char target[PATH_MAX];
    const char* shown = ::realpath(hostPath.c_str(), target) != nullptr ? target : "a file that cannot be resolved";
    error = hostPath + " is a symbolic link to " + shown + "; edit that file itself";
    return false;
  }
  UniqueFd in = file::OpenForReading(hostPath);
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) {
    error = CannotOpen(hostPath);
    return false;
  }
  if (st.st_dev != link.st_dev || st.st_ino != link.st_ino) {
    error = hostPath + " changed while it was being read";
    return false;
  }
  if ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0 || ::access(hostPath.c_str(), W_OK) != 0) {
    error = hostPath + " is read-only; make it writable first";
    return false;
  }
  std::string why;
  auto layout = ReadLayout(in.get(), why);
  // A block whose trailer gives an impossible size, or whose directory is damaged, cannot be
  // told apart from the program: refuse.
  if (layout && layout->hasBlock &&
      !ParseDirectory(std::string_view(layout->block).substr(0, layout->trailer.directorySize), layout->block.size(),
                      layout->trailer.directoryCrc, why)) {
    layout.reset();
  }
  if (!layout) {
    error = "the existing resource block is damaged (" + why + "); refusing to guess where the program ends";
    return false;
  }
  std::string program;
  if (!ReadAt(in.get(), 0, layout->programSize, program)) {
    error = "cannot read " + hostPath;
    return false;
  }
  if (!file::WriteReplacing(hostPath, Image(program), {.mode = static_cast<mode_t>(st.st_mode & 07777)})) {
    error = "cannot write " + hostPath + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

const std::string* Bundle::Find(std::string_view type, std::uint32_t id) const {
  for (const auto& e : entries_) {
    if (e.id == id && e.type == type) return &e.data;
  }
  return nullptr;
}

void Bundle::Set(std::string_view type, std::uint32_t id, std::string data) {
  for (auto& e : entries_) {
    if (e.id == id && e.type == type) {
      e.data = std::move(data);
      return;
    }
  }
  entries_.push_back(Entry{std::string(type), id, std::move(data)});
}

namespace {

// The module's resources as the running program sees them: the directory and the strings read
// and checked at first use, every other piece read from the still open file when first asked
// for. Guarded by g_moduleMutex; a piece's bytes never move once read (the list is fixed at load),
// so the pointers handed out stay valid until UseModuleFile.
struct ModulePiece {
  std::string type;
  std::uint32_t id = 0;
  std::uint64_t offset = 0;  // in the file
  std::uint64_t size = 0;
  std::uint32_t crc = 0;
  enum class State { kUnread, kGood, kDamaged } state = State::kUnread;
  std::string data;
};

struct ModuleResources {
  std::string file;
  UniqueFd fd;
  std::vector<ModulePiece> pieces;
  std::string problem;  // why the resources are unusable, if they are
};

std::mutex g_moduleMutex;
std::unique_ptr<ModuleResources> g_module;
std::string g_moduleFile;
std::atomic<DamagedPieceHandler> g_onDamagedPiece{nullptr};

// Reads one piece and checks it; false and why in `error` when it cannot be read or is damaged.
bool ReadPiece(const ModuleResources& module, ModulePiece& piece, std::string& error) {
  if (!ReadAt(module.fd.get(), static_cast<off_t>(piece.offset), piece.size, piece.data)) {
    error = "cannot read the resource block";
  } else if (Crc32(piece.data) != piece.crc) {
    error = kChecksumMismatch;
  } else {
    piece.state = ModulePiece::State::kGood;
    return true;
  }
  piece.state = ModulePiece::State::kDamaged;
  piece.data.clear();
  piece.data.shrink_to_fit();
  return false;
}

// The directory and every string of `file`, checked; nothing and why in `error` otherwise.
std::optional<std::vector<ModulePiece>> LoadDirectoryAndStrings(ModuleResources& module, bool& hasBlock,
                                                                std::string& error) {
  hasBlock = false;
  module.fd = file::OpenForReading(module.file);
  if (!module.fd) {
    error = CannotOpen(module.file);
    return std::nullopt;
  }
  Trailer trailer;
  std::uint64_t blockStart = 0;
  switch (ReadTrailer(module.fd.get(), trailer, blockStart, error)) {
    case TrailerKind::kNone: return std::vector<ModulePiece>{};
    case TrailerKind::kBad: return std::nullopt;
    case TrailerKind::kGood: break;
  }
  hasBlock = true;
  std::string directory;
  if (!ReadAt(module.fd.get(), static_cast<off_t>(blockStart), trailer.directorySize, directory)) {
    error = "cannot read the resource block";
    return std::nullopt;
  }
  const auto pieces = ParseDirectory(directory, trailer.blockSize, trailer.directoryCrc, error);
  if (!pieces) return std::nullopt;
  std::vector<ModulePiece> out;
  out.reserve(pieces->size());
  for (const Piece& p : *pieces) {
    out.push_back(ModulePiece{std::string(p.type), p.id, blockStart + p.offset, p.size, p.crc, {}, {}});
    // Strings first: they name the title, the folders and the addresses that start-up needs
    // before it writes anything.
    if (out.back().type == kStringType && !ReadPiece(module, out.back(), error)) return std::nullopt;
  }
  return out;
}

// The module, loaded on first use. Caller holds g_moduleMutex.
ModuleResources& LoadedModule() {
  if (!g_module) {
    auto module = std::make_unique<ModuleResources>();
    module->file = g_moduleFile.empty() ? fs::ModuleHostPath() : g_moduleFile;
    std::string error;
    bool hasBlock = false;
    if (auto pieces = LoadDirectoryAndStrings(*module, hasBlock, error)) {
      module->pieces = std::move(*pieces);
      if (!hasBlock) module->problem = module->file + " has " + std::string(kNoBlock);
    } else {
      std::fprintf(stderr, "resources of %s unusable: %s\n", module->file.c_str(), error.c_str());
      module->problem = module->file + ": " + error;
    }
    if (module->pieces.empty()) module->fd.Reset();
    g_module = std::move(module);
  }
  return *g_module;
}

}  // namespace

std::string ModuleProblem() {
  std::lock_guard lock(g_moduleMutex);
  return LoadedModule().problem;
}

void UseModuleFile(const std::string& hostPath) {
  std::lock_guard lock(g_moduleMutex);
  g_moduleFile = hostPath;
  g_module.reset();
}

void OnDamagedPiece(DamagedPieceHandler handler) { g_onDamagedPiece.store(handler); }

std::u16string LoadString(std::uint32_t id, std::size_t units) {
  const std::string* s = FindResource(kStringType, id);
  return s ? text::FitBuffer(text::Widen(*s), units) : std::u16string{};
}

const std::string* FindResource(std::string_view type, std::uint32_t id) {
  std::string problem;
  {
    std::lock_guard lock(g_moduleMutex);
    ModuleResources& module = LoadedModule();
    const auto it = std::find_if(module.pieces.begin(), module.pieces.end(),
                                 [&](const ModulePiece& p) { return p.id == id && p.type == type; });
    if (it == module.pieces.end()) return nullptr;
    ModulePiece& piece = *it;
    if (piece.state == ModulePiece::State::kGood) return &piece.data;
    if (piece.state == ModulePiece::State::kDamaged) return nullptr;  // reported when found
    std::string error;
    if (ReadPiece(module, piece, error)) return &piece.data;
    problem = module.file + ": " + error + " (" + piece.type + " " + std::to_string(piece.id) + ")";
    module.problem = problem;
  }
  // Outside the lock: the handler may show a message (reading strings) before it ends the process.
  if (const DamagedPieceHandler handler = g_onDamagedPiece.load()) handler(problem);
  std::fprintf(stderr, "resources unusable: %s\n", problem.c_str());
  return nullptr;
}

std::string LoadText(std::uint32_t id, std::size_t units) {
  const std::string* s = FindResource(kStringType, id);
  return s ? text::FitUnits(*s, units) : std::string{};
}

}  // namespace cvn::res
