// The package download when the configuration names the package's SHA-256: the digest tells a
// complete package file from a partial or damaged one, so a complete one is used as it is and a
// partial one is continued instead of downloaded again.
#pragma once

#include <functional>
#include <string>

#include "net/DownloadEngine.h"

namespace cvn {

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
//   transfer ends at once with a write error, before a byte of it is written.
// - After a failure the file keeps what arrived (the next start continues it); a file left
//   empty is removed.
// Once the package file is complete, the progress counters show it complete (equal). The
// digest is not judged here beyond the one retry: the caller compares `sha256`. `note` receives
// the log records of what happened (continued, started over, not enough space).
// The package-download option set gains, in this order after CURLOPT_WRITEDATA:
// CURLOPT_PROGRESSDATA (a PackageProgress), CURLOPT_HEADERFUNCTION, CURLOPT_HEADERDATA and
// CURLOPT_RANGE; the write callback is the package file's own (digest as it writes). All four
// are cleared again after each transfer.
CheckedDownload DownloadCheckedPackage(const std::string& url, const std::string& packagePath,
                                       const std::string& sha256Hex,
                                       const std::function<void(const std::string&)>& note);

}  // namespace cvn
