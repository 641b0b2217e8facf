/*
 * Builds the game's command line: the folder plus "/cvn.exe", the text, both window numbers in
 * decimal, then "end", separated by single spaces.
 */
#include "GameCommandLine.h"

namespace cvn {
namespace {

// With no NUL, find returns npos and substr keeps the whole string.
std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

std::string FormatGameCommandLine(std::string_view gameFolder, std::string_view textUtf8, std::int32_t notifyWindow,
                                  std::int32_t launcherWindow) {
  std::string line;
  line += UpToNul(gameFolder);
  line += "/cvn.exe ";
  line += UpToNul(textUtf8);
  line += ' ';
  line += std::to_string(notifyWindow);
  line += ' ';
  line += std::to_string(launcherWindow);
  line += " end";
  return line;
}

}  // namespace cvn
