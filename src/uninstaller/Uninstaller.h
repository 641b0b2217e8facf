// The uninstaller: removes the uninstall registration, writes "DeleteBat.bat" next to itself,
// starts it hidden and detached, and ends at once so that the batch file can delete it too.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/install/Release.h"
#include "core/setup/ExtractResources.h"

namespace cvn::uninstaller {

// The batch file when the desktop folder is known (D = `desktopFolder`, drive-letter form).
std::string BatchFormA(std::u16string_view desktopFolder);
// The batch file when it is not: the shortcut is looked for under %userprofile%\Desktop.
std::string BatchFormB();

// The current user's desktop folder from the registry's shell folders, as the shell's value
// lookup gives it: REG_SZ, or REG_EXPAND_SZ with its variables expanded, that fits the
// lookup's buffer of 260 UTF-16 units with at most 518 bytes filled (258 characters and the
// terminating zero). Nothing otherwise.
std::optional<std::u16string> ReadDesktopFolder();

// Where a launcher that installs named releases notes the game folder (core/install/Release.h).
using cvn::kGameFolderKey;
using cvn::kGameFolderValue;

// The game folder the launcher noted: text, an absolute drive-letter path of 3 to 258
// characters with a name after the drive, no control character and no trailing separator.
// Nothing otherwise.
std::optional<std::u16string> ReadGameFolder();

// `batch` (either form) with the lines that delete the game folder's release record and update
// journal and remove its staging folder, right before its last line. Every other line stays as
// it is.
std::string WithGameFolderLines(const std::string& batch, std::u16string_view gameFolder);

// Where, in the same key, the launcher notes the desktop entries it wrote
// (core/setup/ExtractResources.h).
using cvn::kDesktopEntryValue;
using cvn::kMenuEntryValue;

// The desktop entries the launcher noted, in that order: each an absolute drive-letter path of
// at most 258 characters naming a ".desktop" file, with no control character. Others are left
// out.
std::vector<std::u16string> ReadDesktopEntries();

// `batch` with one line per entry that deletes it, right before its last line.
std::string WithDesktopEntryLines(const std::string& batch, const std::vector<std::u16string>& entries);

// Form A with the desktop folder when it can be read, else form B; with the game folder's lines
// when the launcher noted one, then those of the desktop entries it noted.
std::string MakeBatch();

// The whole run; gives the exit code, -1.
int Run();

}  // namespace cvn::uninstaller
