// The package download: the package file brought in by one transfer (net/Transfer.h) into one of
// the file sinks, the plain file or, when the configuration names the package's SHA-256, the
// resuming file that may come in parts; the digest then tells a complete package file from a
// partial or damaged one, so a complete one is used as it is and a partial one is continued
// instead of downloaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "net/Transfer.h"
#include "platform/file.h"

namespace cvn {

// The free space a reply without an announced length must leave on the package's file system:
// 1% of the file system, at least 64 MiB and at most 1 GiB. The floor is room for what the
// system and the desktop session go on writing (logs, session and cache files, the launcher's
// own log and the extraction's temporaries elsewhere); the share grows with the file system, as
// the writes of the programs sharing it do; the ceiling keeps a large disk from refusing a
// package that fits it many times over.
std::uint64_t KeptFree(const file::Space& space);

// Keeps a package download from filling the file system that holds the package file. Used on
// the transfer's thread, inside libcurl's callbacks; a file system whose free space cannot be
// read is not limited.
class PackageRoom {
 public:
  // `shown`: the package path as records show it; `folder`: the host folder that holds the
  // package file; `unflushed`: the most bytes handed to the file that may not have reached the
  // disk yet (a write buffer's size).
  PackageRoom(std::string shown, std::string folder, std::uint64_t unflushed = 0);

  // Once the reply's headers are in, before its first byte is written: the `length` it announces
  // (none: not announced) must fit the free space, plus `discarded` bytes of the file that are
  // dropped first. False when it does not.
  bool TakeReply(std::optional<std::uint64_t> length, std::uint64_t discarded = 0);
  // Before each piece of the body. A reply without a length is written only while, after the
  // piece, at least KeptFree stays free; false when the piece would take that.
  bool TakePiece(std::size_t bytes);

  // The record saying why the reply or a piece was refused; empty while none was:
  // "download <shown>: not enough free space: <length> bytes needed, <free> bytes free", or
  // "download <shown>: stopped after <written> bytes of a reply without a length: <free> bytes
  // free, <kept> bytes are kept free".
  const std::string& refusal() const { return refusal_; }

 private:
  std::string shown_, folder_;
  std::uint64_t unflushed_;
  bool lengthKnown_ = false;
  std::uint64_t taken_ = 0;
  std::string refusal_;
};

// How a package file continued from byte `base` shows the progress of its one connection: the
// bytes already in the file count as received, no total is shown before the reply is taken
// (`judged`), and the two figures are kept one apart (TransferProgress::ShowUnfinished): the
// download shows them equal only once the whole package is in its file.
struct ResumeCount {
  std::uint64_t base = 0;
  bool judged = false;

  void Show(TransferProgress& progress, std::uint64_t received, std::uint64_t announced) const {
    progress.ShowUnfinished(judged ? base + received : base, judged && announced > 0 ? base + announced : 0);
  }
};

// What a package download asks for.
struct PackageRequest {
  std::string url;
  std::string path;    // the package file, a drive-letter or relative path
  std::string sha256;  // the configured digest (64 hex digits, any case), or empty
  // Receives the log records of what happened (continued, started over, not enough space).
  std::function<void(const std::string&)> note;
  // Once true, the transfer is aborted at libcurl's next progress call (CURLE_ABORTED_BY_CALLBACK)
  // and no retry starts; the file keeps what arrived.
  const std::atomic<bool>* stop = nullptr;
  // When set, shows the download's progress (see DownloadPackageFile).
  TransferProgress* progress = nullptr;
};

struct PackageResult {
  CURLcode code = CURLE_OK;  // the libcurl result; CURLE_WRITE_ERROR for a file that cannot be used
  std::string sha256;        // with a digest asked for: the package file's SHA-256 (lowercase hex)
                             // when code is CURLE_OK
  long status = 0;           // the HTTP status of the reply the file was written from last; 0 when
                             // none was (the file was kept as it was, or no reply came)
};

// Worker thread. Every package download of the launcher: brings the package at `url` into its
// file through the shared transfer handle, with the transfer's one option set (net/Transfer.h).
// Both roads keep the reply to the room on the disk (PackageRoom): a length longer than the free
// space is refused before a byte is written, a reply without a length stops before it takes the
// space kept free; `note` receives the record saying which.
//
// With a digest (64 hex digits), the resuming road:
// - A file already there whose SHA-256 is the digest is kept as it is, with no transfer.
// - Any other non-empty file is continued with a range request from its size. A reply with the
//   rest (206 from that byte) is appended; a reply with the whole package (200) replaces the
//   file from its first byte; any other reply, or a continued file whose digest then differs,
//   gets one download from the first byte.
// - A reply that gives the package's length and shows that the server keeps to ranges (a 206,
//   or a 200 saying "Accept-Ranges: bytes"), with at least 2 MiB still to come, is split into
//   parts of at least 1 MiB: up to four connections at once, each asking for its part with a
//   range request and writing it at its place (the file is first made as long as the package,
//   its blocks taken on the disk). A record beside the file (net/PackageParts.h, "<file>.parts")
//   says how far each part got, so the next start continues every part where it stopped; it is
//   removed once the package is whole. The first connection asks for everything from its byte
//   on and takes over any part whose own connection is refused or not yet answered when it gets
//   there. The digest is read back from the file at the end where the parts came out of order.
// - The progress counts the whole package: the bytes already in the file as received, no total
//   before the reply is taken, the sum of the parts while there are parts, and the two figures
//   kept one apart until the file is complete, when they are shown equal.
// - After a failure the file keeps what arrived (the next start continues it); a file left
//   empty is removed. The digest is not judged here beyond the one retry: the caller compares
//   `sha256`.
//
// Without one (or with a malformed one), the plain road: the file is written from its first
// byte through a 64 KiB write buffer (file::BufferedWriter), whatever it held; a file that cannot
// be created, or whose last buffered bytes cannot be written, is a failed download (write error).
// The progress shows libcurl's own figures. After a failure the file is removed (no later start
// can continue it without a digest); after a stop it stays.
//
// A file this download made is removed only while its name still names that file
// (file::RemoveIfSame): never a link, nor a file someone put at that name meanwhile.
PackageResult DownloadPackageFile(const PackageRequest& request);

}  // namespace cvn
