#include "core/portal/GameCommandLine.h"

#include "core/install/GameFolder.h"

namespace cvn {
namespace {

std::string_view UpToNul(std::string_view s) { return s.substr(0, s.find('\0')); }

}  // namespace

std::string FormatGameCommandLine(std::string_view gameFolder, std::string_view textUtf8, std::int32_t notifyWindow,
                                  std::int32_t launcherWindow) {
  const std::string_view folder = UpToNul(gameFolder);
  std::string line;
  // The program's name runs to the first blank or tab outside quotes: a folder holding one is
  // quoted, or the runtime would start the folder's first word with the rest as arguments.
  const bool quoted = folder.find_first_of(" \t") != std::string_view::npos;
  if (quoted) line += '"';
  line += folder;
  line += '/';
  line += kGameProgram;
  if (quoted) line += '"';
  line += ' ';
  line += UpToNul(textUtf8);
  line += ' ';
  line += std::to_string(notifyWindow);
  line += ' ';
  line += std::to_string(launcherWindow);
  line += " end";
  return line;
}

}  // namespace cvn
