// The application object: start-up in a fixed order, the modal main window, shutdown.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/config/DownloadConfig.h"
#include "core/setup/ExtractResources.h"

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
  // When the configuration names a newer build of the launcher: brings it in place of the
  // installed copy (string 149's target for the running file `module`) and becomes it. Returns
  // when this build goes on.
  void UpdateLauncher(const std::u16string& module);
  // Writes "./cvn/7za.dll" and "uninst.exe" when missing, and the desktop shortcut along with a
  // missing library. Returns true.
  bool ExtractResources() { return setup::ExtractResources(); }
  bool CreateDesktopShortcut() { return setup::CreateDesktopShortcut(); }

  // A window handle handed on to the game; nothing assigns it, so it stays 0.
  std::int32_t m_hNotifyWnd = 0;
  // The download configuration as ParseDownloadConfig read it: game folder, package address and
  // file, optional SHA-256 and release name. Set once by CheckConfig on the main thread, before
  // any other thread starts; each install takes its own copy.
  DownloadConfig m_config;
  // Whether m_config came with the publisher's signature (string 172).
  bool m_bSignedConfig = false;
};

// The one application object.
CQMVLaunchApp& theApp();

// Runs the launcher from start to end and ends the process with its exit code; returns (2) only
// when there is no X display, before anything is done.
int RunLauncher();

// Ends the process at once with that code, after writing out what the logging kit has queued.
[[noreturn]] void ExitProcessNow(int code);

}  // namespace cvn
