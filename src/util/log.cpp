/*
 * Sends information-level records to the logger whose id start-up stores in g_mainLogger, skipping
 * them when that logger has the level turned off.
 */
#include "util/log.h"

namespace cvn {

std::atomic<logkit::LoggerId> g_mainLogger{logkit::kInvalidLogger};

void LogInfo(const char* file, int line, std::string_view message) {
  const logkit::LoggerId logger = g_mainLogger.load(std::memory_order_relaxed);
  if (logkit::IsEnabled(logger, logkit::kInfo)) logkit::Push(logger, logkit::kInfo, message, file, line);
}

}  // namespace cvn
