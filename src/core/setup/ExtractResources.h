// The files and the shortcut the launcher leaves on the machine besides itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace cvn {

// Writes resource (type, id) of the module to `path`, whole or not at all: written beside under a
// temporary name and renamed into place ("EXE" resources runnable). True only when every byte
// was written; a failed write leaves no file behind.
bool WriteResourceToFile(const std::u16string& path, std::uint16_t id, const std::u16string& type);

// Where, in the game folder's key (core/install/Release.h), the launcher notes the desktop entries
// it wrote (drive-letter paths, text), for the uninstaller: the one in the applications menu's
// folder and the one in the desktop folder.
inline constexpr std::u16string_view kMenuEntryValue = u"MenuEntry";
inline constexpr std::u16string_view kDesktopEntryValue = u"DesktopEntry";

namespace setup {

// Writes "./cvn/7za.dll" and "uninst.exe" when missing, and the desktop shortcut along with a
// missing library. Returns true.
bool ExtractResources();
bool CreateDesktopShortcut();
// Beside the shortcut, which a Linux desktop does not open: desktop entries that start the
// installed launcher copy, in the applications menu's folder and in the desktop folder when
// there is one, each made only where no file of its name is. Returns true.
bool CreateDesktopEntries();

// Where the launcher at `modulePath` (drive-letter form) copies itself: string 149 with the
// file's name, as a buffer of 100 units holds it.
std::u16string SelfCopyTarget(std::u16string_view modulePath);

}  // namespace setup
}  // namespace cvn
