#include "core/deploy/DesktopEntry.h"

#include <cstdlib>
#include <string_view>

#include "platform/paths.h"
#include "platform/text.h"

namespace cvn::deploy {
namespace {

// A value of type string or localestring: backslash, tab and line ends escaped, a blank at its
// start as \s (a reader would drop it). Nothing for text an entry cannot hold.
std::optional<std::string> Value(std::string_view text) {
  if (text::Narrow(text::Widen(text)) != text) return std::nullopt;  // not UTF-8
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == ' ' && i == 0) {
      out += "\\s";
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      return std::nullopt;
    } else {
      out += c;
    }
  }
  return out;
}

// The Exec key's value: the program as one argument, in double quotes when it holds a character
// the standard reserves (a blank, a quote, a backslash, "$", "`" ...), where a double quote,
// backtick, dollar sign and backslash take a backslash before them (unquoted, some desktops would
// take the quotes into the program's name); a percent sign doubled (field codes); then the whole
// as a string value, so each backslash is doubled once more. GLib (2.74 here) and KDE's KIO look
// for the program before they undo the doubled percent sign, so they do not show an entry whose
// program's path holds one; the entry is written as the standard has it all the same.
std::optional<std::string> ExecValue(std::string_view program) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  const bool quote = program.find_first_of(kReserved) != std::string_view::npos;
  std::string argument = quote ? "\"" : "";
  for (const char c : program) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) argument += '\\';
    if (c == '%') argument += '%';
    argument += c;
  }
  if (quote) argument += '"';
  return Value(argument);
}

}  // namespace

std::string ApplicationsFolder() {
  const char* dataHome = std::getenv("XDG_DATA_HOME");
  const std::string base =
      dataHome != nullptr && dataHome[0] == '/' ? std::string(dataHome) : paths::HomeFolder() + "/.local/share";
  return base + "/applications";
}

std::optional<std::string> DesktopEntryText(const DesktopEntry& entry) {
  const auto name = Value(entry.name);
  const auto exec = ExecValue(entry.program);
  const auto folder = Value(entry.folder);
  const auto icon = Value(entry.icon);
  if (!name || !exec || !folder || !icon) return std::nullopt;
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=" +
         *name + "\nExec=" + *exec + "\nPath=" + *folder + "\nIcon=" + *icon +
         "\n"
         "Terminal=false\n"
         "Categories=Game;\n";
}

}  // namespace cvn::deploy
