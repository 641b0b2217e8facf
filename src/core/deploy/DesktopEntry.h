// Desktop entries, freedesktop.org's ".desktop" files: what a Linux desktop's menu and desktop
// folder start programs from, where a Windows shortcut (".lnk") opens nothing.
#pragma once

#include <optional>
#include <string>

namespace cvn::deploy {

// The folder desktop menus read the user's entries from: $XDG_DATA_HOME/applications, or
// ~/.local/share/applications when that variable is unset, empty or not an absolute path (the XDG
// base directories).
std::string ApplicationsFolder();

struct DesktopEntry {
  std::string name;     // the name shown (UTF-8)
  std::string program;  // the program started, an absolute POSIX path
  std::string folder;   // its working folder
  std::string icon;     // the icon, an absolute path of a PNG file
};

// The entry's text: an application started without arguments, in the "Game" category. Values
// are written with the standard's escapes, the program as one argument of the Exec key,
// quoted when it needs to be (so blanks, quotes, backslashes, "$", "`" and "%" in its path reach
// the program's start as they are). Nothing when a value cannot stand in an entry: bytes that are not UTF-8, or a
// control character other than a tab or a line end.
std::optional<std::string> DesktopEntryText(const DesktopEntry& entry);

}  // namespace cvn::deploy
