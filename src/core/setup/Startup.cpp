#include "core/setup/Startup.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "core/setup/Environment.h"
#include "core/setup/ExtractResources.h"
#include "platform/fs.h"
#include "platform/logkit.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn::setup {
namespace {

constexpr const char* kSource = "QMVLaunch";

// The logging kit's configuration: logger "Main", its folder and file-name part, and no source
// file or line in the written lines. Each line ends with one blank and a line feed.
constexpr std::string_view kLogConfig = "[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n";

// The player's boxes (the launcher may have been started without a terminal, so standard error
// alone would say nothing to them).
constexpr const char* kBadFolderBox = "启动器所在文件夹的名称无法使用，请将启动器移到其他文件夹后再打开";
constexpr const char* kNoInstallFolderBox = "无法创建安装文件夹";

}  // namespace

FoundLauncherFile FindLauncherFile() {
  FoundLauncherFile found;
  const std::string host = fs::ModuleHostPath();
  if (const std::optional<std::u16string> path = fs::ModuleFileName()) {
    found.file = LauncherFile{host, *path};
    return found;
  }
  found.failure = StartupFailure{"the launcher's own path " + host + " has no drive-letter form (" +
                                     paths::WhyNoDriveForm(host) + "); move it to another folder",
                                 kBadFolderBox};
  return found;
}

std::optional<StartupFailure> EnterInstallFolder() {
  const std::u16string installFolder = res::LoadString(156);
  int createError = 0;
  if (!fs::GetAttributes(installFolder) && !fs::CreateFolderTree(installFolder)) createError = errno;
  if (fs::SetCurrentFolder(installFolder)) return std::nullopt;
  const std::string why = std::strerror(createError != 0 ? createError : errno);
  const std::string folder = text::Narrow(installFolder);
  const std::string host = paths::ToHost(installFolder).value_or("no such drive");
  return StartupFailure{"cannot create or enter the installation folder " + folder + " (" + host + "): " + why,
                        std::string(kNoInstallFolderBox) + " " + folder + "\n" + why};
}

void CopyLauncher(const LauncherFile& file) {
  const std::u16string modulePath = text::FitBuffer(file.path, 261);
  const std::u16string target = SelfCopyTarget(modulePath);
  if (modulePath != target) fs::CopyFile(file.host, target, true);
}

void StartLogging() {
  logkit::Configure(kLogConfig);
  g_mainLogger = logkit::FindLogger("Main");
  logkit::Start();
  // Registry trouble met before logging ran (a damaged hive while setting the environment)
  // reaches the log now.
  RouteRegistryReportsToLog();
  LogInfo(kSource, 163, "work:" + text::Narrow(text::FitBuffer(fs::GetCurrentFolder().value_or(u""), 260)));
}

}  // namespace cvn::setup
