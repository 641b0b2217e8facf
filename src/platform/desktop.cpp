/*
 * Finds the user's desktop folder. It reads XDG_DESKTOP_DIR from user-dirs.dirs, which sits under
 * an absolute XDG_CONFIG_HOME or else under ~/.config, and falls back to ~/Desktop. It then gives
 * nothing when the result resolves to the home folder or is not an existing directory.
 * DesktopFolder turns the POSIX result into drive-letter form through paths::FromHost.
 */
#include "platform/desktop.h"

#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <sstream>
#include <string_view>

#include "platform/file.h"
#include "platform/paths.h"

namespace cvn::desktop {
namespace {

// A lone "/" is kept so the root never becomes empty; "/a/b//" becomes "/a/b".
std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// The value of XDG_DESKTOP_DIR in user-dirs.dirs, resolved against the home folder; nothing
// when the file or the line is missing or the line is not in the documented form.
std::optional<std::string> ConfiguredFolder(const std::string& home) {
  std::string configHome;
  // A relative XDG_CONFIG_HOME is treated as if it were unset.
  if (const char* env = std::getenv("XDG_CONFIG_HOME"); env != nullptr && env[0] == '/') {
    configHome = env;
  } else {
    configHome = home + "/.config";
  }
  // A missing or unreadable file reads as empty text, so the loop below finds nothing.
  const std::string text = file::ReadFile(configHome + "/user-dirs.dirs").value_or("");
  std::istringstream in(text);
  std::optional<std::string> found;
  std::string line;
  while (std::getline(in, line)) {
    std::string_view s = line;
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    constexpr std::string_view kName = "XDG_DESKTOP_DIR";
    if (!s.starts_with(kName)) continue;
    s.remove_prefix(kName.size());
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '=') continue;
    s.remove_prefix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    if (s.empty() || s.front() != '"') continue;
    s.remove_prefix(1);
    std::string value;
    // "$HOME" counts only as a whole word: "$HOMEX/..." fails here and then fails the
    // absolute-path test below.
    if (s.starts_with("$HOME") && (s.size() == 5 || s[5] == '/' || s[5] == '"')) {
      value = home;
      s.remove_prefix(5);
    } else if (s.empty() || s.front() != '/') {
      continue;  // only home-relative and absolute paths are allowed
    }
    bool closed = false;
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '"') {
        closed = true;
        break;
      }
      // A backslash makes the next character literal, so \" does not close the value; a trailing
      // backslash is kept as it is.
      if (s[i] == '\\' && i + 1 < s.size()) ++i;
      value += s[i];
    }
    // A line whose quote is never closed is dropped and leaves an earlier find in place.
    if (closed) found = TrimTrailingSlashes(value);  // the last valid line wins, as in a shell
  }
  return found;
}

bool SameFolder(const std::string& a, const std::string& b) {
  if (a == b) return true;
  // realpath resolves links, "." and "..", so "/home/u/." or a link to the home folder still
  // counts as home; if either lookup fails, the folders are not the same.
  char ra[PATH_MAX], rb[PATH_MAX];
  return ::realpath(a.c_str(), ra) != nullptr && ::realpath(b.c_str(), rb) != nullptr &&
         std::string_view(ra) == std::string_view(rb);
}

}  // namespace

std::optional<std::string> DesktopHostFolder() {
  const std::string home = paths::HomeFolder();
  const std::string folder = ConfiguredFolder(home).value_or(TrimTrailingSlashes(home + "/Desktop"));
  if (SameFolder(folder, home)) return std::nullopt;
  struct stat st {};
  // stat follows links, so a symbolic link to a folder is accepted as the desktop.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return folder;
}

std::optional<std::u16string> DesktopFolder() {
  const auto host = DesktopHostFolder();
  if (!host) return std::nullopt;
  return paths::FromHost(*host);
}

}  // namespace cvn::desktop
