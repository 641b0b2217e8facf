// The application object: start-up in a fixed order, the modal main window, shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "DownloadConfig.h"

namespace cvn {

class CQMVLaunchApp {
 public:
  // The whole start-up, the modal main window and the clean-up of the window. Returns false so
  // the run goes straight on to ExitInstance. May end the process early (another launcher runs:
  // code 0; no download configuration: code 1).
  bool InitInstance();
  // Shutdown; gives the process exit code.
  int ExitInstance();

  // Fetches the download configuration into m_config, or ends the process with exit code 1.
  void CheckConfig();
  // Writes "./cvn/7za.dll" and "uninst.exe" when missing, and the desktop shortcut along with a
  // missing library. Returns true.
  bool ExtractResources();
  bool CreateDesktopShortcut();
  // Beside the shortcut, which a Linux desktop does not open: desktop entries that start the
  // installed launcher copy, in the applications menu's folder and in the desktop folder when
  // there is one, each made only where no file of its name is. Returns true.
  bool CreateDesktopEntries();

  // A window handle handed on to the game; nothing assigns it, so it stays 0.
  std::int32_t m_hNotifyWnd = 0;
  // The download configuration as ParseDownloadConfig read it: game folder, package address and
  // file, optional SHA-256 and release name. Set once by CheckConfig on the main thread, before
  // any other thread starts; each install takes its own copy.
  DownloadConfig m_config;
};

// The one application object.
CQMVLaunchApp& theApp();

// Runs the launcher from start to end and ends the process with its exit code; returns (2) only
// when there is no X display, before anything is done.
int RunLauncher();

// Where the launcher at `modulePath` (drive-letter form) copies itself: string 149 with the
// file's name, as a buffer of 100 units holds it.
std::u16string SelfCopyTarget(std::u16string_view modulePath);

// Ends the process at once with that code, after writing out what the logging kit has queued.
[[noreturn]] void ExitProcessNow(int code);

// Environment routines run at the very start.
bool EnableDebugPrivilege();
void SetBrowserEmulation();
// Sends the registry's reports (a damaged hive replaced by an empty one) to the log from now on,
// with those made before logging started. Call once logging runs.
void RouteRegistryReportsToLog();

// Writes resource (type, id) of the module to `path`, whole or not at all: written beside under a
// temporary name and renamed into place ("EXE" resources runnable). True only when every byte
// was written; a failed write leaves no file behind.
bool WriteResourceToFile(const std::u16string& path, std::uint16_t id, const std::u16string& type);

}  // namespace cvn
