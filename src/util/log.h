// The launcher's one logger, "Main": every record of the program goes through these calls.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/logkit.h"

namespace cvn {

// The kit's id of the logger "Main", set once during start-up.
extern std::atomic<logkit::LoggerId> g_mainLogger;

// Logs one record at the information level; any thread. `file` and `line` label the record's
// origin: the calling module's name ("QMVLaunch", "MainDlg" ...), not a file path, and a number
// that most callers fix per record rather than take from __LINE__, so it stays put when the code
// around it moves. The kit receives them; the launcher's configuration (fileline = 0) keeps them
// out of the files.
void LogInfo(const char* file, int line, std::string_view message);

}  // namespace cvn
