#include "net/PackageDownload.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>

#include "net/Md5.h"
#include "net/Sha256.h"
#include "net/SharedHandle.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cvn {

std::uint64_t KeptFree(const file::Space& space) {
  constexpr std::uint64_t kFloor = std::uint64_t{64} << 20, kCeiling = std::uint64_t{1} << 30;
  return std::clamp(space.total / 100, kFloor, kCeiling);
}

PackageRoom::PackageRoom(std::string shown, std::string folder, std::uint64_t unflushed)
    : shown_(std::move(shown)), folder_(std::move(folder)), unflushed_(unflushed) {}

bool PackageRoom::TakeReply(CURL* curl, std::uint64_t discarded) {
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  lengthKnown_ = length >= 0;
  if (!lengthKnown_) return true;
  const auto space = file::FreeSpace(folder_);
  if (!space) return true;
  const auto needed = static_cast<std::uint64_t>(length);
  const std::uint64_t available = space->available + discarded;
  if (needed <= available) return true;
  refusal_ = "download " + shown_ + ": not enough free space: " + std::to_string(needed) + " bytes needed, " +
             std::to_string(available) + " bytes free";
  return false;
}

bool PackageRoom::TakePiece(std::size_t bytes) {
  if (!lengthKnown_) {
    // Asked again for every piece: other programs write to the same disk meanwhile.
    if (const auto space = file::FreeSpace(folder_)) {
      const std::uint64_t kept = KeptFree(*space);
      if (space->available < kept || space->available - kept < bytes + unflushed_) {
        refusal_ = "download " + shown_ + ": stopped after " + std::to_string(taken_) +
                   " bytes of a reply without a length: " + std::to_string(space->available) + " bytes free, " +
                   std::to_string(kept) + " bytes are kept free";
        return false;
      }
    }
  }
  taken_ += bytes;
  return true;
}

namespace {

// One transfer into the package file. Everything here runs on the transfer's thread, inside
// curl_easy_perform; the callbacks throw nothing.
struct Transfer {
  enum class Reply {
    kPending,         // no reply judged yet
    kAppend,          // the rest of the package, from the file's end
    kFromStart,       // the whole package, from the file's first byte
    kCannotContinue,  // not the rest of the package: the file is to be downloaded again
    kNoSpace,         // longer than the free space
  };

  CURL* curl;
  int fd;
  std::uint64_t resumeFrom;  // bytes in the file when the request went out (its range's start)
  Sha256& digest;
  PackageRoom room;  // the free space of the package's folder
  PackageProgress progress;
  Reply reply = Reply::kPending;
  long status = 0;
};

// The first byte's offset of a reply's "Content-Range: bytes FIRST-LAST/LENGTH".
std::optional<std::uint64_t> RangeStart(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return std::nullopt;
  }
  std::string_view value(header->value);
  if (!value.starts_with("bytes")) return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  std::uint64_t first = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), first);
  if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != '-')
    return std::nullopt;
  return first;
}

// Takes or refuses the reply whose headers are all in.
bool Judge(Transfer& t) {
  curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &t.status);
  std::uint64_t discarded = 0;  // bytes of the file the reply replaces
  if (t.resumeFrom == 0) {
    // Nothing to continue: whatever the server sends is the package, as without a digest.
    t.reply = Transfer::Reply::kFromStart;
  } else if (t.status == 206 && RangeStart(t.curl) == t.resumeFrom) {
    t.reply = Transfer::Reply::kAppend;
  } else if (t.status == 200) {
    t.reply = Transfer::Reply::kFromStart;
    discarded = t.resumeFrom;
  } else {
    t.reply = Transfer::Reply::kCannotContinue;
    return false;
  }
  if (!t.room.TakeReply(t.curl, discarded)) {
    t.reply = Transfer::Reply::kNoSpace;
    return false;
  }
  if (discarded > 0) {
    if (!file::Resize(t.fd, 0)) return false;
    t.digest.Reset();
  }
  t.progress.base = t.reply == Transfer::Reply::kAppend ? t.resumeFrom : 0;
  t.progress.judged = true;
  return true;
}

std::size_t OnPackageHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  try {
    // Each header line comes with its line end; the empty line ends the headers.
    const bool end = (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
    // Trailers after a chunked body end with an empty line too: the reply is judged once.
    if (!end || t.reply != Transfer::Reply::kPending) return n;
    long status = 0;
    curl_easy_getinfo(t.curl, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim reply (or a proxy's); the real one follows
    return Judge(t) ? n : 0;
  } catch (...) {
    return 0;
  }
}

std::size_t WriteToPackage(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.progress.judged) return 0;
  try {
    if (!t.room.TakePiece(n)) return 0;
  } catch (...) {
    return 0;
  }
  std::size_t written = 0;
  const bool ok = file::WriteAll(t.fd, std::string_view(data, n), &written);
  t.digest.Update(std::string_view(data, written));
  return ok ? n : written;
}

// What one transfer of the package writes to and reports through.
struct Target {
  curl_write_callback write;
  void* writeData;
  PackageProgress* progress;
  curl_write_callback header = nullptr;  // libcurl's own (headers dropped) when null
  void* headerData = nullptr;
  std::uint64_t resumeFrom = 0;  // > 0: a range request from this byte
};

// The package transfer's one option set, for both roads.
CURLcode Perform(CURL* curl, const std::string& url, const Target& target) {
  const std::string range = std::to_string(target.resumeFrom) + "-";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, target.write);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, target.writeData);
  curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, target.progress);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, target.header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, target.headerData);
  curl_easy_setopt(curl, CURLOPT_RANGE, target.resumeFrom > 0 ? range.c_str() : nullptr);
  SetTransferLimits(curl);
  // Larger reads from the socket (libcurl's default is 16 KiB): same bytes and callbacks, in
  // fewer, larger pieces; a local gigabyte then arrives as fast as with curl's own tool.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  const CURLcode code = curl_easy_perform(curl);
  // Nothing on the handle may point at this transfer once it is over.
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
  return code;
}

CURLcode Run(const std::string& url, Transfer& t) {
  return Perform(t.curl, url, Target{&WriteToPackage, &t, &t.progress, &OnPackageHeader, &t, t.resumeFrom});
}

}  // namespace

namespace {

// The resuming road (see DownloadPackageFile).
PackageResult DownloadResuming(const std::string& url, const std::string& packagePath, const std::string& sha256Hex,
                               const std::function<void(const std::string&)>& note, const std::atomic<bool>* stop) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return {CURLE_FAILED_INIT, {}};
  const auto host = paths::ToHost(packagePath);
  UniqueFd fd = host ? file::OpenForUpdate(*host, 0644) : UniqueFd();
  if (!fd) return {CURLE_WRITE_ERROR, {}};
  const std::string expected = text::AsciiLower(sha256Hex);

  // What the file holds already.
  Sha256 digest;
  std::uint64_t have = 0;
  if (!file::ReadPieces(fd.get(), [&](std::string_view piece) {
        digest.Update(piece);
        have += piece.size();
      })) {
    // Unreadable: no use continuing it.
    if (!file::Resize(fd.get(), 0)) return {CURLE_WRITE_ERROR, {}};
    digest.Reset();
    have = 0;
  }
  if (have > 0 && digest.Hex() == expected) {
    OnProgress(nullptr, static_cast<double>(have), static_cast<double>(have), 0, 0);
    return {CURLE_OK, expected};
  }

  struct Outcome {
    CURLcode code;
    Transfer::Reply reply;
    long status;
    std::string refusal;  // why the room on the disk ended it
  };
  const auto transfer = [&](std::uint64_t from) {
    Transfer t{curl, fd.get(), from, digest, PackageRoom(packagePath, file::FolderOf(*host)), {}};
    t.progress.stop = stop;
    const CURLcode code = Run(url, t);
    return Outcome{code, t.reply, t.status, t.room.refusal()};
  };
  if (have > 0) note("download continues " + packagePath + " from byte " + std::to_string(have));
  Outcome out = transfer(have);
  if (out.reply == Transfer::Reply::kFromStart && have > 0) {
    note("download " + packagePath + ": the server sent the whole package (HTTP " + std::to_string(out.status) +
         "); it is written from byte 0");
  }
  std::string again;
  if (out.reply == Transfer::Reply::kCannotContinue) {
    again = "the server cannot continue it (HTTP " + std::to_string(out.status) + ")";
  } else if (out.code == CURLE_OK && out.reply == Transfer::Reply::kAppend && digest.Hex() != expected) {
    again = "the continued file failed its SHA-256 check";
  }
  if (!again.empty() && !(stop != nullptr && stop->load())) {
    note("download " + packagePath + ": " + again + "; it is downloaded again from byte 0");
    if (!file::Resize(fd.get(), 0)) return {CURLE_WRITE_ERROR, {}};
    digest.Reset();
    out = transfer(0);
  }
  if (!out.refusal.empty()) note(out.refusal);
  CURLcode code = out.code;

  const std::uint64_t size = file::SizeOf(fd.get()).value_or(0);
  if (!fd.Close() && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  if (code != CURLE_OK) {
    if (size == 0) std::remove(host->c_str());
    return {code, {}};
  }
  OnProgress(nullptr, static_cast<double>(size), static_cast<double>(size), 0, 0);
  return {CURLE_OK, digest.Hex()};
}

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The package file's stdio buffer: it gathers the transfer's smaller pieces into fewer writes
// and lets its large ones go straight to the file. 64 KiB stays in the processor's cache; with
// 256 KiB or 1 MiB every byte is copied through memory gone cold, and a local gigabyte took up
// to twice as long (bench/download_bench).
constexpr std::size_t kPackageFileBuffer = std::size_t{64} << 10;

// The plain road's file: each piece asked of the room on the disk first. Used on the transfer's
// thread, inside libcurl.
struct PlainFile {
  CURL* curl;
  FILE* file;
  PackageRoom& room;
  bool replyTaken = false;
};

// Runs inside libcurl: nothing may be thrown from here. A piece the room refuses is not written
// and 0 is returned, so libcurl ends the transfer with CURLE_WRITE_ERROR.
std::size_t WriteToPlainFile(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<PlainFile*>(user);
  try {
    if (!std::exchange(t.replyTaken, true) && !t.room.TakeReply(t.curl)) return 0;
    if (!t.room.TakePiece(size * count)) return 0;
  } catch (...) {
    return 0;
  }
  return std::fwrite(data, size, count, t.file);
}

// The plain road (see DownloadPackageFile). A package file that cannot be created (or whose name
// holds a link, which is never written through) is a failed download.
CURLcode DownloadPlain(const std::string& url, const std::string& packagePath,
                       const std::function<void(const std::string&)>& note, const std::atomic<bool>* stop) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return CURLE_FAILED_INIT;
  // The buffer is ours: glibc's setvbuf ignores the size when it is to allocate the buffer
  // itself and keeps its 4 KiB default. Declared before the file, so it outlives it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPackageFileBuffer);
  const auto host = paths::ToHost(packagePath);
  UniqueFd fd = host ? file::OpenForWriting(*host, file::Create::kTruncate, 0644) : UniqueFd();
  FilePtr file(fd ? ::fdopen(fd.get(), "wb") : nullptr);
  if (!file) return CURLE_WRITE_ERROR;
  const std::optional<file::FileId> written = file::IdOf(fd.get());
  fd.Release();  // the stream owns it now
  std::setvbuf(file.get(), buffer.get(), _IOFBF, kPackageFileBuffer);
  PackageRoom room(packagePath, file::FolderOf(*host), kPackageFileBuffer);
  PlainFile target{curl, file.get(), room};
  PackageProgress progress;
  progress.plain = true;
  progress.stop = stop;
  CURLcode code = Perform(curl, url, Target{&WriteToPlainFile, &target, &progress});
  if (std::fclose(file.release()) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  if (!room.refusal().empty() && note) note(room.refusal());
  const bool stopped = stop != nullptr && stop->load();
  if (code != CURLE_OK && !stopped && written) file::RemoveIfSame(*host, *written);
  return code;
}

}  // namespace

PackageResult DownloadPackageFile(const PackageRequest& request) {
  if (IsHexDigits(request.sha256, 64)) {
    return DownloadResuming(request.url, request.path, request.sha256, request.note, request.stop);
  }
  return PackageResult{DownloadPlain(request.url, request.path, request.note, request.stop), {}};
}

}  // namespace cvn
