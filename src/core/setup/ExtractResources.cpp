// The files and the shortcut the launcher leaves on the machine besides itself. Main thread,
// after the download configuration was read and before the main window opens.
#include "core/setup/ExtractResources.h"

#include <string>

#include "platform/desktop.h"
#include "platform/file.h"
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

}  // namespace

bool WriteResourceToFile(const std::u16string& path, std::uint16_t id, const std::u16string& type) {
  const std::string* data = res::FindResource(text::Narrow(type), id);
  if (data == nullptr || data->empty()) return false;
  const auto host = paths::ToHost(path);
  if (!host) return false;
  // Whole or absent: a short write (disk full) leaves no partial file that a later start would
  // take for the real one, and a link planted at the name is replaced, never written through.
  // Windows runs any ".exe"; here an embedded program needs its execute permission.
  return file::WriteReplacing(*host, *data, {.mode = type == u"EXE" ? mode_t{0755} : mode_t{0644}});
}

bool setup::ExtractResources() {
  if (!fs::GetAttributes(kLibraryPath)) {
    WriteResourceToFile(std::u16string(kLibraryPath), 141, u"DLL");
    CreateDesktopShortcut();
  }
  if (!fs::GetAttributes(kUninstallerPath)) WriteResourceToFile(std::u16string(kUninstallerPath), 162, u"EXE");
  return true;
}

bool setup::CreateDesktopShortcut() {
  // No desktop folder (the user has none, or it is switched off): no shortcut.
  const auto desktopFolder = desktop::DesktopFolder();
  if (!desktopFolder) return true;
  const std::u16string name = res::LoadString(150);
  const std::u16string linkPath = text::FitBuffer(text::FitBuffer(*desktopFolder, 1024) + u"\\" + name + u".lnk", 1024);
  if (fs::GetAttributes(linkPath)) return true;
  LogInfo("QMVLaunch", 92, "Source:" + std::string(",wszPathLink:") + text::Narrow(linkPath));
  const auto module = fs::ModuleFileName();
  const auto current = fs::GetCurrentFolder();
  if (!module || !current) return true;  // no exact name to point at: no shortcut
  const std::u16string target = text::FitBuffer(*module, 261);
  const std::u16string workingFolder = text::FitBuffer(*current, 1024);
  shelllink::Save(linkPath, {target, workingFolder});
  return true;
}

}  // namespace cvn
