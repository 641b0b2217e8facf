// The logging kit's queued writer.
//
// A producer (any thread) formats the whole line into a stack buffer without holding a lock,
// then appends it, under one briefly held mutex, to the pending batch: one contiguous byte
// buffer plus a small descriptor per record. The writer thread swaps the pending batch with its
// own emptied one (double buffering; both keep their capacity, so steady logging allocates
// nothing) and writes each run of consecutive lines that go to the same file with one write().
// Lines go straight to the file descriptor, with no buffer of our own in between: when the
// queue is empty everything has reached the operating system, which is the flush.
#include "platform/logkit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace cvn::logkit {
namespace {

constexpr std::size_t kMaxLoggers = 16;
constexpr std::size_t kMaxLine = 8189;                  // bytes before "\r\n"
constexpr std::uint64_t kFileSizeLimit = 100ull << 20;  // a file past this starts the next index
constexpr std::size_t kQueueBytes = 8u << 20;           // producers wait beyond this
constexpr std::size_t kMaxFileLine = 512;               // the " file:line" suffix at most
constexpr std::string_view kStartedText = "-----------------  log4z thread started!   ----------------------------";

struct LoggerSlot {
  // Read by producers without a lock.
  std::atomic<bool> enabled{false};
  std::atomic<int> level{kDebug};
  std::atomic<bool> fileline{true};
  // Guarded by Kit::configMutex.
  std::string key;
  std::string name;
  std::string path;
  bool display = true;
};

// One queued line: its bytes follow the previous record's in Batch::text.
struct RecordInfo {
  std::uint32_t length;  // with "\r\n"
  std::uint32_t logger;
  std::int32_t day;     // local date as YYYYMMDD, decides the day rollover
  std::int64_t second;  // seconds since the epoch, for the name of a file this record opens
};

struct Batch {
  std::string text;
  std::vector<RecordInfo> records;
  bool empty() const { return records.empty(); }
  void clear() {
    text.clear();
    records.clear();
  }
};

struct Kit {
  std::mutex configMutex;
  std::array<LoggerSlot, kMaxLoggers> loggers;
  std::atomic<int> loggerCount{0};  // slots [0, count) are in use; grows under configMutex

  std::atomic<bool> useTestClock{false};
  std::mutex clockMutex;
  Clock testClock;  // guarded by clockMutex

  std::mutex lifecycleMutex;            // serialises Start, Stop and ResetForTesting
  std::thread writer;                   // guarded by lifecycleMutex
  std::atomic<pid_t> writerProcess{0};  // the process that started the writer
  bool atExitRegistered = false;

  std::mutex queueMutex;
  std::condition_variable dataReady;  // the writer waits for records or the stop request
  std::condition_variable spaceFree;  // producers wait for room; Start waits for writerReady
  Batch pending;                      // the rest guarded by queueMutex
  bool writerRunning = false;
  bool writerIdle = false;
  bool writerReady = false;
  bool stopRequested = false;
  int producersWaiting = 0;
};

// Holds its value for the whole process and never destroys it: other objects' destructors may
// still log while the process exits.
template <class T>
union NoDestructor {
  NoDestructor() : value() {}
  // Not `= default`: in a union whose member has a destructor, that would be a deleted one.
  ~NoDestructor() {}  // NOLINT(modernize-use-equals-default)
  T value;
};

Kit& TheKit() {
  static NoDestructor<Kit> kit;
  return kit.value;
}

std::chrono::system_clock::time_point Now() {
  Kit& kit = TheKit();
  if (kit.useTestClock.load(std::memory_order_acquire)) {
    std::lock_guard lock(kit.clockMutex);
    if (kit.testClock) return kit.testClock();
  }
  return std::chrono::system_clock::now();
}

std::tm LocalTime(std::int64_t second) {
  std::tm tm{};
  const auto t = static_cast<std::time_t>(second);
  if (::localtime_r(&t, &tm) == nullptr) tm = std::tm{};
  return tm;
}

// The formatted "YYYY-MM-DD hh:mm:ss" of the last second this thread logged in.
struct SecondStamp {
  std::int64_t second = std::numeric_limits<std::int64_t>::min();
  std::int32_t day = 0;
  char text[20] = {};
};

// "[0412] " for this thread, made once.
struct ThreadTag {
  char text[32] = {};
  std::size_t length = 0;
};

thread_local SecondStamp t_stamp;
thread_local ThreadTag t_tag;

const SecondStamp& StampFor(std::int64_t second) {
  if (t_stamp.second != second) {
    const std::tm tm = LocalTime(second);
    char text[64];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::memcpy(t_stamp.text, text, 19);
    t_stamp.day = (tm.tm_year + 1900) * 10000 + (tm.tm_mon + 1) * 100 + tm.tm_mday;
    t_stamp.second = second;
  }
  return t_stamp;
}

const ThreadTag& TagOfThisThread() {
  if (t_tag.length == 0) {
    const int n = std::snprintf(t_tag.text, sizeof t_tag.text, "[%04ld] ", static_cast<long>(::gettid()));
    t_tag.length = n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  return t_tag;
}

// The length of the well-formed UTF-8 sequence that starts `text` at `i` (lead byte 0x80 or
// above), or 0 when the bytes there are not one.
std::size_t Utf8Length(std::string_view text, std::size_t i) {
  const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char lead = at(i);
  std::size_t length = 0;
  unsigned char low = 0x80, high = 0xBF;  // the allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;   // no overlong forms
    if (lead == 0xED) high = 0x9F;  // no surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (text.size() - i < length || at(i + 1) < low || at(i + 1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if ((at(i + k) & 0xC0) != 0x80) return 0;
  }
  return length;
}

// Copies a message into `out` (at most `room` bytes) with everything that is not printable text
// written as an escape, so that no message can end a line, forge a record or send a terminal
// its control sequences: "\t", "\n", "\r" for tab, line feed and carriage return; "\xHH" for the
// other C0 controls, DEL and bytes outside a well-formed UTF-8 sequence; "\u0080" to "\u009f"
// for the C1 controls. Printable text, any script, is copied byte for byte. Never cuts inside a
// character or an escape. Returns the bytes written.
std::size_t CopyEscaped(char* out, std::size_t room, std::string_view message) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::size_t used = 0;
  std::size_t i = 0;
  while (i < message.size()) {
    // A run of plain ASCII goes over as it is.
    std::size_t run = i;
    while (run < message.size()) {
      const auto c = static_cast<unsigned char>(message[run]);
      if (c < 0x20 || c >= 0x7F) break;
      ++run;
    }
    if (run > i) {
      const std::size_t take = std::min(run - i, room - used);
      std::memcpy(out + used, message.data() + i, take);
      used += take;
      if (take < run - i) return used;
      i = run;
      continue;
    }
    const auto c = static_cast<unsigned char>(message[i]);
    char escape[8];
    std::size_t escapeLength = 0;
    std::size_t consumed = 1;
    if (c == '\t' || c == '\n' || c == '\r') {
      escape[0] = '\\';
      escape[1] = c == '\t' ? 't' : c == '\n' ? 'n' : 'r';
      escapeLength = 2;
    } else if (c >= 0x80) {
      const std::size_t length = Utf8Length(message, i);
      const auto second = length == 2 ? static_cast<unsigned char>(message[i + 1]) : 0;
      if (length > 0 && !(c == 0xC2 && second <= 0x9F)) {
        if (room - used < length) return used;
        std::memcpy(out + used, message.data() + i, length);
        used += length;
        i += length;
        continue;
      }
      if (length == 2) {                  // a C1 control, U+0080 to U+009F
        std::copy_n("\\u00", 4, escape);  // no terminator: escapeLength counts
        escape[4] = kHex[second >> 4];
        escape[5] = kHex[second & 0x0F];
        escapeLength = 6;
        consumed = 2;
      }
    }
    if (escapeLength == 0) {  // other controls and stray bytes
      escape[0] = '\\';
      escape[1] = 'x';
      escape[2] = kHex[c >> 4];
      escape[3] = kHex[c & 0x0F];
      escapeLength = 4;
    }
    if (room - used < escapeLength) return used;
    std::memcpy(out + used, escape, escapeLength);
    used += escapeLength;
    i += consumed;
  }
  return used;
}

// Formats one line ending in "\r\n" into `out` (room for kMaxLine + 2 bytes).
RecordInfo FormatLine(char* out, LoggerId logger, Level level, std::string_view message, const char* file, int line,
                      std::chrono::system_clock::time_point now) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  std::int64_t second = ms / 1000;
  std::int64_t milli = ms % 1000;
  if (milli < 0) {
    milli += 1000;
    --second;
  }
  const SecondStamp& stamp = StampFor(second);
  const ThreadTag& tag = TagOfThisThread();
  const std::string_view levelName = LevelName(level);

  char* p = out;
  std::memcpy(p, stamp.text, 19);
  p += 19;
  *p++ = '.';
  *p++ = static_cast<char>('0' + milli / 100);
  *p++ = static_cast<char>('0' + milli / 10 % 10);
  *p++ = static_cast<char>('0' + milli % 10);
  *p++ = ' ';
  std::memcpy(p, tag.text, tag.length);
  p += tag.length;
  std::memcpy(p, levelName.data(), levelName.size());
  p += levelName.size();
  *p++ = ' ';

  char suffix[kMaxFileLine];
  std::size_t suffixLength = 0;
  if (file != nullptr) {
    const int n = std::snprintf(suffix, sizeof suffix, " %s:%d", file, line);
    if (n > 0) suffixLength = std::min(static_cast<std::size_t>(n), sizeof suffix - 1);
  }
  const std::size_t used = static_cast<std::size_t>(p - out);
  const std::size_t room = kMaxLine - used - std::min(suffixLength, kMaxLine - used);
  p += CopyEscaped(p, room, message);
  suffixLength = std::min(suffixLength, kMaxLine - static_cast<std::size_t>(p - out));
  std::memcpy(p, suffix, suffixLength);
  p += suffixLength;
  *p++ = '\r';
  *p++ = '\n';
  return RecordInfo{static_cast<std::uint32_t>(p - out), static_cast<std::uint32_t>(logger), stamp.day, second};
}

// Adds a line to a batch; on failure (out of memory) the batch is left as it was.
void AppendTo(Batch& batch, const RecordInfo& info, const char* line) {
  batch.records.push_back(info);
  try {
    batch.text.append(line, info.length);
  } catch (...) {
    batch.records.pop_back();
    throw;
  }
}

// Queues one formatted line. Waits while the queue is full and a writer will make room.
void Enqueue(const RecordInfo& info, const char* line) {
  Kit& kit = TheKit();
  bool wake = false;
  {
    std::unique_lock lock(kit.queueMutex);
    if (kit.pending.text.size() + info.length > kQueueBytes) {
      ++kit.producersWaiting;
      kit.spaceFree.wait(lock,
                         [&] { return kit.pending.text.size() + info.length <= kQueueBytes || !kit.writerRunning; });
      --kit.producersWaiting;
      if (kit.pending.text.size() + info.length > kQueueBytes) return;  // no writer: dropped
    }
    try {
      AppendTo(kit.pending, info, line);
    } catch (...) {  // out of memory: the record is lost, the program goes on
      return;
    }
    if (kit.writerIdle) {
      kit.writerIdle = false;
      wake = true;
    }
  }
  if (wake) kit.dataReady.notify_one();
}

// The log files, one per logger. Used by the writer thread only.
class LogFiles {
 public:
  LogFiles() { program_ = std::filesystem::path(fs::ModuleHostPath()).stem().string(); }

  void Write(const Batch& batch) {
    ++batchNumber_;
    const char* text = batch.text.data();
    std::size_t pos = 0;
    File* run = nullptr;
    std::uint32_t runLogger = 0;
    std::size_t runStart = 0;
    std::size_t runLength = 0;
    for (const RecordInfo& r : batch.records) {
      if (run != nullptr && (r.logger != runLogger || r.day != run->day || run->size + runLength > kFileSizeLimit)) {
        WriteRun(*run, text + runStart, runLength);
        run = nullptr;
      }
      if (run == nullptr && r.logger < files_.size() && Ensure(files_[r.logger], r)) {
        run = &files_[r.logger];
        runLogger = r.logger;
        runStart = pos;
        runLength = 0;
      }
      if (run != nullptr) runLength += r.length;
      pos += r.length;
    }
    if (run != nullptr) WriteRun(*run, text + runStart, runLength);
  }

  void CloseAll() {
    for (File& f : files_) f = File{};
  }

 private:
  struct File {
    UniqueFd fd;
    std::int32_t day = -1;
    unsigned index = 0;
    std::uint64_t size = 0;
    std::uint64_t failedInBatch = 0;  // no second attempt within the same batch
    std::uint32_t logger = 0;
  };

  // Makes sure the record's logger has the right file open: a new day starts index 000, a file
  // past the size limit the next index.
  bool Ensure(File& f, const RecordInfo& r) {
    if (f.day != r.day) {
      f.fd.Reset();
      f.day = r.day;
      f.index = 0;
    } else if (f.fd && f.size > kFileSizeLimit) {
      f.fd.Reset();
      ++f.index;
    }
    if (f.fd) return true;
    if (f.failedInBatch == batchNumber_) return false;
    f.logger = r.logger;
    if (Open(f, r.second)) return true;
    f.failedInBatch = batchNumber_;
    return false;
  }

  bool Open(File& f, std::int64_t second) {
    std::string name;
    std::string folder;
    {
      Kit& kit = TheKit();
      std::lock_guard lock(kit.configMutex);
      name = kit.loggers[f.logger].name;
      folder = kit.loggers[f.logger].path;
    }
    const std::optional<std::string> host = HostFolder(folder);
    if (!host) return false;
    if (!file::CreateFolders(*host)) {
      TellOnce("cannot create the log folder " + *host);
      return false;
    }
    const std::tm tm = LocalTime(second);
    // An existing file of the same name that is already past the limit is skipped, and so is a
    // name taken by something that is not a plain file (a link planted at the name the next
    // minute will use is never written through).
    for (int attempt = 0; attempt < 1000; ++attempt, ++f.index) {
      std::string fileName(program_.size() + name.size() + 64, '\0');
      const int n =
          std::snprintf(fileName.data(), fileName.size(), "%s_%s_%04d%02d%02d%02d%02d_%03u.log", program_.c_str(),
                        name.c_str(), tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, f.index);
      if (n <= 0) return false;
      fileName.resize(std::min(static_cast<std::size_t>(n), fileName.size() - 1));
      const std::string full = *host + fileName;
      UniqueFd fd = file::OpenForWriting(full, file::Create::kAppend, 0644);
      if (!fd && (errno == ELOOP || errno == EINVAL || errno == EISDIR)) continue;
      if (!fd) {
        TellOnce("cannot open the log file " + full);
        return false;
      }
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0) return false;
      if (static_cast<std::uint64_t>(st.st_size) > kFileSizeLimit) continue;
      f.fd = std::move(fd);
      f.size = static_cast<std::uint64_t>(st.st_size);
      return true;
    }
    return false;
  }

  // Says on standard error, once per run, that records are being dropped and why: a log that
  // stays empty must not go unexplained.
  void TellOnce(const std::string& what) {
    if (told_) return;
    told_ = true;
    std::fprintf(stderr, "log: %s: %s; records that cannot be written are dropped\n", what.c_str(),
                 std::strerror(errno));
  }

  // The configured folder as a POSIX folder name ending in '/'. A plain relative or absolute
  // POSIX path is used as it is (the system resolves it against the current folder); one with a
  // drive letter or backslashes goes through the drive mapping.
  static std::optional<std::string> HostFolder(const std::string& folder) {
    std::string host;
    const bool drive = folder.size() >= 2 && folder[1] == ':';
    if (drive || folder.find('\\') != std::string::npos) {
      std::optional<std::string> mapped = paths::ToHost(std::string_view(folder));
      if (!mapped) return std::nullopt;
      host = std::move(*mapped);
    } else {
      host = folder.empty() ? "." : folder;
    }
    if (host.back() != '/') host += '/';
    return host;
  }

  void WriteRun(File& f, const char* data, std::size_t length) {
    std::size_t written = 0;
    if (file::WriteAll(f.fd.get(), std::string_view(data, length), &written)) {
      f.size += length;
      return;
    }
    // Disk full or the file gone bad: the records of this run are dropped whole. The part that
    // did reach the file is cut off again, so no half record is left for the next to run into;
    // a later batch opens the file again.
    TellOnce("cannot write the log file");
    if (written > 0 && ::ftruncate(f.fd.get(), static_cast<off_t>(f.size)) != 0) f.size += written;
    f.fd.Reset();
    f.failedInBatch = batchNumber_;
  }

  std::string program_;
  bool told_ = false;
  std::array<File, kMaxLoggers> files_;
  std::uint64_t batchNumber_ = 0;
};

// The writer thread: the kit's own records first, then every queued batch in order. A stop
// request ends it after one more batch, which holds every record queued before the request (a
// thread that keeps logging cannot hold Stop up; what it queues later waits for a next Start).
void WriterMain() {
  Kit& kit = TheKit();
  Batch batch;
  try {
    LogFiles files;
    {
      std::vector<std::string> texts{std::string(kStartedText)};
      bool firstEnabled = false;
      {
        std::lock_guard lock(kit.configMutex);
        const int count = kit.loggerCount.load(std::memory_order_relaxed);
        firstEnabled = count > 0 && kit.loggers[0].enabled.load(std::memory_order_relaxed);
        for (int i = 0; i < count; ++i) {
          const LoggerSlot& s = kit.loggers[static_cast<std::size_t>(i)];
          texts.push_back("logger id=" + std::to_string(i) + " key=" + s.key + " name=" + s.name + " path=" + s.path +
                          " level=" + std::to_string(s.level.load(std::memory_order_relaxed)) +
                          " display=" + (s.display ? "true" : "false"));
        }
      }
      if (firstEnabled) {
        std::vector<char> line(kMaxLine + 2);
        const auto now = Now();
        for (const std::string& text : texts) {
          AppendTo(batch, FormatLine(line.data(), 0, kAlarm, text, nullptr, 0, now), line.data());
        }
        files.Write(batch);
        batch.clear();
      }
    }
    {
      std::lock_guard lock(kit.queueMutex);
      kit.writerReady = true;
    }
    kit.spaceFree.notify_all();

    for (bool last = false; !last;) {
      {
        std::unique_lock lock(kit.queueMutex);
        while (kit.pending.empty() && !kit.stopRequested) {
          kit.writerIdle = true;
          kit.dataReady.wait(lock);
        }
        kit.writerIdle = false;
        last = kit.stopRequested;
        std::swap(kit.pending, batch);
        if (kit.producersWaiting > 0) kit.spaceFree.notify_all();
      }
      files.Write(batch);
      batch.clear();
    }
    files.CloseAll();
  } catch (...) {
    // Only memory exhaustion gets here; logging ends, the program goes on.
  }
  {
    std::lock_guard lock(kit.queueMutex);
    kit.writerRunning = false;
    kit.writerReady = true;
    kit.writerIdle = false;
  }
  kit.spaceFree.notify_all();
}

// Runs at std::exit, e.g. after a start-up failure ends the process early, so the records that
// explain the failure still reach the file. A forked child that calls exit() has no writer thread
// (only its copy of the handle) and must not wait for it, nor for a lock held at the fork.
void StopAtExit() {
  if (TheKit().writerProcess.load() == ::getpid()) Stop();
}

std::string Trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return s;
}

std::optional<bool> ParseBool(const std::string& v) {
  const std::string l = Lower(v);
  if (l == "1" || l == "true" || l == "yes" || l == "on") return true;
  if (l == "0" || l == "false" || l == "no" || l == "off") return false;
  return std::nullopt;
}

std::optional<int> ParseLevel(const std::string& v) {
  if (v.size() == 1 && v[0] >= '0' && v[0] <= '6') return v[0] - '0';
  std::string l = Lower(v);
  if (l.rfind("log_", 0) == 0) l.erase(0, 4);
  static constexpr std::string_view kShort[] = {"trace", "debug", "info", "warn", "error", "alarm", "fatal"};
  for (int i = 0; i < 7; ++i) {
    if (l == kShort[i]) return i;
  }
  return std::nullopt;
}

}  // namespace

std::string_view LevelName(Level level) {
  static constexpr std::string_view kNames[] = {"LOG_TRACE", "LOG_DEBUG", "LOG_INFO", "LOG_WARN",
                                                "LOG_ERROR", "LOG_ALARM", "LOG_FATAL"};
  return level >= 0 && level <= 6 ? kNames[level] : "LOG_INFO";
}

bool Configure(std::string_view config) {
  Kit& kit = TheKit();
  std::lock_guard lock(kit.configMutex);
  LoggerSlot* current = nullptr;
  bool defined = false;
  std::size_t pos = 0;
  while (pos < config.size()) {
    auto end = config.find('\n', pos);
    if (end == std::string_view::npos) end = config.size();
    const std::string line = Trim(config.substr(pos, end - pos));
    pos = end + 1;
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (line.size() > 2 && line.front() == '[' && line.back() == ']') {
      const std::string key = Trim(std::string_view(line).substr(1, line.size() - 2));
      const int count = kit.loggerCount.load(std::memory_order_relaxed);
      current = nullptr;
      for (int i = 0; i < count; ++i) {
        if (kit.loggers[static_cast<std::size_t>(i)].key == key) current = &kit.loggers[static_cast<std::size_t>(i)];
      }
      if (current == nullptr && key.empty()) continue;
      if (current == nullptr && static_cast<std::size_t>(count) < kMaxLoggers) {
        current = &kit.loggers[static_cast<std::size_t>(count)];
        current->key = key;
        current->name = "log";
        current->path = "./log/";
        current->display = true;
        current->level.store(kDebug, std::memory_order_relaxed);
        current->fileline.store(true, std::memory_order_relaxed);
        current->enabled.store(true, std::memory_order_relaxed);
        kit.loggerCount.store(count + 1, std::memory_order_release);
      }
      defined = defined || current != nullptr;
      continue;
    }
    const auto eq = line.find('=');
    if (current == nullptr || eq == std::string::npos) continue;
    const std::string k = Lower(Trim(std::string_view(line).substr(0, eq)));
    const std::string v = Trim(std::string_view(line).substr(eq + 1));
    if (k == "path") {
      current->path = v.empty() ? "./" : v;
      if (current->path.back() != '/' && current->path.back() != '\\') current->path += '/';
    } else if (k == "name") {
      if (!v.empty()) current->name = v;
    } else if (k == "level") {
      if (auto level = ParseLevel(v)) current->level.store(*level, std::memory_order_relaxed);
    } else if (k == "fileline") {
      if (auto b = ParseBool(v)) current->fileline.store(*b, std::memory_order_relaxed);
    } else if (k == "display") {
      if (auto b = ParseBool(v)) current->display = *b;
    } else if (k == "enable") {
      if (auto b = ParseBool(v)) current->enabled.store(*b, std::memory_order_relaxed);
    }
  }
  return defined;
}

LoggerId FindLogger(std::string_view key) {
  Kit& kit = TheKit();
  std::lock_guard lock(kit.configMutex);
  const int count = kit.loggerCount.load(std::memory_order_relaxed);
  for (int i = 0; i < count; ++i) {
    if (kit.loggers[static_cast<std::size_t>(i)].key == key) return i;
  }
  return kInvalidLogger;
}

bool Start() {
  Kit& kit = TheKit();
  std::lock_guard life(kit.lifecycleMutex);
  if (kit.writer.joinable()) return true;
  if (kit.loggerCount.load(std::memory_order_acquire) == 0) return false;
  {
    std::lock_guard lock(kit.queueMutex);
    kit.stopRequested = false;
    kit.writerReady = false;
    kit.writerRunning = true;
  }
  try {
    kit.writer = std::thread(WriterMain);
    kit.writerProcess = ::getpid();
  } catch (...) {
    std::lock_guard lock(kit.queueMutex);
    kit.writerRunning = false;
    return false;
  }
  if (!kit.atExitRegistered) kit.atExitRegistered = std::atexit(StopAtExit) == 0;
  std::unique_lock lock(kit.queueMutex);
  kit.spaceFree.wait(lock, [&] { return kit.writerReady; });
  return true;
}

void Stop() {
  Kit& kit = TheKit();
  std::lock_guard life(kit.lifecycleMutex);
  if (!kit.writer.joinable()) return;
  {
    std::lock_guard lock(kit.queueMutex);
    kit.stopRequested = true;
  }
  kit.dataReady.notify_one();
  kit.writer.join();
  std::lock_guard lock(kit.queueMutex);
  kit.stopRequested = false;
}

bool IsEnabled(LoggerId logger, Level level) {
  Kit& kit = TheKit();
  if (logger < 0 || logger >= kit.loggerCount.load(std::memory_order_acquire)) return false;
  const LoggerSlot& slot = kit.loggers[static_cast<std::size_t>(logger)];
  return slot.enabled.load(std::memory_order_relaxed) && level >= slot.level.load(std::memory_order_relaxed);
}

void Push(LoggerId logger, Level level, std::string_view message, const char* file, int line) {
  Kit& kit = TheKit();
  if (logger < 0 || logger >= kit.loggerCount.load(std::memory_order_acquire)) return;
  const LoggerSlot& slot = kit.loggers[static_cast<std::size_t>(logger)];
  if (!slot.enabled.load(std::memory_order_relaxed)) return;
  const bool withPlace = slot.fileline.load(std::memory_order_relaxed) && file != nullptr;
  char buffer[kMaxLine + 2];
  const RecordInfo info = FormatLine(buffer, logger, level, message, withPlace ? file : nullptr, line, Now());
  Enqueue(info, buffer);
}

void SetClockForTesting(Clock clock) {
  Kit& kit = TheKit();
  std::lock_guard lock(kit.clockMutex);
  kit.useTestClock.store(static_cast<bool>(clock), std::memory_order_release);
  kit.testClock = std::move(clock);
}

void ResetForTesting() {
  Stop();
  Kit& kit = TheKit();
  {
    std::lock_guard lock(kit.configMutex);
    for (LoggerSlot& s : kit.loggers) {
      s.enabled.store(false, std::memory_order_relaxed);
      s.key.clear();
      s.name.clear();
      s.path.clear();
    }
    kit.loggerCount.store(0, std::memory_order_release);
  }
  {
    std::lock_guard lock(kit.queueMutex);
    kit.pending.clear();
  }
  SetClockForTesting(nullptr);
}

}  // namespace cvn::logkit
