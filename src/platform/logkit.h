// The logging kit: named loggers configured from text, records formatted on the calling thread
// and queued, one writer thread that appends them to dated, size-limited files.
//
// Configuration text: sections "[KEY]" define loggers; "path = DIR", "name=PART" and
// "fileline = 0|1" set a logger's folder, file-name part and whether source file and line are
// written. Files are named "<program>_<name>_<YYYYMMDDhhmm>_<index>.log" (the program's own file
// name without folder and extension), opened for appending; a new file starts on a new local
// day (index 000) or once a file has grown past 100 MiB (index + 1). Nothing is ever deleted.
// Lines: "YYYY-MM-DD hh:mm:ss.mmm [tid] LEVEL message\r\n", at most 8,189 bytes before "\r\n".
//
// Every function may be called from any thread. A logging failure (folder not writable, disk
// full) never stops or crashes the program: the record is dropped.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace cvn::logkit {

using LoggerId = int;
inline constexpr LoggerId kInvalidLogger = -1;

enum Level : int { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kAlarm = 5, kFatal = 6 };

// "LOG_TRACE" ... "LOG_FATAL".
std::string_view LevelName(Level level);

// Reads a configuration text (see above). Returns false when it defines no logger.
bool Configure(std::string_view config);
// The id of the logger with that key, or kInvalidLogger.
LoggerId FindLogger(std::string_view key);
// Starts the writer thread. The first records of every run are the kit's own two records.
bool Start();
// Writes out everything queued, closes the files and ends the writer thread.
void Stop();
// Whether a record of that level would be written by that logger.
bool IsEnabled(LoggerId logger, Level level);
// Formats one record on the calling thread and queues it. `file` and `line` are written only
// when the logger's fileline setting asks for them.
void Push(LoggerId logger, Level level, std::string_view message, const char* file, int line);

// For tests: the clock the kit reads (local time is derived from it), and a fresh kit state
// (stops the writer, forgets every logger).
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClockForTesting(Clock clock);
void ResetForTesting();

}  // namespace cvn::logkit
