#include "net/DownloadEngine.h"

#include "platform/resources.h"
#include "platform/text.h"

namespace cvn {

std::atomic<std::int32_t> DownloadEngine::m_ulnow{0};
std::atomic<std::int32_t> DownloadEngine::m_ultotal{0};

DownloadEngine& DownloadEngine::Instance() {
  static DownloadEngine engine;
  return engine;
}

DownloadEngine::DownloadEngine() : m_curl(curl_easy_init()), m_reportUrl(text::Narrow(res::LoadString(154))) {}

DownloadEngine::~DownloadEngine() {
  if (m_curl != nullptr) {
    curl_easy_cleanup(m_curl);
    m_curl = nullptr;
  }
}

int OnProgress(void*, double dltotal, double dlnow, double, double) {
  DownloadEngine::m_ultotal.store(static_cast<std::int32_t>(dltotal / 1000.0), std::memory_order_relaxed);
  DownloadEngine::m_ulnow.store(static_cast<std::int32_t>(dlnow / 1000.0), std::memory_order_relaxed);
  return 0;
}

std::size_t WriteToFile(char* data, std::size_t size, std::size_t count, void* stream) {
  return std::fwrite(data, size, count, static_cast<FILE*>(stream));
}

std::size_t WriteToStream(char* data, std::size_t size, std::size_t count, void* stream) {
  auto& out = *static_cast<std::stringstream*>(stream);
  out << std::string(data, size * count) << '\n';
  out.flush();
  return size * count;
}

CURLcode FetchText(const std::string& url, std::stringstream& body) {
  CURL* curl = DownloadEngine::Instance().m_curl;
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToStream);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  return curl_easy_perform(curl);
}

CURLcode DownloadToFile(const std::string& url, FILE* file) {
  CURL* curl = DownloadEngine::Instance().m_curl;
  if (curl == nullptr) return CURLE_FAILED_INIT;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &WriteToFile);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_PROGRESSFUNCTION, &OnProgress);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
  // Larger reads from the socket (libcurl's default is 16 KiB): same bytes and callbacks, in
  // fewer, larger pieces; a local gigabyte then arrives as fast as with curl's own tool.
  curl_easy_setopt(curl, CURLOPT_BUFFERSIZE, 512L * 1024L);
  return curl_easy_perform(curl);
}

}  // namespace cvn
