#include "app/BaseHtmlView.h"

#include <cstdint>

#include "core/portal/BrowserAddress.h"
#include "core/portal/GameCommandLine.h"
#include "net/DownloadEngine.h"
#include "platform/display/ui.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr const char* kSource = "BaseHtmlView";

// The portal address and the game executable's path live in buffers of this many UTF-16 units.
constexpr std::size_t kPathBuffer = 1024;

}  // namespace

std::atomic<bool> g_bGameStarted{false};

CBaseHtmlView::CBaseHtmlView(bool popup) : m_bPopup(popup) {}

CBaseHtmlView::~CBaseHtmlView() {
  // The popup's view belongs to this one's: it goes first.
  m_pPopupView.reset();
  view_.reset();
}

bool CBaseHtmlView::CreateInDialog(PortalParent* parent) {
  m_pParentWnd = parent;
  // String 148 through a buffer of 100 units, then into the address buffer ("%s"); a blank at
  // its end stays part of it.
  m_szUrl = text::FitUnits(res::LoadText(148, 100), kPathBuffer);
  if (parent == nullptr || !parent->HasWebViewPlace()) return false;
  parent->RemoveWebViewPlace();
  view_ = ui::WebView::Make();
  Connect();
  // Left 524, top 140, right 1113, bottom 623: not the placeholder's own rectangle.
  if (!parent->window().Put(*view_, PortalParent::kWebViewPlace)) {
    view_.reset();
    return false;
  }
  OnInitialUpdate();
  view_->SetSilent(true);
  return true;
}

void CBaseHtmlView::OnInitialUpdate() { Navigate(m_szUrl); }

void CBaseHtmlView::OnDocumentComplete(const std::string&) {
  if (m_pParentWnd != nullptr) {
    ui::Window& window = m_pParentWnd->window();
    window.ShowNormal();
    window.SetKeepAbove(true);
    window.SetKeepAbove(false);
    window.Present();
  }
  DownloadEngine::Instance().ReportEvent("web_load");
}

ui::WebView* CBaseHtmlView::OnNewWindow2() {
  if (!view_) return nullptr;
  if (!m_pPopupView) {
    m_pPopupView = std::make_unique<CBaseHtmlView>(true);
    m_pPopupView->CreatePopup(*view_);
  }
  return m_pPopupView->view_.get();
}

bool CBaseHtmlView::BeforeNavigate2(const std::string& address, bool byPlayer) {
  if (!m_bPopup) return false;
  // The popup never loads a page. Only a web address the player asked for (a click or key press
  // in the page, one per press) goes to the desktop, and only to its browser: any other scheme
  // would start whatever program the desktop holds for it. Navigations nobody asked for are
  // dropped without a record, so that a page in a loop cannot fill the log.
  if (!byPlayer) return true;
  const std::optional<std::string> web = BrowserAddress(address);
  if (!web) {
    LogInfo(kSource, 241, "new window address dropped: " + address);
    return true;
  }
  std::string whyNot;
  if (!shell::OpenUri(*web, &whyNot)) {
    LogInfo(kSource, 244, "new window address not opened: " + *web + " (" + whyNot + ")");
  }
  return true;
}

void CBaseHtmlView::OnDownloadRefused(const std::string& address) {
  LogInfo(kSource, 250, "web download refused: " + address);
}

bool CBaseHtmlView::AppLogin(std::string_view text) {
  // The popup view's pages are no portal page the launcher shows: they start nothing.
  if (m_bPopup) return false;
  if (g_bGameStarted.load()) {
    // A call that reached the window thread after the start, before the window was gone.
    LogInfo(kSource, 181, "AppLogin game already started");
    return false;
  }
  static const GameFolder kNoFolder = MakeGameFolder("");
  const GameFolder& game = m_pParentWnd != nullptr ? m_pParentWnd->Game() : kNoFolder;
  const std::string exePath = text::FitUnits(game.program, kPathBuffer);
  // The file system is asked only once the work is over; a folder of that name counts too.
  const bool ready =
      m_pParentWnd != nullptr && m_pParentWnd->WorkDone() && fs::GetAttributes(text::Widen(exePath)).has_value();
  if (!ready) {
    ui::ShowMessageBox("游戏正在下载", "来自网页的消息", ui::MessageIcon::kWarning);
    Navigate(m_szUrl);
    LogInfo(kSource, 219, "wszExePath:" + exePath);
    LogInfo(kSource, 220, "AppLogin file does not exist paht");
    return false;
  }

  LogInfo(kSource, 185, "AppLogin Start Game");
  const std::int32_t launcherWindow =
      m_pParentWnd != nullptr ? static_cast<std::int32_t>(m_pParentWnd->window().Xid()) : 0;
  const std::string line =
      FormatGameCommandLine(game.path, std::string(text), m_pParentWnd->NotifyWindow(), launcherWindow);
  if (!FitsGameCommandLineBuffer(line)) {
    // A cut line would start the game with arguments nobody gave it: nothing is started, and the
    // launcher stays open.
    LogInfo(kSource, 198,
            "AppLogin command line too long: " + std::to_string(line.size()) + " bytes, at most " +
                std::to_string(kGameCommandLineBuffer - 1) + "; the game is not started");
    ui::ShowMessageBox("登录信息过长，无法启动游戏", "提示", ui::MessageIcon::kWarning);
    return false;
  }
  LogInfo(kSource, 197, line);
  if (g_bGameStarted.exchange(true)) return false;  // started meanwhile (a nested loop ran)
  // Not waited for, but a program that could not be started at all is no start: the player
  // learns it, the launcher stays, and a later call may try again.
  std::string whyNot;
  if (!process::StartCommandLine(line, &whyNot)) {
    g_bGameStarted = false;
    LogInfo(kSource, 200, "AppLogin game start failed: " + whyNot);
    ui::ShowMessageBox("游戏启动失败", "提示", ui::MessageIcon::kWarning);
    return false;
  }
  DownloadEngine::Instance().ReportEvent("game_start");
  // The page's answer goes out first: a navigation that starts while the page still waits in its
  // call, or the window's end (and with it the view's), would leave it reading false.
  if (m_pParentWnd != nullptr && view_) view_->AnswerAppLogin(true);
  Navigate(m_szUrl);
  LogInfo(kSource, 209, "AppLogin Start End");
  if (m_pParentWnd == nullptr) return false;
  // Ends the modal run of the launcher window, and with it the launcher.
  m_pParentWnd->window().Destroy();
  return true;
}

bool CBaseHtmlView::FromPortal(const std::string& origin) {
  const std::optional<std::string> portal = WebOrigin(m_szUrl);
  const std::optional<std::string> shown = WebOrigin(view_ ? view_->Address() : std::string());
  const bool fromPortal = portal && WebOrigin(origin) == portal;
  if (fromPortal && shown == portal) return true;
  const std::string portalText = portal.value_or("none (" + m_szUrl + ")");
  const std::string record =
      fromPortal ? "AppLogin refused: called in a page of " + shown.value_or("null") + ", not of the portal's origin " +
                       portalText
                 : "AppLogin refused: called from " + origin + ", not from the portal's origin " + portalText;
  // Once for each: a page that calls in a loop cannot fill the log.
  if (refusals_.insert(record).second) LogInfo(kSource, 182, record);
  return false;
}

void CBaseHtmlView::Navigate(const std::string& address) {
  if (view_) view_->Navigate(address);
}

void CBaseHtmlView::CreatePopup(ui::WebView& opener) {
  view_ = std::make_unique<ui::WebView>(opener);
  Connect();
  // Its pages never load, but an opener may still script the empty page of a new window: no
  // dialog of it may reach the player either.
  view_->SetSilent(true);
}

void CBaseHtmlView::Connect() {
  view_->SetOnDocumentComplete([this](const std::string& address) { OnDocumentComplete(address); });
  view_->SetOnBeforeNavigate(
      [this](const std::string& address, bool byPlayer) { return BeforeNavigate2(address, byPlayer); });
  view_->SetOnNewWindow([this] { return OnNewWindow2(); });
  view_->SetOnDownloadRefused([this](const std::string& address) { OnDownloadRefused(address); });
  // The popup's pages share the main view's window.external, but AppLogin answers false there
  // without calling back (no callback): only the main view starts the game, for the portal.
  if (!m_bPopup) {
    view_->SetAppLogin(
        [this](const std::string& text, const std::string& origin) { return FromPortal(origin) && AppLogin(text); });
  }
}

}  // namespace cvn
