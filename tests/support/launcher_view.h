// What tests read off a running launcher: its log records, its painted window (the progress
// bar), and, for tests that build its windows in their own process, its resources with some
// strings changed.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "platform/image.h"

namespace cvn::test {

// One line of a launcher log: "YYYY-MM-DD hh:mm:ss.mmm [thread] LOG_LEVEL message" CR LF.
struct LogLine {
  std::string text;                        // without its CR LF
  bool complete = false;                   // ended by CR LF (else still being written)
  bool wellFormed = false;                 // laid out as above; the fields below are set only then
  std::chrono::milliseconds timeOfDay{0};  // the time written, since midnight
  std::string level;                       // "LOG_INFO", "LOG_ALARM" ...
  std::string message;
};
// The lines of the log file `file`, in order, the last one too when it has no CR LF yet.
std::vector<LogLine> LogFileLines(const std::string& file);
// The log files in `logFolder`, in the order of their names (their order of writing).
std::vector<std::string> LogFiles(const std::string& logFolder);
// The messages of the log files in `logFolder`, in order, without time, thread and level.
// Lines still being written are left out.
std::vector<std::string> LogRecords(const std::string& logFolder);
// The same, each message after its level and a blank ("LOG_INFO cfg check end").
std::vector<std::string> LogRecordsWithLevels(const std::string& logFolder);
// Whether a record is the poller's progress line.
bool IsProgressRecord(const std::string& record);

// Whether a picture of the launcher window shows it painted: the progress bar's client area has
// one of its two colours.
bool Painted(const gfx::Image& shot);
// Filled columns of the progress bar's client area (0 to 554), counted from the left.
int BarFill(const gfx::Image& shot);

// Makes the built launcher's resources the module's, with `strings` set (a copy written to
// `file`).
void UseLauncherResources(const std::string& file, const std::map<int, std::string>& strings);

}  // namespace cvn::test
