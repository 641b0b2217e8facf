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

bool PackageRoom::TakeReply(std::optional<std::uint64_t> length, std::uint64_t discarded) {
  lengthKnown_ = length.has_value();
  if (!lengthKnown_) return true;
  const auto space = file::FreeSpace(folder_);
  if (!space) return true;
  const std::uint64_t needed = *length;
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

// The package file's buffer: it gathers the transfer's smaller pieces into fewer writes and
// lets its large ones go straight to the file. 64 KiB stays in the processor's cache; with
// 256 KiB or 1 MiB every byte is copied through memory gone cold, and a local gigabyte took up
// to twice as long (bench/download_bench).
constexpr std::size_t kPackageFileBuffer = std::size_t{64} << 10;

// The plain road's sink: the package file from its first byte, each piece asked of the room on
// the disk first (the reply's length at its first piece), libcurl's own figures as the progress.
class PlainFile final : public Sink {
 public:
  PlainFile(file::BufferedWriter& file, PackageRoom& room, TransferProgress* progress)
      : file_(file), room_(room), progress_(progress) {}

  bool TakeReply(const Reply& reply) override {
    length_ = reply.length;
    return true;
  }
  // A piece the room refuses is not written and 0 is returned.
  std::size_t Write(std::string_view piece) override {
    if (!std::exchange(replyTaken_, true) && !room_.TakeReply(length_)) return 0;
    if (!room_.TakePiece(piece.size())) return 0;
    return file_.Write(piece) ? piece.size() : 0;
  }
  void Progress(std::uint64_t received, std::uint64_t announced) override {
    if (progress_ != nullptr) progress_->Show(received, announced);
  }

 private:
  file::BufferedWriter& file_;
  PackageRoom& room_;
  TransferProgress* progress_;
  std::optional<std::uint64_t> length_;
  bool replyTaken_ = false;
};

// The plain road (see DownloadPackageFile). A package file that cannot be created (or whose name
// holds a link, which is never written through) is a failed download.
PackageResult DownloadPlain(const PackageRequest& request) {
  CURL* curl = SharedTransferHandle();
  if (curl == nullptr) return {CURLE_FAILED_INIT, {}};
  const auto host = paths::ToHost(request.path);
  UniqueFd fd = host ? file::OpenForWriting(*host, file::Create::kTruncate, 0644) : UniqueFd();
  if (!fd) return {CURLE_WRITE_ERROR, {}};
  const std::optional<file::FileId> written = file::IdOf(fd.get());
  file::BufferedWriter file(std::move(fd), kPackageFileBuffer);
  PackageRoom room(request.path, file::FolderOf(*host), kPackageFileBuffer);
  PlainFile sink(file, room, request.progress);
  PackageResult result;
  {
    Transfer transfer(curl, sink, TransferRequest{request.url, false, 0, 0, request.stop});
    result.code = transfer.Perform();
    result.status = transfer.ResponseCode();
  }
  if (!file.Close() && result.code == CURLE_OK) result.code = CURLE_WRITE_ERROR;
  if (!room.refusal().empty() && request.note) request.note(room.refusal());
  const bool stopped = request.stop != nullptr && request.stop->load();
  if (result.code != CURLE_OK && !stopped && written) file::RemoveIfSame(*host, *written);
  return result;
}

}  // namespace

PackageResult DownloadPackageFile(const PackageRequest& request) {
  if (IsHexDigits(request.sha256, 64)) return DownloadChecked(request);
  return DownloadPlain(request);
}

}  // namespace cvn
