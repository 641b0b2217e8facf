// Extracting a 7z archive with 7-Zip's library: our input stream over the archive file, our
// callbacks writing the entries safely below the output folder.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sevenzip/EntryName.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::sevenzip {
namespace {

using namespace abi;

// Entry data: pieces of at least kDirectWriteSize go straight to the file (the library hands
// over 256 KiB at a time); smaller ones gather in a buffer of kWriteBufferSize, so a small file
// takes one write. Copying every piece through a large buffer cost more than it saved: the copy
// runs through memory that has left the processor's cache. One buffer per extraction.
constexpr std::size_t kWriteBufferSize = std::size_t{256} << 10;
constexpr std::size_t kDirectWriteSize = std::size_t{64} << 10;

HRESULT ErrnoResult(int err) { return static_cast<HRESULT>(kErrnoFacility | static_cast<std::uint32_t>(err)); }

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(hr));
  return buf;
}

std::string DescribeResult(HRESULT hr) {
  const auto u = static_cast<std::uint32_t>(hr);
  if ((u & 0xFFFF0000u) == kErrnoFacility) return std::strerror(static_cast<int>(u & 0xFFFFu));
  switch (hr) {
    case kOutOfMemory: return "out of memory";
    case kAbort: return "aborted";
    case kNotImpl: return "not supported by the library";
    case kFail: return "failed";
    default: return "error " + Hex(hr);
  }
}

std::string DescribeOperationResult(std::int32_t result) {
  switch (result) {
    case kResultUnsupportedMethod: return "unsupported compression method";
    case kResultDataError: return "data error (damaged archive)";
    case kResultCrcError: return "CRC error (damaged archive)";
    case kResultUnavailable: return "data unavailable";
    case kResultUnexpectedEnd: return "unexpected end of data (truncated archive)";
    case kResultDataAfterEnd: return "data after the end of the entry";
    case kResultIsNotArc: return "not an archive";
    case kResultHeadersError: return "damaged headers";
    case kResultWrongPassword: return "wrong password";
    default: return "error " + std::to_string(result);
  }
}

std::string DescribeOpenFlags(std::uint32_t flags) {
  if (flags & kErrorEncryptedHeaders) return "the archive is encrypted and no password is available";
  if (flags & kErrorIsNotArc) return "not a 7z archive";
  if (flags & kErrorUnexpectedEnd) return "unexpected end of the archive (truncated)";
  if (flags & kErrorHeaders) return "damaged archive headers";
  if (flags & kErrorUnsupportedMethod) return "unsupported compression method";
  if (flags & kErrorUnsupportedFeature) return "unsupported archive feature";
  if (flags & kErrorCrc) return "CRC error in the archive headers";
  if (flags & kErrorData) return "data error in the archive headers";
  if (flags & kErrorUnavailableStart) return "the start of the archive is missing";
  return "error flags " + Hex(static_cast<HRESULT>(flags));
}

// Reference counting for objects that live in our own scopes: the library may AddRef and
// Release them, but their life is the scope's. Every owner outlives the library's use.
class ScopedRefCount {
 public:
  std::uint32_t Add() { return refs_.fetch_add(1, std::memory_order_relaxed) + 1; }
  std::uint32_t Drop() { return refs_.fetch_sub(1, std::memory_order_acq_rel) - 1; }

 private:
  std::atomic<std::uint32_t> refs_{1};
};

// Owner of an interface pointer handed out by the library.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { Reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  CVN_CALLS_LIBRARY_OBJECTS void Reset() {
    if (p_ != nullptr) p_->Release();
    p_ = nullptr;
  }
  void** Out() {
    Reset();
    return reinterpret_cast<void**>(&p_);
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  T& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

// A property value read from the library, cleared by the library.
class Variant {
 public:
  explicit Variant(VariantClearFn clear) : clear_(clear) {}
  ~Variant() { clear_(&value_); }
  Variant(const Variant&) = delete;
  Variant& operator=(const Variant&) = delete;
  PropVariant* operator&() { return &value_; }
  const PropVariant& operator*() const { return value_; }

 private:
  PropVariant value_{};
  VariantClearFn clear_;
};

// The library's wide text (one code point per 4-byte unit, or UTF-16 surrogate pairs for names
// outside the Basic Multilingual Plane) as UTF-8.
std::string FromWide(const wchar_t* s) {
  std::u16string u16;
  for (; s != nullptr && *s != 0; ++s) {
    // A code point here, so the conversion of wchar_t (signed on Linux) is meant; clang-tidy 14
    // takes wchar_t for a signed char.
    const auto c = static_cast<std::uint32_t>(*s);  // NOLINT(bugprone-signed-char-misuse)
    if (c >= 0x10000 && c <= 0x10FFFF) {
      u16.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      u16.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      u16.push_back(c > 0x10FFFF ? u'\uFFFD' : static_cast<char16_t>(c));
    }
  }
  return text::Narrow(u16);
}

// ---- The archive file ---------------------------------------------------------------------

// QueryInterface for our own objects: `self` as `Main` for IUnknown and the ids in `ids`, and as
// its password interface when it has one; otherwise no interface. What is handed out carries a
// reference of its own.
template <typename Main, typename Self>
HRESULT Offer(Self* self, const Guid& iid, std::initializer_list<const Guid*> ids, void** out) {
  *out = nullptr;
  if (iid == kIidUnknown || std::any_of(ids.begin(), ids.end(), [&](const Guid* id) { return iid == *id; })) {
    *out = static_cast<Main*>(self);
  } else if constexpr (std::is_base_of_v<ICryptoGetTextPassword, Self>) {
    if (iid == kIidCryptoGetTextPassword) *out = static_cast<ICryptoGetTextPassword*>(self);
  }
  if (*out == nullptr) return kNoInterface;
  self->AddRef();
  return kOk;
}

class FileInStream final : public IInStream {
 public:
  FileInStream(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  HRESULT QueryInterface(const Guid* iid, void** out) override {
    return Offer<IInStream>(this, *iid, {&kIidSequentialInStream, &kIidInStream}, out);
  }
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }

  // Reads straight into the library's buffer: no copy of our own.
  HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override {
    if (processed != nullptr) *processed = 0;
    if (size == 0 || pos_ >= size_) return kOk;
    ssize_t n;
    do {
      n = ::pread(fd_, data, size, static_cast<off_t>(pos_));
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
      readError_ = errno;
      return ErrnoResult(readError_);
    }
    pos_ += static_cast<std::uint64_t>(n);
    if (processed != nullptr) *processed = static_cast<std::uint32_t>(n);
    return kOk;
  }

  HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) override {
    std::int64_t base;
    switch (origin) {
      case 0: base = 0; break;
      case 1: base = static_cast<std::int64_t>(pos_); break;
      case 2: base = static_cast<std::int64_t>(size_); break;
      default: return kInvalidArg;
    }
    if (offset < 0 && -offset > base) return static_cast<HRESULT>(0x80070083u);  // negative seek
    pos_ = static_cast<std::uint64_t>(base + offset);
    if (newPosition != nullptr) *newPosition = pos_;
    return kOk;
  }

  int readError() const { return readError_; }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  int readError_ = 0;
  ScopedRefCount refs_;
};

// Encrypted archives: we have no password. Asked for one, we abort the operation; the
// library then fails it without writing anything.
class NoPassword : public ICryptoGetTextPassword {
 public:
  HRESULT CryptoGetTextPassword(BSTR* password) override {
    if (password != nullptr) *password = nullptr;
    asked_ = true;
    return kAbort;
  }
  bool asked() const { return asked_; }

 protected:
  ~NoPassword() = default;

 private:
  std::atomic<bool> asked_{false};
};

class OpenCallback final : public IArchiveOpenCallback, public NoPassword {
 public:
  HRESULT QueryInterface(const Guid* iid, void** out) override {
    return Offer<IArchiveOpenCallback>(this, *iid, {&kIidArchiveOpenCallback}, out);
  }
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }
  HRESULT SetTotal(const std::uint64_t*, const std::uint64_t*) override { return kOk; }
  HRESULT SetCompleted(const std::uint64_t*, const std::uint64_t*) override { return kOk; }

 private:
  ScopedRefCount refs_;
};

// ---- Entries --------------------------------------------------------------------------------

struct Item {
  std::string name;                   // as stored, for messages
  std::vector<std::string> segments;  // the relative path, split
  bool isDir = false;
  bool isLink = false;     // a symbolic link: its data is the target
  bool isAnti = false;     // a differential package's mark that the name was deleted
  std::uint64_t size = 0;  // unpacked
  mode_t mode = 0644;
  bool hasMode = false;  // the archive stored a Unix mode (archives made on Windows store none)
  bool hasMtime = false;
  timespec mtime{};
};

// FILETIME (100 ns since 1601) -> POSIX time.
bool FromFileTime(const FileTime& ft, timespec& out) {
  constexpr std::uint64_t kEpochDelta = 116444736000000000ull;
  const std::uint64_t t = (std::uint64_t{ft.high} << 32) | ft.low;
  if (t < kEpochDelta) return false;
  out.tv_sec = static_cast<time_t>((t - kEpochDelta) / 10000000u);
  out.tv_nsec = static_cast<long>((t - kEpochDelta) % 10000000u * 100u);
  return true;
}

CVN_CALLS_LIBRARY_OBJECTS std::vector<Item> ReadItems(IInArchive& archive, const Library& lib,
                                                      const std::string& archiveShown, const std::string& defaultName) {
  std::uint32_t count = 0;
  if (const HRESULT hr = archive.GetNumberOfItems(&count); hr != kOk) {
    throw ArchiveError("cannot list archive " + archiveShown + ": " + DescribeResult(hr));
  }
  std::vector<Item> items(count);
  for (std::uint32_t i = 0; i < count; ++i) {
    Item& it = items[i];
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidPath, &v) == kOk && (*v).vt == kVtBstr) it.name = FromWide((*v).bstrVal);
    }
    // A nameless entry takes the archive's name without extension, as 7-Zip itself does.
    if (it.name.empty()) it.name = defaultName;
    if (std::string why = SplitEntryName(it.name, it.segments); !why.empty()) {
      throw ArchiveError("refused entry \"" + it.name + "\" in archive " + archiveShown + ": " + why +
                         " would write outside the output folder");
    }
    if (it.segments.empty())
      throw ArchiveError("refused entry \"" + it.name + "\" in archive " + archiveShown + ": empty name");
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidIsDir, &v) == kOk && (*v).vt == kVtBool) it.isDir = (*v).boolVal != 0;
    }
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidSize, &v) == kOk && (*v).vt == kVtUi8) it.size = (*v).uhVal;
    }
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidAttrib, &v) == kOk && (*v).vt == kVtUi4) {
        const std::uint32_t attrib = (*v).ulVal;
        if (attrib & kAttribDirectory) it.isDir = true;
        if (attrib & kAttribUnixExtension) {
          const auto unixMode = static_cast<mode_t>(attrib >> 16);
          // Only permission bits: no set-id bits, and devices or FIFOs become plain files.
          if (S_ISREG(unixMode)) {
            it.mode = unixMode & 0777;
            it.hasMode = true;
          } else if (S_ISLNK(unixMode) && !it.isDir) {
            it.isLink = true;
          }
        } else if (attrib & 0x1) {  // read-only
          it.mode = 0444;
        }
      }
    }
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidMTime, &v) == kOk && (*v).vt == kVtFiletime) {
        it.hasMtime = FromFileTime((*v).filetime, it.mtime);
      }
    }
    {
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidIsAnti, &v) == kOk && (*v).vt == kVtBool) it.isAnti = (*v).boolVal != 0;
    }
    if (it.isAnti) it.isLink = false;
    {
      // With plain headers and encrypted data, the library would ask for the password only when
      // it reaches the first encrypted entry, after folders and empty files are written. Asking
      // every entry first leaves the folder untouched.
      Variant v(lib.VariantClear());
      if (archive.GetProperty(i, kpidEncrypted, &v) == kOk && (*v).vt == kVtBool && (*v).boolVal != 0) {
        throw ArchiveError("cannot extract archive " + archiveShown +
                           ": the archive is encrypted and no password is available (entry \"" + it.name + "\")");
      }
    }
  }
  return items;
}

// ---- Writing entries --------------------------------------------------------------------------

// Writes an entry's data to the entry's file. Small pieces gather in a buffer, so a small file
// takes one write. Large pieces (the library hands over up to 256 KiB at a time) are copied into
// one of a few buffers and written by a writer thread of the stream's own while the library
// decodes on: on a machine with a processor to spare, the copy into the page cache (a good part of
// an extraction's time) then runs beside the decoding. Order is kept: the small buffer is written
// only once the writer has written everything before it. Flush (at the entry's end) and Drain
// (before the file is closed) wait for the writer.
class FileOutStream final : public ISequentialOutStream {
 public:
  FileOutStream() : buffer_(std::make_unique_for_overwrite<char[]>(kWriteBufferSize)) {}
  ~FileOutStream() {
    {
      std::lock_guard lock(mutex_);
      ending_ = true;
    }
    changed_.notify_all();
    if (writer_.joinable()) writer_.join();
  }
  FileOutStream(const FileOutStream&) = delete;
  FileOutStream& operator=(const FileOutStream&) = delete;

  HRESULT QueryInterface(const Guid* iid, void** out) override {
    return Offer<ISequentialOutStream>(this, *iid, {&kIidSequentialOutStream}, out);
  }
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }

  // A new entry's file: what the writer had of the last one is written (or failed) by now.
  void Begin(int fd) {
    Drain();
    std::lock_guard lock(mutex_);
    fd_ = fd;
    used_ = 0;
    error_ = 0;
    writerError_ = 0;
  }

  HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override {
    if (processed != nullptr) *processed = 0;
    if (error() != 0) return ErrnoResult(error());
    const auto* p = static_cast<const char*>(data);
    if (size >= kDirectWriteSize) {
      if (used_ > 0 && !Flush()) return ErrnoResult(error());
      if (!Queue(p, size)) return ErrnoResult(error());
    } else {
      if (used_ + size > kWriteBufferSize && !Flush()) return ErrnoResult(error());
      std::memcpy(buffer_.get() + used_, p, size);
      used_ += size;
    }
    if (processed != nullptr) *processed = size;
    return kOk;
  }

  // Writes out everything given so far. False (error() says why) when a write failed.
  bool Flush() {
    Drain();
    if (error() != 0) return false;
    int err = 0;
    const bool ok = WriteAll(fd_, buffer_.get(), used_, err);
    used_ = 0;
    if (!ok) {
      std::lock_guard lock(mutex_);
      error_ = err;
    }
    return ok;
  }
  // Waits until the writer has written (or failed) everything queued: before the file is closed.
  void Drain() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [this] { return queued_ == 0; });
    if (error_ == 0) error_ = writerError_;
  }
  int error() const {
    std::lock_guard lock(mutex_);
    return error_ != 0 ? error_ : writerError_;
  }

 private:
  // The writer's buffers: enough to keep it busy while the library fills the next one.
  static constexpr std::size_t kPieces = 4;
  static constexpr std::size_t kPieceSize = std::size_t{256} << 10;

  struct Piece {
    std::unique_ptr<char[]> bytes;
    std::size_t size = 0;
    int fd = -1;
  };

  static bool WriteAll(int fd, const char* p, std::size_t n, int& error) {
    while (n > 0) {
      const ssize_t w = ::write(fd, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        error = w < 0 ? errno : EIO;
        return false;
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }

  // Hands a large piece to the writer (in parts of kPieceSize), waiting for a free buffer. False
  // when the writer has failed.
  bool Queue(const char* p, std::size_t n) {
    while (n > 0) {
      std::unique_lock lock(mutex_);
      if (!writer_.joinable()) StartWriter();
      changed_.wait(lock, [this] { return !free_.empty() || writerError_ != 0; });
      if (writerError_ != 0) return false;
      Piece piece = std::move(free_.back());
      free_.pop_back();
      lock.unlock();
      piece.size = std::min(n, kPieceSize);
      piece.fd = fd_;
      std::memcpy(piece.bytes.get(), p, piece.size);
      p += piece.size;
      n -= piece.size;
      lock.lock();
      full_.push_back(std::move(piece));
      ++queued_;
      lock.unlock();
      changed_.notify_all();
    }
    return true;
  }

  // Under mutex_.
  void StartWriter() {
    for (std::size_t i = 0; i < kPieces; ++i) free_.push_back({std::make_unique_for_overwrite<char[]>(kPieceSize)});
    writer_ = std::thread([this] { RunWriter(); });
  }

  // The writer thread: writes the queued pieces in order. After a failure it writes nothing more
  // until Drain has reported it (a new entry starts afresh).
  void RunWriter() {
    std::unique_lock lock(mutex_);
    for (;;) {
      changed_.wait(lock, [this] { return ending_ || !full_.empty(); });
      if (full_.empty()) return;
      Piece piece = std::move(full_.front());
      full_.erase(full_.begin());
      const bool skip = writerError_ != 0;
      lock.unlock();
      int err = 0;
      if (!skip) WriteAll(piece.fd, piece.bytes.get(), piece.size, err);
      lock.lock();
      if (err != 0) writerError_ = err;
      free_.push_back(std::move(piece));
      --queued_;
      changed_.notify_all();
    }
  }

  // The library's thread only: small pieces, and the entry's file.
  std::unique_ptr<char[]> buffer_;
  std::size_t used_ = 0;
  int fd_ = -1;
  // Under mutex_: a failed write of the library's thread, or the writer's once drained.
  int error_ = 0;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Piece> free_, full_;  // full_: oldest first
  std::size_t queued_ = 0;
  int writerError_ = 0;
  bool ending_ = false;
  std::thread writer_;
  ScopedRefCount refs_;
};

// Collects a link entry's data (its target) in memory, up to the longest path a link may hold.
class TargetOutStream final : public ISequentialOutStream {
 public:
  HRESULT QueryInterface(const Guid* iid, void** out) override {
    return Offer<ISequentialOutStream>(this, *iid, {&kIidSequentialOutStream}, out);
  }
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }

  void Begin() {
    target_.clear();
    tooLong_ = false;
  }

  // Takes every byte (the library must go on to the next entry) but keeps only the first ones.
  HRESULT Write(const void* data, std::uint32_t size, std::uint32_t* processed) override {
    try {
      const std::size_t room = kMaxTarget - target_.size();
      if (size > room) tooLong_ = true;
      target_.append(static_cast<const char*>(data), std::min<std::size_t>(size, room));
      if (processed != nullptr) *processed = size;
      return kOk;
    } catch (...) {
      return kOutOfMemory;
    }
  }

  const std::string& target() const { return target_; }
  bool tooLong() const { return tooLong_; }

 private:
  static constexpr std::size_t kMaxTarget = 4095;  // PATH_MAX less the terminating zero
  std::string target_;
  bool tooLong_ = false;
  ScopedRefCount refs_;
};

// Entry data is written under "<kTempStart><12 random letters and digits>-<number>.part" beside
// its file and renamed when complete.
constexpr std::string_view kTempStart = ".cvn-extract-";
constexpr std::string_view kTempEnd = ".part";

// Whether `name` has the form of an extraction temporary.
bool IsExtractionTemporary(std::string_view name) {
  if (!name.starts_with(kTempStart) || !name.ends_with(kTempEnd)) return false;
  name.remove_prefix(kTempStart.size());
  name.remove_suffix(kTempEnd.size());
  if (name.size() < 14 || name[12] != '-') return false;
  const auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
  for (std::size_t i = 0; i < 12; ++i) {
    if (!alnum(name[i])) return false;
  }
  return name.substr(13).find_first_not_of("0123456789") == std::string_view::npos;
}

// a + b, or the largest value when that does not fit.
std::uint64_t SaturatingAdd(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The library calls this from its own threads, one call at a time; no exception may leave it.
class ExtractCallback final : public IArchiveExtractCallback, public NoPassword {
 public:
  ExtractCallback(const std::vector<Item>& items, int rootFd, std::string_view lastFile, const std::atomic<bool>* stop)
      : items_(items),
        rootFd_(rootFd),
        lastFile_(lastFile),
        stop_(stop),
        tempPrefix_(file::RandomName(kTempStart, "-")) {
    for (const Item& it : items_) {
      if (it.isLink) archiveLinks_.insert(Joined(it.segments, it.segments.size()));
    }
  }
  ~ExtractCallback() {
    Abandon();
    DropHeld();
  }

  HRESULT QueryInterface(const Guid* iid, void** out) override {
    return Offer<IArchiveExtractCallback>(this, *iid, {&kIidProgress, &kIidArchiveExtractCallback}, out);
  }
  std::uint32_t AddRef() override { return refs_.Add(); }
  std::uint32_t Release() override { return refs_.Drop(); }
  HRESULT SetTotal(std::uint64_t) override { return kOk; }
  // The library's progress call: where a requested stop takes effect within an entry.
  HRESULT SetCompleted(const std::uint64_t*) override { return Stopping() ? kAbort : kOk; }

  HRESULT GetStream(std::uint32_t index, ISequentialOutStream** outStream, std::int32_t askExtractMode) override {
    try {
      *outStream = nullptr;
      Abandon();
      if (Stopping()) return kAbort;
      current_ = -1;
      currentIsLink_ = false;
      if (index >= items_.size()) return kOk;
      // Entries the library cannot deliver (unsupported method, after damage) come in test or
      // skip mode; their failing result still counts.
      current_ = static_cast<std::int64_t>(index);
      currentFailed_ = false;
      if (askExtractMode != kAskExtract) return kOk;
      const Item& it = items_[index];
      std::string why;
      if (it.isAnti) {
        deletions_.push_back(index);  // done after every entry is written
        return kOk;
      }
      if (it.isLink) {
        // Made after every other entry, so that no entry is ever written through it.
        linkOut_.Begin();
        linkOut_.AddRef();
        *outStream = &linkOut_;
        currentIsLink_ = true;
        return kOk;
      }
      if (it.isDir) {
        if (OpenFolder(it, it.segments.size(), why) < 0) Fail(it, why);
        return kOk;
      }
      const std::size_t depth = it.segments.size() - 1;
      const int folder = OpenFolder(it, depth, why);
      if (folder < 0) {
        Fail(it, why);
        return kOk;  // the entry's data is skipped; the others go on
      }
      RemoveStaleTemporaries(folder, depth == 0 ? std::string() : folderKey_);
      mode_t mode = it.mode;
      if (!it.hasMode && IsLastFile(it)) {
        // The program the launcher starts, from a package that stored no Unix mode (made on
        // Windows, where no execute bit exists): whoever may read it may run it.
        mode |= (mode & 0444) >> 2;
      }
      for (int attempt = 0; attempt < 100 && !file_; ++attempt) {
        // Built in place: one file per entry, so this runs 20,000 times for 20,000 small files.
        // The random prefix keeps the names unguessable; O_EXCL refuses anything already there.
        tempName_ = tempPrefix_;
        tempName_ += std::to_string(tempCounter_++);
        tempName_ += kTempEnd;
        file_ =
            UniqueFd(::openat(folder, tempName_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (!file_ && errno != EEXIST) break;
      }
      if (!file_) {
        Fail(it, std::string("cannot create a file: ") + std::strerror(errno));
        return kOk;
      }
      fileFolder_ = folder;
      out_.Begin(file_.get());
      out_.AddRef();
      *outStream = &out_;
      return kOk;
    } catch (...) {
      return kOutOfMemory;
    }
  }

  HRESULT PrepareOperation(std::int32_t) override { return kOk; }

  HRESULT SetOperationResult(std::int32_t result) override {
    try {
      if (current_ < 0) return kOk;
      const Item& it = items_[static_cast<std::size_t>(current_)];
      const std::size_t index = static_cast<std::size_t>(current_);
      current_ = -1;
      if (currentIsLink_) {
        currentIsLink_ = false;
        if (result != kResultOk) {
          Fail(it, DescribeOperationResult(result));
        } else if (linkOut_.tooLong()) {
          Fail(it, "refused link: its target is too long");
        } else {
          links_.emplace_back(index, linkOut_.target());
        }
        return kOk;
      }
      if (file_) {
        if (result != kResultOk) {
          Abandon();
          Fail(it, DescribeOperationResult(result));
        } else if (!out_.Flush()) {
          const int err = out_.error();
          Abandon();
          Fail(it, std::string("cannot write: ") + std::strerror(err));
        } else {
          Commit(it);
        }
      } else if (result != kResultOk && !currentFailed_) {
        Fail(it, DescribeOperationResult(result));
      }
      return kOk;
    } catch (...) {
      return kOutOfMemory;
    }
  }

  bool Stopping() const { return stop_ != nullptr && stop_->load(); }

  // Removes the half-written file of an entry the library gave up on.
  void Abandon() {
    if (!file_) return;
    out_.Drain();  // nothing of the writer's may reach the descriptor once it is closed
    file_.Reset();
    ::unlinkat(fileFolder_, tempName_.c_str(), 0);
  }

  // A write failure makes the library stop with an error; the message says which entry.
  std::string WriteFailure(std::int64_t index) const {
    if (out_.error() == 0 || index < 0) return {};
    return "cannot write " + items_[static_cast<std::size_t>(index)].name + ": " + std::strerror(out_.error());
  }
  // Gives the held last file its name. Empty on success, else why it failed.
  std::string CommitHeld() {
    if (held_.empty()) return {};
    if (::renameat(rootFd_, held_.c_str(), rootFd_, lastFile_.c_str()) != 0) {
      const int err = errno;
      DropHeld();
      return "cannot replace the file " + lastFile_ + ": " + std::strerror(err);
    }
    held_.clear();
    return {};
  }

  // Removes the held last file's temporary: the extraction failed.
  void DropHeld() {
    if (held_.empty()) return;
    ::unlinkat(rootFd_, held_.c_str(), 0);
    held_.clear();
  }

  // After the library wrote every entry: the deletions a differential package asks for, then the
  // links. Runs on the extracting thread.
  void Finish() {
    DeleteAntiItems();
    const std::vector<std::string> refusals = DecideLinks();
    std::int64_t last = -1;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const Item& it = items_[links_[i].first];
      if (!refusals[i].empty()) {
        Fail(it, "refused link: " + refusals[i]);
      } else if (IsLastFile(it)) {
        last = static_cast<std::int64_t>(i);  // like the file of that name: named only on success
      } else {
        MakeLink(it, links_[i].second);
      }
    }
    if (last >= 0 && failureCount_ == 0) {
      const auto& [index, target] = links_[static_cast<std::size_t>(last)];
      DropHeld();  // a file of that name too: the link, made last, wins
      MakeLink(items_[index], target);
    }
    links_.clear();
  }

  std::int64_t current() const { return current_; }
  const std::vector<std::string>& failures() const { return failures_; }
  std::size_t failureCount() const { return failureCount_; }

 private:
  void Fail(const Item& it, const std::string& why) {
    currentFailed_ = true;
    ++failureCount_;
    if (failures_.size() < 5) failures_.push_back(it.name + ": " + why);
  }

  void Commit(const Item& it) {
    if (it.hasMtime) {
      const timespec times[2] = {{0, UTIME_OMIT}, it.mtime};
      ::futimens(file_.get(), times);
    }
    if (!file_.Close()) {
      const int err = errno;
      ::unlinkat(fileFolder_, tempName_.c_str(), 0);
      Fail(it, std::string("cannot write: ") + std::strerror(err));
      return;
    }
    if (IsLastFile(it)) {
      // Complete and checked, but named only when everything else is.
      DropHeld();  // an earlier entry of the same name: the later one wins, as a rename would
      held_ = tempName_;
      return;
    }
    // Renaming replaces an existing file (even a running program) or a planted link itself,
    // never what a link points to.
    if (::renameat(fileFolder_, tempName_.c_str(), fileFolder_, it.segments.back().c_str()) != 0) {
      const int err = errno;
      ::unlinkat(fileFolder_, tempName_.c_str(), 0);
      Fail(it, std::string("cannot replace the file: ") + std::strerror(err));
    }
  }

  // Removes, once per extraction and folder, the temporaries a killed extraction left in a folder
  // this one writes files in. Only names of their form go, never this extraction's own, and a
  // link of such a name is removed itself.
  void RemoveStaleTemporaries(int folder, const std::string& key) {
    if (key == lastCleaned_ && cleanedAny_) return;
    lastCleaned_ = key;
    cleanedAny_ = true;
    if (!cleaned_.insert(key).second) return;
    UniqueFd own(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!own) return;
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(own.get()), &::closedir);
    if (!dir) return;
    own.Release();
    std::vector<std::string> stale;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name(e->d_name);
      if (IsExtractionTemporary(name) && !name.starts_with(tempPrefix_)) stale.emplace_back(name);
    }
    for (const auto& name : stale) ::unlinkat(folder, name.c_str(), 0);
  }

  bool IsLastFile(const Item& it) const {
    return !lastFile_.empty() && it.segments.size() == 1 && it.segments[0] == lastFile_;
  }

  static std::string Joined(const std::vector<std::string>& segments, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) (path += i ? "/" : "") += segments[i];
    return path;
  }

  // Anti-items: the file or (empty) folder goes, as 7-Zip's own tool does it. Files first, then
  // folders deepest first, so a folder emptied by the package goes too. A folder still holding
  // files the package does not name (the player's own) stays. Nothing is created on the way and
  // no link is followed: a link at the name is removed itself.
  void DeleteAntiItems() {
    std::stable_sort(deletions_.begin(), deletions_.end(), [this](std::size_t a, std::size_t b) {
      const Item& x = items_[a];
      const Item& y = items_[b];
      if (x.isDir != y.isDir) return !x.isDir;
      return x.isDir && x.segments.size() > y.segments.size();
    });
    for (const std::size_t index : deletions_) {
      const Item& it = items_[index];
      std::string why;
      const int folder = OpenFolder(it, it.segments.size() - 1, why, false);
      if (folder < 0) {
        if (!why.empty()) Fail(it, "cannot delete: " + why);
        continue;
      }
      if (::unlinkat(folder, it.segments.back().c_str(), it.isDir ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT &&
          !(it.isDir && (errno == ENOTEMPTY || errno == EEXIST))) {
        Fail(it, std::string("cannot delete: ") + std::strerror(errno));
      }
    }
    deletions_.clear();
  }

  // Why each collected link is refused (empty: it may be made). A link naming another link is
  // decided with that one: it is refused when that one is, or when the name is a link on disk
  // the package does not make (one planted, or left by an older package, could lead anywhere).
  // Chains are followed without recursion: a package may hold very many links.
  std::vector<std::string> DecideLinks() const {
    std::unordered_map<std::string, std::size_t> byName;
    for (std::size_t i = 0; i < links_.size(); ++i) {
      const Item& it = items_[links_[i].first];
      byName[Joined(it.segments, it.segments.size())] = i;  // a later entry of the name wins
    }
    enum : char { kOpen, kDeciding, kDecided };
    std::vector<char> state(links_.size(), kOpen);
    std::vector<std::string> why(links_.size());
    std::vector<std::size_t> chain;
    for (std::size_t first = 0; first < links_.size(); ++first) {
      chain.clear();
      std::size_t at = first;
      std::int64_t decidedNext = -1;  // the already decided link the chain ended in
      while (state[at] == kOpen) {
        state[at] = kDeciding;
        chain.push_back(at);
        std::string named;
        why[at] = RefuseLink(items_[links_[at].first], links_[at].second, named);
        if (!why[at].empty() || named.empty()) break;
        if (const auto next = byName.find(named); next != byName.end()) {
          at = next->second;
          if (state[at] == kDecided) decidedNext = static_cast<std::int64_t>(at);
          continue;  // one being decided: a loop of links, which leads nowhere
        }
        struct stat st {};
        if (::fstatat(rootFd_, named.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
          why[at] = "its target " + links_[at].second + " is the link " + named + ", which the package does not make";
        }
        break;
      }
      // Back along the chain: a link leading to a refused one is refused too.
      std::int64_t next = decidedNext;
      for (auto k = chain.rbegin(); k != chain.rend(); ++k) {
        if (next >= 0 && why[*k].empty() && !why[static_cast<std::size_t>(next)].empty()) {
          why[*k] = "its target " + links_[*k].second + " is the refused link " +
                    items_[links_[static_cast<std::size_t>(next)].first].name;
        }
        state[*k] = kDecided;
        next = static_cast<std::int64_t>(*k);
      }
    }
    return why;
  }

  // Why a link's target is refused, or empty when it may be made: the target must be relative
  // and, resolved from the link's own folder, stay inside the output folder without passing
  // through another link (one the archive makes, or one already on disk). The link may name
  // another link (libfoo.so -> libfoo.so.5 -> libfoo.so.5.9.7): DecideLinks holds that one to the
  // same rules. `named` receives the name the link points to. Names missing on disk are fine:
  // the kernel cannot resolve through them either.
  std::string RefuseLink(const Item& it, const std::string& target, std::string& named) const {
    if (target.empty()) return "its target is empty";
    if (target.find('\0') != std::string::npos) return "its target holds a zero byte";
    if (target.front() == '/') return "its target " + target + " is absolute";
    std::vector<std::string> parts;
    for (std::size_t start = 0; start <= target.size();) {
      std::size_t end = target.find('/', start);
      if (end == std::string::npos) end = target.size();
      if (end > start && target.compare(start, end - start, ".") != 0)
        parts.push_back(target.substr(start, end - start));
      start = end + 1;
    }
    std::vector<std::string> at(it.segments.begin(), it.segments.end() - 1);
    named.clear();
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i] == "..") {
        if (at.empty()) return "its target " + target + " leads outside the folder";
        at.pop_back();
        continue;
      }
      at.push_back(parts[i]);
      if (i + 1 == parts.size()) break;  // the name the link points to
      const std::string through = Joined(at, at.size());
      struct stat st {};
      if (archiveLinks_.contains(through) ||
          (::fstatat(rootFd_, through.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        return "its target " + target + " passes through the link " + through;
      }
    }
    named = Joined(at, at.size());  // empty: the output folder itself
    return {};
  }

  // Makes a link the archive holds, beside its final name first and then renamed into place
  // (replacing a file or link of that name, never what a link there points to).
  void MakeLink(const Item& it, const std::string& target) {
    std::string why;
    const std::size_t depth = it.segments.size() - 1;
    const int folder = OpenFolder(it, depth, why);
    if (folder < 0) {
      Fail(it, why);
      return;
    }
    RemoveStaleTemporaries(folder, depth == 0 ? std::string() : folderKey_);
    std::string temp;
    int err = EEXIST;
    for (int attempt = 0; attempt < 100 && err == EEXIST; ++attempt) {
      temp = tempPrefix_ + std::to_string(tempCounter_++) + std::string(kTempEnd);
      err = ::symlinkat(target.c_str(), folder, temp.c_str()) == 0 ? 0 : errno;
    }
    if (err != 0) {
      Fail(it, std::string("cannot create a link: ") + std::strerror(err));
      return;
    }
    if (it.hasMtime) {
      const timespec times[2] = {{0, UTIME_OMIT}, it.mtime};
      ::utimensat(folder, temp.c_str(), times, AT_SYMLINK_NOFOLLOW);
    }
    if (::renameat(folder, temp.c_str(), folder, it.segments.back().c_str()) != 0) {
      err = errno;
      ::unlinkat(folder, temp.c_str(), 0);
      Fail(it, std::string("cannot replace the file: ") + std::strerror(err));
    }
  }

  // Opens (creating as needed, unless `create` is false) the folder made of the entry's first
  // `depth` names, one name at a time and never through a symbolic link. Returns a descriptor
  // owned here, or -1 and why (left empty when a folder is missing and not to be created).
  int OpenFolder(const Item& it, std::size_t depth, std::string& why, bool create = true) {
    if (depth == 0) return rootFd_;
    std::string key;
    for (std::size_t i = 0; i < depth; ++i) (key += it.segments[i]) += '/';
    if (folder_ && key == folderKey_) return folder_.get();
    folder_.Reset();
    UniqueFd current;
    int at = rootFd_;
    std::string walked;
    for (std::size_t i = 0; i < depth; ++i) {
      const char* name = it.segments[i].c_str();
      walked += it.segments[i];
      if (create && ::mkdirat(at, name, 0755) != 0 && errno != EEXIST) {
        why = "cannot create folder " + walked + ": " + std::strerror(errno);
        return -1;
      }
      UniqueFd next(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!next && !create && errno == ENOENT) return -1;
      if (!next) {
        why = errno == ELOOP || errno == ENOTDIR ? "refused: " + walked + " is a symbolic link or not a folder"
                                                 : "cannot open folder " + walked + ": " + std::strerror(errno);
        return -1;
      }
      current = std::move(next);
      at = current.get();
      walked += '/';
    }
    folder_ = std::move(current);
    folderKey_ = std::move(key);
    return folder_.get();
  }

  const std::vector<Item>& items_;
  int rootFd_;
  std::string lastFile_;
  const std::atomic<bool>* stop_;
  std::string held_;                         // the last file's temporary (in the root folder), once it is complete
  std::unordered_set<std::string> cleaned_;  // folders whose stale temporaries are gone
  std::string lastCleaned_;
  bool cleanedAny_ = false;
  FileOutStream out_;
  TargetOutStream linkOut_;
  bool currentIsLink_ = false;
  std::vector<std::pair<std::size_t, std::string>> links_;  // entry, target: made at the end
  std::unordered_set<std::string> archiveLinks_;            // every link entry's relative name
  std::vector<std::size_t> deletions_;                      // anti-items, done at the end
  std::int64_t current_ = -1;
  bool currentFailed_ = false;
  UniqueFd file_;
  int fileFolder_ = -1;
  std::string tempPrefix_;  // ".cvn-extract-<12 random letters and digits>-"
  std::string tempName_;
  unsigned tempCounter_ = 0;
  UniqueFd folder_;
  std::string folderKey_;
  std::vector<std::string> failures_;
  std::size_t failureCount_ = 0;
  ScopedRefCount refs_;
};

// Decoding threads as 7-Zip's own tool uses them: one per processor.
CVN_CALLS_LIBRARY_OBJECTS void SetThreads(IInArchive& archive) {
  ComPtr<ISetProperties> props;
  if (archive.QueryInterface(&kIidSetProperties, props.Out()) != kOk || !props) return;
  const wchar_t* names[] = {L"mt"};
  PropVariant value{};
  value.vt = kVtUi4;
  value.ulVal = std::max(1u, std::thread::hardware_concurrency());
  props->SetProperties(names, &value, 1);
}

// Before anything is written: an entry at (or below) a name the caller keeps for its own files.
void RefuseReservedNames(const std::vector<Item>& items, const std::vector<std::string>& reserved,
                         const std::string& archiveShown, const std::string& folderShown) {
  for (const std::string& name : reserved) {
    const std::string folded = text::AsciiLower(name);
    for (const Item& it : items) {
      if (text::AsciiLower(it.segments.front()) != folded) continue;
      throw ArchiveError("refused entry \"" + it.name + "\" in archive " + archiveShown + ": \"" + name + "\" in " +
                         folderShown + " is a file of the launcher's own");
    }
  }
}

std::string StemOf(const std::string& hostPath) {
  std::string name = hostPath.substr(hostPath.find_last_of('/') + 1);
  if (const auto dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// The archive and the folder of one extraction, as the messages show them and on this host.
struct Places {
  std::string archiveShown, folderShown;
  std::string archiveHost, folderHost;
};

Places PlacesOf(std::u16string_view archivePath, std::u16string_view folderPath) {
  Places places{text::Narrow(archivePath), text::Narrow(folderPath), {}, {}};
  const auto archiveHost = paths::ToHost(archivePath);
  if (!archiveHost) throw ArchiveError("cannot open archive " + places.archiveShown + ": invalid path");
  const auto folderHost = paths::ToHost(folderPath);
  if (!folderHost) throw ArchiveError("cannot extract into " + places.folderShown + ": invalid path");
  places.archiveHost = *archiveHost;
  places.folderHost = *folderHost;
  return places;
}

// The archive file, opened for reading: a regular file, read front to back.
UniqueFd OpenArchiveFile(const Places& places, std::uint64_t& size) {
  UniqueFd fd(::open(places.archiveHost.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw ArchiveError("cannot open archive " + places.archiveShown + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw ArchiveError("cannot read archive " + places.archiveShown + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode)) throw ArchiveError("cannot read archive " + places.archiveShown + ": not a file");
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);
  size = static_cast<std::uint64_t>(st.st_size);
  return fd;
}

// An archive the library opened: the file, our stream over it, the open callback and the 7z
// handler, which is closed when this goes. Throws ArchiveError saying why it cannot be opened.
class OpenedArchive {
 public:
  CVN_CALLS_LIBRARY_OBJECTS OpenedArchive(const Library& library, const Places& places)
      : fd_(OpenArchiveFile(places, size_)), in_(fd_.get(), size_) {
    if (const HRESULT hr = library.CreateObject()(&kClsid7z, &kIidInArchive, handler_.Out()); hr != kOk || !handler_) {
      throw ArchiveError("the 7-Zip library cannot make a 7z handler: " + DescribeResult(hr));
    }
    SetThreads(*handler_);
    const std::uint64_t maxCheckStart = 0;  // the archive must start at the file's start
    const HRESULT openResult = handler_->Open(&in_, &maxCheckStart, &openCallback_);
    const std::string why = WhyNotOpened(library, openResult);
    if (!why.empty()) {
      handler_->Close();
      throw ArchiveError("cannot open archive " + places.archiveShown + ": " + why);
    }
  }
  CVN_CALLS_LIBRARY_OBJECTS ~OpenedArchive() { handler_->Close(); }
  OpenedArchive(const OpenedArchive&) = delete;
  OpenedArchive& operator=(const OpenedArchive&) = delete;

  IInArchive& handler() { return *handler_; }
  // Whether the library asked for a password while opening.
  bool passwordAsked() const { return openCallback_.asked(); }
  int readError() const { return in_.readError(); }

 private:
  // Why the archive did not open, from the result and the archive's error flags; empty when it
  // did. Trailing bytes after a complete archive are harmless; anything else is damage.
  CVN_CALLS_LIBRARY_OBJECTS std::string WhyNotOpened(const Library& library, HRESULT openResult) {
    std::uint32_t errorFlags = 0;
    {
      Variant v(library.VariantClear());
      if (handler_->GetArchiveProperty(kpidErrorFlags, &v) == kOk && (*v).vt == kVtUi4) errorFlags = (*v).ulVal;
    }
    const std::uint32_t fatalFlags = errorFlags & ~(kErrorDataAfterEnd | kErrorUnconfirmedStart);
    if (openResult == kOk && fatalFlags == 0) return {};
    if (in_.readError() != 0) return std::string("read error: ") + std::strerror(in_.readError());
    if (openCallback_.asked()) return "the archive is encrypted and no password is available";
    if (fatalFlags != 0) return DescribeOpenFlags(fatalFlags);
    if (openResult == kFalse) return "not a 7z archive";
    return DescribeResult(openResult);
  }

  std::uint64_t size_ = 0;
  UniqueFd fd_;
  FileInStream in_;
  OpenCallback openCallback_;
  ComPtr<IInArchive> handler_;
};

// Before anything is written: the unpacked size (each file rounded up to the file system's block)
// must fit the free space where the folder is or would be.
void CheckFreeSpace(const std::vector<Item>& items, const Places& places) {
  const auto space = file::FreeSpace(places.folderHost);
  if (!space) return;
  const std::uint64_t block = std::max<std::uint64_t>(space->blockSize, 1);
  std::uint64_t needed = 0;
  for (const Item& it : items) {
    if (it.isDir) continue;
    const std::uint64_t blocks = it.size / block + (it.size % block != 0 ? 1 : 0);
    const std::uint64_t bytes = blocks > std::numeric_limits<std::uint64_t>::max() / block
                                    ? std::numeric_limits<std::uint64_t>::max()
                                    : blocks * block;
    needed = SaturatingAdd(needed, bytes);
  }
  if (needed > space->available) {
    throw ArchiveError("not enough free space to extract " + places.archiveShown + " into " + places.folderShown +
                       ": " + std::to_string(needed) + " bytes needed, " + std::to_string(space->available) +
                       " bytes free");
  }
}

// The output folder, made with its parents when missing, and opened: every entry is written
// below it.
UniqueFd OpenOutputFolder(std::u16string_view folderPath, const Places& places) {
  if (!fs::CreateFolderTree(folderPath)) {
    throw ArchiveError("cannot create output folder " + places.folderShown + ": " + std::strerror(errno));
  }
  UniqueFd root(::open(places.folderHost.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) throw ArchiveError("cannot open output folder " + places.folderShown + ": " + std::strerror(errno));
  return root;
}

// Why the library's extraction failed (result `hr`, not ok): the entry that could not be written,
// the password it asked for, the archive's read error, or the library's own result.
std::string WhyExtractionFailed(HRESULT hr, const std::string& writeFailure, const ExtractCallback& callback,
                                const OpenedArchive& archive) {
  if (!writeFailure.empty()) return writeFailure;
  if (callback.asked() || archive.passwordAsked()) return "the archive is encrypted and no password is available";
  if (archive.readError() != 0) return std::string("read error: ") + std::strerror(archive.readError());
  return DescribeResult(hr);
}

// Every entry through the library into the folder, then what a differential package deletes and
// the links; the last file takes its name only when all of that succeeded.
CVN_CALLS_LIBRARY_OBJECTS void ExtractEntries(OpenedArchive& archive, ExtractCallback& callback, const Places& places) {
  const HRESULT hr = archive.handler().Extract(nullptr, 0xFFFFFFFFu, 0, &callback);
  const std::string writeFailure = callback.WriteFailure(callback.current());
  callback.Abandon();
  if (hr == kOk) callback.Finish();
  const std::string what = "extracting " + places.archiveShown + " into " + places.folderShown;
  if (hr != kOk && callback.Stopping()) throw ExtractionStopped(what + " stopped");
  if (hr != kOk) throw ArchiveError(what + " failed: " + WhyExtractionFailed(hr, writeFailure, callback, archive));
  if (callback.failureCount() > 0) {
    std::string message = what + " failed for " + std::to_string(callback.failureCount()) + " entr" +
                          (callback.failureCount() == 1 ? "y" : "ies") + ": ";
    const auto& f = callback.failures();
    for (std::size_t i = 0; i < f.size(); ++i) message += (i ? "; " : "") + f[i];
    if (callback.failureCount() > f.size()) message += "; ...";
    throw ArchiveError(message);
  }
  if (const std::string why = callback.CommitHeld(); !why.empty()) throw ArchiveError(what + " failed: " + why);
}

// The files (and links) the extraction wrote, in the archive's order; a name stored twice was
// written once, by the later entry.
std::vector<ExtractOptions::File> WrittenFiles(const std::vector<Item>& items) {
  std::vector<ExtractOptions::File> written;
  std::unordered_set<std::string> seen;
  for (auto it = items.rbegin(); it != items.rend(); ++it) {
    if (it->isDir || it->isAnti) continue;
    std::string name;
    for (std::size_t i = 0; i < it->segments.size(); ++i) (name += i ? "/" : "") += it->segments[i];
    if (seen.insert(name).second) written.push_back({std::move(name), it->size});
  }
  std::reverse(written.begin(), written.end());
  return written;
}

}  // namespace

CVN_CALLS_LIBRARY_OBJECTS Extractor::Extractor(const Library& library) : library_(library) {
  // Make sure the library carries the 7z format before anyone relies on it.
  ComPtr<IInArchive> probe;
  const HRESULT hr = library_.CreateObject()(&kClsid7z, &kIidInArchive, probe.Out());
  if (hr != kOk || !probe) throw ArchiveError("the 7-Zip library has no 7z format handler: " + DescribeResult(hr));
}

CVN_CALLS_LIBRARY_OBJECTS void Extractor::Extract(std::u16string_view archivePath, std::u16string_view folderPath,
                                                  const ExtractOptions& options) const {
  const Places places = PlacesOf(archivePath, folderPath);
  OpenedArchive archive(library_, places);
  const std::vector<Item> items =
      ReadItems(archive.handler(), library_, places.archiveShown, StemOf(places.archiveHost));
  RefuseReservedNames(items, options.reservedNames, places.archiveShown, places.folderShown);
  if (options.checkFreeSpace) CheckFreeSpace(items, places);
  const UniqueFd root = OpenOutputFolder(folderPath, places);
  ExtractCallback callback(items, root.get(), options.lastFile, options.stop);
  ExtractEntries(archive, callback, places);
  if (options.written != nullptr) *options.written = WrittenFiles(items);
}

}  // namespace cvn::sevenzip
