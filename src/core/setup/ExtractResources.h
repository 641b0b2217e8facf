// The files and the shortcut the launcher leaves on the machine besides itself.
#pragma once

#include <cstdint>
#include <string>

namespace cvn {

// Writes resource (type, id) of the module to `path`, whole or not at all: written beside under a
// temporary name and renamed into place ("EXE" resources runnable). True only when every byte
// was written; a failed write leaves no file behind.
bool WriteResourceToFile(const std::u16string& path, std::uint16_t id, const std::u16string& type);

namespace setup {

// Writes "./cvn/7za.dll" and "uninst.exe" when missing, and the desktop shortcut along with a
// missing library. Returns true.
bool ExtractResources();
bool CreateDesktopShortcut();

}  // namespace setup
}  // namespace cvn
