// What tests read off a running launcher: its log records, its painted window (the progress
// bar), and, for tests that build its windows in their own process, its resources with some
// strings changed.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "platform/image.h"

namespace cvn::test {

// The messages of the log files in `logFolder`, in order, without time, thread and level.
// Lines still being written are left out.
std::vector<std::string> LogRecords(const std::string& logFolder);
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
