// The package download when the configuration names the package's SHA-256: the digest tells a
// complete package file from a partial or damaged one, so a complete one is used as it is and a
// partial one is continued instead of downloaded again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "net/DownloadEngine.h"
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
  // disk yet (a stdio buffer's size).
  PackageRoom(std::string shown, std::string folder, std::uint64_t unflushed = 0);

  // Once the reply's headers are in, before its first byte is written: the length it announces
  // must fit the free space, plus `discarded` bytes of the file that are dropped first. False
  // when it does not.
  bool TakeReply(CURL* curl, std::uint64_t discarded = 0);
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

struct CheckedDownload {
  CURLcode code = CURLE_OK;  // the libcurl result; CURLE_WRITE_ERROR for a file that cannot be used
  std::string sha256;        // the package file's SHA-256 (lowercase hex) when code is CURLE_OK
};

// Worker thread. Brings the package at `url` into the file `packagePath` (a drive-letter or
// relative path) through the shared transfer handle:
// - A file already there whose SHA-256 is `sha256Hex` is kept as it is, with no transfer.
// - Any other non-empty file is continued with a range request from its size. A reply with the
//   rest (206 from that byte) is appended; a reply with the whole package (200) replaces the
//   file from its first byte; any other reply, or a continued file whose digest then differs,
//   gets one download from the first byte.
// - When a reply announces its length and the package's folder has less free space, the
//   transfer ends at once with a write error, before a byte of it is written. A reply without a
//   length ends with a write error before it takes the space PackageRoom keeps free.
// - After a failure the file keeps what arrived (the next start continues it); a file left
//   empty is removed.
// Once the package file is complete, the progress counters show it complete (equal). The
// digest is not judged here beyond the one retry: the caller compares `sha256`. `note` receives
// the log records of what happened (continued, started over, not enough space).
// The package-download option set gains, in this order after CURLOPT_WRITEDATA:
// CURLOPT_PROGRESSDATA (a PackageProgress), CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA and
// CURLOPT_RANGE; the write callback is the package file's own (digest as it writes). All four
// are cleared again after each transfer.
// `stop`, when given and once true, aborts the transfer at libcurl's next progress call
// (CURLE_ABORTED_BY_CALLBACK) and starts no retry; the file keeps what arrived.
CheckedDownload DownloadCheckedPackage(const std::string& url, const std::string& packagePath,
                                       const std::string& sha256Hex,
                                       const std::function<void(const std::string&)>& note,
                                       const std::atomic<bool>* stop = nullptr);

// Worker thread, the package download without a digest: streams `url` into the package file at
// `packagePath` (a drive-letter or relative path) through the shared transfer handle, with a
// 64 KiB file buffer. A package file that cannot be created, or whose last buffered bytes cannot
// be written, is a failed download (write error) rather than a transfer into nowhere. The reply
// must fit the room on the disk (PackageRoom): a length longer than the free space is refused
// before a byte is written, a reply without a length stops before it takes the space kept free;
// `note` receives the record saying which. After a failed download the package file is removed
// (with no digest, no later start can continue it); after a stop (`stop` as above) it stays, as
// a killed process leaves it. Returns the libcurl result.
CURLcode DownloadPackage(const std::string& url, const std::string& packagePath,
                         const std::function<void(const std::string&)>& note = {},
                         const std::atomic<bool>* stop = nullptr);

}  // namespace cvn
