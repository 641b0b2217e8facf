#include "platform/logkit.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/file.h"
#include "support/fixtures.h"

namespace cvn::logkit {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The launcher's own configuration: four lines, each ending in one blank and a line feed.
constexpr std::string_view kLauncherConfig = "[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n";
constexpr std::string_view kStarted = "-----------------  log4z thread started!   ----------------------------";
constexpr std::string_view kDescription = "logger id=0 key=Main name=log path=./cvn/logs/ level=1 display=true";
constexpr std::uint64_t kLimit = 100ull << 20;

// Milliseconds since the epoch of a local date and time.
std::int64_t LocalMs(int year, int month, int day, int hour, int minute, int second, int milli) {
  std::tm tm{};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  return static_cast<std::int64_t>(std::mktime(&tm)) * 1000 + milli;
}

// The kernel id of the calling thread, zero-padded the way the lines carry it.
std::string ThreadTag() {
  std::string tid = stdfs::read_symlink("/proc/thread-self").filename().string();
  if (tid.size() < 4) tid.insert(0, 4 - tid.size(), '0');
  return "[" + tid + "]";
}

// The bytes of a file from `offset` on (the size test's files are 100 MiB, mostly holes).
std::string ReadFrom(const std::string& path, std::uint64_t offset) {
  std::ifstream in(path, std::ios::binary);
  in.seekg(static_cast<std::streamoff>(offset));
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto end = text.find("\r\n", pos);
    if (end == std::string::npos) {
      lines.push_back(text.substr(pos) + "<no CR LF>");
      break;
    }
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 2;
  }
  return lines;
}

class LogKitTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetForTesting();
    previous_ = stdfs::current_path();
    stdfs::current_path(dir_.path());
  }
  void TearDown() override {
    ResetForTesting();
    stdfs::current_path(previous_);
  }

  void UseTestClock(std::int64_t ms) {
    nowMs_ = ms;
    SetClockForTesting(
        [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(nowMs_.load())); });
  }

  // The log files of a folder, by name.
  std::vector<std::string> LogFiles(const std::string& folder = "cvn/logs") const {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : stdfs::directory_iterator(dir_ / folder, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::string Read(const std::string& relative) const { return test::ReadFile(dir_ / relative); }

  // The writer thread's "[tid]" from the first line of a file (it writes the kit's records).
  static std::string WriterTag(const std::string& content) {
    const auto open = content.find('[');
    const auto close = content.find(']');
    if (open != 24 || close == std::string::npos) return "<no tag>";
    return content.substr(open, close - open + 1);
  }

  // Logs each message as one record of logger 0, stops, and checks the line each became (after
  // the kit's own two records) in the one log file.
  struct Written {
    std::string message;
    std::string written;  // after `prefix`
  };
  template <std::size_t N>
  void ExpectRecords(const Written (&cases)[N], const std::string& prefix) {
    for (const auto& c : cases) Push(0, kInfo, c.message, "f", 1);
    Stop();
    const auto lines = SplitLines(Read("cvn/logs/" + LogFiles().at(0)));
    ASSERT_EQ(lines.size(), 2 + N);
    for (std::size_t i = 0; i < N; ++i) EXPECT_EQ(lines[2 + i], prefix + cases[i].written) << "case " << i;
  }

  test::TempDir dir_{"logkit"};
  stdfs::path previous_;
  std::atomic<std::int64_t> nowMs_{0};
};

TEST_F(LogKitTest, LauncherConfigurationWritesExactLinesIntoNamedFile) {
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 42));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_EQ(FindLogger("Main"), 0);
  EXPECT_EQ(FindLogger("Other"), kInvalidLogger);
  EXPECT_FALSE(IsEnabled(0, kTrace));
  EXPECT_TRUE(IsEnabled(0, kInfo));
  EXPECT_FALSE(IsEnabled(1, kInfo));
  ASSERT_TRUE(Start());
  // The folder exists once Start returns: the launcher writes into ./cvn right after.
  EXPECT_TRUE(stdfs::is_directory(dir_ / "cvn/logs"));

  Push(0, kInfo, "work:C:\\Games\\vexa\\cvn", "QMVLaunch", 163);
  nowMs_ = LocalMs(2024, 3, 2, 9, 6, 0, 5);
  Push(0, kWarn, "\xe6\xad\xa3\xe5\x9c\xa8\xe5\xae\x89\xe8\xa3\x85...", "MainDlg", 1);
  Stop();

  ASSERT_EQ(LogFiles(), std::vector<std::string>{"logkit_test_log_202403020905_000.log"});
  const std::string content = Read("cvn/logs/logkit_test_log_202403020905_000.log");
  const std::string writer = WriterTag(content);
  EXPECT_GE(writer.size(), 6u) << writer;
  const std::string me = ThreadTag();
  EXPECT_EQ(content, "2024-03-02 09:05:07.042 " + writer + " LOG_ALARM " + std::string(kStarted) + "\r\n" +
                         "2024-03-02 09:05:07.042 " + writer + " LOG_ALARM " + std::string(kDescription) + "\r\n" +
                         "2024-03-02 09:05:07.042 " + me + " LOG_INFO work:C:\\Games\\vexa\\cvn\r\n" +
                         "2024-03-02 09:06:00.005 " + me +
                         " LOG_WARN \xe6\xad\xa3\xe5\x9c\xa8\xe5\xae\x89\xe8\xa3\x85...\r\n");
}

TEST_F(LogKitTest, NewLocalDayStartsNewFileAtIndexZero) {
  UseTestClock(LocalMs(2024, 3, 2, 23, 59, 59, 900));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  Push(0, kInfo, "before midnight", "f", 1);
  nowMs_ = LocalMs(2024, 3, 3, 0, 0, 0, 1);
  Push(0, kInfo, "after midnight", "f", 2);
  Stop();

  ASSERT_EQ(LogFiles(),
            (std::vector<std::string>{"logkit_test_log_202403022359_000.log", "logkit_test_log_202403030000_000.log"}));
  const auto first = SplitLines(Read("cvn/logs/logkit_test_log_202403022359_000.log"));
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[2], "2024-03-02 23:59:59.900 " + ThreadTag() + " LOG_INFO before midnight");
  EXPECT_EQ(Read("cvn/logs/logkit_test_log_202403030000_000.log"),
            "2024-03-03 00:00:00.001 " + ThreadTag() + " LOG_INFO after midnight\r\n");
}

TEST_F(LogKitTest, FilePastHundredMebibytesContinuesWithNextIndex) {
  // An existing file of the minute the run starts in, sparse, 1000 bytes short of the limit:
  // the kit appends to it and counts from its size.
  const std::string first = "cvn/logs/logkit_test_log_202403020905_000.log";
  test::WriteFile(dir_ / first, "");
  stdfs::resize_file(dir_ / first, kLimit - 1000);
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 0));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  const std::uint64_t afterStart = stdfs::file_size(dir_ / first);
  ASSERT_GT(afterStart, kLimit - 1000);

  // A record that fills the file to exactly the limit, one that still goes there (the file is
  // not past the limit yet), and one that starts the next index with a fresh minute stamp.
  nowMs_ = LocalMs(2024, 3, 2, 9, 7, 0, 0);
  const std::string prefix = "2024-03-02 09:07:00.000 " + ThreadTag() + " LOG_INFO ";
  Push(0, kInfo, std::string(kLimit - afterStart - prefix.size() - 2, 'x'), "f", 1);
  Push(0, kInfo, "still here", "f", 2);
  Push(0, kInfo, "next file", "f", 3);
  Stop();

  ASSERT_EQ(LogFiles(),
            (std::vector<std::string>{"logkit_test_log_202403020905_000.log", "logkit_test_log_202403020907_001.log"}));
  const std::string stillHere = prefix + "still here\r\n";
  EXPECT_EQ(stdfs::file_size(dir_ / first), kLimit + stillHere.size());
  EXPECT_EQ(ReadFrom(dir_ / first, kLimit - 5), "xxx\r\n" + stillHere);
  EXPECT_EQ(Read("cvn/logs/logkit_test_log_202403020907_001.log"), prefix + "next file\r\n");
}

TEST_F(LogKitTest, FourThreadsLoseNothingAndKeepEachThreadsOrder) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 20000;
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  std::vector<std::string> tags(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t, &tags] {
        tags[static_cast<std::size_t>(t)] = ThreadTag();
        for (int i = 0; i < kPerThread; ++i) {
          // std::string("t").append: `"t" + std::string` trips GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
          Push(0, kInfo,
               std::string("t").append(std::to_string(t)) + " " + std::to_string(i) + " payload-payload-payload", "f",
               i);
        }
      });
    }
  }
  Stop();

  std::string all;
  for (const auto& name : LogFiles()) all += Read("cvn/logs/" + name);  // more than one only across midnight
  std::vector<int> next(kThreads, 0);
  int kit = 0;
  for (const std::string& line : SplitLines(all)) {
    const auto info = line.find(" LOG_INFO t");
    if (info == std::string::npos) {
      ++kit;
      continue;
    }
    const int t = line[info + 11] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string expected = tags[static_cast<std::size_t>(t)] + " LOG_INFO t" + std::to_string(t) + " " +
                                 std::to_string(next[static_cast<std::size_t>(t)]) + " payload-payload-payload";
    ASSERT_EQ(line.substr(24), expected);
    ++next[static_cast<std::size_t>(t)];
  }
  EXPECT_EQ(kit, 2);
  EXPECT_EQ(next, std::vector<int>(kThreads, kPerThread));
}

TEST_F(LogKitTest, QueuesBeforeStartIgnoresRepeatsAndStopDrainsEverything) {
  Stop();  // never started: nothing happens
  ASSERT_TRUE(Configure(kLauncherConfig));
  Push(0, kInfo, "early", "f", 1);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(Start());  // no second writer, no second pair of kit records
  constexpr int kRecords = 50000;
  for (int i = 0; i < kRecords; ++i) Push(0, kInfo, std::string("r").append(std::to_string(i)), "f", i);
  Stop();  // returns only once every record is in the file
  Stop();

  std::string all;
  for (const auto& name : LogFiles()) all += Read("cvn/logs/" + name);
  const auto lines = SplitLines(all);
  ASSERT_EQ(lines.size(), 3u + kRecords);
  EXPECT_NE(lines[0].find(kStarted), std::string::npos);
  EXPECT_NE(lines[1].find(kDescription), std::string::npos);
  EXPECT_TRUE(lines[2].ends_with(" LOG_INFO early")) << lines[2];
  EXPECT_TRUE(lines.back().ends_with(" LOG_INFO r" + std::to_string(kRecords - 1))) << lines.back();
}

TEST_F(LogKitTest, ExitWithoutStopStillWritesQueuedRecords) {
  // The launcher ends with exit code 1 when its configuration cannot be fetched, without
  // stopping the kit; the records explaining why must still reach the file.
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 42));
  EXPECT_EXIT(
      {
        Configure(kLauncherConfig);
        Start();
        for (int i = 0; i < 100000; ++i) Push(0, kInfo, "before exit " + std::to_string(i), "f", i);
        std::exit(1);
      },
      testing::ExitedWithCode(1), "");
  const auto lines = SplitLines(Read("cvn/logs/logkit_test_log_202403020905_000.log"));
  ASSERT_EQ(lines.size(), 100002u);
  EXPECT_TRUE(lines.back().ends_with(" LOG_INFO before exit 99999")) << lines.back();
}

TEST_F(LogKitTest, UnwritableFolderDropsRecordsAndRecoversLater) {
  // "blocked" is a file, so the folder below it cannot be made (whoever runs the test).
  test::WriteFile(dir_ / "blocked", "");
  ASSERT_TRUE(
      Configure("[Main]\npath=./ok/\nname=log\nfileline=0\n[Side]\npath=./blocked/logs/\nname=side\nfileline=0\n"));
  const LoggerId side = FindLogger("Side");
  ASSERT_EQ(side, 1);
  ASSERT_TRUE(Start());
  Push(side, kInfo, "lost", "f", 1);
  Push(0, kInfo, "marker 1", "f", 2);
  // The writer keeps order, so once the marker is written the side record has been tried.
  ASSERT_TRUE(test::WaitUntil([&] {
    const auto files = LogFiles("ok");
    return files.size() == 1 && Read("ok/" + files[0]).find("marker 1") != std::string::npos;
  }));
  EXPECT_FALSE(stdfs::exists(dir_ / "blocked/logs"));

  stdfs::remove(dir_ / "blocked");
  Push(side, kInfo, "kept", "f", 3);
  Push(0, kInfo, "marker 2", "f", 4);
  Stop();

  const auto sideFiles = LogFiles("blocked/logs");
  ASSERT_EQ(sideFiles.size(), 1u);
  EXPECT_TRUE(sideFiles[0].starts_with("logkit_test_side_")) << sideFiles[0];
  const auto lines = SplitLines(Read("blocked/logs/" + sideFiles[0]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].ends_with(" LOG_INFO kept")) << lines[0];
  const std::string main = Read("ok/" + LogFiles("ok")[0]);
  EXPECT_NE(main.find("logger id=1 key=Side name=side path=./blocked/logs/ level=1 display=true\r\n"),
            std::string::npos);
  EXPECT_NE(main.find("marker 2"), std::string::npos);
}

// Outside input reaches the log (a package name from the configuration, say): whatever it holds,
// one record stays one line, and no terminal that shows the log gets control sequences. Text
// itself, any script, is written byte for byte.
TEST_F(LogKitTest, ControlCharactersAreWrittenEscapedAndTextByteForByte) {
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 42));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  const std::string prefix = "2024-03-02 09:05:07.042 " + ThreadTag() + " LOG_INFO ";
  const std::size_t room = 8189 - prefix.size();
  const Written cases[] = {
      {"check packageName:./cvn/x.7z\r\n2024-03-02 09:05:07.042 [0412] LOG_INFO cfg check end",
       "check packageName:./cvn/x.7z\\r\\n2024-03-02 09:05:07.042 [0412] LOG_INFO cfg check end"},
      {"\x1b[2J\x1b]0;title\x07red", "\\x1b[2J\\x1b]0;title\\x07red"},
      {"tab\there, del\x7f", "tab\\there, del\\x7f"},
      {std::string("nul\0inside", 10), "nul\\x00inside"},
      {"C1 \xc2\x9b"
       "31m",
       "C1 \\u009b31m"},
      {"work:C:\\Games\\vexa\\cvn", "work:C:\\Games\\vexa\\cvn"},
      {"\xe4\xb8\x8b\xe8\xbd\xbd\xe5\xae\x8c\xe6\x88\x90 \xf0\x9f\x8e\xae \xc3\xa9t\xc3\xa9 \xc2\xa0",
       "\xe4\xb8\x8b\xe8\xbd\xbd\xe5\xae\x8c\xe6\x88\x90 \xf0\x9f\x8e\xae \xc3\xa9t\xc3\xa9 \xc2\xa0"},
      {"bytes that are no text: \xff \xc0\xaf \xed\xa0\x80 \xe4\xb8",
       "bytes that are no text: \\xff \\xc0\\xaf \\xed\\xa0\\x80 \\xe4\\xb8"},
      {std::string(room - 1, 'a') + "\n", std::string(room - 1, 'a')},  // an escape is never cut in two
  };
  ExpectRecords(cases, prefix);
}

// A log that cannot be written says so on standard error, once; a full disk leaves no half
// record in the file for the next record to run into.
TEST_F(LogKitTest, ALogThatCannotBeWrittenSaysSoAndLeavesNoHalfRecord) {
  file::FailWritesPastSizeLimit();
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 42));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  const std::string path = "cvn/logs/logkit_test_log_202403020905_000.log";
  Push(0, kInfo, "before the disk filled up", "f", 1);
  ASSERT_TRUE(test::WaitUntil([&] { return Read(path).find("filled up") != std::string::npos; }));

  const auto size = static_cast<rlim_t>(stdfs::file_size(dir_ / path));
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit full = old;
  full.rlim_cur = size + 100;  // room for one record and a half
  testing::internal::CaptureStderr();
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &full), 0);
  for (int i = 0; i < 10; ++i) Push(0, kInfo, "while the disk is full, record " + std::to_string(i), "f", 1);
  Stop();
  ::setrlimit(RLIMIT_FSIZE, &old);
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "log: cannot write the log file: File too large; records that cannot be written are dropped\n");

  ASSERT_TRUE(Start());
  Push(0, kInfo, "after", "f", 1);
  Stop();
  const auto lines = SplitLines(Read(path));
  ASSERT_GE(lines.size(), 6u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("<no CR LF>"), std::string::npos) << line;
    EXPECT_TRUE(line.starts_with("2024-03-02 09:05:07.042 [")) << line;
  }
  EXPECT_TRUE(lines.back().ends_with(" LOG_INFO after")) << lines.back();

  // A log folder that cannot be made (a file is in the way) is said once too.
  ResetForTesting();
  test::WriteFile(dir_ / "blocked", "");
  ASSERT_TRUE(Configure("[Main]\npath=./blocked/logs/\nname=log\n"));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(Start());
  Push(0, kInfo, "lost", "f", 1);
  Stop();
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "log: cannot create the log folder ./blocked/logs/: Not a directory; records that cannot be written are "
            "dropped\n");
}

TEST_F(LogKitTest, LongMessagesAreCutAt8189BytesOnCharacterBoundaries) {
  UseTestClock(LocalMs(2024, 3, 2, 9, 5, 7, 42));
  ASSERT_TRUE(Configure(kLauncherConfig));
  ASSERT_TRUE(Start());
  const std::string prefix = "2024-03-02 09:05:07.042 " + ThreadTag() + " LOG_INFO ";
  const std::size_t room = 8189 - prefix.size();
  const std::string han = "\xe4\xb8\xad";  // one character, three bytes
  const Written cases[] = {
      {std::string(room, 'a'), std::string(room, 'a')},                            // fits exactly
      {std::string(room + 500, 'b'), std::string(room, 'b')},                      // plain cut
      {std::string(room - 1, 'c') + han, std::string(room - 1, 'c')},              // character left out whole
      {std::string(room - 2, 'd') + han + "e", std::string(room - 2, 'd')},        // ditto, one byte further
      {std::string(room - 3, 'f') + han + "g", std::string(room - 3, 'f') + han},  // character ends at the limit
  };
  ExpectRecords(cases, prefix);
}

}  // namespace
}  // namespace cvn::logkit
