// The main window, and the window's side of the download-and-install work (InstallView).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/BaseHtmlView.h"
#include "app/controls/PicButton.h"
#include "app/controls/Progress.h"
#include "core/install/Install.h"
#include "platform/display/label.h"
#include "platform/display/window.h"
#include "platform/image.h"

namespace cvn {

namespace gfx {
class Canvas;
}

// The window's side of an install: the status label and the progress bar, reached from the
// worker and the poller through ui::Invoke. Once closed (the window has ended), calls still on
// their way show nothing, so a thread joined while the main loop runs cannot open a box.
class ControlsView final : public InstallView {
 public:
  ControlsView(ui::TextLabel& status, CProgress& progress) : status_(status), progress_(progress) {}
  // The label is hidden while its text changes, so the old text does not stay visible under the
  // transparent background.
  void ShowStatus(const std::string& text) override;
  void ShowProgress(bool setRange, int low, int high, int pos) override;
  void ShowFailure() override;
  // Runs the main loop until `ended` is true (a thread may be waiting for the UI thread). UI thread.
  void WaitFor(const std::function<bool()>& ended) override;
  // UI thread: the window is ending.
  void Close() { closed_.store(true); }

 private:
  ui::TextLabel& status_;
  CProgress& progress_;
  std::atomic<bool> closed_{false};
};

// The launcher's only window: borderless, shaped by the alpha of its background picture,
// 1280 x 725, with the minimize and close buttons, the progress bar, the status label and the
// place of the portal view. Built from the window template on the UI thread (after ui::Init);
// every member runs there.
class MainDlg final : public PortalParent {
 public:
  // The window of the template, not shown yet: 799 x 421 dialog units at (0, 0) with its
  // controls, none of them bound.
  // `config`: the application's download configuration (the install takes a copy);
  // `notifyWindow`: the handle handed on to the game.
  explicit MainDlg(const DownloadConfig& config, std::int32_t notifyWindow = 0);
  ~MainDlg();
  MainDlg(const MainDlg&) = delete;
  MainDlg& operator=(const MainDlg&) = delete;

  // Runs the window modally: OnInitDialog, then the window shows and the main loop runs until
  // the window is ended (Escape, a close request) or destroyed (the close button once the work
  // is over). The window is gone on return; the result is the run's (2 when cancelled, -1 when
  // destroyed).
  int DoModal();

  // The start-up sequence: icon, title, controls, pictures, region, placement, always-on-top,
  // size, shape, the portal view's place, then the install's answer whether the game is there:
  // the finished state, or the install's threads started. Returns true.
  bool OnInitDialog();
  // Enter: nothing.
  void OnOK();
  // Escape or the window manager's close request: ends the window at any time.
  void OnCancel();
  // The minimize button.
  void OnBnClickedMin();
  // The close button: while the work runs, a warning box and the window stays; once it is over
  // (g_bDownloadFinished), the window is destroyed.
  void OnBnClickedClose();
  // A copy-data message from another program: only logged.
  void OnCopyData(const ui::CopyData& data);
  // Paints the background picture stretched over the window; nothing without one.
  void OnEraseBkgnd(gfx::Canvas& canvas);

  // The top-level window (its X id goes on the game's command line).
  ui::Window& window() override { return window_; }

  bool HasWebViewPlace() const override { return webViewPlace_ != nullptr; }
  void RemoveWebViewPlace() override;
  const GameFolder& Game() const override { return install_.game(); }
  std::int32_t NotifyWindow() const override { return notifyWindow_; }
  bool WorkDone() const override { return g_bDownloadFinished.load(); }

  gfx::Image m_hIcon;          // icon 160 (straight alpha), big and small
  gfx::Image m_imgBackground;  // PNG 155, premultiplied: the source of the window region only
  CBaseHtmlView m_webView;     // the portal view, in control 1009's place
  CPicButton m_btnClose;       // control 1004
  CPicButton m_btnMin;         // control 1003
  CProgress m_progress;        // control 1006
  ui::TextLabel m_status;      // control 1008
  // PNG 155 decoded for painting; null when it cannot be loaded.
  std::unique_ptr<gfx::Image> m_pBkBitmap;

 private:
  // Binds the controls: creates them at their template places in the window.
  void DoDataExchange();
  // The portal view in place of control 1009.
  void CreateWebView();

  const std::int32_t notifyWindow_;
  ui::Window window_;
  std::unique_ptr<ui::Widget> webViewPlace_;  // control 1009's black frame
  // The status label and the bar as the install sees them, and the install of the application's
  // configuration, whose threads are stopped and joined when the window goes.
  ControlsView installView_;
  Install install_;
};

// The window region: for each row, every maximal run of pixels with alpha 120 or more, as a
// rectangle one row high (right and bottom exclusive), rows from the top, runs from the left.
std::vector<ui::Rect> BuildRegionFromAlpha(const gfx::Image& image);

// Where the 1280 x 725 window goes on a full-screen client area of cx x cy: each axis is
// centred when the area is strictly larger than the window on that axis, and keeps the current
// edge otherwise.
struct Placement {
  int left = 0;
  int top = 0;
  friend bool operator==(const Placement&, const Placement&) = default;
};
Placement PlaceWindow(int currentLeft, int currentTop, int cx, int cy);

// A rectangle of the window template in dialog units, in pixels (dialog base units 6 x 13).
ui::Rect DialogUnitsToPixels(const ui::Rect& units);

}  // namespace cvn
