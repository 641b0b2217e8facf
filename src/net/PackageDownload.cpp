#include "net/PackageDownload.h"

#include <algorithm>
#include <cerrno>
#include <optional>
#include <utility>

#include "net/Md5.h"
#include "net/PackageTransfer.h"
#include "net/SharedHandle.h"
#include "platform/file.h"
#include "platform/paths.h"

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

void SetPackageOptions(CURL* curl, const std::string& url, const PackageTarget& target) {
  std::string range;
  if (target.ranged) {
    range = std::to_string(target.from) + "-" + (target.to > 0 ? std::to_string(target.to - 1) : std::string());
  }
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, target.write);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, target.writeData);
  curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, target.progress);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, target.header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, target.headerData);
  curl_easy_setopt(curl, CURLOPT_RANGE, target.ranged ? range.c_str() : nullptr);
  SetTransferLimits(curl);
  // Larger reads from the socket (libcurl's default is 16 KiB): same bytes and callbacks, in
  // fewer, larger pieces; a local gigabyte then arrives as fast as with curl's own tool.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
}

void ClearPackageOptions(CURL* curl) {
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_PROGRESSDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl, CURLOPT_RANGE, nullptr);
}

namespace {

// The package file's buffer: it gathers the transfer's smaller pieces into fewer writes and
// lets its large ones go straight to the file. 64 KiB stays in the processor's cache; with
// 256 KiB or 1 MiB every byte is copied through memory gone cold, and a local gigabyte took up
// to twice as long (bench/download_bench).
constexpr std::size_t kPackageFileBuffer = std::size_t{64} << 10;

// The plain road's file: each piece asked of the room on the disk first. Used on the transfer's
// thread, inside libcurl.
struct PlainFile {
  CURL* curl;
  file::BufferedWriter& file;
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
  return t.file.Write(std::string_view(data, size * count)) ? size * count : 0;
}

// The plain road (see DownloadPackageFile). A package file that cannot be created (or whose name
// holds a link, which is never written through) is a failed download.
PackageResult DownloadPlain(const std::string& url, const std::string& packagePath,
                            const std::function<void(const std::string&)>& note, const std::atomic<bool>* stop) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return {CURLE_FAILED_INIT, {}};
  const auto host = paths::ToHost(packagePath);
  UniqueFd fd = host ? file::OpenForWriting(*host, file::Create::kTruncate, 0644) : UniqueFd();
  if (!fd) return {CURLE_WRITE_ERROR, {}};
  const std::optional<file::FileId> written = file::IdOf(fd.get());
  file::BufferedWriter file(std::move(fd), kPackageFileBuffer);
  PackageRoom room(packagePath, file::FolderOf(*host), kPackageFileBuffer);
  PlainFile target{curl, file, room};
  PackageProgress progress;
  progress.plain = true;
  progress.stop = stop;
  SetPackageOptions(curl, url, PackageTarget{&WriteToPlainFile, &target, &progress});
  PackageResult result{curl_easy_perform(curl), {}};
  if (curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status) != CURLE_OK) result.status = 0;
  ClearPackageOptions(curl);
  if (!file.Close() && result.code == CURLE_OK) result.code = CURLE_WRITE_ERROR;
  if (!room.refusal().empty() && note) note(room.refusal());
  const bool stopped = stop != nullptr && stop->load();
  if (result.code != CURLE_OK && !stopped && written) file::RemoveIfSame(*host, *written);
  return result;
}

}  // namespace

PackageResult DownloadPackageFile(const PackageRequest& request) {
  if (IsHexDigits(request.sha256, 64)) return DownloadChecked(request);
  return DownloadPlain(request.url, request.path, request.note, request.stop);
}

}  // namespace cvn
