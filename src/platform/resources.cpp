#include "platform/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>

#include "platform/bytes.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::res {
namespace {

constexpr char kBlockMagic[8] = {'C', 'V', 'N', 'R', 'E', 'S', '0', '1'};
constexpr char kTrailerMagic[8] = {'C', 'V', 'N', 'R', 'T', 'A', 'I', 'L'};
constexpr std::size_t kTrailerSize = 24;  // magic, block size (u64), crc32 (u32), reserved (u32)

// CRC-32 (the polynomial of zip and PNG). zlib's routine reads several bytes per step: the
// launcher checks its whole block (megabytes of embedded files) at every start.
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
  std::uint32_t crc = 0;
};

TrailerKind ParseTrailer(std::string_view bytes, std::uint64_t fileSize, Trailer& trailer, std::string& error) {
  if (fileSize < kTrailerSize || bytes.size() != kTrailerSize || std::memcmp(bytes.data(), kTrailerMagic, 8) != 0) {
    return TrailerKind::kNone;
  }
  Reader r(bytes.substr(8));
  r.Get(trailer.blockSize);
  r.Get(trailer.crc);
  if (trailer.blockSize > fileSize - kTrailerSize) {
    error = "resource block damaged: its size runs past the start of the file";
    return TrailerKind::kBad;
  }
  return TrailerKind::kGood;
}

std::string MakeTrailer(std::string_view block) {
  std::string trailer(kTrailerMagic, 8);
  Put<std::uint64_t>(trailer, block.size());
  Put<std::uint32_t>(trailer, Crc32(block));
  Put<std::uint32_t>(trailer, 0);
  return trailer;
}

std::mutex g_moduleMutex;
std::unique_ptr<Bundle> g_module;
std::string g_moduleFile;
std::string g_moduleProblem;  // why the module's bundle is empty, if it is for a reason

}  // namespace

std::optional<Bundle> Bundle::Parse(std::string_view block, std::string& error) {
  Bundle bundle;
  bundle.hasBlock_ = true;
  Reader r(block);
  std::string_view magic;
  std::uint32_t count = 0;
  if (!r.Bytes(8, magic) || std::memcmp(magic.data(), kBlockMagic, 8) != 0 || !r.Get(count)) {
    error = "resource block damaged: bad header";
    return std::nullopt;
  }
  // A later entry of the same type and id replaces an earlier one, as Set does; the index keeps
  // that linear for any number of entries.
  std::map<std::pair<std::string_view, std::uint32_t>, std::size_t> index;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint16_t typeLen = 0;
    std::string_view type;
    std::uint32_t id = 0;
    std::uint64_t offset = 0, size = 0;
    if (!r.Get(typeLen) || !r.Bytes(typeLen, type) || !r.Get(id) || !r.Get(offset) || !r.Get(size) ||
        offset > block.size() || size > block.size() - offset) {
      error = "resource block damaged: bad directory entry";
      return std::nullopt;
    }
    std::string data(block.substr(offset, size));
    const auto [it, added] = index.try_emplace({type, id}, bundle.entries_.size());
    if (added) {
      bundle.entries_.push_back(Entry{std::string(type), id, std::move(data)});
    } else {
      bundle.entries_[it->second].data = std::move(data);
    }
  }
  return bundle;
}

std::optional<Bundle> Bundle::FromImage(std::string_view image, std::string& error) {
  Trailer trailer;
  const std::string_view tail = image.size() >= kTrailerSize ? image.substr(image.size() - kTrailerSize) : std::string_view{};
  switch (ParseTrailer(tail, image.size(), trailer, error)) {
    case TrailerKind::kNone: return Bundle();
    case TrailerKind::kBad: return std::nullopt;
    case TrailerKind::kGood: break;
  }
  const std::string_view block = image.substr(image.size() - kTrailerSize - trailer.blockSize, trailer.blockSize);
  if (Crc32(block) != trailer.crc) {
    error = "resource block damaged: checksum mismatch";
    return std::nullopt;
  }
  return Parse(block, error);
}

namespace {

// Where the program part of an open file ends, and its block: only the trailer and the block
// are read (a launcher carries megabytes of program and embedded files).
struct Layout {
  std::uint64_t programSize = 0;
  std::string block;
  bool hasBlock = false;
};

std::optional<Layout> ReadLayout(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read the file's size";
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Layout layout{size, {}, false};
  std::string tail;
  if (size >= kTrailerSize && !ReadAt(fd, static_cast<off_t>(size - kTrailerSize), kTrailerSize, tail)) {
    error = "cannot read the file";
    return std::nullopt;
  }
  Trailer trailer;
  switch (ParseTrailer(tail, size, trailer, error)) {
    case TrailerKind::kNone: return layout;
    case TrailerKind::kBad: return std::nullopt;
    case TrailerKind::kGood: break;
  }
  layout.hasBlock = true;
  layout.programSize = size - kTrailerSize - trailer.blockSize;
  if (!ReadAt(fd, static_cast<off_t>(layout.programSize), trailer.blockSize, layout.block)) {
    error = "cannot read the resource block";
    return std::nullopt;
  }
  if (Crc32(layout.block) != trailer.crc) {
    error = "resource block damaged: checksum mismatch";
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
  return Parse(layout->block, error);
}

std::string Bundle::Serialize() const {
  std::size_t dirSize = 12;
  for (const auto& e : entries_) dirSize += 2 + e.type.size() + 4 + 8 + 8;
  std::uint64_t offset = dirSize;
  std::string out(kBlockMagic, 8);
  Put<std::uint32_t>(out, static_cast<std::uint32_t>(entries_.size()));
  for (const auto& e : entries_) {
    Put<std::uint16_t>(out, static_cast<std::uint16_t>(e.type.size()));
    out += e.type;
    Put<std::uint32_t>(out, e.id);
    Put<std::uint64_t>(out, offset);
    Put<std::uint64_t>(out, e.data.size());
    offset += e.data.size();
  }
  for (const auto& e : entries_) out += e.data;
  return out;
}

std::string Bundle::Image(std::string_view program) const {
  const std::string block = Serialize();
  std::string image(program);
  image += block;
  image += MakeTrailer(block);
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
  // A block whose trailer gives an impossible size cannot be told apart from the program: refuse.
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

const Bundle& Module() {
  std::lock_guard lock(g_moduleMutex);
  if (!g_module) {
    const std::string file = g_moduleFile.empty() ? fs::ModuleHostPath() : g_moduleFile;
    std::string error;
    auto bundle = Bundle::ReadFrom(file, error);
    if (!bundle) {
      std::fprintf(stderr, "resources of %s unusable: %s\n", file.c_str(), error.c_str());
      bundle.emplace();
      g_moduleProblem = file + ": " + error;
    } else if (!bundle->hasBlock()) {
      g_moduleProblem = file + " has " + std::string(kNoBlock);
    } else {
      g_moduleProblem.clear();
    }
    g_module = std::make_unique<Bundle>(std::move(*bundle));
  }
  return *g_module;
}

std::string ModuleProblem() {
  Module();
  std::lock_guard lock(g_moduleMutex);
  return g_moduleProblem;
}

void UseModuleFile(const std::string& hostPath) {
  std::lock_guard lock(g_moduleMutex);
  g_moduleFile = hostPath;
  g_module.reset();
}

std::u16string LoadString(std::uint32_t id, std::size_t units) {
  const std::string* s = Module().Find(kStringType, id);
  return s ? text::FitBuffer(text::Widen(*s), units) : std::u16string{};
}

std::string LoadText(std::uint32_t id, std::size_t units) {
  const std::string* s = Module().Find(kStringType, id);
  return s ? text::FitUnits(*s, units) : std::string{};
}

const std::string* FindResource(std::string_view type, std::uint32_t id) { return Module().Find(type, id); }

}  // namespace cvn::res
