// The files and the shortcut the launcher leaves on the machine besides itself. Main thread,
// after the download configuration was read and before the main window opens.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "QMVLaunch.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/shelllink.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr std::u16string_view kLibraryPath = u"./cvn/7za.dll";
constexpr std::u16string_view kUninstallerPath = u"uninst.exe";

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

bool WriteResourceToFile(const std::u16string& path, std::uint16_t id, const std::u16string& type) {
  const std::string* data = res::FindResource(text::Narrow(type), id);
  if (data == nullptr || data->empty()) return false;
  const auto host = paths::ToHost(path);
  if (!host) return false;
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(host->c_str(), "wb"));  // created or truncated
  if (!file) return false;
  // Unbuffered, so the one write goes straight to the file and its count is what arrived there.
  std::setvbuf(file.get(), nullptr, _IONBF, 0);
  const std::size_t written = std::fwrite(data->data(), 1, data->size(), file.get());
  const bool closed = std::fclose(file.release()) == 0;
  if (written != data->size() || !closed) return false;  // a short write leaves the partial file
  // Windows runs any ".exe"; here an embedded program needs its execute permission.
  if (type == u"EXE") {
    std::error_code ec;
    using std::filesystem::perms;
    std::filesystem::permissions(*host, perms::owner_exec | perms::group_exec | perms::others_exec,
                                 std::filesystem::perm_options::add, ec);
  }
  return true;
}

bool CQMVLaunchApp::ExtractResources() {
  if (!fs::GetAttributes(kLibraryPath)) {
    WriteResourceToFile(std::u16string(kLibraryPath), 141, u"DLL");
    CreateDesktopShortcut();
  }
  if (!fs::GetAttributes(kUninstallerPath)) WriteResourceToFile(std::u16string(kUninstallerPath), 162, u"EXE");
  return true;
}

bool CQMVLaunchApp::CreateDesktopShortcut() {
  // No desktop folder (the user has none, or it is switched off): no shortcut.
  const auto desktopFolder = desktop::DesktopFolder();
  if (!desktopFolder) return true;
  const std::u16string name = res::LoadString(150);
  const std::u16string linkPath = text::FitBuffer(text::FitBuffer(*desktopFolder, 1024) + u"\\" + name + u".lnk", 1024);
  if (fs::GetAttributes(linkPath)) return true;
  LogInfo("QMVLaunch", 92, "Source:" + std::string(",wszPathLink:") + text::Narrow(linkPath));
  const std::u16string target = text::FitBuffer(fs::ModuleFileName(), 261);
  const std::u16string workingFolder = text::FitBuffer(fs::GetCurrentFolder(), 1024);
  shelllink::Save(linkPath, {target, workingFolder});
  return true;
}

}  // namespace cvn
