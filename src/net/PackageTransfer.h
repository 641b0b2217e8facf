// What the two package download roads (net/PackageDownload.cpp without a digest, and
// net/CheckedDownload.cpp with one) share: the package transfer's one option set. For src/net
// only.
#pragma once

#include <cstdint>
#include <string>

#include "net/DownloadEngine.h"
#include "net/PackageDownload.h"

namespace cvn {

// What one transfer of the package writes to and reports through.
struct PackageTarget {
  curl_write_callback write;
  void* writeData;
  PackageProgress* progress;
  curl_write_callback header = nullptr;  // libcurl's own (headers dropped) when null
  void* headerData = nullptr;
  bool ranged = false;     // a range request...
  std::uint64_t from = 0;  // ...for the bytes from this one...
  std::uint64_t to = 0;    // ...to this one (exclusive), or to the end when 0
};

// Sets the package transfer's one option set on `curl`: URL, write callback, progress callback
// and its data, header callback, range, the transfer limits, a 512 KiB receive buffer.
void SetPackageOptions(CURL* curl, const std::string& url, const PackageTarget& target);
// Unsets what points at the transfer's data, once it is over.
void ClearPackageOptions(CURL* curl);

// The road with a digest (see DownloadPackageFile).
PackageResult DownloadChecked(const PackageRequest& request);

}  // namespace cvn
