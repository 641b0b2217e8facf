// The launcher's one contact with libcurl: the shared transfer handle, the report address, the
// progress counters and the transfer callbacks.
#pragma once

// The package download uses libcurl's double-valued progress callback on purpose: its figures
// are what the progress counters are defined from. libcurl marks that option deprecated.
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

namespace cvn {

class DownloadEngine {
 public:
  // The one engine, created on first use from any thread.
  static DownloadEngine& Instance();

  virtual ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Sends one signed event report to m_reportUrl; blocks until the transfer has ended and
  // ignores its outcome. Safe to call from several threads at once.
  void ReportEvent(std::string type);

  // Shared transfer handle: configuration fetch, then package download. Null when libcurl
  // could not create it. Owned by the engine.
  CURL* m_curl = nullptr;
  // Event-report endpoint (resource string 154).
  std::string m_reportUrl;

  // Progress of the current package download in thousands of bytes (fraction dropped); total
  // is 0 while the size is unknown. Written by OnProgress on the transfer's thread.
  static std::atomic<std::int32_t> m_ulnow;
  static std::atomic<std::int32_t> m_ultotal;

 private:
  DownloadEngine();
};

// libcurl callbacks.
int OnProgress(void* client, double dltotal, double dlnow, double ultotal, double ulnow);
std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* stream);    // FILE*
std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream);  // std::stringstream*

// The shared-handle transfers, with their option sets in order. Both return the libcurl result,
// CURLE_FAILED_INIT when the engine has no handle.
CURLcode FetchText(const std::string& url, std::stringstream& body);
CURLcode DownloadToFile(const std::string& url, FILE* file);

}  // namespace cvn
