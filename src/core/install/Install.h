// The download-and-install work of one configuration: the package transfer, its SHA-256 check,
// the extraction, the release record and the progress counters. The window learns what to show
// through InstallView, the report server what happened through a Reporter; nothing here knows
// the window or the engine's report address.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/DownloadConfig.h"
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
};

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
  Install(const Install&) = delete;
  Install& operator=(const Install&) = delete;

  // Worker thread: downloads the package, checks and extracts it, reports each stage and tells
  // the view. Failures end in the failure box; nothing is thrown. Returns once the work is over
  // or stopped.
  void RunWorker();
  // Poller thread: after the first pause, every 200 ms feeds the transfer's progress to the view.
  // Returns 1 once the counters are equal, 0 once `until` (when given) or a stop is seen.
  unsigned PollProgress(const std::atomic<bool>* until);

  // Any thread. Asks both threads to end soon: a transfer in flight is aborted at libcurl's next
  // progress call (at least once a second, stalled or not), an extraction at 7-Zip's next
  // progress call or entry, a pause ends at once. A stop is no failure: no box, no further
  // report, the package file stays as it is for the next start. Only ever set, never cleared.
  void Stop();
  bool stopping() const { return stop_.load(); }

  const DownloadConfig& config() const { return config_; }
  // The package transfer's progress, as the poller reads it.
  const TransferProgress& progress() const { return progress_; }

 private:
  // The install phase after a complete download; `checkedDigest` is the package file's SHA-256
  // when the download computed it. Throws on failure.
  void InstallPackage(const std::optional<std::string>& checkedDigest);
  // Waits `pause`, or less when a stop comes; false when stopped.
  bool Pause(std::chrono::milliseconds pause);
  void LogStopped();

  const DownloadConfig config_;
  InstallView& view_;
  const Reporter report_;
  const WorkerPauses pauses_;
  TransferProgress progress_;
  std::atomic<bool> stop_{false};
  std::mutex pauseMutex_;
  std::condition_variable pauseWake_;
};

}  // namespace cvn
