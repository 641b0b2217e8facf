// The launcher's one logger, "Main": every record of the program goes through these calls.
#pragma once

#include <atomic>
#include <string_view>

#include "platform/logkit.h"

namespace cvn {

// The kit's id of the logger "Main", set once during start-up.
extern std::atomic<logkit::LoggerId> g_mainLogger;

// Logs one record at the information level. `file` and `line` name the place in the source
// (the kit receives them; the launcher's configuration keeps them out of the files).
void LogInfo(const char* file, int line, std::string_view message);

}  // namespace cvn
