// The files and the shortcut the launcher leaves on the machine besides itself. Main thread,
// after the download configuration was read and before the main window opens.
#include "core/setup/ExtractResources.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/deploy/DesktopEntry.h"
#include "core/install/Release.h"
#include "platform/desktop.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shelllink.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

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

constexpr std::u16string_view kLibraryPath = u"./cvn/7za.dll";
constexpr std::u16string_view kUninstallerPath = u"uninst.exe";
// The desktop entries' icon: icon 160, a PNG, with the launcher's data (the uninstaller removes
// "cvn" with everything in it).
constexpr std::u16string_view kEntryIconPath = u"./cvn/launcher.png";

// Makes the absolute folder `folder` with its missing parents, each new one for the user alone
// (0700), as the XDG base directories ask. True when it is a folder afterwards.
bool MakePrivateFolders(const std::string& folder) {
  std::string path;
  for (const auto& name : std::filesystem::path(folder).relative_path()) {
    path += "/" + name.string();
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  struct stat st {};
  return ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Writes the entry at `path` unless something of that name is there (a file, a folder, a link:
// none of them ours to replace). It is noted for the uninstaller (value `noteName`) before it is
// written, so that what a start wrote is always removed with the launcher.
void WriteDesktopEntry(const std::string& path, const std::string& text, std::u16string_view noteName) {
  std::error_code ec;  // set for a missing name too: the type alone tells
  if (std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found) return;
  const auto drive = paths::FromHost(path);
  if (!drive) return;  // no name the uninstaller could give it
  if (!reg::CreateKey(reg::Root::kCurrentUser, kGameFolderKey) ||
      !reg::SetValue(reg::Root::kCurrentUser, kGameFolderKey, noteName, reg::StringValue(*drive))) {
    return;
  }
  // Executable: desktops start an entry on the desktop only when it is (it is a program to them).
  file::WriteReplacing(path, text, {.mode = 0755});
}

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
    CreateDesktopEntries();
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

bool setup::CreateDesktopEntries() {
  // The installed copy, which the self-copy made (or found) before: without it, no entry.
  const auto module = fs::ModuleFileName();
  const auto current = fs::GetCurrentFolder();
  if (!module || !current) return true;
  const auto program = paths::ToHost(SelfCopyTarget(text::FitBuffer(*module, 261)));
  const auto folder = paths::ToHost(*current);
  const auto icon = paths::ToHost(kEntryIconPath);
  struct stat st {};
  if (!program || !folder || !icon || ::stat(program->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return true;
  // The product name names the entries' files, as it names the shortcut.
  const std::string name = res::LoadText(150);
  if (name.empty() || name.find('/') != std::string::npos) return true;
  const auto text = deploy::DesktopEntryText({name, *program, *folder, *icon});
  if (!text) return true;
  if (!fs::GetAttributes(kEntryIconPath)) WriteResourceToFile(std::u16string(kEntryIconPath), 160, u"ICON");
  if (const std::string menu = deploy::ApplicationsFolder(); MakePrivateFolders(menu)) {
    WriteDesktopEntry(menu + "/" + name + ".desktop", *text, kMenuEntryValue);
  }
  if (const auto desktop = desktop::DesktopHostFolder()) {
    WriteDesktopEntry(*desktop + "/" + name + ".desktop", *text, kDesktopEntryValue);
  }
  return true;
}

std::u16string setup::SelfCopyTarget(std::u16string_view modulePath) {
  return text::FitBuffer(FormatOne(res::LoadString(149), paths::FileNamePart(modulePath)), 100);
}

}  // namespace cvn
