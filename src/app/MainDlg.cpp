#include "app/MainDlg.h"

#include <memory>
#include <string>
#include <vector>

#include "app/controls/PngLoader.h"
#include "app/controls/Progress.h"
#include "net/DownloadEngine.h"
#include "platform/display/canvas.h"
#include "platform/display/label.h"
#include "platform/display/ui.h"
#include "platform/display/widget.h"
#include "platform/resources.h"
#include "util/log.h"

namespace cvn {
namespace {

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

// Icon 160 (a PNG), straight alpha; empty when missing.
gfx::Image LoadIconPicture() {
  gfx::Image icon;
  if (const std::string* bytes = res::FindResource("ICON", 160)) gfx::DecodePng(*bytes, icon);
  return icon;
}

}  // namespace

void ControlsView::ShowStatus(const std::string& text) {
  ui::Invoke([&] {
    if (closed_.load()) return;
    status_.Hide();
    status_.SetText(text);
    status_.Show();
  });
}

void ControlsView::ShowProgress(bool setRange, int low, int high, int pos) {
  ui::Invoke([&] {
    if (closed_.load()) return;
    if (setRange) progress_.SetRange32(low, high);
    progress_.SetPos(pos);
    progress_.OnPaint();
  });
}

void ControlsView::ShowFailure() {
  // Checked on the UI thread, where the window ends: a box never opens after that.
  ui::Invoke([&] {
    if (!closed_.load()) ui::ShowMessageBox("下载出错请重新打开", "提示", ui::MessageIcon::kWarning);
  });
}

void ControlsView::WaitFor(const std::function<bool()>& ended) {
  while (!ui::PumpUntil(ended, 1000)) {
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

MainDlg::MainDlg(const DownloadConfig& config, std::int32_t notifyWindow)
    : notifyWindow_(notifyWindow),
      window_(DialogUnitsToPixels(kTemplate)),
      installView_(m_status, m_progress),
      install_(config, installView_, [](const std::string& event) { DownloadEngine::Instance().ReportEvent(event); }) {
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

// The install stops and joins its threads while every control they show on is still there; a
// failure box asked for meanwhile no longer opens.
MainDlg::~MainDlg() {
  installView_.Close();
  install_.Join();
}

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
  // The controls, bound by the base initialisation.
  DoDataExchange();

  // The icon: 160, big and small alike.
  m_hIcon = LoadIconPicture();
  window_.SetIcon(m_hIcon);

  // The title: string 150.
  window_.SetTitle(res::LoadText(150, 100));

  // The buttons' faces, then the controls to their places.
  LoadPngResource(m_btnMin.m_image, 131);
  m_btnMin.widget()->Move(1033, 98, 27, 27);
  LoadPngResource(m_btnClose.m_image, 137);
  m_btnClose.widget()->Move(1073, 95, 39, 39);
  m_progress.widget()->Move(523, 640, 556, 8);
  m_progress.widget()->Invalidate();

  // The background picture, for painting and as the source of the region: decoded once
  // (a window-sized picture takes a good part of the start-up to decode) and copied.
  LoadPngResource(m_imgBackground, 155);
  m_pBkBitmap = m_imgBackground.empty() ? nullptr : std::make_unique<gfx::Image>(m_imgBackground);
  const std::vector<ui::Rect> region = BuildRegionFromAlpha(m_imgBackground);

  // The placement: centred on each axis where the full-screen client area is larger than the window.
  const ui::Rect current = window_.GetRect();
  const ui::Rect area = ui::PrimaryWorkArea();
  const Placement place = PlaceWindow(current.x, current.y, area.width, area.height);

  // Always on top, the size and the shape. Without the picture the region would be empty, which would leave nothing of
  // the window on the screen to see or click: it stays rectangular then.
  window_.SetKeepAbove(true);
  window_.MoveTo(place.left, place.top, kWidth, kHeight);
  window_.SetShape(region);

  // The web view once the window is on the screen: making it (and the page engine's processes)
  // takes longer than everything else here, and the window with its pictures, buttons, label and
  // bar need not wait for it. It lands in the same place and starts its page then.
  window_.AfterFirstFrame([this] { CreateWebView(); });

  // Is the game there, in the configured release? The install answers (finishing an update a
  // killed launcher left first).
  if (!install_.GameIsCurrent()) {
    // No: the install's threads download and install it.
    install_.Start();
    m_status.SetText("下载中");
    m_progress.SetPos(0);
  } else {
    // Yes: finished at once.
    m_status.SetText("下载完成");
    m_progress.SetRange(0, 100);
    m_progress.SetPos(100);
    g_bDownloadFinished.store(true);
  }
  m_progress.widget()->Invalidate();
  return true;
}

void MainDlg::OnOK() {}

void MainDlg::OnCancel() {
  // The window ends now: a failure box the worker asked for in the meantime (its call may run
  // in this same pass of the loop) no longer opens, as it would die with the process.
  installView_.Close();
  window_.EndModal(2);
}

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

}  // namespace cvn
