// The command line the game is started with. Pure: the same values always give the same line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace cvn {

// The game's command line is built in a buffer of this many bytes: it must fit with its
// terminating NUL, so at most kGameCommandLineBuffer - 1 bytes.
inline constexpr std::size_t kGameCommandLineBuffer = 1024;

// "%s/<game program> %s %d %d end" (the program: kGameProgram) with the game folder as stored,
// the page's text as UTF-8 and the two window handles, complete and uncut (longer than the buffer
// allows, when it is so). As with "%s", each text ends at its first NUL; the page's text goes in
// unquoted, so its blanks separate arguments of the game. When the folder holds a blank or a
// tab, the program part (folder, "/" and the program) is put in double quotes, so that it still
// names the game; otherwise the line is the plain format.
std::string FormatGameCommandLine(std::string_view gameFolder, std::string_view textUtf8, std::int32_t notifyWindow,
                                  std::int32_t launcherWindow);

// Whether the line fits the buffer.
inline bool FitsGameCommandLineBuffer(std::string_view line) { return line.size() < kGameCommandLineBuffer; }

}  // namespace cvn
