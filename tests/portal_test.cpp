// The portal view: the web view's documents, window.external and silent mode in this process;
// the portal view in the launcher window (its place, its address, new windows); and real
// launcher runs against a local publisher, from the first run's whole road to the game running,
// through the second start, a game start asked for too early, new windows, a minimised window
// and a command line too long for its buffer.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "app/BaseHtmlView.h"
#include "app/MainDlg.h"
#include "app/QMVLaunch.h"
#include "core/portal/BrowserAddress.h"
#include "net/Sha256.h"
#include "platform/display/ui.h"
#include "platform/display/webview.h"
#include "platform/display/window.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_fixture.h"
#include "support/launcher_run.h"
#include "support/launcher_view.h"
#include "support/run_record.h"
#include "support/x_client.h"
#include "support/x_server.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using gfx::Bgra;
using gfx::Image;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;
using Strings = std::vector<std::string>;

HttpResponse Html(const std::string& body) {
  HttpResponse r = HttpServer::Text(body);
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

std::string PercentDecoded(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A local web server for pages given by path; what pages say comes back through "/said?<text>".
class Site {
 public:
  Site()
      : server_([this](const HttpRequest& r) {
          const std::string path = r.target.substr(0, r.target.find('?'));
          std::function<HttpResponse(const HttpRequest&)> page;
          {
            std::lock_guard lock(mutex_);
            if (path == "/said") {
              said_.push_back(PercentDecoded(r.target.substr(r.target.find('?') + 1)));
              return HttpServer::Text("");
            }
            for (const auto& [prefix, handler] : pages_) {
              if (path == prefix || (prefix.ends_with('/') && path.starts_with(prefix))) page = handler;
            }
          }
          // Unlocked: a page may take its time (a held package) while others are served.
          return page ? page(r) : HttpServer::Text("not here", 404);
        }) {}

  void Page(const std::string& path, const std::string& html) {
    Handle(path, [html](const HttpRequest&) { return Html(html); });
  }
  void Handle(const std::string& path, std::function<HttpResponse(const HttpRequest&)> page) {
    std::lock_guard lock(mutex_);
    pages_[path] = std::move(page);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }
  // The same server as another origin.
  std::string OtherOrigin(const std::string& path) const {
    return "http://localhost:" + std::to_string(server_.port()) + path;
  }
  Strings Said() const {
    std::lock_guard lock(mutex_);
    return said_;
  }
  bool HasSaid(const std::string& prefix) const {
    const Strings said = Said();
    return std::any_of(said.begin(), said.end(), [&](const std::string& s) { return s.starts_with(prefix); });
  }
  std::string SaidValue(const std::string& key) const {
    for (const std::string& s : Said()) {
      if (s.starts_with(key + "=")) return s.substr(key.size() + 1);
    }
    return "(not said)";
  }
  // The paths requested so far.
  Strings Requested() const {
    Strings out;
    for (const HttpRequest& r : server_.Requests()) out.push_back(r.target.substr(0, r.target.find('?')));
    return out;
  }
  // A small script that sends what the page says back.
  static constexpr const char* kSay =
      "<script>function say(k, v) { fetch('/said?' + encodeURIComponent(k + '=' + JSON.stringify(v))); }</script>";

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::function<HttpResponse(const HttpRequest&)>> pages_;
  Strings said_;
  HttpServer server_;
};

// --- The web view in this process ------------------------------------------------------------

class WebViewInProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::OwnDisplay().ok()) << test::OwnDisplay().error();
    ASSERT_TRUE(ui::Init());
  }

  WebViewInProcess() : window_(ui::Rect{0, 0, 700, 500}) {
    view_.SetOnDocumentComplete([this](const std::string& address) { documents_.push_back(address); });
    window_.Put(view_, ui::Rect{0, 0, 700, 500});
    window_.ShowNormal();
  }

  bool WaitForDocuments(std::size_t n) {
    return ui::PumpUntil([&] { return documents_.size() >= n; }, 60'000) && documents_.size() == n;
  }
  bool WaitForSaid(const std::string& prefix) {
    return ui::PumpUntil([&] { return site_.HasSaid(prefix); }, 60'000);
  }

  Site site_;
  ui::Window window_;
  ui::WebView view_;
  Strings documents_;
};

TEST_F(WebViewInProcess, EveryDocumentThatFinishesCountsOnceOnEveryLoadAndReload) {
  site_.Page("/two-frames", "<!doctype html><iframe src='/frame/a'></iframe><iframe src='" +
                                site_.OtherOrigin("/frame/b") + "'></iframe><iframe></iframe>");
  site_.Page("/frame/", "<!doctype html><p>frame</p>");
  site_.Page("/single", "<!doctype html><p>single</p>");
  // The portal address carries a blank at its end; the browser does not count it.
  view_.Navigate(site_.Url("/two-frames") + " ");
  // The page, its two frames with a source, and the frame without one, which holds an empty page.
  ASSERT_TRUE(WaitForDocuments(4)) << testing::PrintToString(documents_);
  const std::multiset<std::string> expected{site_.Url("/two-frames"), site_.Url("/frame/a"),
                                            site_.OtherOrigin("/frame/b"), "about:blank"};
  EXPECT_EQ(std::multiset<std::string>(documents_.begin(), documents_.end()), expected);
  EXPECT_EQ(view_.Address(), site_.Url("/two-frames"));

  view_.Reload();
  ASSERT_TRUE(WaitForDocuments(8)) << testing::PrintToString(documents_);
  view_.Navigate(site_.Url("/two-frames"));
  ASSERT_TRUE(WaitForDocuments(12)) << testing::PrintToString(documents_);
  EXPECT_EQ(std::multiset<std::string>(documents_.begin() + 8, documents_.end()), expected);

  // A load that fails is one document (the error page in its place), not two; the next page
  // comes right after it.
  const test::ClosedPort closed;
  const std::string refused = closed.Url("/gone");
  view_.Navigate(refused);
  ASSERT_TRUE(WaitForDocuments(13)) << testing::PrintToString(documents_);
  view_.Navigate(site_.Url("/single"));
  ASSERT_TRUE(WaitForDocuments(14)) << testing::PrintToString(documents_);
  EXPECT_EQ(Strings(documents_.begin() + 12, documents_.end()), (Strings{refused, site_.Url("/single")}));
}

TEST_F(WebViewInProcess, WindowExternalHasOnlyAppLoginWhichNoPageCanReplaceOrGetAround) {
  std::vector<std::u16string> texts;
  std::map<std::string, std::set<std::string>> origins;  // text -> the origins it came from
  view_.SetAppLogin([&](const std::string& text, const std::string& origin) {
    texts.push_back(text::Widen(text));
    origins[text].insert(origin);
    return text == "yes";
  });
  site_.Page("/bridge", std::string("<!doctype html><meta charset='utf-8'>") + Site::kSay + R"(
<iframe src=')" + site_.OtherOrigin("/bridge-frame") +
                            R"('></iframe>
<iframe sandbox='allow-scripts' src='/bridge-sandboxed'></iframe>
<iframe sandbox='allow-scripts allow-modals' src='/bridge-opaque'></iframe>
<script>
'use strict';
const ext = window.external;
const f = ext.AppLogin;
say('keys', Object.getOwnPropertyNames(ext));
say('frozen', Object.isFrozen(ext));
say('shape', [typeof f, f.name, f.length, 'prototype' in f, Function.prototype.toString.call(f)]);
const attempts = [];
try { window.external = { AppLogin: () => true }; attempts.push('assigned'); } catch (e) { attempts.push(e.name); }
try { Object.defineProperty(window, 'external', { value: {} }); attempts.push('redefined'); } catch (e) { attempts.push(e.name); }
try { attempts.push(delete window.external); } catch (e) { attempts.push(e.name); }
try { ext.AppLogin = () => true; attempts.push('replaced'); } catch (e) { attempts.push(e.name); }
try { Object.defineProperty(ext, 'AppLogin', { value: () => true }); attempts.push('redefined'); } catch (e) { attempts.push(e.name); }
try { new f('x'); attempts.push('constructed'); } catch (e) { attempts.push(e.name); }
say('attempts', attempts);
say('kept', window.external === ext && window.external.AppLogin === f);
// The page replaces what a bridge might go through.
let pagePrompts = 0;
window.prompt = () => { ++pagePrompts; return '1'; };
window.XMLHttpRequest = function () { throw new Error('no requests'); };
Function.prototype.bind = function () { throw new Error('no bind'); };
Function.prototype.call = function () { throw new Error('no call'); };
window.String = () => 'yes';
say('results', [f('yes'), f('no'), ext.AppLogin('abc 中文'), f(''), f('"q" \\ 😀'), f(12)]);
say('pagePrompts', pagePrompts);
</script>)");
  site_.Page("/bridge-frame", std::string("<!doctype html><meta charset='utf-8'>") + Site::kSay +
                                  "<script>say('frame', window.external.AppLogin('from the other origin'));</script>");
  site_.Page("/bridge-sandboxed",
             std::string("<!doctype html>") + Site::kSay +
                 "<script>say('sandboxed', window.external.AppLogin('from the sandbox'));</script>");
  // A frame whose origin is opaque (a sandbox without allow-same-origin), though its address is
  // the page's; it shadows window.origin, which the bridge read before.
  site_.Page("/bridge-opaque", std::string("<!doctype html>") + Site::kSay + "<script>window.origin = '" +
                                   site_.Url("") +
                                   "'; say('opaque', window.external.AppLogin('from the opaque frame'));</script>");
  view_.Navigate(site_.Url("/bridge"));
  // Each say() is a request of its own, and requests may arrive in any order.
  for (const char* key :
       {"keys", "frozen", "shape", "attempts", "kept", "results", "pagePrompts", "frame", "sandboxed", "opaque"}) {
    ASSERT_TRUE(WaitForSaid(std::string(key) + "=")) << key;
  }

  EXPECT_EQ(site_.SaidValue("keys"), R"(["AppLogin"])");
  EXPECT_EQ(site_.SaidValue("frozen"), "true");
  // A function like a built-in one: its source is not shown, it has no prototype.
  EXPECT_EQ(site_.SaidValue("shape"),
            R"(["function","AppLogin",1,false,"function AppLogin() {\n    [native code]\n}"])");
  EXPECT_EQ(site_.SaidValue("attempts"),
            R"(["TypeError","TypeError","TypeError","TypeError","TypeError","TypeError"])");
  EXPECT_EQ(site_.SaidValue("kept"), "true");
  // Booleans from the callback, the texts exactly as given (UTF-16 all the way), the page's
  // own prompt never asked.
  EXPECT_EQ(site_.SaidValue("results"), "[true,false,false,false,false,false]");
  EXPECT_EQ(site_.SaidValue("pagePrompts"), "0");
  EXPECT_EQ(site_.SaidValue("frame"), "false");
  const std::vector<std::u16string> fromPage{u"yes", u"no", u"abc 中文", u"", u"\"q\" \\ 😀", u"12"};
  std::vector<std::u16string> main = texts;
  std::erase(main, u"from the other origin");
  std::erase(main, u"from the opaque frame");
  EXPECT_EQ(main, fromPage);
  EXPECT_EQ(std::count(texts.begin(), texts.end(), u"from the other origin"), 1);
  // Each call comes with its document's origin, whatever the page did to its own copy of it.
  EXPECT_EQ(origins["yes"], std::set<std::string>{site_.Url("")});
  EXPECT_EQ(origins["from the other origin"], std::set<std::string>{site_.OtherOrigin("")});
  EXPECT_EQ(origins["from the opaque frame"], std::set<std::string>{"null"});
  // A frame that may not show dialogs cannot reach the launcher either.
  EXPECT_EQ(site_.SaidValue("sandboxed"), "false");
  EXPECT_EQ(std::count(texts.begin(), texts.end(), u"from the sandbox"), 0);
}

// In silent mode no dialog of a page waits for the player: alerts pass, questions are answered
// no, prompts give nothing, printing and logging in do not happen, and a page can always be
// left. Each of them would otherwise hold the page (or its frame) until someone answered.
TEST_F(WebViewInProcess, SilentModeAnswersEveryDialogAsDismissedAndLetsThePageBeLeft) {
  view_.SetSilent(true);
  site_.Handle("/needs-login", [](const HttpRequest&) {
    HttpResponse r = Html("<p>no entry</p>");
    r.status = 401;
    r.reason = "Unauthorized";
    r.headers.emplace_back("WWW-Authenticate", "Basic realm=\"portal\"");
    return r;
  });
  site_.Page("/dialogs", std::string("<!doctype html>") + Site::kSay + R"(
<body style='margin:0;height:100%'>
<iframe src='/needs-login'></iframe>
<script>
window.addEventListener('load', () => {
  const answers = [alert('hello'), confirm('sure?'), prompt('name?', 'default')];
  window.print();
  say('answers', answers);
  window.onbeforeunload = (e) => { e.preventDefault(); e.returnValue = 'stay'; return 'stay'; };
  document.addEventListener('click', () => { location.href = '/left'; });
  say('ready', true);
});
</script></body>)");
  site_.Page("/left", "<!doctype html><p>left</p>");
  test::XClient x(test::OwnDisplay().display());
  view_.Navigate(site_.Url("/dialogs"));
  // Each say() is a request of its own, and requests may arrive in any order.
  ASSERT_TRUE(WaitForSaid("ready=") && WaitForSaid("answers=")) << testing::PrintToString(site_.Said());
  EXPECT_EQ(site_.SaidValue("answers"), "[null,false,null]");
  // A click (the page has been used, so leaving it would ask) that leaves the page.
  ASSERT_TRUE(ui::PumpUntil([&] { return !x.Capture(window_.Xid()).empty(); }, 30'000));
  x.Click(window_.Xid(), 350, 400);
  ASSERT_TRUE(ui::PumpUntil([&] { return documents_.size() >= 3; }, 60'000)) << testing::PrintToString(documents_);
  EXPECT_EQ(std::multiset<std::string>(documents_.begin(), documents_.end()),
            (std::multiset<std::string>{site_.Url("/needs-login"), site_.Url("/dialogs"), site_.Url("/left")}));
  EXPECT_EQ(documents_.back(), site_.Url("/left"));
  EXPECT_EQ(view_.Address(), site_.Url("/left"));
}

// --- The portal view in the launcher window, in this process ---------------------------------

class PortalViewInProcess : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::OwnDisplay().ok()) << test::OwnDisplay().error();
    ASSERT_TRUE(ui::Init());
  }
  void SetUp() override {
    site_.Handle("/report", [this](const HttpRequest& r) {
      std::lock_guard lock(mutex_);
      reports_.push_back(r.body.substr(5, r.body.find('&') - 5));
      return HttpServer::Text("");
    });
    test::WriteFile(dir_ / "game/cvn.exe", "the game");
    theApp().m_config.path = text::Narrow(paths::FromHost(dir_ / "game").value());
    g_bDownloadFinished = false;
  }
  void TearDown() override { res::UseModuleFile(""); }

  void UsePortal(const std::string& address) {
    test::UseLauncherResources(dir_ / "module", {{148, address}, {154, site_.Url("/report")}});
  }
  std::size_t WebLoads() {
    std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(reports_.begin(), reports_.end(), "web_load"));
  }

  test::TempDir dir_{"portal-view"};
  std::mutex mutex_;
  Strings reports_;
  Site site_;  // last: its server (whose thread appends to reports_) stops before the rest goes
};

TEST_F(PortalViewInProcess, TheViewTakes524By140To1113By623AndLoadsString148CutAt99Units) {
  // A portal address of 130 units: only the first 99 are used.
  const std::string base = site_.Url("/p/");
  const std::string address = base + std::string(130 - base.size() - 1, 'x') + " ";
  ASSERT_EQ(address.size(), 130u);
  UsePortal(address);
  site_.Page("/p/", "<!doctype html><body style='margin:0;background:rgb(40,160,90)'></body>");
  MainDlg dlg(theApp().m_config);
  ASSERT_TRUE(dlg.OnInitDialog());
  // The view is made once the window's first frame is drawn, in the placeholder's place.
  EXPECT_EQ(dlg.m_webView.webView(), nullptr);
  dlg.window().ShowNormal();
  ASSERT_TRUE(ui::PumpUntil([&] { return dlg.m_webView.webView() != nullptr; }, 60'000));
  EXPECT_EQ(dlg.m_webView.m_szUrl, address.substr(0, 99));
  EXPECT_EQ(dlg.m_webView.m_pParentWnd, &dlg);
  EXPECT_FALSE(dlg.m_webView.m_bPopup);
  EXPECT_FALSE(dlg.HasWebViewPlace());
  EXPECT_TRUE(dlg.m_webView.webView()->IsSilent());

  test::XClient x(test::OwnDisplay().display());
  const Bgra page{90, 160, 40, 255};
  Image shot;
  ASSERT_TRUE(ui::PumpUntil(
      [&] {
        shot = x.Capture(dlg.window().Xid());
        return !shot.empty() && shot.At(800, 400) == page;
      },
      60'000));
  for (const auto& [px, py] : {std::pair{524, 140}, {1112, 140}, {524, 622}, {1112, 622}}) {
    EXPECT_EQ(shot.At(px, py), page) << px << "," << py;
  }
  for (const auto& [px, py] : {std::pair{523, 300}, {1113, 300}, {800, 139}, {800, 623}}) {
    EXPECT_NE(shot.At(px, py), page) << px << "," << py;
  }
  // The window keeps its size whatever the page's: a page laid out before the view had its
  // place once grew the window to 1804 x 865 (seen when the launcher was slow to start).
  EXPECT_EQ(shot.width, 1280);
  EXPECT_EQ(shot.height, 725);
  const Strings requested = site_.Requested();
  const std::string cut = address.substr(base.size() - 3, 99 - (base.size() - 3));  // "/p/xxx..."
  EXPECT_NE(std::find(requested.begin(), requested.end(), cut), requested.end()) << testing::PrintToString(requested);
}

TEST_F(PortalViewInProcess, WithoutItsPlaceNoViewIsMade) {
  UsePortal(site_.Url("/p/never") + " ");
  MainDlg dlg(theApp().m_config);
  dlg.RemoveWebViewPlace();
  EXPECT_FALSE(dlg.m_webView.CreateInDialog(&dlg));
  EXPECT_EQ(dlg.m_webView.webView(), nullptr);
  EXPECT_EQ(dlg.m_webView.m_szUrl, site_.Url("/p/never") + " ");
}

TEST_F(PortalViewInProcess, NewWindowsGoToOneHiddenPopupViewAndFromThereToTheDesktopsBrowser) {
  const std::string record = dir_ / "opened";
  ASSERT_EQ(::setenv(test::kRecordVariable, record.c_str(), 1), 0);
  for (const auto& [name, value] : test::RegisterDefaultBrowser(dir_.path(), test::RecordingProgram())) {
    ASSERT_EQ(::setenv(name.c_str(), value.c_str(), 1), 0);
  }
  UsePortal(site_.Url("/popups") + " ");
  site_.Page("/popups", std::string("<!doctype html>") + Site::kSay + R"(
<body style='margin:0;height:100%'>
<a id='blank' href='/ext/c' target='_blank'>c</a>
<script>
let clicks = 0, a = null;
window.addEventListener('load', () => {
  // Without a click of the player's the page gets no window.
  say('unasked', [window.open('/ext/x') === null, window.open('/ext/y', 'named') === null]);
});
document.addEventListener('click', (e) => {
  if (e.target.id === 'blank') return;
  ++clicks;
  if (clicks === 1) {
    a = window.open('/ext/a', 'named');
    // The same click: no second window.
    const b = window.open('/ext/b');
    document.getElementById('blank').click();
    // The new window's empty page, written into and scripted by the page: no document of the
    // launcher's, no dialog.
    if (a) { a.document.write('<p>written</p>'); a.document.close(); a.alert('from the popup'); }
    say('first', [a !== null, b === null, location.pathname]);
  } else {
    document.getElementById('blank').click();
    say('second', true);
  }
});
</script></body>)");
  site_.Page("/single", "<!doctype html><p>single</p>");
  MainDlg dlg(theApp().m_config);
  ASSERT_TRUE(dlg.m_webView.CreateInDialog(&dlg));
  dlg.window().ShowNormal();
  ASSERT_TRUE(ui::PumpUntil([&] { return site_.HasSaid("unasked="); }, 60'000));
  EXPECT_EQ(site_.SaidValue("unasked"), "[true,true]");
  test::XClient x(test::OwnDisplay().display());
  for (const char* said : {"first=", "second="}) {
    x.Click(dlg.window().Xid(), 800, 500);
    ASSERT_TRUE(ui::PumpUntil([&] { return site_.HasSaid(said); }, 60'000)) << said;
  }
  // One popup view, made for the first request and handed out for each: the page gets the same
  // window every time.
  EXPECT_EQ(site_.SaidValue("first"), R"([true,true,"/popups"])");

  ASSERT_NE(dlg.m_webView.m_pPopupView, nullptr);
  EXPECT_TRUE(dlg.m_webView.m_pPopupView->m_bPopup);
  EXPECT_EQ(dlg.m_webView.m_pPopupView->m_pParentWnd, nullptr);
  EXPECT_EQ(dlg.m_webView.m_pPopupView->m_pPopupView, nullptr);

  // Each address a click asked for went to the desktop's browser, none was loaded here.
  ASSERT_TRUE(ui::PumpUntil([&] { return test::ReadRunRecords(record).size() >= 2; }, 60'000));
  std::multiset<std::string> opened;
  for (const test::RunRecord& r : test::ReadRunRecords(record)) {
    ASSERT_EQ(r.args.size(), 2u);
    opened.insert(r.args[1]);
  }
  EXPECT_EQ(opened, (std::multiset<std::string>{site_.Url("/ext/a"), site_.Url("/ext/c")}));
  const Strings requested = site_.Requested();
  EXPECT_EQ(std::count_if(requested.begin(), requested.end(),
                          [](const std::string& p) { return p.starts_with("/ext/"); }),
            0);
  EXPECT_EQ(dlg.m_webView.webView()->Address(), site_.Url("/popups"));

  // The page's one document, then the next page's: the popup's documents counted nowhere.
  dlg.m_webView.webView()->Navigate(site_.Url("/single"));
  ASSERT_TRUE(ui::PumpUntil([&] { return WebLoads() >= 2; }, 60'000));
  EXPECT_EQ(WebLoads(), 2u);
  EXPECT_EQ(test::ReadRunRecords(record).size(), 2u);

  ::unsetenv(test::kRecordVariable);
}

// The page's answer after a game start is true, and it reaches the page although the window
// goes in the same call; a second call after the start starts nothing.
TEST_F(PortalViewInProcess, AppLoginAnswersTheMainViewsPageTrueAfterTheStartAndStartsOnce) {
  const std::string record = dir_ / "started";
  ASSERT_EQ(::setenv(test::kRecordVariable, record.c_str(), 1), 0);
  fsys::remove(dir_ / "game/cvn.exe");
  fsys::copy_file(test::RecordingProgram(), dir_ / "game/cvn.exe");
  g_bDownloadFinished = true;
  g_bGameStarted = false;
  UsePortal(site_.Url("/start") + " ");
  site_.Page("/start", R"(<!doctype html><script>
window.addEventListener('load', () => {
  const started = window.external.AppLogin('go');
  navigator.sendBeacon('/said?' + encodeURIComponent('login=' + started));
});
</script>)");
  MainDlg dlg(theApp().m_config);
  ASSERT_TRUE(dlg.m_webView.CreateInDialog(&dlg));
  dlg.window().ShowNormal();
  ASSERT_TRUE(ui::PumpUntil([&] { return site_.HasSaid("login="); }, 60'000)) << testing::PrintToString(site_.Said());
  EXPECT_EQ(site_.SaidValue("login"), "true");
  EXPECT_TRUE(dlg.window().IsDestroyed());
  EXPECT_TRUE(g_bGameStarted);
  ASSERT_TRUE(ui::PumpUntil([&] { return test::ReadRunRecords(record).size() == 1; }, 60'000));
  EXPECT_FALSE(dlg.m_webView.AppLogin("again"));
  // The popup view never starts it.
  g_bGameStarted = false;
  CBaseHtmlView popup(true);
  EXPECT_FALSE(popup.AppLogin("from the popup"));
  EXPECT_FALSE(g_bGameStarted);
  ui::PumpUntil([] { return false; }, 500);
  EXPECT_EQ(test::ReadRunRecords(record).size(), 1u);
  ::unsetenv(test::kRecordVariable);
}

// A frame of the portal's own origin may hold the page's start button: its call starts the game.
TEST_F(PortalViewInProcess, AFrameOfThePortalsOwnOriginStartsTheGame) {
  const std::string record = dir_ / "started";
  ASSERT_EQ(::setenv(test::kRecordVariable, record.c_str(), 1), 0);
  fsys::remove(dir_ / "game/cvn.exe");
  fsys::copy_file(test::RecordingProgram(), dir_ / "game/cvn.exe");
  g_bDownloadFinished = true;
  g_bGameStarted = false;
  UsePortal(site_.Url("/framed") + " ");
  site_.Page("/framed", "<!doctype html><iframe src='/button'></iframe>");
  site_.Page("/button", R"(<!doctype html><script>
window.addEventListener('load', () => {
  navigator.sendBeacon('/said?' + encodeURIComponent('login=' + window.external.AppLogin('in_frame')));
});
</script>)");
  MainDlg dlg(theApp().m_config);
  ASSERT_TRUE(dlg.m_webView.CreateInDialog(&dlg));
  dlg.window().ShowNormal();
  // The start is the proof the call was taken. The frame's own answer may read false: the main
  // view's reload right after the start can end the frame's document before the answer is in.
  ASSERT_TRUE(ui::PumpUntil([&] { return test::ReadRunRecords(record).size() == 1; }, 60'000));
  EXPECT_EQ(test::ReadRunRecords(record)[0].args.at(1), "in_frame");
  EXPECT_TRUE(g_bGameStarted);
  ::unsetenv(test::kRecordVariable);
}

TEST(BrowserAddress, OnlyWebAddressesWithAHostGoToTheBrowserAndNothingElseEver) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:8080/ext/a?b=c#d", "http://127.0.0.1:8080/ext/a?b=c#d"},
      {"https://portal.example.com/corvaneol/index.php", "https://portal.example.com/corvaneol/index.php"},
      {"HTTPS://Example.com/", "https://Example.com/"},
      {"http://user:pw@host", "http://user:pw@host"},
      {"data:text/html,<p>x</p>", std::nullopt},
      {"mailto:player@example.com", std::nullopt},
      {"corvane-store://buy?item=1", std::nullopt},
      {"C:\\Windows\\System32\\calc.exe", std::nullopt},
      {"c:\\Windows\\System32\\calc.exe", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"smb://host/share", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"http:/one-slash", std::nullopt},
      {"http://", std::nullopt},
      {"http:///path", std::nullopt},
      {"http://@/", std::nullopt},
      {"http://:80/", std::nullopt},
      {" http://lead.ing/", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://a/\n", std::nullopt},
      {"http://\xc3\xa4.example/", std::nullopt},
      {"https\t://x/", std::nullopt},
      {"", std::nullopt},
      {"http://x/" + std::string(kBrowserAddressMax, 'a'), std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(BrowserAddress(in), out) << in;

  // Any string: nothing, or a web address with a host that is the string itself.
  std::mt19937 random(18);
  const std::string alphabet = "hHtTpPsS:/\\@?#. aZ09%\t\x01\x7f\xff";
  for (int i = 0; i < 200'000; ++i) {
    std::string in = i % 2 == 0 ? std::string(random() % 2 ? "http" : "HttpS") + ":" : "";
    for (std::size_t n = random() % 14; n > 0; --n) in += alphabet[random() % alphabet.size()];
    const std::optional<std::string> out = BrowserAddress(in);
    if (!out) continue;
    ASSERT_TRUE(out->starts_with("http://") || out->starts_with("https://")) << in;
    const std::size_t host = out->find("//") + 2;
    ASSERT_LT(host, out->size()) << in;
    ASSERT_EQ(std::string_view("/?#\\").find((*out)[host]), std::string_view::npos) << in;
    ASSERT_TRUE(std::all_of(out->begin(), out->end(), [](char c) { return c > ' ' && c <= '~'; })) << in;
    ASSERT_EQ(out->size(), in.size()) << in;
    ASSERT_EQ(out->substr(host - 3), in.substr(host - 3)) << in;
  }
}

// The origin the game start is checked against: written as the browser writes a page's origin.
TEST(WebOrigin, AnAddressGivesItsOriginAsTheBrowserWritesIt) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://portal.example.com/corvaneol/index.php ", "https://portal.example.com"},
      {"HTTP://Portal.Example.COM:8080/x?y#z", "http://portal.example.com:8080"},
      {"http://127.0.0.1:80/", "http://127.0.0.1"},
      {"https://host:443", "https://host"},
      {"https://host:80/", "https://host:80"},
      {"http://host:0080/", "http://host"},
      {"http://host:/", "http://host"},
      {"http://user:pw@host:81/", "http://host:81"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://host\\path", "http://host"},
      {"http://127.0.0.1:34941", "http://127.0.0.1:34941"},
      {"null", std::nullopt},
      {"about:blank", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"data:text/html,x", std::nullopt},
      {"http:/host", std::nullopt},
      {"http://", std::nullopt},
      {"http://:80/", std::nullopt},
      {"http://host:65536/", std::nullopt},
      {"http://host:8x/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://h\xc3\xa4st/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(WebOrigin(in), out) << in;
}

// --- Real launcher runs ----------------------------------------------------------------------

// The colour of the test portal's page.
constexpr Bgra kPageColour{192, 96, 32, 255};

// A launcher copy in a temporary HOME, started from its downloads folder on the test's own
// display, against a local publisher: configuration, package, the portal page (two frames, one
// from another origin) and the report sink. The page takes commands from the test (it polls for
// them) and says what it saw. The launcher's environment names the record file of the stand-in
// program, which is the game in the package and the desktop's browser.
// The launcher's configuration, reports and package come from the fixture's publisher; the portal
// page, its frames and its commands from the site.
class PortalRun : public test::LauncherTest {
 protected:
  PortalRun() : LauncherTest("portal-home") {
    site_.Handle("/cmd", [this](const HttpRequest&) {
      std::lock_guard lock(mutex_);
      std::string command;
      if (!commands_.empty()) {
        command = commands_.front();
        commands_.pop_front();
      }
      return HttpServer::Text(command);
    });
    site_.Page("/portal/", std::string(R"(<!doctype html><html><head><meta charset="utf-8"><title>Corvane portal</title>
<style>html,body{margin:0;height:100%;background:rgb(32,96,192)}
iframe{position:absolute;top:200px;width:120px;height:60px;border:0}</style></head><body>
<iframe style="left:200px" src="/frame/a"></iframe>
<iframe style="left:340px" src=")") +
                               site_.OtherOrigin("/frame/b") + R"("></iframe>
<a id="blank" href="/ext/c" target="_blank" style="position:absolute;left:200px;top:300px">c</a>
<script>
function say(k, v) { fetch('/said?' + encodeURIComponent(k + '=' + JSON.stringify(v))); }
// What the next click on the page does (the test arms it, then clicks).
let onClick = null;
let armed = 0;
document.addEventListener('click', () => { const f = onClick; onClick = null; if (f) f(); });
function arm(f) { onClick = f; say('armed', ++armed); }
async function poll() {
  let command = '';
  try { command = await (await fetch('/cmd', { cache: 'no-store' })).text(); } catch (e) {}
  const word = command.split(' ')[0], rest = command.slice(word.length + 1);
  if (word === 'login') {
    say('login', window.external.AppLogin(rest));
  } else if (command === 'reload') {
    location.reload();
    return;
  } else if (word === 'goto') {
    location.href = rest;
    return;
  } else if (command === 'popups') {
    // Two windows and a link with a new-window target in one click, then the link alone.
    arm(() => {
      const a = window.open('/ext/a');
      const b = window.open('/ext/b');
      document.getElementById('blank').click();
      say('popups', [a !== null, b === null, location.pathname]);
      arm(() => document.getElementById('blank').click());
    });
  } else if (word === 'click-open') {
    arm(() => say('click-open ' + rest, window.open(rest) !== null));
  } else if (word === 'timer-open') {
    setTimeout(() => say('timer-open ' + rest, window.open(rest) !== null), 0);
  } else if (command === 'popup-logins') {
    arm(() => {
      const w = window.open('');
      const results = [];
      for (let i = 0; i < 5; ++i) results.push(w ? w.external.AppLogin('x') : 'no window');
      say('popup-logins', results);
    });
  } else if (word === 'frame') {
    const f = document.createElement('iframe');
    f.style.display = 'none';
    f.src = rest;
    document.body.append(f);
  } else if (word === 'anchor') {
    const a = document.createElement('a');
    a.href = rest;
    a.download = '';
    document.body.append(a);
    a.click();
  }
  setTimeout(poll, 100);
}
poll();
</script></body></html>)");
    site_.Page("/frame/", "<!doctype html><p>frame</p>");
  }

  void SetUp() override {
    LauncherTest::SetUp();
    client_ = &Client();
  }

  void TearDown() override {
    // A launcher still running (a failed check) must not outlive the display it uses, nor a held
    // package the server.
    launcher_.reset();
    ReleasePackage();
  }

  void StartWindowManager() { ASSERT_TRUE(x_.StartWindowManager()) << x_.error(); }

  std::string GameHostPath() const { return Home("Games/vexa/game/cvn.exe"); }

  // The stand-in program as the installed game.
  void InstallGame() {
    fsys::create_directories(Home("Games/vexa/game"));
    fsys::copy_file(test::RecordingProgram(), GameHostPath());
  }

  // A package holding the stand-in program as cvn.exe and data enough for the bar to move while
  // it arrives: in about three seconds when `paced`, else as fast as it goes.
  void ServeGamePackage(bool held, bool paced) {
    test::TempDir work("portal-pkg");
    fsys::create_directories(work / "tree/data");
    fsys::copy_file(test::RecordingProgram(), work / "tree/cvn.exe");
    test::WriteFile(work / "tree/data/pack.bin", test::RandomBytes(600'000, 7));
    test::SevenZip({"a", "-mx=1", work / "game.7z", "."}, work / "tree");
    HttpResponse response;
    response.body = test::ReadFile(work / "game.7z");
    if (paced) {
      response.pieceSize = response.body.size() / 40;
      response.pieceDelay = 75ms;
    }
    publisher_.ServePackage([response = std::move(response)](const HttpRequest&) { return response; });
    if (held) publisher_.ShutGate();
  }
  void ReleasePackage() { publisher_.OpenGate(); }

  // Starts the launcher from the downloads folder and waits until its window is on the screen
  // and painted (it takes input from then on); gives its X id.
  unsigned long StartLauncher() {
    const std::string exe = Home("Downloads/cvn_lx.exe");
    fsys::create_directories(Home("Desktop"));  // where the shortcut goes
    publisher_.SetConfig({.path = gameFolder_, .gamePath = publisher_.Url(test::Publisher::kPackagePath)});
    PlaceLauncher("Downloads/cvn_lx.exe", {{148, site_.Url("/portal/index.php") + " "}});
    test::ProcessOptions options = Options(exe);
    options.env[test::kRecordVariable] = Home("runs");
    if (withBrowser_) {
      for (const auto& [name, value] : test::RegisterDefaultBrowser(home_.path(), test::RecordingProgram())) {
        options.env[name] = value;
      }
    } else {
      // A desktop without any browser: none of the test's own, none of the machine's.
      for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) {
        options.env[name] = Home("no-desktop");
      }
    }
    options.timeout = 240s;
    launcher_ = std::make_unique<test::ChildProcess>(std::vector<std::string>{exe}, options);
    const auto window = client_->WaitForWindow(test::kLauncherTitle);
    if (!window) return 0;
    EXPECT_TRUE(test::WaitUntil([&] { return test::Painted(client_->Capture(*window)); }, 60s));
    return *window;
  }

  void Command(const std::string& command) {
    std::lock_guard lock(mutex_);
    commands_.push_back(command);
  }

  // Arms the page's next click with `command` and clicks the page, as the player would (away from
  // its frames and its link).
  void ClickWith(unsigned long window, const std::string& command) {
    Command(command);
    ClickArmed(window);
  }
  // Clicks the page once its click is armed (again).
  void ClickArmed(unsigned long window) {
    ++armed_;
    ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("armed=" + std::to_string(armed_)); }, 60s));
    client_->Click(window, 600, 500);
  }

  Strings Reports() const { return publisher_.ReportTypes(); }
  std::size_t WebLoads() {
    const Strings reports = Reports();
    return static_cast<std::size_t>(std::count(reports.begin(), reports.end(), "web_load"));
  }
  // Waits until exactly n documents have been reported (more is a failure too).
  bool WaitForWebLoads(std::size_t n) {
    return test::WaitUntil([&] { return WebLoads() >= n; }, 120s) && WebLoads() == n;
  }

  bool WaitForRecord(const std::string& record, std::size_t count = 1) const {
    return test::WaitUntil(
        [&] {
          const Strings log = Log();
          return static_cast<std::size_t>(std::count(log.begin(), log.end(), record)) >= count;
        },
        120s);
  }
  // The log without the poller's progress lines and with the shortcut's record cut to its name.
  Strings PlainLog() const {
    Strings log = Log();
    std::erase_if(log, test::IsProgressRecord);
    for (std::string& r : log) {
      if (r.starts_with("Source:,wszPathLink:")) r = "Source:,wszPathLink:";
    }
    return log;
  }

  std::vector<test::RunRecord> Runs() const { return test::ReadRunRecords(Home("runs")); }

  Image ShotWhen(unsigned long window, const std::function<bool(const Image&)>& ready) {
    Image shot;
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          shot = client_->Capture(window);
          return !shot.empty() && ready(shot);
        },
        60s));
    return shot;
  }

  bool Above(unsigned long window) const {
    const Strings state = client_->NetWmState(window);
    return std::find(state.begin(), state.end(), "_NET_WM_STATE_ABOVE") != state.end();
  }

  // What the game must receive for the page's text "abc 中文".
  Strings GameArguments(unsigned long window) const {
    return {GameHostPath(), "abc", "中文", "0", std::to_string(window), "end"};
  }

  // The configuration's "path".
  std::string gameFolder_ = "C:\\Games\\vexa\\game";
  int armed_ = 0;
  // Whether the stand-in program is the desktop's browser.
  bool withBrowser_ = true;
  test::XClient* client_ = nullptr;
  std::mutex mutex_;
  std::deque<std::string> commands_;
  Site site_;
  std::unique_ptr<test::ChildProcess> launcher_;
};

const std::string kLogin = "login abc 中文";

TEST_F(PortalRun, FirstRunFromTheDownloadsFolderToTheGameRunning) {
  StartWindowManager();
  ServeGamePackage(true, true);
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);

  // The page and its two frames, each bringing the window to the front: shown, no longer above
  // the others, focused.
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  EXPECT_TRUE(test::WaitUntil([&] { return !Above(window) && client_->HasFocusWithin(window); }, 60s))
      << testing::PrintToString(client_->NetWmState(window)) << ", focus " << client_->Focus();
  // The page fills the view's place and nothing beyond it.
  const Image shot = ShotWhen(window, [](const Image& s) { return s.At(1112, 622) == kPageColour; });
  for (const auto& [px, py] : {std::pair{524, 140}, {1112, 140}, {524, 622}, {800, 400}}) {
    EXPECT_EQ(shot.At(px, py), kPageColour) << px << "," << py;
  }
  for (const auto& [px, py] : {std::pair{523, 300}, {1113, 300}, {800, 139}, {800, 623}}) {
    EXPECT_NE(shot.At(px, py), kPageColour) << px << "," << py;
  }

  // The download: the bar moves while the package arrives, then the game is installed.
  ReleasePackage();
  std::set<int> widths;
  ASSERT_TRUE(test::WaitUntil(
      [&] {
        const Image s = client_->Capture(window);
        if (!s.empty()) widths.insert(test::BarFill(s));
        const Strings log = Log();
        return std::find(log.begin(), log.end(), "7z decode end2") != log.end();
      },
      120s));
  EXPECT_GE(std::count_if(widths.begin(), widths.end(), [](int w) { return w > 0 && w < 554; }), 2)
      << testing::PrintToString(widths);
  ShotWhen(window, [](const Image& s) { return test::BarFill(s) == 554; });

  // The page starts the game: it gets its arguments in the installation folder, the launcher ends.
  Command(kLogin);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("download CURLcode:0\n"), std::string::npos) << r.out;
  ASSERT_TRUE(test::WaitUntil([&] { return !Runs().empty(); }, 60s));
  const std::vector<test::RunRecord> runs = Runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].args, GameArguments(window));
  EXPECT_EQ(runs[0].cwd, Home("Games/vexa/cvn"));
  EXPECT_TRUE(test::Exists(Home("Games/vexa/cvn/cvn_lx.exe")));

  // Reports in their order; the worker's first one may come before, between or after the
  // page's documents (its transfer waited for them).
  Strings reports = Reports();
  const auto downloadStart = std::find(reports.begin(), reports.end(), "download_start");
  ASSERT_NE(downloadStart, reports.end());
  EXPECT_LT(downloadStart - reports.begin(),
            std::find(reports.begin(), reports.end(), "download_end") - reports.begin());
  reports.erase(downloadStart);
  EXPECT_EQ(reports, (Strings{"launch_start", "web_load", "web_load", "web_load", "download_end", "decode_start",
                              "decode_end", "game_start", "close launch"}));

  // The log records in their order, the command line exactly as built.
  const Strings expected = {
      "-----------------  log4z thread started!   ----------------------------",
      "logger id=0 key=Main name=log path=./cvn/logs/ level=1 display=true",
      "work:C:\\Games\\vexa\\cvn",
      "launcher build 1",
      "cfg check start",
      "check path:C:\\Games\\vexa\\game",
      "check gamePath:" + publisher_.Url(test::Publisher::kPackagePath),
      "check packageName:./cvn/game.7z",
      "cfg check end",
      "Source:,wszPathLink:",
      "download start",
      "download end",
      "7z decode start",
      " packageName:./cvn/game.7z, path:C:\\Games\\vexa\\game",
      "7z decode end",
      "7z decode end2",
      "AppLogin Start Game",
      "C:\\Games\\vexa\\game/cvn.exe abc 中文 0 " + std::to_string(window) + " end",
      "AppLogin Start End",
      "close launch",
  };
  EXPECT_EQ(PlainLog(), expected);
}

// The game is there: finished at once, no worker; a command line past its buffer is refused
// with a record and a box (the launcher stays), then a login that fits starts the game.
TEST_F(PortalRun, SecondStartRefusesACommandLinePastItsBufferAndStartsTheGameWithOneThatFits) {
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  EXPECT_EQ(test::BarFill(client_->Capture(window)), 554) << "the bar is full from the first paint";
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());

  const std::size_t fixed = std::string("C:\\Games\\vexa\\game/cvn.exe  0 " + std::to_string(window) + " end").size();
  Command("login " + std::string(1100 - fixed, 'x'));
  const auto box = client_->WaitForWindow("提示", 60s);
  ASSERT_TRUE(box);
  ASSERT_TRUE(WaitForRecord("AppLogin command line too long: 1100 bytes, at most 1023; the game is not started"));
  EXPECT_TRUE(launcher_->Running());
  client_->RequestClose(*box);
  ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("login="); }, 60s));
  EXPECT_EQ(site_.SaidValue("login"), "false");
  EXPECT_TRUE(Runs().empty());

  Command(kLogin);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out.find("download CURLcode"), std::string::npos) << "no worker runs";
  ASSERT_TRUE(test::WaitUntil([&] { return !Runs().empty(); }, 60s));
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].args, GameArguments(window));
  EXPECT_EQ(Reports(), (Strings{"launch_start", "web_load", "web_load", "web_load", "game_start", "close launch"}));
  const Strings log = PlainLog();
  const auto end = std::find(log.begin(), log.end(), "cfg check end");
  ASSERT_NE(end, log.end());
  EXPECT_EQ(Strings(end + 1, log.end()),
            (Strings{"Source:,wszPathLink:", "AppLogin Start Game",
                     "AppLogin command line too long: 1100 bytes, at most 1023; the game is not started",
                     "AppLogin Start Game",
                     "C:\\Games\\vexa\\game/cvn.exe abc 中文 0 " + std::to_string(window) + " end",
                     "AppLogin Start End", "close launch"}));
}

// While the package still arrives, and once it is installed but the game's file is gone: the
// box, the page loaded again, two records, nothing started, the launcher open.
TEST_F(PortalRun, AppLoginBeforeTheGameIsThereWarnsReloadsAndStartsNothing) {
  ServeGamePackage(true, false);  // held through the first round; how fast it then comes is not looked at
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());

  const auto notReady = [&](std::size_t round) {
    SCOPED_TRACE("round " + std::to_string(round));
    Command("login abc");
    const auto box = client_->WaitForWindow("来自网页的消息", 60s);
    ASSERT_TRUE(box);
    EXPECT_TRUE(launcher_->Running());
    client_->RequestClose(*box);
    EXPECT_TRUE(WaitForRecord("AppLogin file does not exist paht", round));
    // The page is loaded again: its three documents once more.
    EXPECT_TRUE(WaitForWebLoads(3 + 3 * round)) << testing::PrintToString(Reports());
    EXPECT_TRUE(launcher_->Running());
  };
  notReady(1);

  ReleasePackage();
  ASSERT_TRUE(WaitForRecord("7z decode end2"));
  ASSERT_TRUE(test::Exists(GameHostPath()));
  fsys::remove(GameHostPath());
  notReady(2);

  EXPECT_TRUE(Runs().empty());
  client_->Click(window, 1073 + 19, 95 + 19);  // the work is over: the close button closes
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  Strings logins = PlainLog();
  std::erase_if(logins,
                [](const std::string& r) { return !r.starts_with("AppLogin") && !r.starts_with("wszExePath:"); });
  const Strings once = {"wszExePath:C:\\Games\\vexa\\game/cvn.exe", "AppLogin file does not exist paht"};
  EXPECT_EQ(logins, (Strings{once[0], once[1], once[0], once[1]}));
  const Strings reports = Reports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "game_start"), 0);
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "web_load"), 9);
  EXPECT_TRUE(Runs().empty());
}

// The web view's storage and cache are the launcher's: in its data folder, not in the user's
// home under the program's name, and the uninstaller removes them with that folder.
TEST_F(PortalRun, WebDataStaysInTheLaunchersDataFolderWhichTheUninstallerRemoves) {
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  client_->RequestClose(window);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;

  const std::string install = Home("Games/vexa/cvn");
  for (const char* folder : {".local/share/cvn_lx.exe", ".cache/cvn_lx.exe"}) {
    EXPECT_FALSE(test::Exists(Home(folder))) << folder;
  }
  std::error_code ec;
  EXPECT_TRUE(fsys::is_directory(install + "/cvn/webkit/data", ec));
  EXPECT_TRUE(fsys::is_directory(install + "/cvn/webkit/cache", ec));

  const auto u =
      test::RunProcess({install + "/uninst.exe"}, {.cwd = install, .env = {{"HOME", home_.path()}}, .timeout = 20s});
  EXPECT_EQ(u.exitCode, 255) << u.err;
  EXPECT_TRUE(test::WaitUntil([&] { return !test::Exists(install + "/cvn"); }, 30s));
  for (const char* folder : {".local/share/cvn_lx.exe", ".cache/cvn_lx.exe"}) {
    EXPECT_FALSE(test::Exists(Home(folder))) << folder;
  }
}

TEST_F(PortalRun, NewWindowsOpenInTheDesktopsBrowserAndThePageStays) {
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());

  // One click: window.open twice and the new-window link, of which only the first opens; a
  // second click: the link.
  ClickWith(window, "popups");
  ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("popups="); }, 60s));
  ClickArmed(window);
  ASSERT_TRUE(test::WaitUntil([&] { return Runs().size() >= 2; }, 60s));
  std::multiset<std::string> opened;
  for (const test::RunRecord& run : Runs()) {
    ASSERT_EQ(run.args.size(), 2u);
    opened.insert(run.args[1]);
  }
  EXPECT_EQ(opened, (std::multiset<std::string>{site_.Url("/ext/a"), site_.Url("/ext/c")}));
  // The page stayed.
  EXPECT_EQ(site_.SaidValue("popups"), R"([true,true,"/portal/index.php"])");
  const Strings requested = site_.Requested();
  EXPECT_EQ(std::count_if(requested.begin(), requested.end(),
                          [](const std::string& p) { return p.starts_with("/ext/"); }),
            0);

  // A reload brings the page's three documents, and nothing else came in between.
  Command("reload");
  ASSERT_TRUE(WaitForWebLoads(6)) << testing::PrintToString(Reports());
  client_->RequestClose(window);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(WebLoads(), 6u);
  EXPECT_EQ(Runs().size(), 2u);
}

TEST_F(PortalRun, AMinimisedLauncherIsRestoredAndRaisedWhenThePageLoadsAgain) {
  StartWindowManager();
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  ASSERT_TRUE(test::WaitUntil([&] { return client_->WmState(window) == 1 && !Above(window); }, 60s));

  client_->Click(window, 1033 + 13, 98 + 13);
  ASSERT_TRUE(test::WaitUntil([&] { return client_->WmState(window) == 3; }, 60s)) << "not iconic";
  Command("reload");
  ASSERT_TRUE(WaitForWebLoads(6)) << testing::PrintToString(Reports());
  EXPECT_TRUE(test::WaitUntil(
      [&] { return client_->WmState(window) == 1 && client_->IsShown(window) && client_->HasFocusWithin(window); },
      60s))
      << "WM_STATE " << client_->WmState(window) << ", focus " << client_->Focus();
  client_->RequestClose(window);
  EXPECT_EQ(launcher_->Wait().exitCode, 0);
}

// Every file and folder under `root` with its size and digest, but the launcher's own
// bookkeeping that changes while it runs: its log files and the web view's data and cache.
std::map<std::string, std::string> Tree(const std::string& root, const Strings& skipped) {
  std::map<std::string, std::string> tree;
  for (auto it = fsys::recursive_directory_iterator(root); it != fsys::recursive_directory_iterator(); ++it) {
    const std::string path = fsys::relative(it->path(), root).string();
    if (std::any_of(skipped.begin(), skipped.end(), [&](const std::string& s) { return path.starts_with(s); })) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink()) {
      tree[path] = "link " + fsys::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      tree[path] = "folder";
    } else {
      const std::string data = test::ReadFile(it->path());
      Sha256 digest;
      digest.Update(data);
      tree[path] = std::to_string(data.size()) + " " + digest.Hex();
    }
  }
  return tree;
}

// The page and a frame from another origin try every way to a download WebKit knows; each is
// refused with one record, and the home folder stays byte for byte as it was, the player's files
// of the same names included.
TEST_F(PortalRun, NoDownloadOfThePageOrOfAFrameFromAnotherOriginTouchesAFile) {
  Site other;
  for (Site* site : {&site_, &other}) {
    site->Handle("/dl/", [](const HttpRequest& r) {
      const std::string name = r.target.substr(4, r.target.find('?') - 4);
      HttpResponse response = HttpServer::Text("written by the page: " + name);
      response.headers.emplace_back("Cache-Control", "no-store");
      if (name == "named") response.headers.emplace_back("Content-Disposition", "attachment; filename=\"notes.txt\"");
      if (name == "unnamed") response.headers.emplace_back("Content-Disposition", "ATTACHMENT");
      if (name == "existing") response.headers.emplace_back("Content-Disposition", "attachment; filename=cvn_lx.exe");
      if (name == "binary") response.headers.emplace_back("Content-Type", "application/x-corvane-unknown");
      return response;
    });
  }
  // The frame from the other origin does what its address's fragment says.
  other.Page("/attack", R"(<!doctype html><script>
const [how, path] = location.hash.slice(1).split(':');
if (how === 'frame') {
  const f = document.createElement('iframe');
  f.src = path;
  document.documentElement.append(f);
} else {
  const a = document.createElement('a');
  a.href = path;
  a.download = 'photo.jpg';
  document.documentElement.append(a);
  a.click();
}
</script>)");
  InstallGame();
  test::WriteFile(Home("Downloads/notes.txt"), "the player's notes");
  test::WriteFile(Home("Downloads/photo.jpg"), "the player's photo");
  test::WriteFile(Home("notes.txt"), "more of the player's notes");
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  // The launcher's log and its own web data (cookies, cache) change while it runs; downloads
  // would land elsewhere (the download folder, or HOME).
  const Strings skipped = {"Games/vexa/cvn/cvn/logs", "Games/vexa/cvn/cvn/webkit", ".cache", ".local/share/cvn_lx.exe",
                           "runs"};
  const auto before = Tree(home_.path(), skipped);
  ASSERT_EQ(before.at("Downloads/notes.txt"), Tree(home_.path(), skipped).at("Downloads/notes.txt"));

  struct Attempt {
    std::string command, refused;  // what the page does; the address of the refused download
  } attempts[] = {
      {"frame /dl/named", site_.Url("/dl/named")},
      {"frame /dl/unnamed", site_.Url("/dl/unnamed")},
      {"frame /dl/existing", site_.Url("/dl/existing")},
      {"frame /dl/binary", site_.Url("/dl/binary")},
      {"anchor /dl/plain", site_.Url("/dl/plain")},
      {"frame " + other.Url("/dl/named"), other.Url("/dl/named")},
      {"frame " + other.Url("/attack#frame:/dl/existing"), other.Url("/dl/existing")},
      {"frame " + other.Url("/attack#frame:/dl/binary"), other.Url("/dl/binary")},
      {"frame " + other.Url("/attack#frame:/dl/unnamed"), other.Url("/dl/unnamed")},
      {"frame " + other.Url("/attack#anchor:/dl/plain"), other.Url("/dl/plain")},
  };
  Strings expected;
  for (const Attempt& a : attempts) {
    SCOPED_TRACE(a.command);
    Command(a.command);
    expected.push_back("web download refused: " + a.refused);
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          Strings log = Log();
          std::erase_if(log, [](const std::string& r) { return !r.starts_with("web download"); });
          return log.size() >= expected.size();
        },
        60s));
  }
  // A last load of the page, so that whatever a refused download would still do has had its time.
  Command("reload");
  ASSERT_TRUE(test::WaitUntil([&] { return WebLoads() >= 3 + 3 + 1; }, 60s));
  Strings refused = Log();
  std::erase_if(refused, [](const std::string& r) { return !r.starts_with("web download"); });
  EXPECT_EQ(refused, expected);
  EXPECT_EQ(Tree(home_.path(), skipped), before);
  client_->RequestClose(window);
  EXPECT_EQ(launcher_->Wait().exitCode, 0);
  EXPECT_EQ(Tree(home_.path(), skipped), before);
  EXPECT_EQ(test::ReadFile(Home("Downloads/notes.txt")), "the player's notes");
}

// Addresses a page opens in new windows: only web addresses, and only those a click asked for,
// reach the desktop, whose stand-in is registered for every scheme tried here; anything else
// asked for by a click is dropped with a record.
TEST_F(PortalRun, OnlyWebAddressesAClickAskedForReachTheBrowser) {
  InstallGame();
  const Strings schemes = {"http", "https", "data", "mailto", "corvane-store", "c", "about"};
  std::string handlers, defaults;
  for (const std::string& scheme : schemes) {
    handlers += "x-scheme-handler/" + scheme + ";";
    defaults += "x-scheme-handler/" + scheme + "=cvn-test-browser.desktop\n";
  }
  test::RegisterDefaultBrowser(home_.path(), test::RecordingProgram());
  test::WriteFile(Home(".local/share/applications/cvn-test-browser.desktop"),
                  "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + test::RecordingProgram() +
                      " %u\nMimeType=" + handlers + "\nNoDisplay=true\n");
  test::WriteFile(Home(".config/mimeapps.list"), "[Default Applications]\n" + defaults);
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());

  struct Case {
    std::string address;
    std::string dropped;  // the record of a click's address that does not go on; empty: none
  } cases[] = {
      {site_.Url("/ext/http"), ""},
      {"https://corvane.example/ext/https", ""},
      {"data:text/html,<p>x</p>", "new window address dropped: data:text/html,<p>x</p>"},
      {"mailto:player@example.com", "new window address dropped: mailto:player@example.com"},
      {"corvane-store://buy?item=1", "new window address dropped: corvane-store://buy?item=1"},
      {"C:\\Windows\\System32\\calc.exe", "new window address dropped: c:\\Windows\\System32\\calc.exe"},
      {"about:blank", "new window address dropped: about:blank"},
  };
  Strings dropped;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    Command("timer-open " + c.address);
    ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("timer-open " + c.address + "="); }, 60s));
    EXPECT_EQ(site_.SaidValue("timer-open " + c.address), "false");
    ClickWith(window, "click-open " + c.address);
    ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("click-open " + c.address + "="); }, 60s));
    if (!c.dropped.empty()) {
      dropped.push_back(c.dropped);
      EXPECT_TRUE(WaitForRecord(c.dropped));
    }
  }
  ASSERT_TRUE(test::WaitUntil([&] { return Runs().size() >= 2; }, 60s));
  // What a loop of timers cannot do either (nothing reached the desktop meanwhile).
  Command("reload");
  ASSERT_TRUE(WaitForWebLoads(6));
  Strings opened;
  for (const test::RunRecord& run : Runs()) {
    ASSERT_EQ(run.args.size(), 2u);
    opened.push_back(run.args[1]);
  }
  EXPECT_EQ(opened, (Strings{site_.Url("/ext/http"), "https://corvane.example/ext/https"}));
  Strings records = Log();
  std::erase_if(records, [](const std::string& r) { return !r.starts_with("new window"); });
  EXPECT_EQ(records, dropped);
  const Strings requested = site_.Requested();
  EXPECT_EQ(std::count_if(requested.begin(), requested.end(),
                          [](const std::string& p) { return p.starts_with("/ext/"); }),
            0);
  client_->RequestClose(window);
  EXPECT_EQ(launcher_->Wait().exitCode, 0);
  EXPECT_EQ(Runs().size(), 2u);
}

// A desktop that cannot open a web address (it has no browser): the address and the desktop's
// reason are logged.
TEST_F(PortalRun, AWebAddressTheDesktopCannotOpenIsLogged) {
  withBrowser_ = false;
  fsys::create_directories(Home("no-desktop"));
  // The machine's own applications stay visible (the web view needs its data folders): a
  // machine with a browser of its own cannot show this, and its browser must not be started.
  test::ProcessOptions gio;
  for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CONFIG_DIRS"}) gio.env[name] = Home("no-desktop");
  const test::ProcessResult handlers = test::RunProcess({"/usr/bin/gio", "mime", "x-scheme-handler/http"}, gio);
  if (handlers.exitCode != 0 || handlers.out.find("applications:") != std::string::npos) {
    GTEST_SKIP() << "this desktop has a web browser: " << handlers.out << handlers.err;
  }
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  ClickWith(window, "click-open " + site_.Url("/ext/nobrowser"));
  const std::string prefix = "new window address not opened: " + site_.Url("/ext/nobrowser") + " (";
  const auto found = [&] {
    const Strings log = Log();
    return std::find_if(log.begin(), log.end(), [&](const std::string& r) { return r.starts_with(prefix); }) !=
           log.end();
  };
  ASSERT_TRUE(test::WaitUntil(found, 60s)) << testing::PrintToString(Log());
  Strings records = Log();
  std::erase_if(records, [](const std::string& r) { return !r.starts_with("new window"); });
  ASSERT_EQ(records.size(), 1u);
  // GIO's own words stand between the parentheses.
  EXPECT_GT(records[0].size(), prefix.size() + 1);
  EXPECT_TRUE(records[0].ends_with(")")) << records[0];
  client_->RequestClose(window);
  EXPECT_EQ(launcher_->Wait().exitCode, 0);
}

// The hidden popup view's pages reach no game start: five AppLogin calls there give false and
// start nothing. Neither do pages of another origin: a frame from another port of the portal's
// host, and the main view moved to another site (whose page calls, and so does a frame of the
// portal's own origin inside it); each is refused with one record naming the origin. Then the
// portal's own page, back in the main view, starts the game once.
TEST_F(PortalRun, OnlyThePortalsPagesInTheMainViewStartTheGameAndOnlyOnce) {
  Site other;  // another port of the same host: another origin
  const std::string portal = site_.Url("/portal/index.php");
  other.Page("/frame-login",
             "<!doctype html><script>navigator.sendBeacon('/said?' + encodeURIComponent('frame=' + "
             "window.external.AppLogin('from_frame')));</script>");
  other.Page("/land.html", "<!doctype html><iframe src='" + site_.Url("/own-frame") + R"('></iframe><script>
navigator.sendBeacon('/said?' + encodeURIComponent('land=' + window.external.AppLogin('from_land')));
window.addEventListener('load', () => { location.href = ')" +
                               portal + R"('; });
</script>)");
  site_.Page("/own-frame",
             "<!doctype html><script>navigator.sendBeacon('/said?' + encodeURIComponent('own-frame=' + "
             "window.external.AppLogin('from_own_frame')));</script>");
  InstallGame();
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  ClickWith(window, "popup-logins");
  ASSERT_TRUE(test::WaitUntil([&] { return site_.HasSaid("popup-logins="); }, 60s));
  EXPECT_EQ(site_.SaidValue("popup-logins"), "[false,false,false,false,false]");

  Command("frame " + other.Url("/frame-login"));
  ASSERT_TRUE(test::WaitUntil([&] { return other.HasSaid("frame="); }, 60s));
  EXPECT_EQ(other.SaidValue("frame"), "false");
  Command("goto " + other.OtherOrigin("/land.html"));
  ASSERT_TRUE(test::WaitUntil([&] { return other.HasSaid("land=") && site_.HasSaid("own-frame="); }, 60s));
  EXPECT_EQ(other.SaidValue("land"), "false");
  EXPECT_EQ(site_.SaidValue("own-frame"), "false");
  EXPECT_TRUE(launcher_->Running());
  EXPECT_TRUE(Runs().empty());

  // Taken by the portal's page once the land page has led back to it.
  Command(kLogin);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(test::WaitUntil([&] { return !Runs().empty(); }, 60s));
  EXPECT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].args, GameArguments(window));
  const Strings reports = Reports();
  EXPECT_EQ(std::count(reports.begin(), reports.end(), "game_start"), 1);
  Strings logins = PlainLog();
  std::erase_if(logins, [](const std::string& r) { return !r.starts_with("AppLogin"); });
  const std::string refused = ", not from the portal's origin " + site_.Url("");
  ASSERT_EQ(logins.size(), 5u) << testing::PrintToString(logins);
  EXPECT_EQ(logins[0], "AppLogin refused: called from " + other.Url("") + refused);
  // The land page and the frame in it, in either order.
  EXPECT_EQ(std::multiset<std::string>(logins.begin() + 1, logins.begin() + 3),
            (std::multiset<std::string>{"AppLogin refused: called from " + other.OtherOrigin("") + refused,
                                        "AppLogin refused: called in a page of " + other.OtherOrigin("") +
                                            ", not of the portal's origin " + site_.Url("")}));
  EXPECT_EQ(Strings(logins.begin() + 3, logins.end()), (Strings{"AppLogin Start Game", "AppLogin Start End"}));
}

// A game folder with a blank: the program part of the line is quoted, so the game starts and not
// the folder's first word. Before that, a cvn.exe that cannot be started (not executable, no
// program, a folder) is a failure the player is told of: a record with the reason, the box, no
// "game_start", the launcher stays; the next try starts the game.
TEST_F(PortalRun, AGameFolderWithABlankStartsTheGameAndAStartThatFailsIsNoStart) {
  gameFolder_ = "C:\\Games\\My Game";
  const std::string folder = Home("Games/My Game");
  const std::string exe = folder + "/cvn.exe";
  fsys::create_directories(folder);
  fsys::copy_file(test::RecordingProgram(), Home("Games/My"));  // what the unquoted line would start
  test::WriteFile(exe, "#!/bin/sh\n");                          // there, so that nothing is downloaded
  const unsigned long window = StartLauncher();
  ASSERT_NE(window, 0u);
  ASSERT_TRUE(WaitForWebLoads(3)) << testing::PrintToString(Reports());
  const std::string line = "\"C:\\Games\\My Game/cvn.exe\" abc 中文 0 " + std::to_string(window) + " end";

  struct Case {
    std::string name;
    std::function<void()> make;
    std::string reason;
  } cases[] = {
      {"not executable", [&] { test::WriteFile(exe, "#!/bin/sh\n"); }, exe + ": Permission denied"},
      {"no program",
       [&] {
         test::WriteFile(exe, "not a program at all");
         fsys::permissions(exe, fsys::perms::owner_all);
       },
       exe + ": Exec format error"},
      {"a folder",
       [&] {
         fsys::remove(exe);
         fsys::create_directories(exe);
       },
       exe + ": Permission denied"},
  };
  Strings expectedLog;
  std::size_t round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    Command(kLogin);
    const auto box = client_->WaitForWindow("提示", 60s);
    ASSERT_TRUE(box);
    ASSERT_TRUE(WaitForRecord("AppLogin game start failed: " + c.reason));
    EXPECT_TRUE(launcher_->Running());
    client_->RequestClose(*box);
    ++round;
    ASSERT_TRUE(test::WaitUntil(
        [&] {
          const Strings said = site_.Said();
          return std::count_if(said.begin(), said.end(), [](const std::string& s) { return s == "login=false"; }) ==
                 static_cast<long>(round);
        },
        60s));
    EXPECT_FALSE(client_->FindWindow("提示"));
    expectedLog.insert(expectedLog.end(), {"AppLogin Start Game", line, "AppLogin game start failed: " + c.reason});
  }
  EXPECT_TRUE(Runs().empty());
  fsys::remove(exe);
  fsys::copy_file(test::RecordingProgram(), exe);
  Command(kLogin);
  const test::ProcessResult r = launcher_->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  ASSERT_TRUE(test::WaitUntil([&] { return !Runs().empty(); }, 60s));
  ASSERT_EQ(Runs().size(), 1u);
  EXPECT_EQ(Runs()[0].args, (Strings{exe, "abc", "中文", "0", std::to_string(window), "end"}));
  EXPECT_EQ(Reports(), (Strings{"launch_start", "web_load", "web_load", "web_load", "game_start", "close launch"}));
  expectedLog.insert(expectedLog.end(), {"AppLogin Start Game", line, "AppLogin Start End", "close launch"});
  const Strings log = PlainLog();
  const auto end = std::find(log.begin(), log.end(), "Source:,wszPathLink:");
  ASSERT_NE(end, log.end());
  EXPECT_EQ(Strings(end + 1, log.end()), expectedLog);
}

}  // namespace
}  // namespace cvn
