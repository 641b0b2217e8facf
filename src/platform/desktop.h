// The user's desktop folder, as the XDG user-directories configuration names it.
//
// The folder is XDG_DESKTOP_DIR from $XDG_CONFIG_HOME/user-dirs.dirs (default ~/.config), read
// the way GLib reads it ("$HOME/..." or an absolute path in double quotes), else ~/Desktop.
// There is no desktop folder when that names the home folder itself (xdg-user-dirs' way of
// switching the desktop off) or when the folder does not exist: it is never created, just as
// the shell's folder lookup is asked not to create it.
#pragma once

#include <optional>
#include <string>

namespace cvn::desktop {

// The desktop folder as a POSIX path, or nothing.
std::optional<std::string> DesktopHostFolder();
// The same in drive-letter form ("C:\Desktop"), or nothing.
std::optional<std::u16string> DesktopFolder();

}  // namespace cvn::desktop
