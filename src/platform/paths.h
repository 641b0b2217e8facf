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

namespace cvn::paths {

// The POSIX path a drive-letter path names, or nothing for an unknown drive or a network path.
std::optional<std::string> ToHost(std::u16string_view path);
std::optional<std::string> ToHost(std::string_view narrowPath);

// The drive-letter form of an absolute POSIX path: under $HOME it is on C:, elsewhere on Z:.
std::u16string FromHost(std::string_view hostPath);

// The part after the last separator ('\' or '/'), or the whole text when there is none.
std::u16string_view FileNamePart(std::u16string_view path);

// The user's home folder as the process sees it ($HOME, else the password database).
std::string HomeFolder();

}  // namespace cvn::paths
