#include "platform/resources.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include "platform/fs.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::res {
namespace {

constexpr char kBlockMagic[8] = {'C', 'V', 'N', 'R', 'E', 'S', '0', '1'};
constexpr char kTrailerMagic[8] = {'C', 'V', 'N', 'R', 'T', 'A', 'I', 'L'};
constexpr std::size_t kTrailerSize = 24;  // magic, block size (u64), crc32 (u32), reserved (u32)

std::uint32_t Crc32(std::string_view data) {
  static const auto table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

template <typename T>
void Put(std::string& out, T v) {
  for (std::size_t i = 0; i < sizeof(T); ++i) out += static_cast<char>((static_cast<std::uint64_t>(v) >> (8 * i)) & 0xFF);
}

class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}
  template <typename T>
  bool Get(T& v) {
    if (data_.size() - pos_ < sizeof(T)) return false;
    std::uint64_t acc = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) acc |= std::uint64_t(static_cast<unsigned char>(data_[pos_ + i])) << (8 * i);
    v = static_cast<T>(acc);
    pos_ += sizeof(T);
    return true;
  }
  bool Bytes(std::size_t n, std::string_view& out) {
    if (data_.size() - pos_ < n) return false;
    out = data_.substr(pos_, n);
    pos_ += n;
    return true;
  }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

bool ReadAll(int fd, off_t offset, std::size_t size, std::string& out) {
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

// Where the program part of a file ends: the file size less an intact resource block.
struct Layout {
  std::uint64_t programSize = 0;
  std::string block;  // empty when the file has none
};

std::optional<Layout> ReadLayout(int fd, std::string& error) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    error = "cannot read the file's size";
    return std::nullopt;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  Layout layout{size, {}};
  std::string trailer;
  if (size < kTrailerSize || !ReadAll(fd, static_cast<off_t>(size - kTrailerSize), kTrailerSize, trailer) ||
      std::memcmp(trailer.data(), kTrailerMagic, 8) != 0) {
    return layout;  // no resource block
  }
  Reader r(std::string_view(trailer).substr(8));
  std::uint64_t blockSize = 0;
  std::uint32_t crc = 0;
  r.Get(blockSize);
  r.Get(crc);
  if (blockSize > size - kTrailerSize) {
    error = "resource block damaged: its size runs past the start of the file";
    return std::nullopt;
  }
  layout.programSize = size - kTrailerSize - blockSize;
  if (!ReadAll(fd, static_cast<off_t>(layout.programSize), blockSize, layout.block)) {
    error = "cannot read the resource block";
    return std::nullopt;
  }
  if (Crc32(layout.block) != crc) {
    error = "resource block damaged: checksum mismatch";
    return std::nullopt;
  }
  return layout;
}

std::optional<Bundle> Parse(std::string_view block, std::string& error) {
  Bundle bundle;
  if (block.empty()) return bundle;
  Reader r(block);
  std::string_view magic;
  std::uint32_t count = 0;
  if (!r.Bytes(8, magic) || std::memcmp(magic.data(), kBlockMagic, 8) != 0 || !r.Get(count)) {
    error = "resource block damaged: bad header";
    return std::nullopt;
  }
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
    bundle.Set(type, id, std::string(block.substr(offset, size)));
  }
  return bundle;
}

std::mutex g_moduleMutex;
std::unique_ptr<Bundle> g_module;
std::string g_moduleFile;

}  // namespace

std::optional<Bundle> Bundle::ReadFrom(const std::string& hostPath, std::string& error) {
  UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    error = "cannot open " + hostPath + ": " + std::strerror(errno);
    return std::nullopt;
  }
  auto layout = ReadLayout(fd.get(), error);
  if (!layout) return std::nullopt;
  return Parse(layout->block, error);
}

std::string Bundle::Serialize() const {
  std::string dir;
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

bool Bundle::WriteTo(const std::string& hostPath, std::string& error) const {
  UniqueFd in(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) {
    error = "cannot open " + hostPath + ": " + std::strerror(errno);
    return false;
  }
  std::string ignored;
  auto layout = ReadLayout(in.get(), ignored);
  // A damaged block is replaced: its trailer still tells where the program ends when the size
  // is sane, otherwise the block cannot be told apart from the program and we refuse.
  if (!layout) {
    error = "the existing resource block is damaged (" + ignored + "); refusing to guess where the program ends";
    return false;
  }
  std::string program;
  if (!ReadAll(in.get(), 0, layout->programSize, program)) {
    error = "cannot read " + hostPath;
    return false;
  }
  const std::string block = Serialize();
  std::string trailer(kTrailerMagic, 8);
  Put<std::uint64_t>(trailer, block.size());
  Put<std::uint32_t>(trailer, Crc32(block));
  Put<std::uint32_t>(trailer, 0);

  const std::string tmp = hostPath + ".res-tmp";
  UniqueFd out(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, st.st_mode & 07777));
  if (!out) {
    error = "cannot create " + tmp + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  for (const std::string* part : std::initializer_list<const std::string*>{&program, &block, &trailer}) {
    std::size_t done = 0;
    while (ok && done < part->size()) {
      const ssize_t n = ::write(out.get(), part->data() + done, part->size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
  }
  ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
  ok = out.Close() && ok;
  if (!ok || ::rename(tmp.c_str(), hostPath.c_str()) != 0) {
    error = "cannot write " + hostPath + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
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
    }
    g_module = std::make_unique<Bundle>(std::move(*bundle));
  }
  return *g_module;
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

const std::string* FindResource(std::string_view type, std::uint32_t id) { return Module().Find(type, id); }

}  // namespace cvn::res
