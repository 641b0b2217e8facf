#include "MainDlg.h"

#include <openssl/evp.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "QMVLaunch.h"
#include "Release.h"
#include "controls/PngLoader.h"
#include "controls/Progress.h"
#include "net/DownloadEngine.h"
#include "net/Md5.h"
#include "net/PackageDownload.h"
#include "platform/canvas.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/label.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/widget.h"
#include "util/log.h"

namespace cvn {

std::atomic<bool> g_bDownloadFinished{false};

namespace {

using namespace std::chrono_literals;

constexpr const char* kSource = "MainDlg";

// The window's size after start-up: the background picture's.
constexpr int kWidth = 1280;
constexpr int kHeight = 725;
// Pixels with at least this alpha belong to the window.
constexpr std::uint8_t kRegionAlpha = 120;

// The window template, in dialog units.
constexpr ui::Rect kTemplate{0, 0, 799, 421};
constexpr ui::Rect kTemplateMin{682, 58, 22, 16};        // 1003
constexpr ui::Rect kTemplateClose{720, 58, 23, 16};      // 1004
constexpr ui::Rect kTemplateProgress{363, 394, 362, 6};  // 1006
constexpr ui::Rect kTemplateStatus{297, 392, 40, 11};    // 1008
constexpr ui::Rect kTemplateWebView{349, 89, 394, 295};  // 1009
constexpr const char* kTemplateStatusText = "下载中";

// The dialog font's size in points (a template font of 8 points).
constexpr double kDialogFontPoints = 8.0;

// a * b / c rounded half away from zero, as MulDiv does.
int MulDiv(int a, int b, int c) {
  const long long n = static_cast<long long>(a) * b;
  const long long q = (2 * (n < 0 ? -n : n) + c) / (2 * static_cast<long long>(c));
  return static_cast<int>(n < 0 ? -q : q);
}

// PNG 155 as a picture to paint: premultiplied, like the loader's. Null when the resource is
// missing or does not decode.
std::unique_ptr<gfx::Image> LoadBackgroundBitmap() {
  const std::string* bytes = res::FindResource("PNG", 155);
  if (bytes == nullptr) return nullptr;
  auto bitmap = std::make_unique<gfx::Image>();
  if (!gfx::DecodePng(*bytes, *bitmap)) return nullptr;
  if (bitmap->hasAlpha) PremultiplyAlpha(*bitmap);
  return bitmap;
}

// Icon 160 (a PNG), straight alpha; empty when missing.
gfx::Image LoadIconPicture() {
  gfx::Image icon;
  if (const std::string* bytes = res::FindResource("ICON", 160)) gfx::DecodePng(*bytes, icon);
  return icon;
}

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
// transfer into nowhere. The reply is kept to the room on the disk (PackageRoom): a length
// longer than the free space is refused before a byte is written, a reply without a length is
// stopped before it takes the space kept free. With no digest to continue it against, a file
// left by a failed download is of no use to a later start and is removed.
CURLcode DownloadPackage(const std::string& url, const std::string& packagePath,
                         const std::function<void(const std::string&)>& note) {
  // The buffer is ours: glibc's setvbuf ignores the size when it is to allocate the buffer
  // itself and keeps its 4 KiB default. Declared before the file, so it outlives it.
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPackageFileBuffer);
  const auto host = paths::ToHost(packagePath);
  UniqueFd fd = host ? file::OpenForWriting(*host, file::Create::kTruncate, 0644) : UniqueFd();
  FilePtr file(fd ? ::fdopen(fd.get(), "wb") : nullptr);
  if (!file) return CURLE_WRITE_ERROR;
  const std::optional<file::FileId> written = file::IdOf(fd.get());
  fd.Release();  // the stream owns it now
  std::setvbuf(file.get(), buffer.get(), _IOFBF, kPackageFileBuffer);
  PackageRoom room(packagePath, file::FolderOf(*host), kPackageFileBuffer);
  bool replyTaken = false;
  GuardedFile target{file.get(), [&room, &replyTaken](std::size_t bytes) {
                       if (!std::exchange(replyTaken, true) && !room.TakeReply(DownloadEngine::Instance().m_curl)) {
                         return false;
                       }
                       return room.TakePiece(bytes);
                     }};
  CURLcode code = DownloadToFile(url, target);
  if (std::fclose(file.release()) != 0 && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  if (!room.refusal().empty() && note) note(room.refusal());
  if (code != CURLE_OK && written) file::RemoveIfSame(*host, *written);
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

// The file whose presence means "the game is installed" (the start-up test and the portal's game
// start look for it): extracted last.
constexpr std::string_view kGameProgram = "cvn.exe";

// Whether the package download takes the configured SHA-256 into account (continuing a partial
// package file, keeping a complete one). A malformed figure cannot get past the configuration
// check; should one arrive here, the plain download runs and the install refuses the package.
bool PackageIsChecked() { return IsHexDigits(theApp().m_packageSha256, 64); }

std::string LowerCase(std::string text) {
  for (char& c : text) c = (c >= 'A' && c <= 'F') ? static_cast<char>(c - 'A' + 'a') : c;
  return text;
}

// Worker thread: the install of a named release. A game folder holding the game is updated: the
// package goes into the staging folder (its free space checked there), and only a complete,
// checked extraction is moved in. Either way the record of the release is written last.
void InstallRelease(const sevenzip::Extractor& extractor, const std::u16string& archive, sevenzip::ExtractOptions options,
                    const std::optional<std::string>& checkedDigest) {
  const CQMVLaunchApp& app = theApp();
  const auto gameFolder = paths::ToHost(app.m_path);
  if (!gameFolder) throw ArchiveError("cannot install into " + app.m_path + ": invalid path");
  std::vector<sevenzip::ExtractOptions::File> written;
  options.written = &written;
  ReleaseRecord record{app.m_version, checkedDigest ? *checkedDigest : LowerCase(app.m_packageSha256), {}};
  const bool update = fs::GetAttributes(text::Widen(app.m_path) + u"/cvn.exe").has_value();
  if (!update) {
    extractor.Extract(archive, text::Widen(app.m_path), options);
    record.files = std::move(written);
    if (!WriteRecord(*gameFolder, record)) throw ArchiveError("cannot write the release record in " + app.m_path);
    return;
  }
  const std::string staging = StagingFolder(*gameFolder);
  try {
    extractor.Extract(archive, text::Widen(app.m_path + std::string(kStagingSuffix)), options);
  } catch (...) {
    // Nothing of it reached the game folder; what was staged is of no further use.
    std::error_code ec;
    std::filesystem::remove_all(staging, ec);
    throw;
  }
  record.files = std::move(written);
  MoveInStagedRelease(*gameFolder, record);
}

// Worker thread: the install phase. `checkedDigest` is the package file's SHA-256 when the
// download computed it. Any failure throws.
void Install(ui::TextLabel& status, const std::optional<std::string>& checkedDigest) {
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
  if (checkedDigest) {
    const std::string expected = LowerCase(app.m_packageSha256);
    if (*checkedDigest != expected) {
      throw ArchiveError("package " + app.m_packageName + " failed its SHA-256 check: expected " + expected + ", got " +
                         *checkedDigest);
    }
  } else if (!app.m_packageSha256.empty()) {
    CheckPackageDigest(app.m_packageName, app.m_packageSha256);
  }
  sevenzip::ExtractOptions options;
  options.lastFile = kGameProgram;
  options.checkFreeSpace = true;
  if (app.m_version.empty()) {
    extractor.Extract(archive, folder, options);
  } else {
    InstallRelease(extractor, archive, options, checkedDigest);
  }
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
  std::optional<std::string> checkedDigest;
  if (engine.m_curl != nullptr) {
    if (PackageIsChecked()) {
      CheckedDownload download = DownloadCheckedPackage(url, theApp().m_packageName, theApp().m_packageSha256,
                                                        [](const std::string& record) { LogInfo(kSource, 345, record); });
      code = download.code;
      checkedDigest = std::move(download.sha256);
    } else {
      code = DownloadPackage(url, theApp().m_packageName, [](const std::string& record) { LogInfo(kSource, 345, record); });
    }
    std::cout << "download CURLcode:" << static_cast<int>(code) << std::endl;
  }
  LogInfo(kSource, 346, "download end");
  engine.ReportEvent("download_end");
  if (code != CURLE_OK) {
    // Said as a failed install is said: otherwise the label would read "下载中" for good and the
    // portal would answer that the game is still downloading.
    ui::ShowMessageBox("下载出错请重新打开", "提示", ui::MessageIcon::kWarning);
    return;
  }
  try {
    Install(status, checkedDigest);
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
  // A checked package may be continued or already there: its counters count the bytes already
  // in the file as received, so the bar's range starts at 0 to show the whole package.
  const bool fromZero = PackageIsChecked();
  for (;;) {
    if (stop != nullptr && stop->load()) return 0;
    DownloadEngine::Instance();
    // Two separate reads: a pass may combine figures of two progress calls.
    const std::int32_t now = DownloadEngine::m_ulnow.load(std::memory_order_relaxed);
    const std::int32_t total = DownloadEngine::m_ultotal.load(std::memory_order_relaxed);
    if (now != 0 && total != 0) {
      const bool setRange = std::exchange(first, false);
      ui::Invoke([&] {
        // The first figures seen are the range's low limit (0 for a checked package).
        if (setRange) progress.SetRange32(fromZero ? 0 : now, total);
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

ui::Rect DialogUnitsToPixels(const ui::Rect& units) {
  return ui::Rect{MulDiv(units.x, 6, 4), MulDiv(units.y, 13, 8), MulDiv(units.width, 6, 4),
                  MulDiv(units.height, 13, 8)};
}

std::vector<ui::Rect> BuildRegionFromAlpha(const gfx::Image& image) {
  std::vector<ui::Rect> region;
  if (image.empty()) return region;
  for (int y = 0; y < image.height; ++y) {
    const std::uint8_t* row = image.Row(y);
    int x = 0;
    while (x < image.width) {
      while (x < image.width && row[4 * x + 3] < kRegionAlpha) ++x;
      const int start = x;
      while (x < image.width && row[4 * x + 3] >= kRegionAlpha) ++x;
      if (x > start) region.push_back(ui::Rect{start, y, x - start, 1});
    }
  }
  return region;
}

Placement PlaceWindow(int currentLeft, int currentTop, int cx, int cy) {
  Placement p{currentLeft, currentTop};
  if (cx > kWidth) p.left = (cx - kWidth) / 2;
  if (cy > kHeight) p.top = (cy - kHeight) / 2;
  return p;
}

MainDlg::MainDlg() : window_(DialogUnitsToPixels(kTemplate)) {
  window_.SetBackgroundPaint([this](gfx::Canvas& canvas) { OnEraseBkgnd(canvas); });
  window_.SetOnOk([this] { OnOK(); });
  window_.SetOnCancel([this] { OnCancel(); });
  window_.SetOnCopyData([this](const ui::CopyData& data) { OnCopyData(data); });
  // Control 1009: a black frame that holds the portal view's place. Like a static control it
  // takes no input, so the window can be dragged by it.
  webViewPlace_ = std::make_unique<ui::Widget>(true, false);
  const ui::Rect frame = DialogUnitsToPixels(kTemplateWebView);
  webViewPlace_->Move(frame.x, frame.y, frame.width, frame.height);
  window_.Put(*webViewPlace_);
  webViewPlace_->Show(true);
}

MainDlg::~MainDlg() = default;

void MainDlg::DoDataExchange() {
  // The controls of the template, visible, at their template places.
  const auto place = [this](ui::Widget* widget, const ui::Rect& units) {
    const ui::Rect r = DialogUnitsToPixels(units);
    widget->Move(r.x, r.y, r.width, r.height);
    window_.Put(*widget);
    widget->Show(true);
  };
  m_btnMin.Create();
  m_btnMin.SetOnClicked([this] { OnBnClickedMin(); });
  place(m_btnMin.widget(), kTemplateMin);
  m_btnClose.Create();
  m_btnClose.SetOnClicked([this] { OnBnClickedClose(); });
  place(m_btnClose.widget(), kTemplateClose);
  m_progress.Create();
  place(m_progress.widget(), kTemplateProgress);
  if (!m_status.IsCreated()) {
    m_status.Create(kTemplateStatusText);
    // Black text with no background, in the dialog's font size.
    m_status.SetTextLook(gfx::Rgb{0, 0, 0}, kDialogFontPoints);
    window_.Put(m_status, DialogUnitsToPixels(kTemplateStatus));
  }
}

int MainDlg::DoModal() {
  OnInitDialog();
  return window_.RunModal();
}

bool MainDlg::OnInitDialog() {
  // 1. The base initialisation binds the controls.
  DoDataExchange();

  // 2. Icon 160, big and small alike.
  m_hIcon = LoadIconPicture();
  window_.SetIcon(m_hIcon);

  // 3. Title: string 150.
  window_.SetTitle(text::Narrow(res::LoadString(150, 100)));

  // 4-6. Faces, then the controls to their places.
  LoadPngResource(m_btnMin.m_image, 131);
  m_btnMin.widget()->Move(1033, 98, 27, 27);
  LoadPngResource(m_btnClose.m_image, 137);
  m_btnClose.widget()->Move(1073, 95, 39, 39);
  m_progress.widget()->Move(523, 640, 556, 8);
  m_progress.widget()->Invalidate();

  // 7. The background picture for painting.
  m_pBkBitmap = LoadBackgroundBitmap();

  // 8-9. The same picture as the source of the region.
  LoadPngResource(m_imgBackground, 155);
  const std::vector<ui::Rect> region = BuildRegionFromAlpha(m_imgBackground);

  // 10. Centred on each axis where the full-screen client area is larger than the window.
  const ui::Rect current = window_.GetRect();
  const ui::Rect area = ui::PrimaryWorkArea();
  const Placement place = PlaceWindow(current.x, current.y, area.width, area.height);

  // 11-13. Without the picture the region would be empty, which would leave nothing of the
  // window on the screen to see or click: it stays rectangular then.
  window_.SetKeepAbove(true);
  window_.MoveTo(place.left, place.top, kWidth, kHeight);
  window_.SetShape(region);

  // 14. The web view once the window is on the screen: making it (and WebKit's processes) takes
  // longer than everything else here, and the window with its pictures, buttons, label and bar
  // need not wait for it. It lands in the same place and starts its page then.
  window_.AfterFirstFrame([this] { CreateWebView(); });

  // 15. Is the game there? With a named release, an update a killed launcher left is finished
  // first, and the game counts as there only in the configured release.
  std::optional<std::string> gameFolder;
  if (!theApp().m_version.empty()) {
    gameFolder = paths::ToHost(theApp().m_path);
    if (gameFolder) {
      if (const std::string done = FinishPendingUpdate(*gameFolder); !done.empty()) LogInfo(kSource, 427, done);
    }
  }
  const std::u16string exe = text::FitBuffer(text::Widen(theApp().m_path) + u"/cvn.exe", 1024);
  bool gameCurrent = fs::GetAttributes(exe).has_value();
  if (gameCurrent && !theApp().m_version.empty()) {
    const std::optional<ReleaseRecord> record = gameFolder ? ReadRecord(*gameFolder) : std::nullopt;
    gameCurrent = record && record->version == theApp().m_version;
    LogInfo(kSource, 428, (gameCurrent ? "release current:" : "update to version ") + theApp().m_version);
  }
  if (!gameCurrent) {
    // 16. No: download and install it.
    StartInstallThreads(m_status, m_progress);
    m_status.SetText("下载中");
    m_progress.SetPos(0);
  } else {
    // 17. Yes: finished at once.
    m_status.SetText("下载完成");
    m_progress.SetRange(0, 100);
    m_progress.SetPos(100);
    g_bDownloadFinished.store(true);
  }
  m_progress.widget()->Invalidate();
  return true;
}

void MainDlg::OnOK() {}

void MainDlg::OnCancel() { window_.EndModal(2); }

void MainDlg::OnBnClickedMin() { window_.Minimize(); }

void MainDlg::OnBnClickedClose() {
  if (!g_bDownloadFinished.load()) {
    ui::ShowMessageBox("游戏正在下载，请稍后关闭", "提示", ui::MessageIcon::kWarning);
    return;
  }
  window_.Destroy();
}

void MainDlg::OnCopyData(const ui::CopyData&) { LogInfo(kSource, 419, "OnWnNotifygame "); }

void MainDlg::OnEraseBkgnd(gfx::Canvas& canvas) {
  if (!m_pBkBitmap) return;
  const ui::Rect r = window_.GetRect();
  canvas.DrawImageStretched(*m_pBkBitmap, 0, 0, r.width, r.height);
}

void MainDlg::RemoveWebViewPlace() { webViewPlace_.reset(); }

void MainDlg::CreateWebView() { m_webView.CreateInDialog(this); }

void StartInstallThreads(ui::TextLabel& status, CProgress& progress) {
  std::thread([&status] { DownloadThreadProc(status); }).detach();
  std::thread([&progress] { ProgressThreadProc(progress); }).detach();
}

}  // namespace cvn
