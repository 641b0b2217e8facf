#include "MainDlg.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QMVLaunch.h"
#include "controls/Progress.h"
#include "net/DownloadEngine.h"
#include "net/Md5.h"
#include "platform/file.h"
#include "platform/label.h"
#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "util/log.h"

namespace cvn {

std::atomic<bool> g_bDownloadFinished{false};

namespace {

using namespace std::chrono_literals;

constexpr const char* kSource = "MainDlg";

struct FileCloser {
  void operator()(FILE* f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

// The package file's stdio buffer: it gathers the transfer's smaller pieces into fewer writes
// and lets its large ones go straight to the file. 64 KiB stays in the processor's cache; with
// 256 KiB or 1 MiB every byte is copied through memory gone cold, and a local gigabyte took up
// to twice as long (bench/download_bench).
constexpr std::size_t kPackageFileBuffer = std::size_t{64} << 10;

}  // namespace

// Worker thread. Streams the package into its file with the shared transfer handle. A package
// file that cannot be created (or whose name holds a link, which is never written through), or
// whose last buffered bytes cannot be written, is a failed download (write error) rather than a
// transfer into nowhere.
CURLcode DownloadPackage(const std::string& url, const std::string& packagePath) {
  // The buffer is ours: glibc's setvbuf ignores the size when it is to allocate the buffer
  // itself and keeps its 4 KiB default. Declared before the file, so it outlives it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPackageFileBuffer);
  const auto host = paths::ToHost(packagePath);
  UniqueFd fd = host ? file::OpenForWriting(*host, file::Create::kTruncate, 0644) : UniqueFd();
  FilePtr file(fd ? ::fdopen(fd.get(), "wb") : nullptr);
  if (!file) return CURLE_WRITE_ERROR;
  fd.Release();  // the stream owns it now
  std::setvbuf(file.get(), buffer.get(), _IOFBF, kPackageFileBuffer);
  CURLcode code = DownloadToFile(url, file.get());
  if (std::fclose(file.release()) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  return code;
}

namespace {

// Worker thread. Compares the package file's SHA-256 with the configured one; throws
// ArchiveError when it differs, so a wrong package is never extracted.
void CheckPackageDigest(const std::string& packagePath, const std::string& expectedHex) {
  if (!IsHexDigits(expectedHex, 64)) {
    throw ArchiveError("package " + packagePath + ": the configured SHA-256 \"" + expectedHex + "\" is not 64 hex digits");
  }
  const auto host = paths::ToHost(packagePath);
  FilePtr file(host ? std::fopen(host->c_str(), "rb") : nullptr);
  if (!file) throw ArchiveError("cannot read package " + packagePath + " for its SHA-256 check");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    throw ArchiveError("package " + packagePath + ": SHA-256 is not available");
  }
  std::vector<unsigned char> buf(std::size_t{1} << 20);
  for (;;) {
    const std::size_t n = std::fread(buf.data(), 1, buf.size(), file.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    if (n < buf.size()) break;
  }
  if (std::ferror(file.get())) throw ArchiveError("cannot read package " + packagePath + " for its SHA-256 check");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &len);
  const std::string actual = LowerHex(digest, len);
  std::string expected = expectedHex;
  for (char& c : expected) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  if (actual != expected) {
    throw ArchiveError("package " + packagePath + " failed its SHA-256 check: expected " + expected + ", got " + actual);
  }
}

// Worker thread. The status label is hidden while its text changes, so the old text does not
// stay visible under the transparent background.
void ShowStatus(ui::TextLabel& status, const char* text) {
  ui::Invoke([&] {
    status.Hide();
    status.SetText(text);
    status.Show();
  });
}

// Worker thread: the install phase. Any failure throws.
void Install(ui::TextLabel& status) {
  DownloadEngine& engine = DownloadEngine::Instance();
  const CQMVLaunchApp& app = theApp();
  ShowStatus(status, "正在安装...");
  engine.ReportEvent("decode_start");
  LogInfo(kSource, 358, "7z decode start");
  sevenzip::Library library(u"./cvn/7za.dll");
  sevenzip::Extractor extractor(library);
  const std::u16string archive = text::Widen(app.m_packageName);
  const std::u16string folder = text::Widen(app.m_path);
  LogInfo(kSource, 364, " packageName:" + app.m_packageName + ", path:" + app.m_path);
  if (!app.m_packageSha256.empty()) CheckPackageDigest(app.m_packageName, app.m_packageSha256);
  extractor.Extract(archive, folder);
  engine.ReportEvent("decode_end");
  LogInfo(kSource, 369, "7z decode end");
  std::this_thread::sleep_for(2000ms);
  ShowStatus(status, "下载完成");
  LogInfo(kSource, 375, "7z decode end2");
}

void RunWorker(ui::TextLabel& status) {
  DownloadEngine::Instance().ReportEvent("download_start");
  LogInfo(kSource, 344, "download start");
  const std::string url = theApp().m_gamePath;
  DownloadEngine& engine = DownloadEngine::Instance();
  CURLcode code = CURLE_FAILED_INIT;
  if (engine.m_curl != nullptr) {
    code = DownloadPackage(url, theApp().m_packageName);
    std::cout << "download CURLcode:" << static_cast<int>(code) << std::endl;
  }
  LogInfo(kSource, 346, "download end");
  engine.ReportEvent("download_end");
  if (code != CURLE_OK) return;  // no message: the label keeps its text
  try {
    Install(status);
  } catch (const std::exception& e) {
    // ArchiveError from the extraction kit, or a failure of the program itself (out of memory)
    // on the way: the user learns that the install did not happen either way.
    LogInfo(kSource, 378, e.what());
    std::cout << e.what() << std::endl;
    ui::ShowMessageBox("下载出错请重新打开", "提示", ui::MessageIcon::kWarning);
  }
}

unsigned PollProgress(CProgress& progress, const std::atomic<bool>* stop) {
  std::this_thread::sleep_for(1000ms);
  bool first = true;
  for (;;) {
    if (stop != nullptr && stop->load()) return 0;
    DownloadEngine::Instance();
    // Two separate reads: a pass may combine figures of two progress calls.
    const std::int32_t now = DownloadEngine::m_ulnow.load(std::memory_order_relaxed);
    const std::int32_t total = DownloadEngine::m_ultotal.load(std::memory_order_relaxed);
    if (now != 0 && total != 0) {
      const bool setRange = std::exchange(first, false);
      ui::Invoke([&] {
        // The first figures seen are the range's low limit.
        if (setRange) progress.SetRange32(now, total);
        progress.SetPos(now);
        progress.OnPaint();
      });
      LogInfo(kSource, 406, "m_ulnow:" + std::to_string(now) + ",m_ultotal:" + std::to_string(total));
      if (now == total) return 1;
    }
    std::this_thread::sleep_for(200ms);
  }
}

}  // namespace

unsigned DownloadThreadProc(ui::TextLabel& status) {
  try {
    RunWorker(status);
  } catch (...) {
    // Nothing may leave the thread; whatever happened, the work is over.
  }
  g_bDownloadFinished.store(true);
  return 1;
}

unsigned ProgressThreadProc(CProgress& progress) {
  try {
    return PollProgress(progress, nullptr);
  } catch (...) {
    return 1;
  }
}

unsigned ProgressThreadProcUntil(CProgress& progress, const std::atomic<bool>& stop) {
  try {
    return PollProgress(progress, &stop);
  } catch (...) {
    return 1;
  }
}

void StartInstallThreads(ui::TextLabel& status, CProgress& progress) {
  std::thread([&status] { DownloadThreadProc(status); }).detach();
  std::thread([&progress] { ProgressThreadProc(progress); }).detach();
}

}  // namespace cvn
