// The start-up steps without display code, in the order the application object takes them, on
// the main thread: the launcher's own file, the installation folder, the self-copy and logging.
#pragma once

#include <optional>
#include <string>

namespace cvn::setup {

// Why a step cannot go on: a line for standard error and the text of the box the player sees.
struct StartupFailure {
  std::string message;
  std::string boxText;
};

// The running launcher file: its host path (the self-copy reads it) and its exact drive-letter
// form, which the self-copy, the browser-emulation value and the shortcut all name.
struct LauncherFile {
  std::string host;
  std::u16string path;
};

// The running file, or why it cannot be named exactly in drive-letter form: a folder that form
// would read as another folder (a backslash in a name, say) is refused.
struct FoundLauncherFile {
  std::optional<LauncherFile> file;
  StartupFailure failure;
};
FoundLauncherFile FindLauncherFile();

// The installation folder (string 156) becomes the current folder, made with its parents when
// missing: every relative path hangs off it. Done before anything is written anywhere, so a
// folder that cannot be made stops the start-up first. Nothing on success.
std::optional<StartupFailure> EnterInstallFolder();

// The self-copy into the installation folder (string 149 with the file's name, cut at 99
// units): never replaces a launcher already there, and is made from the running file itself,
// never from a path mapped back from the drive-letter form.
void CopyLauncher(const LauncherFile& file);

// The logging kit with the launcher's configuration, the logger "Main", the registry's reports
// routed to the log (those made before logging ran too), and the "work:" record.
void StartLogging();

}  // namespace cvn::setup
