#include "QMVLaunch.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "MainDlg.h"
#include "net/DownloadEngine.h"
#include "net/Md5.h"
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

// Why a package name from the configuration would leave "./cvn/", or empty when it stays in.
std::string UnsafePackageName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return "contains a NUL character";
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return "is an absolute path";
  if (name.size() >= 2 && name[1] == ':') return "has a drive letter";
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return "has a \"..\" segment";
    start = end + 1;
  }
  return {};
}

// The X connection of the first start-up step, kept until the toolkit has its own.
std::optional<x11::Connection> g_earlyDisplay;

[[noreturn]] void ConfigFailed(const std::string& reason) {
  LogInfo(kSource, 417, "cfg check err:" + reason);
  ExitProcessNow(1);
}

std::string MemberString(const nlohmann::json& doc, const char* key) {
  return doc.at(key).get<std::string>();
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
  std::string why;
  if (!ui::Init(&why)) {
    // The display took our connection but the toolkit cannot use it: say why, on stderr and
    // in the log, since the files above are already written.
    LogInfo(kSource, 204, "ui init err:" + why);
    std::cerr << "cvn_lx: cannot initialise the user interface on the X display: " << why << "\n";
    ExitProcessNow(2);
  }
  g_earlyDisplay.reset();

  // 17.
  DownloadEngine::Instance().ReportEvent("launch_start");

  // 18-20 (shell manager, profile key, picture library start-up) have nothing to set up here.

  // 21. The main window, modally; its result does not matter.
  {
    MainDlg dlg;
    dlg.DoModal();
    // 22. The window is gone and its object goes now. The worker and the poller may still run:
    // they reach the label and the bar only through calls handed to the UI thread, and no main
    // loop runs from here on to carry them out.
  }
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
  if (rc != CURLE_OK) ConfigFailed(curl_easy_strerror(rc));

  // The body is outside input: anything but an object with the three string members, or a
  // package name that would leave "./cvn/", ends the start-up like a failed transfer.
  try {
    const nlohmann::json doc = nlohmann::json::parse(body.str(), nullptr, true, false);
    m_path = MemberString(doc, "path");
    m_gamePath = MemberString(doc, "gamePath");
    const std::string packageName = MemberString(doc, "packageName");
    if (const std::string why = UnsafePackageName(packageName); !why.empty()) {
      ConfigFailed("packageName " + why);
    }
    m_packageName = "./cvn/" + packageName;
    if (doc.is_object() && doc.contains("packageSha256")) {
      std::string digest = MemberString(doc, "packageSha256");
      if (!IsHexDigits(digest, 64)) {
        ConfigFailed("packageSha256 is not 64 hexadecimal digits");
      }
      m_packageSha256 = std::move(digest);
    }
  } catch (const nlohmann::json::exception& e) {
    ConfigFailed(e.what());
  }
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
  // The worker and the poller may still run (the window can be ended during a download), and
  // they use the engine, the application object and other statics. As a Windows process ends
  // its other threads before anything is torn down, nothing may be destroyed under them: the
  // process ends here, after the shutdown's records and report, without static destructors.
  ExitProcessNow(app.ExitInstance());
}

}  // namespace cvn
