// The road of the package download with a digest (net/CheckedDownload.cpp), for
// net/PackageDownload.cpp only.
#pragma once

#include "net/PackageDownload.h"

namespace cvn {

// The road with a digest (see DownloadPackageFile).
PackageResult DownloadChecked(const PackageRequest& request);

}  // namespace cvn
