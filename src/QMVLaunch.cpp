#include "QMVLaunch.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <sstream>

#include "DownloadConfig.h"
#include "net/DownloadEngine.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "platform/ui.h"
#include "platform/x11window.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr const char* kSource = "QMVLaunch";

// The logging kit's configuration: logger "Main", its folder and file-name part, and no source
// file or line in the written lines. Each line ends with one blank and a line feed.
constexpr std::string_view kLogConfig = "[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n";

// Formats a resource format string whose only conversion is "%s" ("%%" is a percent sign).
std::u16string FormatOne(std::u16string_view format, std::u16string_view arg) {
  std::u16string out;
  for (std::size_t i = 0; i < format.size(); ++i) {
    if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u's') {
      out += arg;
      ++i;
    } else if (format[i] == u'%' && i + 1 < format.size() && format[i + 1] == u'%') {
      out += u'%';
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

// The X connection of the first start-up step, kept until the toolkit has its own.
std::optional<x11::Connection> g_earlyDisplay;

[[noreturn]] void ConfigFailed(const std::string& reason) {
  LogInfo(kSource, 417, "cfg check err:" + reason);
  ExitProcessNow(1);
}

}  // namespace

CQMVLaunchApp& theApp() {
  static CQMVLaunchApp app;
  return app;
}

void ExitProcessNow(int code) {
  // The record that explains an early exit must reach the file: write out the queue first.
  logkit::Stop();
  std::fflush(nullptr);
  std::_Exit(code);
}

bool CQMVLaunchApp::InitInstance() {
  // 1. Single instance: a window titled like the launcher, whoever owns it, is brought to the
  // front and this process ends.
  const std::string title = text::Narrow(res::LoadString(150));
  if (!g_earlyDisplay) g_earlyDisplay = x11::Connection::Open();
  if (const auto other = g_earlyDisplay ? g_earlyDisplay->FindTopLevelWindow(title) : std::nullopt) {
    g_earlyDisplay->ActivateWindow(*other);
    std::fflush(nullptr);
    std::_Exit(0);
  }

  // 2-3. Process environment.
  EnableDebugPrivilege();
  SetBrowserEmulation();

  // 4. The installation folder becomes the current folder; every relative path hangs off it.
  const std::u16string installFolder = res::LoadString(156);
  if (!fs::GetAttributes(installFolder)) fs::CreateFolderTree(installFolder);
  fs::SetCurrentFolder(installFolder);

  // 5. Self-copy: never replaces a launcher already there.
  const std::u16string modulePath = text::FitBuffer(fs::ModuleFileName(), 261);
  const std::u16string target =
      text::FitBuffer(FormatOne(res::LoadString(149), paths::FileNamePart(modulePath)), 100);
  if (modulePath != target) fs::CopyFile(modulePath, target, true);

  // 6-8. Logging.
  logkit::Configure(kLogConfig);
  g_mainLogger = logkit::FindLogger("Main");
  logkit::Start();
  // Registry trouble met before logging ran (a damaged hive at step 3) reaches the log now.
  RouteRegistryReportsToLog();

  // 9.
  LogInfo(kSource, 163, "work:" + text::Narrow(text::FitBuffer(fs::GetCurrentFolder(), 260)));

  // 10-11.
  CheckConfig();
  // The log folder made "./cvn" already, unless logging failed: the files below need it.
  fs::CreateFolderTree(u"./cvn");
  ExtractResources();

  // 12-16. The toolkit set-up that the window and the web view need.
  if (!ui::Init()) {
    std::cerr << "cvn_lx: cannot initialise the user interface on the X display\n";
    ExitProcessNow(2);
  }
  g_earlyDisplay.reset();

  // 17.
  DownloadEngine::Instance().ReportEvent("launch_start");

  // 18-20 (shell manager, profile key, picture library start-up) have nothing to set up here.

  // 21. The main window runs modally here.

  // 22.
  return false;
}

int CQMVLaunchApp::ExitInstance() {
  LogInfo(kSource, 246, "close launch");
  DownloadEngine::Instance().ReportEvent("close launch");
  logkit::Stop();
  return 0;
}

void CQMVLaunchApp::CheckConfig() {
  LogInfo(kSource, 394, "cfg check start");
  const std::string url = text::Narrow(res::LoadString(155));
  std::stringstream body;
  const CURLcode rc = FetchText(url, body);
  // The stream refuses a reply past its bound with its failbit alone (and libcurl then stops
  // with a write error): that reply is too long, whatever libcurl calls it.
  static_assert(kMaxTextBody == kMaxConfigReply);
  if (rc == CURLE_WRITE_ERROR && body.fail() && !body.bad()) ConfigFailed(std::string(kConfigTooLong));
  if (rc != CURLE_OK) ConfigFailed(curl_easy_strerror(rc));

  // The body is outside input: anything but an object with the three string members, or a
  // package name that would leave "./cvn/", ends the start-up like a failed transfer.
  ConfigReply reply = ParseDownloadConfig(body.view());
  if (!reply.config) ConfigFailed(reply.error);
  m_path = std::move(reply.config->path);
  m_gamePath = std::move(reply.config->gamePath);
  m_packageName = std::move(reply.config->packageName);
  m_packageSha256 = std::move(reply.config->packageSha256);
  LogInfo(kSource, 412, "check path:" + m_path);
  LogInfo(kSource, 413, "check gamePath:" + m_gamePath);
  LogInfo(kSource, 414, "check packageName:" + m_packageName);
  LogInfo(kSource, 421, "cfg check end");
}

int RunLauncher() {
  // Without a display there is no launcher: say so before anything is written.
  g_earlyDisplay = x11::Connection::Open();
  if (!g_earlyDisplay) {
    std::cerr << "cvn_lx: no X display (is DISPLAY set?); the launcher needs one\n";
    return 2;
  }
  CQMVLaunchApp& app = theApp();
  app.InitInstance();
  return app.ExitInstance();
}

}  // namespace cvn
