// The game folder of a configuration in every form the launcher names it, made once from the
// configured "path": as configured (the drive-letter form, for the extraction, the log and the
// game's command line), on this host (for the release record and the update's move-in), the
// game program's path, and the staging folder beside it that an update extracts into.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn {

// The game program in the game folder: its presence means "installed"; the extraction writes it
// last and the portal starts it.
inline constexpr std::string_view kGameProgram = "cvn.exe";

struct GameFolder {
  std::string path;     // as configured: drive-letter form, or relative to the installation folder
  std::string program;  // path + "/" + kGameProgram, in the same form
  // The folder on this host, none when `path` names nothing here (an unknown drive, a network
  // path). Resolved against the current folder when relative.
  std::optional<std::string> host;
  // The staging folder beside it (host path + ".staging": same parent, so the same file system),
  // and its drive-letter form for the extraction; none without a host path, or when that folder
  // has no drive-letter form (see paths::FromHost).
  std::optional<std::string> stagingHost;
  std::optional<std::string> stagingPath;
};

// The game folder named by the configuration's "path". Main thread, once the installation
// folder is the current folder.
GameFolder MakeGameFolder(std::string_view configuredPath);

}  // namespace cvn
