// Drive-letter paths over a POSIX file system.
//
// The launcher names files the Windows way ("C:\Games\vexa\cvn", "./cvn/7za.dll"). Here drive C:
// is the user's home folder and drive Z: is the POSIX root; no other drive exists. Both '\' and
// '/' separate names, drive letters are case-insensitive, "." and ".." are resolved by name (and
// never climb above a drive's root), a path without a drive is taken against the current folder
// (or, starting with a separator, against the current drive's root).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::paths {

// The POSIX path a drive-letter path names, or nothing for an unknown drive or a network path.
std::optional<std::string> ToHost(std::u16string_view path);
std::optional<std::string> ToHost(std::string_view narrowPath);

// The drive-letter form of an absolute POSIX path: under $HOME it is on C:, elsewhere on Z:.
// Exact or nothing: a path that the drive-letter form cannot carry (see WhyNoDriveForm) gives
// nothing, so ToHost of the answer always names the same file again.
std::optional<std::u16string> FromHost(std::string_view hostPath);

// Why a POSIX path has no exact drive-letter form, or empty when it has one. Linux allows
// names that the drive-letter form would read differently: a backslash would split a name in
// two ("x\..\.." would climb two folders), "." and ".." would be resolved, control characters
// cannot stand in a Windows name (and would break the lines of a batch file or a log), and
// bytes that are not UTF-8 would not come back unchanged.
std::string WhyNoDriveForm(std::string_view hostPath);

// Whether a name taken relative to a folder stays inside it. Splits it into its names ('\' and
// '/' both separate; empty names and "." are dropped). Anything that could name a place outside
// the folder is refused: an absolute name, a drive letter, a ".." name, a NUL character.
enum class Inside { kYes, kAbsolute, kDriveLetter, kParent, kNul };
Inside SplitInside(std::string_view name, std::vector<std::string>& names);

// The part after the last separator ('\' or '/'), or the whole text when there is none.
std::u16string_view FileNamePart(std::u16string_view path);

// The user's home folder as the process sees it ($HOME, else the password database).
std::string HomeFolder();

}  // namespace cvn::paths
