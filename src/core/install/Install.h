// The download-and-install work of one configuration: whether the configured game is there
// already, the package transfer, its SHA-256 check, the extraction, the release record and the
// transfer's progress, and the two threads that do the work (the worker and the poller), which
// the install starts, stops and joins itself. The window learns what to show through
// InstallView, the report server what happened through a Reporter; nothing here knows the window
// or the engine's report address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "core/config/DownloadConfig.h"
#include "core/install/GameFolder.h"
#include "core/install/PieceRoad.h"
#include "net/Transfer.h"

namespace cvn {

// What the install asks the window to show. Each call comes from the install's own threads and
// returns once done; the window side marshals it to the UI thread.
class InstallView {
 public:
  virtual ~InstallView() = default;
  // Worker thread: the status label's new text.
  virtual void ShowStatus(const std::string& text) = 0;
  // Poller thread: the bar's range (only when `setRange`) and position, then its repaint.
  virtual void ShowProgress(bool setRange, int low, int high, int pos) = 0;
  // Worker thread: the box saying the download or install failed; returns once it is answered.
  virtual void ShowFailure() = 0;
  // The thread that joins the install's threads (the window's): returns once `ended` is true,
  // serving the calls above meanwhile, since a thread of the install may be waiting in one.
  virtual void WaitFor(const std::function<bool()>& ended) = 0;
};

// True once the download-and-install work is over, successful or not (or when the game was
// already installed: the window sets it then). Only ever goes from false to true.
extern std::atomic<bool> g_bDownloadFinished;

// Sends one event report ("download_start", ...); blocks until it is sent or given up.
using Reporter = std::function<void(const std::string& event)>;

// The worker's fixed pauses: after "decode_end" before the finished text, and the poller's before
// its first read. Resource string 174, "A,B" in whole milliseconds (0 to 10000 each), a test
// knob no deployment sets; missing, empty or malformed gives 2000,1000 without a word.
struct WorkerPauses {
  std::chrono::milliseconds beforeFinished{2000};
  std::chrono::milliseconds beforeFirstRead{1000};
};
WorkerPauses ParseWorkerPauses(std::string_view text);
WorkerPauses LoadWorkerPauses();

class Install {
 public:
  Install(DownloadConfig config, InstallView& view, Reporter report, WorkerPauses pauses = LoadWorkerPauses());
  // Stops the threads, if started, and joins them (Join).
  ~Install();
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // Main thread at start-up, before Start: whether the game folder holds the configured game. The
  // game program must be there; with a release name, an update a killed launcher left is finished
  // first ("update finished", "staging removed"), and the game counts only in the configured
  // release ("release current:V", else "update to version V").
  bool GameIsCurrent();

  // Starts the worker (DownloadThreadProc) and the poller (ProgressThreadProc). Once.
  void Start();
  // Any thread. Asks both threads to end soon: a transfer in flight is aborted at libcurl's next
  // progress call (at least once a second, stalled or not), an extraction at 7-Zip's next
  // progress call or entry, a pause ends at once. A stop is no failure: no box, no further
  // report, the package file stays as it is for the next start. Only ever set, never cleared.
  void Stop();
  bool stopping() const { return stop_.load(); }
  // The thread that started them: stops both threads and waits for them through the view
  // (InstallView::WaitFor), then joins them. Each ends within about a second (libcurl's progress
  // call, 7-Zip's next progress call) or a report's own time limit. Nothing when not started.
  void Join();

  // Worker thread: downloads the package, checks and extracts it, reports each stage and tells
  // the view. Failures end in the failure box; nothing is thrown. Returns once the work is over
  // or stopped.
  void RunWorker();
  // Poller thread: after the first pause, every 200 ms feeds the transfer's progress to the view.
  // Returns 1 once its two figures are equal, 0 once `until` (when given) or a stop is seen.
  unsigned PollProgress(const std::atomic<bool>* until);

  const DownloadConfig& config() const { return config_; }
  const GameFolder& game() const { return game_; }
  // The package transfer's progress, as the poller reads it.
  const TransferProgress& progress() const { return progress_; }

 private:
  // The install phase after a complete download; `checkedDigest` is the package file's SHA-256
  // when the download computed it. Throws on failure.
  void InstallPackage(const std::optional<std::string>& checkedDigest);
  // Waits `pause`, or less when a stop comes; false when stopped.
  bool Pause(std::chrono::milliseconds pause);
  // The road by pieces serves an update or repair: a manifest is configured and the game folder
  // holds a recorded release.
  bool UsesPieces() const;
  PieceRoadRequest PieceRequest();
  // Worker thread: the update or repair by pieces up to the finished text; false when the
  // package is to be fetched instead (nothing reported or shown yet beyond "download_start").
  bool RunPieceRoad();
  void LogStopped();

  const DownloadConfig config_;
  const GameFolder game_;
  InstallView& view_;
  const Reporter report_;
  const WorkerPauses pauses_;
  TransferProgress progress_;
  std::atomic<bool> stop_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
  std::thread worker_, poller_;
  std::atomic<bool> workerDone_{false}, pollerDone_{false};
};

// The worker thread's entry: the install's work (Install::RunWorker), then g_bDownloadFinished on
// every path. Returns 1; nothing leaves the thread.
unsigned DownloadThreadProc(Install& install);

// The poller thread's entry: every 200 ms feeds the transfer's progress to the progress bar.
// Returns 1 once its figures are equal, 0 once the install is stopped.
unsigned ProgressThreadProc(Install& install);

// The poller with a way to end it from outside, for tests: returns 0 when `stop` was seen.
unsigned ProgressThreadProcUntil(Install& install, const std::atomic<bool>& stop);

}  // namespace cvn
