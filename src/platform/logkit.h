// The logging kit: named loggers configured from text, records formatted on the calling thread
// and queued, one writer thread that appends them to dated, size-limited files.
//
// Configuration text: sections "[KEY]" define loggers (ids 0, 1, ... in order of first
// appearance); below a section, "key = value" lines set "path" (the folder, relative to the
// process's current folder at the time a file is opened; created with its parents), "name" (the
// file-name part), "fileline" (0/1: whether " file:line" is appended to each message),
// "level" (lowest level written, default 1), "enable" and "display" (kept for the logger's
// description record; nothing is echoed to a console). Blanks around keys and values are ignored.
//
// Files are named "<program>_<name>_<YYYYMMDDhhmm>_<index>.log": the program's own file name
// without folder and extension, the local time at which the file was opened (the time of the
// record that made the writer open it) and a three-digit index. Files are opened for appending
// (an existing file keeps counting from its current size); a new file starts on a new local day
// (index 000) or once a file has grown past 100 MiB (index + 1). Nothing is ever deleted.
// Lines: "YYYY-MM-DD hh:mm:ss.mmm [tid] LEVEL message\r\n" with the kernel thread id padded to
// at least four digits, at most 8,189 bytes before "\r\n" (a longer message is cut, never
// inside a UTF-8 sequence or an escape). A message is written byte for byte except what is not
// printable text, which is escaped so that a record stays one line and no control sequence
// reaches a terminal: "\r", "\n", "\t"; "\xHH" for other C0 controls, DEL and bytes outside a
// well-formed UTF-8 sequence; "\u0080" to "\u009f" for C1 controls. Each run of the writer begins with the kit's own
// records: "thread started" and one description per logger, all in the first logger's file.
//
// Every function may be called from any thread. A logging failure (folder not writable, disk
// full) never stops or crashes the program: the records concerned are dropped whole (a write
// cut short is cut back), the writer says so once on standard error and tries to open the file
// again for later records. A name that is a link or not a plain file is never written through:
// the next index is used.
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

// Reads a configuration text (see above); a section naming an existing key changes that logger.
// Returns false when the text defines no logger.
bool Configure(std::string_view config);
// The id of the logger with that key, or kInvalidLogger.
LoggerId FindLogger(std::string_view key);
// Starts the writer thread and returns once it has written the kit's first records, so the
// first logger's folder exists on return when it can be created. False when no logger is
// configured or the thread cannot start. A second Start while running does nothing (true).
bool Start();
// Writes out everything queued before the call, closes the files and ends the writer thread.
// Does nothing when not started. Also runs by itself at process exit (std::exit) while the kit
// runs, so records made just before an early exit are not lost.
void Stop();
// Whether a record of that level would be written by that logger.
bool IsEnabled(LoggerId logger, Level level);
// Formats one record on the calling thread and queues it. `file` and `line` are written only
// when the logger's fileline setting asks for them. While the writer runs, a full queue makes
// the caller wait for the writer (records are never dropped for speed). Before Start (or after
// Stop) records are kept in the queue and written by the next Start; once that queue is full,
// further records are dropped, as no writer is there to make room.
void Push(LoggerId logger, Level level, std::string_view message, const char* file, int line);

// For tests: the clock the kit reads (local time is derived from it; an empty function restores
// the system clock), and a fresh kit state (stops the writer, forgets every logger and queued
// record, restores the system clock).
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetClockForTesting(Clock clock);
void ResetForTesting();

}  // namespace cvn::logkit
