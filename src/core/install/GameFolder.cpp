#include "core/install/GameFolder.h"

#include "core/install/Release.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cvn {

GameFolder MakeGameFolder(std::string_view configuredPath) {
  GameFolder game;
  game.path = std::string(configuredPath);
  game.program = game.path + "/" + std::string(kGameProgram);
  game.host = paths::ToHost(configuredPath);
  if (game.host) {
    game.stagingHost = StagingFolder(*game.host);
    // Named from the host path, never by appending to the configured text: "C:\game\" and
    // "C:\game" name one folder, and so one staging folder.
    if (const auto staging = paths::FromHost(*game.stagingHost)) game.stagingPath = text::Narrow(*staging);
  }
  return game;
}

}  // namespace cvn
