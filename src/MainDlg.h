// The main window (to come) and the two threads of the download-and-install pipeline.
#pragma once

#include <atomic>
#include <string>

#include "net/DownloadEngine.h"

namespace cvn {

class CProgress;
namespace ui {
class TextLabel;
}

// True once the download-and-install work is over, successful or not (or when the game was
// already installed). Only ever goes from false to true.
extern std::atomic<bool> g_bDownloadFinished;

// Worker thread, download step: streams `url` into the package file at `packagePath` (a
// drive-letter or relative path) through the shared transfer handle, with a 64 KiB file buffer.
// A package file that cannot be created, or whose last buffered bytes cannot be written, is a
// failed download (write error) rather than a transfer into nowhere. Returns the libcurl result.
CURLcode DownloadPackage(const std::string& url, const std::string& packagePath);

// Worker thread: downloads the package, extracts it into the game folder, reports each stage,
// updates the status label and sets g_bDownloadFinished on every path. Returns 1.
// Runs on its own thread; touches the label only through ui::Invoke.
unsigned DownloadThreadProc(ui::TextLabel& status);

// Poller thread: every 200 ms feeds the download counters to the progress bar. Returns 1 once
// the counters are equal; otherwise it never returns. Touches the bar only through ui::Invoke.
unsigned ProgressThreadProc(CProgress& progress);

// The poller with a way to end it from outside, for tests: returns 0 when `stop` was seen.
unsigned ProgressThreadProcUntil(CProgress& progress, const std::atomic<bool>& stop);

// Starts both threads detached; nobody waits for them. The controls must live until the
// process ends.
void StartInstallThreads(ui::TextLabel& status, CProgress& progress);

}  // namespace cvn
