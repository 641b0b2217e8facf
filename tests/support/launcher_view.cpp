/*
 * Reads what a launcher leaves behind. Log files are split on CR LF into lines, each parsed by one
 * regular expression, and the record functions keep only complete, well-formed lines across the
 * folder's files in name order. Painted and BarFill sample pixels on one row of the progress bar
 * and compare them with the progress control's colours, converted to the shot's byte order.
 * UseLauncherResources puts the built launcher's resources, with some strings replaced, into a
 * file and makes that file the module's resources.
 */
#include "support/launcher_view.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "app/controls/Progress.h"
#include "platform/resources.h"
#include "support/fixtures.h"

namespace cvn::test {
namespace {

// Reorders to blue, green, red with full alpha, so a control colour compares byte for byte with a
// screenshot pixel.
constexpr gfx::Bgra Screen(gfx::Rgb c) { return gfx::Bgra{c.b, c.g, c.r, 255}; }

}  // namespace

std::vector<LogLine> LogFileLines(const std::string& file) {
  // Groups: year (unused), hour, minute, second, milliseconds, level, message; the bracketed
  // thread number has at least four digits.
  static const std::regex kLine(R"((\d{4})-\d\d-\d\d (\d\d):(\d\d):(\d\d)\.(\d{3}) \[\d{4,}\] (LOG_[A-Z]+) (.*))");
  const std::string data = ReadFile(file);
  std::vector<LogLine> lines;
  // For "A\r\nB", "A" comes out complete and "B" incomplete; a file ending in CR LF yields no
  // empty last line, and an empty file yields no lines.
  for (std::size_t pos = 0; pos < data.size();) {
    const std::size_t end = data.find("\r\n", pos);
    LogLine line;
    line.text = data.substr(pos, end == std::string::npos ? std::string::npos : end - pos);
    line.complete = end != std::string::npos;
    std::smatch m;
    if (std::regex_match(line.text, m, kLine)) {
      line.wellFormed = true;
      line.timeOfDay = std::chrono::hours(std::stoi(m[2])) + std::chrono::minutes(std::stoi(m[3])) +
                       std::chrono::seconds(std::stoi(m[4])) + std::chrono::milliseconds(std::stoi(m[5]));
      line.level = m[6];
      line.message = m[7];
    }
    lines.push_back(std::move(line));
    // With no further CR LF the rest was taken as one line, so the loop ends here.
    pos = end == std::string::npos ? data.size() : end + 2;
  }
  return lines;
}

std::vector<std::string> LogFiles(const std::string& logFolder) {
  std::vector<std::string> files;
  std::error_code ec;
  // The error_code overload makes a missing folder give no files rather than an exception.
  for (const auto& e : std::filesystem::directory_iterator(logFolder, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  return files;
}

std::vector<std::string> LogRecords(const std::string& logFolder) {
  std::vector<std::string> records;
  for (const auto& f : LogFiles(logFolder)) {
    for (auto& line : LogFileLines(f)) {
      if (line.complete && line.wellFormed) records.push_back(std::move(line.message));
    }
  }
  return records;
}

std::vector<std::string> LogRecordsWithLevels(const std::string& logFolder) {
  std::vector<std::string> records;
  for (const auto& f : LogFiles(logFolder)) {
    for (const LogLine& line : LogFileLines(f)) {
      if (line.complete && line.wellFormed) records.push_back(line.level + " " + line.message);
    }
  }
  return records;
}

bool IsProgressRecord(const std::string& record) { return record.starts_with("m_ulnow:"); }

bool Painted(const gfx::Image& shot) {
  if (shot.empty()) return false;
  // Samples column 524 of row 643, a point inside the bar's client area.
  const gfx::Bgra p = shot.At(524, 643);
  return p == Screen(CProgress::kTrackColour) || p == Screen(CProgress::kFillColour);
}

int BarFill(const gfx::Image& shot) {
  int n = 0;
  while (n < 554 && shot.At(524 + n, 643) == Screen(CProgress::kFillColour)) ++n;
  return n;
}

void UseLauncherResources(const std::string& file, const std::map<int, std::string>& strings) {
  std::string error;
  auto bundle = res::Bundle::ReadFrom(LauncherPath(), error);
  if (!bundle) throw std::runtime_error("cannot read the launcher's resources: " + error);
  // Each given id replaces that string resource; every other string keeps the built launcher's
  // value.
  for (const auto& [id, text] : strings) bundle->Set(res::kStringType, static_cast<std::uint32_t>(id), text);
  WriteFile(file, "resources only");
  if (!bundle->WriteTo(file, error)) throw std::runtime_error("cannot write resources: " + error);
  // From here on, resource lookups in this process read `file`.
  res::UseModuleFile(file);
}

}  // namespace cvn::test
