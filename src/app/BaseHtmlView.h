// The portal view: the publisher's web page inside the launcher window, and the game start the
// page asks for through window.external.AppLogin.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "core/install/GameFolder.h"
#include "platform/display/webview.h"
#include "platform/display/window.h"

namespace cvn {

// Where the portal view's main view lives: the launcher window with the view's placeholder, and
// what the game start needs to know of the launcher. Implemented by the main window; every
// member runs on the UI thread.
class PortalParent {
 public:
  // The view's place in the window: left 524, top 140, right 1113, bottom 623 (not the
  // placeholder's own rectangle).
  static constexpr ui::Rect kWebViewPlace{524, 140, 589, 483};

  virtual ui::Window& window() = 0;
  // Whether the placeholder for the portal view (control 1009) is still there; the portal view
  // removes it and takes kWebViewPlace.
  virtual bool HasWebViewPlace() const = 0;
  virtual void RemoveWebViewPlace() = 0;
  // The game folder of the configuration.
  virtual const GameFolder& Game() const = 0;
  // The window handle handed on to the game (0: none).
  virtual std::int32_t NotifyWindow() const = 0;
  // Whether the download-and-install work is over (or was never needed).
  virtual bool WorkDone() const = 0;

 protected:
  ~PortalParent() = default;
};

// Whether this launcher run has started the game: at most one start per run, whatever calls
// race; a start that failed does not count. Set on the UI thread by AppLogin.
extern std::atomic<bool> g_bGameStarted;

// The launcher's one scriptable object: every frame of the portal page reaches AppLogin through
// window.external. A view is either the main view in the launcher window or the hidden popup view
// that takes the page's new windows and hands their addresses to the desktop's default handler.
// Every member runs on the UI thread.
class CBaseHtmlView {
 public:
  // The portal address is empty until CreateInDialog; `popup` makes the hidden popup view.
  explicit CBaseHtmlView(bool popup = false);
  ~CBaseHtmlView();
  CBaseHtmlView(const CBaseHtmlView&) = delete;
  CBaseHtmlView& operator=(const CBaseHtmlView&) = delete;

  // Makes the view in `parent` in place of its placeholder and starts loading the portal page
  // (string 148, at most 99 units, used as stored), then switches to silent mode. False, with
  // nothing shown and nothing logged, when the placeholder is gone.
  bool CreateInDialog(PortalParent* parent);
  // Loads m_szUrl.
  void OnInitialUpdate();
  // Every finished document (the page and each frame, every load and reload): the launcher
  // window is shown normally, raised above all and at once not above, and focused; then
  // "web_load" is reported (the window waits for it).
  void OnDocumentComplete(const std::string& address);
  // A new window asked for by the page (the web view lets it through only for a click or key
  // press of the player's, one per press): the popup view, made on the first request.
  ui::WebView* OnNewWindow2();
  // Before every navigation of this view: true cancels it. The main view lets all go ahead. The
  // popup view cancels each one; an address asked for by a press of the player's goes to the
  // desktop's browser when it is a web address (http, https), else it is dropped with a record.
  bool BeforeNavigate2(const std::string& address, bool byPlayer);
  // A download the web view refused (it never downloads): one record with its address.
  void OnDownloadRefused(const std::string& address);

  // The page's game start, in the main view only (the popup view's pages get false): with the
  // game installed and not started yet in this run, starts it with the page's text on its
  // command line, reports "game_start", reloads the page, answers the page true and destroys the
  // launcher window (true). Not installed: a message box, the page reloaded, and false. A
  // program that cannot be started: a record with the reason, a message box, no report, the
  // launcher stays (false); a later call may try again.
  bool AppLogin(std::string_view text);

  // The portal address (UTF-8) as a buffer of 1024 UTF-16 units holds it: at most 1023 units.
  std::string m_szUrl;
  // The launcher window; null in the popup view.
  PortalParent* m_pParentWnd = nullptr;
  const bool m_bPopup;
  // Made on the first new-window request, then reused.
  std::unique_ptr<CBaseHtmlView> m_pPopupView;

  // The platform view (null until the view is created): for tests.
  ui::WebView* webView() { return view_.get(); }

 private:
  // Whether an AppLogin call from a document of `origin` may go ahead: only a document on the
  // portal's origin (scheme, host and port of m_szUrl) may start the game, the page itself or a
  // frame of it on the same origin, and only while the view shows a page on that origin (a frame
  // of the portal's inside another site's page may not). Anything else is answered false with a
  // record naming the origin, once for each origin and page.
  bool FromPortal(const std::string& origin);
  // Loads an address in this view, as the browser's navigation does.
  void Navigate(const std::string& address);
  // Makes the popup's platform view as one related to `opener`.
  void CreatePopup(ui::WebView& opener);
  void Connect();

  std::unique_ptr<ui::WebView> view_;
  // The records of AppLogin calls refused (and logged) in this run.
  std::set<std::string> refusals_;
};

}  // namespace cvn
