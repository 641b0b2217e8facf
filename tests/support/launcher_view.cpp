#include "support/launcher_view.h"

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "controls/Progress.h"
#include "platform/resources.h"
#include "support/fixtures.h"

namespace cvn::test {
namespace {

constexpr gfx::Bgra Screen(gfx::Rgb c) { return gfx::Bgra{c.b, c.g, c.r, 255}; }

}  // namespace

std::vector<std::string> LogRecords(const std::string& logFolder) {
  std::vector<std::string> files;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(logFolder, ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::vector<std::string> records;
  static const std::regex kLine(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[\d{4,}\] LOG_[A-Z]+ (.*))");
  for (const auto& f : files) {
    const std::string data = ReadFile(f);
    for (std::size_t pos = 0; pos < data.size();) {
      const std::size_t end = data.find("\r\n", pos);
      if (end == std::string::npos) break;
      std::smatch m;
      const std::string line = data.substr(pos, end - pos);
      if (std::regex_match(line, m, kLine)) records.push_back(m[1]);
      pos = end + 2;
    }
  }
  return records;
}

bool IsProgressRecord(const std::string& record) { return record.starts_with("m_ulnow:"); }

bool Painted(const gfx::Image& shot) {
  if (shot.empty()) return false;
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
  for (const auto& [id, text] : strings) bundle->Set(res::kStringType, static_cast<std::uint32_t>(id), text);
  WriteFile(file, "resources only");
  if (!bundle->WriteTo(file, error)) throw std::runtime_error("cannot write resources: " + error);
  res::UseModuleFile(file);
}

}  // namespace cvn::test
