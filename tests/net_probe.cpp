// A test program that runs the launcher's own transfers one at a time, so a test can run them in
// an environment of its own (a private mount namespace with another CA bundle):
//
//   cvn-net-probe MODULE report URL TYPE...  event reports to URL, one per TYPE, one after the
//                                            other (key and limits from MODULE)
//   cvn-net-probe MODULE download URL FILE   the package download into FILE (the launcher's own,
//                                            without a digest); prints its result
//   cvn-net-probe cainfo                     prints the CA bundle file libcurl reads by default
//
// MODULE is a launcher file whose resources stand in for the probe's own.
#include <cstdio>
#include <string>

#include "net/DownloadEngine.h"
#include "net/PackageDownload.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"

int main(int argc, char** argv) {
  using namespace cvn;
  const std::string command = argc > 2 ? argv[2] : argc > 1 ? argv[1] : "";
  if (command == "cainfo") {
    const char* path = nullptr;
    CURL* curl = curl_easy_init();
    if (curl != nullptr) curl_easy_getinfo(curl, CURLINFO_CAINFO, &path);
    std::printf("%s\n", path != nullptr ? path : "");
    if (curl != nullptr) curl_easy_cleanup(curl);
    return path != nullptr ? 0 : 1;
  }
  if (argc < 5 || (command != "report" && argc != 5)) {
    std::fprintf(stderr, "usage: cvn-net-probe MODULE report URL TYPE... | MODULE download URL FILE | cainfo\n");
    return 2;
  }
  res::UseModuleFile(argv[1]);
  if (command == "report") {
    DownloadEngine::Instance().m_reportUrl = argv[3];
    for (int i = 4; i < argc; ++i) DownloadEngine::Instance().ReportEvent(argv[i]);
    return 0;
  }
  if (command == "download") {
    const auto file = paths::FromHost(argv[4]);
    if (!file) return 3;
    const PackageResult result = DownloadPackageFile({argv[3], text::Narrow(*file), {}, {}, nullptr, nullptr});
    std::printf("download CURLcode:%d\n", static_cast<int>(result.code));
    return 0;
  }
  return 2;
}
