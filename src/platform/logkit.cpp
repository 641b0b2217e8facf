// Interim synchronous implementation: same files and lines, written under a lock on the calling
// thread. Replaced by the queued writer.
#include "platform/logkit.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <vector>

#include "platform/fs.h"

namespace cvn::logkit {
namespace {

struct Logger {
  std::string key, name, path;
  bool fileline = false;
  FILE* file = nullptr;
};

std::mutex g_mutex;
std::vector<Logger> g_loggers;
Clock g_clock = [] { return std::chrono::system_clock::now(); };

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

void WriteLine(Logger& lg, Level level, std::string_view message) {
  const auto now = g_clock();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  if (!lg.file) {
    std::error_code ec;
    std::filesystem::create_directories(lg.path, ec);
    std::string program = std::filesystem::path(fs::ModuleHostPath()).stem().string();
    char name[512];
    std::snprintf(name, sizeof name, "%s_%s_%04d%02d%02d%02d%02d_%03u.log", program.c_str(), lg.name.c_str(),
                  tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, 0u);
    lg.file = std::fopen((lg.path + name).c_str(), "ab");
    if (!lg.file) return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  char head[64];
  std::snprintf(head, sizeof head, "%04d-%02d-%02d %02d:%02d:%02d.%03d [%04ld] ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms), static_cast<long>(::syscall(SYS_gettid)));
  std::string line = head;
  line += LevelName(level);
  line += ' ';
  line += message;
  if (line.size() > 8189) line.resize(8189);
  line += "\r\n";
  std::fwrite(line.data(), 1, line.size(), lg.file);
  std::fflush(lg.file);
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN",
                                                "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
  return level >= 0 && level <= 6 ? kNames[level] : "LOG_INFO";
}

bool Configure(std::string_view config) {
  std::lock_guard lock(g_mutex);
  std::size_t pos = 0;
  while (pos < config.size()) {
    auto end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    const std::string line = Trim(config.substr(pos, end - pos));
    pos = end + 1;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      g_loggers.push_back(Logger{line.substr(1, line.size() - 2), "log", "./log/", false, nullptr});
    } else if (auto eq = line.find('='); eq != std::string::npos && !g_loggers.empty()) {
      const std::string k = Trim(line.substr(0, eq)), v = Trim(line.substr(eq + 1));
      if (k == "path") g_loggers.back().path = v;
      if (k == "name") g_loggers.back().name = v;
      if (k == "fileline") g_loggers.back().fileline = v != "0" && v != "false";
    }
  }
  return !g_loggers.empty();
}

LoggerId FindLogger(std::string_view key) {
  std::lock_guard lock(g_mutex);
  for (std::size_t i = 0; i < g_loggers.size(); ++i) {
    if (g_loggers[i].key == key) return static_cast<LoggerId>(i);
  }
  return kInvalidLogger;
}

bool Start() {
  std::lock_guard lock(g_mutex);
  if (g_loggers.empty()) return false;
  Logger& lg = g_loggers.front();
  WriteLine(lg, kAlarm, "-----------------  log4z thread started!   ----------------------------");
  for (std::size_t i = 0; i < g_loggers.size(); ++i) {
    const auto& l = g_loggers[i];
    WriteLine(lg, kAlarm, "logger id=" + std::to_string(i) + " key=" + l.key + " name=" + l.name + " path=" + l.path +
                              " level=1 display=true");
  }
  return true;
}

void Stop() {
  std::lock_guard lock(g_mutex);
  for (auto& l : g_loggers) {
    if (l.file) std::fclose(l.file);
    l.file = nullptr;
  }
}

bool IsEnabled(LoggerId logger, Level level) {
  std::lock_guard lock(g_mutex);
  return logger >= 0 && static_cast<std::size_t>(logger) < g_loggers.size() && level >= kDebug;
}

void Push(LoggerId logger, Level level, std::string_view message, const char*, int) {
  std::lock_guard lock(g_mutex);
  if (logger < 0 || static_cast<std::size_t>(logger) >= g_loggers.size()) return;
  WriteLine(g_loggers[static_cast<std::size_t>(logger)], level, message);
}

void SetClockForTesting(Clock clock) {
  std::lock_guard lock(g_mutex);
  g_clock = std::move(clock);
}

void ResetForTesting() {
  Stop();
  std::lock_guard lock(g_mutex);
  g_loggers.clear();
}

}  // namespace cvn::logkit
