// The download-and-install worker and the progress poller, end to end: a local server serves
// packages made with 7z, the threads run against the real status label and progress bar while
// the test's main thread runs the UI loop.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <map>
#include <random>
#include <regex>
#include <thread>

#include "app/MainDlg.h"
#include "app/QMVLaunch.h"
#include "app/controls/Progress.h"
#include "core/install/Release.h"
#include "net/DownloadEngine.h"
#include "net/PackageParts.h"
#include "net/Sha256.h"
#include "platform/display/label.h"
#include "platform/display/ui.h"
#include "platform/file.h"
#include "platform/logkit.h"
#include "platform/paths.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_view.h"
#include "support/permissions.h"
#include "support/x_server.h"
#include "util/log.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::HttpRequest;
using test::HttpResponse;
using test::ReadFile;
using test::WriteFile;

// RunThreads' grace for a case that examines nothing the poller does after the worker's end.
constexpr std::chrono::milliseconds kPollerNotExamined{0};

const std::vector<std::string> kInstallingTexts = {"hide", "text:正在安装...", "show"};
const std::vector<std::string> kInstalledTexts = {"hide", "text:正在安装...", "show", "hide", "text:下载完成", "show"};

struct LogRecord {
  std::chrono::milliseconds time;  // since midnight
  std::string message;
};

// The local time of day, in the log's resolution.
std::chrono::milliseconds TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  return std::chrono::hours(local.tm_hour) + std::chrono::minutes(local.tm_min) + std::chrono::seconds(local.tm_sec) +
         std::chrono::milliseconds(ms);
}

struct Box {
  std::string text, caption, labelText;
  bool finishedFlag;
};

// What one run of the two threads left behind.
struct Outcomes {
  std::chrono::milliseconds started{0};  // local time of day just before the threads started
  bool workerEnded = false;
  bool pollerEnded = false;  // by itself, within a while after the worker
  unsigned pollerResult = 0;
  std::string out;  // standard output
  std::vector<std::string> labelChanges;
  std::string labelText;
  bool labelVisible = false;
  std::vector<Box> boxes;
  std::pair<int, int> range;
  int pos = 0;
  std::int32_t now = 0, total = 0;
  std::vector<LogRecord> log;  // INFO records in order
  std::vector<std::string> reports;
};

class WorkerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(test::OwnDisplay().ok()) << test::OwnDisplay().error();
    ASSERT_TRUE(ui::Init());
    // The launcher's resources (the reports' signing key among them) come from a copy of the
    // built launcher.
    resources_ = std::make_unique<test::TempDir>("worker-res");
    test::MakeLauncherCopy(*resources_ / "cvn_lx.exe");
    res::UseModuleFile(*resources_ / "cvn_lx.exe");
  }
  static void TearDownTestSuite() { resources_.reset(); }

  void SetUp() override {
    // The installation folder is the current folder, with the extraction library in ./cvn/.
    ASSERT_EQ(::chdir(install_.path().c_str()), 0);
    fs::create_directories(install_ / "cvn");
    fs::copy_file(CVN_7Z_LIBRARY, install_ / "cvn/7za.dll");

    StartLog();

    // The engine outlives every test of the program.
    g_bDownloadFinished = false;
    DownloadEngine::Instance().m_reportUrl = server_.Url("/report");

    CQMVLaunchApp& app = theApp();
    app.m_config.gamePath = server_.Url("/game.7z");
    app.m_config.packageName = "./cvn/game.7z";
    app.m_config.path = text::Narrow(paths::FromHost(game_).value());
    app.m_config.packageSha256.clear();

    ui::SetMessageBoxHookForTesting([this](const std::string& text, const std::string& caption) {
      boxes_.push_back(Box{text, caption, status_.GetText(), g_bDownloadFinished.load()});
    });
    status_.Create("下载中");
    status_.SetChangeHookForTesting([this](const std::string& change) { changes_.push_back(change); });
  }

  void TearDown() override {
    ui::SetMessageBoxHookForTesting(nullptr);
    logkit::ResetForTesting();
    g_mainLogger = logkit::kInvalidLogger;
    ASSERT_EQ(::chdir("/"), 0);
  }

  // The launcher's logging set-up, afresh.
  static void StartLog() {
    logkit::ResetForTesting();
    ASSERT_TRUE(logkit::Configure("[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n"));
    ASSERT_TRUE(logkit::Start());
    g_mainLogger = logkit::FindLogger("Main");
  }

  // A fresh start for a case of a table: folders, flag, controls, log.
  void FreshStart() {
    fs::remove_all(game_);
    fs::remove_all(install_ / "cvn");
    fs::create_directories(install_ / "cvn");
    fs::copy_file(CVN_7Z_LIBRARY, install_ / "cvn/7za.dll");
    g_bDownloadFinished = false;
    theApp().m_config.packageName = "./cvn/game.7z";
    theApp().m_config.packageSha256.clear();
    boxes_.clear();
    status_.SetText("下载中");
    changes_.clear();
    progress_.SetRange32(0, 100);
    progress_.SetPos(0);
    StartLog();
  }

  // Makes a package of the sample tree; returns its bytes. The tree 7z itself extracts from it
  // lands in reference_.
  std::string MakePackage(const std::vector<std::string>& options = {}, bool withReference = true) {
    const std::string src = work_ / "src";
    if (!fs::exists(src)) test::MakeSampleTree(src);
    const std::string archive = work_ / ("p" + std::to_string(packages_++) + ".7z");
    std::vector<std::string> args{"a", archive};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("*");
    test::SevenZip(args, src);
    if (withReference) {
      fs::remove_all(reference_);
      test::SevenZip({"x", "-o" + reference_, archive}, work_.path());
    }
    return ReadFile(archive);
  }

  // Runs the worker and the poller to the worker's end, with the UI loop on this thread, then
  // gives the poller `pollerGrace` to end by itself before stopping it (kPollerNotExamined: a
  // case that looks at nothing of the poller's stops it at once). The worker's two pauses are
  // left out unless a test measures them.
  Outcomes RunThreads(std::chrono::milliseconds pollerGrace = 3000ms, WorkerPauses pauses = {0ms, 0ms}) {
    Outcomes run;
    std::atomic<bool> workerDone{false}, pollerDone{false}, stop{false};
    std::atomic<unsigned> pollerResult{0};
    ControlsView view(status_, progress_);
    Install install(
        theApp().m_config, view, [](const std::string& event) { DownloadEngine::Instance().ReportEvent(event); },
        pauses);
    testing::internal::CaptureStdout();
    std::thread worker([&] {
      DownloadThreadProc(install);
      workerDone = true;
    });
    run.started = TimeOfDay();
    std::thread poller([&] {
      pollerResult = ProgressThreadProcUntil(install, stop);
      pollerDone = true;
    });
    run.workerEnded = ui::PumpUntil([&] { return workerDone.load(); }, 120'000);
    run.pollerEnded = ui::PumpUntil([&] { return pollerDone.load(); }, static_cast<int>(pollerGrace.count()));
    stop = true;
    install.Stop();  // wakes the poller from its pause between two looks
    ui::PumpUntil([&] { return pollerDone.load(); }, 10'000);
    worker.join();
    poller.join();
    run.out = testing::internal::GetCapturedStdout();
    run.pollerResult = pollerResult;
    run.labelChanges = changes_;
    run.labelText = status_.GetText();
    run.labelVisible = status_.IsVisible();
    run.boxes = boxes_;
    run.range = progress_.GetRange();
    run.pos = progress_.GetPos();
    run.now = install.progress().now();
    run.total = install.progress().total();
    logkit::Stop();  // writes out whatever is queued
    run.log = ReadLog();
    for (const HttpRequest& r : server_.Requests()) {
      if (r.target == "/report") run.reports.push_back(r.body.substr(0, r.body.find('&')));
    }
    return run;
  }

  static std::vector<LogRecord> ReadLog() {
    std::vector<LogRecord> records;
    for (const auto& file : test::LogFiles("./cvn/logs")) {
      for (const test::LogLine& line : test::LogFileLines(file)) {
        if (line.wellFormed && line.level == "LOG_INFO") records.push_back({line.timeOfDay, line.message});
      }
    }
    return records;
  }

  // The worker's records (the poller's progress records left out).
  static std::vector<std::string> WorkerRecords(const Outcomes& run) {
    std::vector<std::string> out;
    for (const auto& r : run.log) {
      if (!r.message.starts_with("m_ulnow:")) out.push_back(r.message);
    }
    return out;
  }
  static std::vector<LogRecord> ProgressRecords(const Outcomes& run) {
    std::vector<LogRecord> out;
    for (const auto& r : run.log) {
      if (r.message.starts_with("m_ulnow:")) out.push_back(r);
    }
    return out;
  }

  // A failed download or install says so with one box, shown while the label still reads `label`
  // and before the work counts as over.
  static void ExpectFailureBox(const Outcomes& run, const std::string& label) {
    ASSERT_EQ(run.boxes.size(), 1u);
    EXPECT_EQ(run.boxes[0].text, "下载出错请重新打开");
    EXPECT_EQ(run.boxes[0].caption, "提示");
    EXPECT_EQ(run.boxes[0].labelText, label);
    EXPECT_FALSE(run.boxes[0].finishedFlag) << "the flag is set only once the box is dismissed";
  }

  std::string PackageRecord() const { return " packageName:./cvn/game.7z, path:" + theApp().m_config.path; }
  // The record of a failed transfer with result `code`: the result and libcurl's reason.
  static std::string ResultRecord(const std::string& code) {
    return "download CURLcode:" + code + " (" + TransferErrorText(static_cast<CURLcode>(std::stoi(code))) + ")";
  }
  // The worker's records of a download that failed with result `code`.
  static std::vector<std::string> FailedDownloadRecords(const std::string& code) {
    return {"download start", ResultRecord(code), "download end"};
  }

  void Serve(HttpResponse response) {
    std::lock_guard lock(mutex_);
    package_ = std::move(response);
    reply_ = nullptr;
  }
  // Answers each package request with what `reply` makes of it.
  void ServeWith(std::function<HttpResponse(const HttpRequest&)> reply) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(reply);
  }
  // The statuses the package requests were answered with, in order, since the last call.
  std::vector<int> TakeAnswered() {
    std::lock_guard lock(mutex_);
    return std::exchange(answered_, {});
  }
  // The Range header of each package request ("" without one), in order.
  std::vector<std::string> PackageRanges() const {
    std::vector<std::string> ranges;
    for (const HttpRequest& r : server_.Requests()) {
      if (r.target == "/report") continue;
      const auto range = r.headers.find("range");
      ranges.push_back(range == r.headers.end() ? "" : range->second);
    }
    return ranges;
  }

  static inline std::unique_ptr<test::TempDir> resources_;
  test::TempDir install_{"install"};
  test::TempDir work_{"work"};
  const std::string game_ = install_ / "game folder";
  const std::string reference_ = work_ / "reference";
  int packages_ = 0;
  std::mutex mutex_;
  HttpResponse package_;
  std::function<HttpResponse(const HttpRequest&)> reply_;
  std::vector<int> answered_;
  test::HttpServer server_{[this](const HttpRequest& req) {
    // An empty answer: a report's answer goes to standard output, next to the worker's lines.
    if (req.target == "/report") return test::HttpServer::Text("");
    std::lock_guard lock(mutex_);
    HttpResponse reply = reply_ ? reply_(req) : package_;
    answered_.push_back(reply.status);
    return reply;
  }};
  ui::TextLabel status_;
  CProgress progress_;
  std::vector<std::string> changes_;
  std::vector<Box> boxes_;
};

TEST_F(WorkerTest, DownloadsAndInstallsAPackageWithItsSizeAnnounced) {
  const std::string package = MakePackage({"-ms=on", "-m0=lzma2"});
  ASSERT_GT(package.size(), 1'000'000u);
  HttpResponse response;
  response.body = package;
  response.pieceSize = 64 * 1024;  // about two seconds in all: the poller sees it grow
  response.pieceDelay = 40ms;
  Serve(response);
  // A previous run's leftovers: the package file starts empty again.
  WriteFile(install_ / "cvn/game.7z", std::string(package.size() + 5000, 'j'));

  const Outcomes run = RunThreads(3000ms, WorkerPauses{});  // the shipped pauses, measured below
  ASSERT_TRUE(run.workerEnded);
  EXPECT_TRUE(g_bDownloadFinished);

  // The package file stays, holding exactly what was served; the game tree is the archive's.
  EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == package);
  EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_))
      << testing::PrintToString(test::NamesOf(test::TreeOf(game_)));

  EXPECT_EQ(run.out, "download CURLcode:0\n");
  EXPECT_EQ(run.reports, (std::vector<std::string>{"type=download_start", "type=download_end", "type=decode_start",
                                                   "type=decode_end"}));
  EXPECT_EQ(run.labelChanges, kInstalledTexts);
  EXPECT_EQ(run.labelText, "下载完成");
  EXPECT_TRUE(run.labelVisible);
  EXPECT_TRUE(run.boxes.empty());

  // The counters end equal; the poller sets the final position and ends by itself.
  const auto total = static_cast<std::int32_t>(package.size() / 1000);
  EXPECT_EQ(run.now, total);
  EXPECT_EQ(run.total, total);
  ASSERT_TRUE(run.pollerEnded);
  EXPECT_EQ(run.pollerResult, 1u);
  EXPECT_EQ(run.pos, total);
  EXPECT_EQ(run.range.second, total);

  EXPECT_EQ(WorkerRecords(run), (std::vector<std::string>{"download start", "download end", "7z decode start",
                                                          PackageRecord(), "7z decode end", "7z decode end2"}));
  // Progress records: every 200 ms or so, the first one's figure is the range's low limit, the
  // last one shows the counters equal.
  const auto progress = ProgressRecords(run);
  ASSERT_GE(progress.size(), 3u);
  static const std::regex kProgress(R"(m_ulnow:(\d+),m_ultotal:(\d+))");
  std::smatch first;
  ASSERT_TRUE(std::regex_match(progress.front().message, first, kProgress)) << progress.front().message;
  EXPECT_EQ(run.range.first, std::stoi(first[1]));
  EXPECT_GT(run.range.first, 0);
  EXPECT_EQ(progress.back().message, "m_ulnow:" + std::to_string(total) + ",m_ultotal:" + std::to_string(total));
  for (std::size_t i = 1; i < progress.size(); ++i) {
    EXPECT_GE((progress[i].time - progress[i - 1].time).count(), 180) << progress[i].message;
  }
  // The poller waits a second before its first look (the log's times are whole milliseconds).
  EXPECT_GE((progress.front().time - run.started).count(), 999);
  // Two seconds between the end of the extraction and the final text.
  auto at = [&](const std::string& message) {
    for (const auto& r : run.log) {
      if (r.message == message) return r.time;
    }
    return std::chrono::milliseconds(-1);
  };
  EXPECT_GE((at("7z decode end2") - at("7z decode end")).count(), 1990);
}

// A package made where files have no Unix mode (on Windows, or here with -mtr=off): 7-Zip's own
// tool leaves every file without execute bits, so the game could never be started. The game
// program gets them; the other files stay as they come.
TEST_F(WorkerTest, APackageWithoutUnixModesInstallsAGameThatCanBeStarted) {
  const std::string package = MakePackage({"-mtr=off"});
  ASSERT_NE(::access((reference_ + "/cvn.exe").c_str(), X_OK), 0);
  HttpResponse response;
  response.body = package;
  Serve(response);
  const Outcomes run = RunThreads();
  ASSERT_TRUE(run.workerEnded);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_));
  EXPECT_EQ(::access((game_ + "/cvn.exe").c_str(), X_OK), 0);
  struct stat st {};
  ASSERT_EQ(::stat((game_ + "/data/level1.pak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0111, 0u);
}

// The threads reach the controls only on the UI thread, and wait for it: also while the UI
// thread is away from its loop, between two iterations.
TEST_F(WorkerTest, WindowCallsRunOnTheUiThreadAndWaitForIt) {
  std::atomic<bool> returned{false};
  std::thread::id ranOn;
  std::thread worker([&] {
    ui::Invoke([&] { ranOn = std::this_thread::get_id(); });
    returned = true;
  });
  EXPECT_FALSE(test::WaitUntil([&] { return returned.load(); }, 300ms)) << "ran without the UI thread";
  EXPECT_TRUE(ui::PumpUntil([&] { return returned.load(); }, 10'000));
  worker.join();
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

enum class Outcome { kInstalled, kFailedDownload, kFailedInstall };
enum class Bar { kFull, kPartial, kUntouched };

TEST_F(WorkerTest, EveryFaultEndsTheWorkAsItShould) {
  const std::string package = MakePackage({"-ms=on"});
  std::string damaged = package;
  for (std::size_t i = 5000; i < 5100; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  const std::string encrypted = MakePackage({"-psecret"}, false);
  // A tiny package: under 1000 bytes.
  const std::string tinySrc = work_ / "tiny";
  WriteFile(tinySrc + "/readme.txt", "tiny\n");
  test::SevenZip({"a", work_ / "tiny.7z", "readme.txt"}, tinySrc);
  const std::string tiny = ReadFile(work_ / "tiny.7z");
  ASSERT_LT(tiny.size(), 1000u);
  // An entry climbing out of the game folder.
  WriteFile(work_ / "evilsrc/zz/evil.txt", "evil");
  test::SevenZip({"a", "-mhc=off", work_ / "evil.7z", "zz"}, work_ / "evilsrc");
  const std::string traversal =
      test::PatchHeader(ReadFile(work_ / "evil.7z"), test::Utf16Le("zz/"), test::Utf16Le("../"));
  WriteFile(work_ / "outside/abs.txt", "absolute");
  test::SevenZip({"a", "-spf", work_ / "abs.7z", work_ / "outside/abs.txt"}, work_.path());
  fs::remove(work_ / "outside/abs.txt");
  const std::string absolute = ReadFile(work_ / "abs.7z");
  const std::string html = "<html><head><title>404 Not Found</title></head><body><h1>Not Found</h1>" +
                           std::string(1500, ' ') + "</body></html>\n";

  // SHA-256 of the package, by the system's own tool.
  WriteFile(work_ / "package.7z", package);
  const auto sum = test::RunProcess({"/usr/bin/sha256sum", work_ / "package.7z"});
  ASSERT_EQ(sum.exitCode, 0);
  const std::string sha = sum.out.substr(0, 64);
  std::string wrongSha = sha;
  wrongSha[10] = wrongSha[10] == '0' ? '1' : '0';

  struct Case {
    const char* name;
    std::string body;
    Outcome outcome;
    Bar bar;
    std::string says;  // the failure message holds this (kFailedInstall), or the transfer result
    std::function<void(HttpResponse&)> setup = nullptr;
    std::string treeFrom = {};  // kInstalled: the archive whose tree must be in the game folder
    // kFailedInstall: the extraction began, so entries before the failing one may be there
    // (each complete and correct); otherwise the game folder was never created.
    bool extractionBegins = false;
  } cases[] = {
      {"no size announced", package, Outcome::kInstalled, Bar::kUntouched, "0",
       [](HttpResponse& r) { r.sendContentLength = false; }},
      {"under 1000 bytes", tiny, Outcome::kInstalled, Bar::kUntouched, "0", nullptr, "tiny"},
      {"connection closed halfway", package, Outcome::kFailedDownload, Bar::kPartial, "18",
       [&](HttpResponse& r) { r.closeAfterBytes = package.size() / 2; }},
      // Not a 7z archive, but the cause is the status: the message names it.
      {"HTTP 404 with an HTML page", html, Outcome::kFailedInstall, Bar::kFull,
       "package ./cvn/game.7z: HTTP 404 from http://127.0.0.1:",
       [](HttpResponse& r) {
         r.status = 404;
         r.reason = "Not Found";
         r.headers = {{"Content-Type", "text/html"}};
       }},
      {"7za.dll missing", package, Outcome::kFailedInstall, Bar::kFull, "No such file",
       [&](HttpResponse&) { fs::remove(install_ / "cvn/7za.dll"); }},
      {"7za.dll truncated", package, Outcome::kFailedInstall, Bar::kFull, "truncated",
       [&](HttpResponse&) { fs::resize_file(install_ / "cvn/7za.dll", 1'000'000); }},
      {"7za.dll not a library", package, Outcome::kFailedInstall, Bar::kFull, "not an ELF file",
       [&](HttpResponse&) { WriteFile(install_ / "cvn/7za.dll", std::string(4096, 'M')); }},
      {"damaged archive", damaged, Outcome::kFailedInstall, Bar::kFull, "damaged archive", nullptr, {}, true},
      {"truncated archive", package.substr(0, package.size() - 100), Outcome::kFailedInstall, Bar::kFull, "truncated"},
      // Refused before anything is written: the game folder is not even made.
      {"encrypted archive", encrypted, Outcome::kFailedInstall, Bar::kFull, "encrypted"},
      {"entry climbing out", traversal, Outcome::kFailedInstall, Bar::kUntouched, "refused entry \"../evil.txt\""},
      {"absolute entry", absolute, Outcome::kFailedInstall, Bar::kUntouched, "absolute path"},
      {"package folder missing", package, Outcome::kFailedDownload, Bar::kUntouched, "23",
       [](HttpResponse&) { theApp().m_config.packageName = "./cvn/sub/x.7z"; }},
      {"SHA-256 matches", package, Outcome::kInstalled, Bar::kFull, "0",
       [&](HttpResponse&) { theApp().m_config.packageSha256 = sha; }},
      {"SHA-256 matches, upper case", package, Outcome::kInstalled, Bar::kFull, "0",
       [&](HttpResponse&) {
         std::string upper = sha;
         for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         theApp().m_config.packageSha256 = upper;
       }},
      {"SHA-256 differs", package, Outcome::kFailedInstall, Bar::kFull, "failed its SHA-256 check",
       [&](HttpResponse&) { theApp().m_config.packageSha256 = wrongSha; }},
  };
  // The reference trees of the two archives that install.
  fs::remove_all(reference_);
  test::SevenZip({"x", "-o" + reference_, work_ / "p0.7z"}, work_.path());
  test::SevenZip({"x", "-o" + (work_ / "tinyref"), work_ / "tiny.7z"}, work_.path());

  // The reports of each outcome; the recorded bodies start with "type=<event>&".
  const std::map<Outcome, std::vector<std::string>> reportsOf = {
      {Outcome::kInstalled, {"type=download_start", "type=download_end", "type=decode_start", "type=decode_end"}},
      {Outcome::kFailedDownload, {"type=download_start", "type=download_end"}},
      {Outcome::kFailedInstall, {"type=download_start", "type=download_end", "type=decode_start"}},
  };
  std::size_t reportsSeen = 0;

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStart();

    HttpResponse response;
    response.body = c.body;
    if (c.setup) c.setup(response);
    Serve(response);
    const bool pollerShouldEnd = c.bar == Bar::kFull;
    const Outcomes run = RunThreads(pollerShouldEnd ? 3000ms : 1500ms);

    ASSERT_TRUE(run.workerEnded);
    EXPECT_TRUE(g_bDownloadFinished);
    EXPECT_EQ(std::vector<std::string>(run.reports.begin() + static_cast<std::ptrdiff_t>(reportsSeen),
                                       run.reports.end()),
              reportsOf.at(c.outcome));
    reportsSeen = run.reports.size();
    switch (c.outcome) {
      case Outcome::kInstalled: {
        EXPECT_EQ(run.out, "download CURLcode:0\n");
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(run.labelChanges, kInstalledTexts);
        const std::string ref = c.treeFrom == "tiny" ? work_ / "tinyref" : reference_;
        EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(ref));
        EXPECT_EQ(WorkerRecords(run), (std::vector<std::string>{"download start", "download end", "7z decode start",
                                                                PackageRecord(), "7z decode end", "7z decode end2"}));
        break;
      }
      case Outcome::kFailedDownload:
        EXPECT_EQ(run.out, "download CURLcode:" + c.says + "\n");
        ExpectFailureBox(run, "下载中");
        EXPECT_TRUE(run.labelChanges.empty()) << testing::PrintToString(run.labelChanges);
        EXPECT_EQ(run.labelText, "下载中");
        EXPECT_FALSE(fs::exists(game_));
        EXPECT_EQ(WorkerRecords(run), FailedDownloadRecords(c.says));
        // With no digest to continue it against, what arrived is of no use to a later start.
        EXPECT_FALSE(test::Exists(install_ / "cvn/game.7z"));
        break;
      case Outcome::kFailedInstall: {
        ExpectFailureBox(run, "正在安装...");
        EXPECT_EQ(run.labelChanges, kInstallingTexts);
        EXPECT_EQ(run.labelText, "正在安装...");
        // The message goes to the log and to standard output.
        const auto records = WorkerRecords(run);
        ASSERT_GE(records.size(), 4u);
        EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + 3),
                  (std::vector<std::string>{"download start", "download end", "7z decode start"}));
        const std::string message = records.back();
        EXPECT_NE(message.find(c.says), std::string::npos) << message;
        EXPECT_EQ(run.out, "download CURLcode:0\n" + message + "\n");
        for (const auto& r : records) EXPECT_NE(r, "7z decode end");
        // Nothing with bad data, and nothing outside the game folder.
        if (c.extractionBegins) {
          const auto reference = test::TreeOf(reference_);
          for (const auto& [name, content] : test::TreeOf(game_)) {
            EXPECT_TRUE(reference.contains(name) && reference.at(name) == content) << name;
          }
        } else {
          EXPECT_FALSE(fs::exists(game_));
        }
        EXPECT_FALSE(test::Exists(install_ / "evil.txt"));
        EXPECT_FALSE(test::Exists(work_ / "outside/abs.txt"));
        break;
      }
    }
    // The package file holds what was received.
    if (c.outcome != Outcome::kFailedDownload) {
      EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == c.body);
    }

    switch (c.bar) {
      case Bar::kFull:
        EXPECT_TRUE(run.pollerEnded);
        EXPECT_EQ(run.pollerResult, 1u);
        EXPECT_EQ(run.now, run.total);
        EXPECT_EQ(run.range.second, run.total);
        EXPECT_EQ(run.pos, run.total);
        break;
      case Bar::kPartial:
        EXPECT_FALSE(run.pollerEnded) << "counters differ: the poller keeps polling";
        EXPECT_LT(run.now, run.total);
        EXPECT_GT(run.now, 0);
        EXPECT_EQ(run.range.second, run.total);
        EXPECT_EQ(run.pos, run.now);
        break;
      case Bar::kUntouched:
        EXPECT_FALSE(run.pollerEnded) << "no usable counters: the poller keeps polling";
        EXPECT_EQ(run.range, std::make_pair(0, 100));
        EXPECT_EQ(run.pos, 0);
        EXPECT_TRUE(ProgressRecords(run).empty());
        break;
    }
    if (std::string(c.name) == "no size announced") {
      EXPECT_EQ(run.total, 0);
      EXPECT_EQ(run.now, static_cast<std::int32_t>(package.size() / 1000));
    }
    if (std::string(c.name) == "under 1000 bytes") {
      EXPECT_EQ(run.now, 0);
      EXPECT_EQ(run.total, 0);
    }
  }
}

// Transfer faults of the package download. The launcher's resources lower the stall and connect
// limits to 1 s each; each fault must end the download by itself with its own result, the
// reports still go out, and no cut package is ever installed.
struct TransferCase {
  const char* name;
  std::function<void(HttpResponse&)> script;  // how the package server answers
  std::string result;                         // the transfer's; "0" without `installs`: the box
  bool installs = false;
  std::string url = {};        // the package address instead of the server's
  std::string reportUrl = {};  // the report address instead of the server's
};

class WorkerTransferTest : public WorkerTest {
 protected:
  void SetUp() override {
    WorkerTest::SetUp();
    test::MakeLauncherCopy(limited_ / "cvn_lx.exe", {{170, "1"}, {171, "1"}});
    res::UseModuleFile(limited_ / "cvn_lx.exe");
    package_ = MakePackage({"-ms=on"});  // and its tree, as 7z extracts it, in reference_
  }
  void TearDown() override {
    res::UseModuleFile(*resources_ / "cvn_lx.exe");
    WorkerTest::TearDown();
  }

  void RunCases(const std::vector<TransferCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      fs::remove_all(game_);
      fs::remove_all(install_ / "cvn");
      fs::create_directories(install_ / "cvn");
      fs::copy_file(CVN_7Z_LIBRARY, install_ / "cvn/7za.dll");
      g_bDownloadFinished = false;
      changes_.clear();
      boxes_.clear();
      StartLog();
      theApp().m_config.gamePath = c.url.empty() ? server_.Url("/game.7z") : c.url;
      DownloadEngine::Instance().m_reportUrl = c.reportUrl.empty() ? server_.Url("/report") : c.reportUrl;
      const std::size_t requestsBefore = server_.Requests().size();
      HttpResponse response;
      response.body = package_;
      if (c.script) c.script(response);
      Serve(response);

      const Outcomes run = RunThreads(kPollerNotExamined);
      ASSERT_TRUE(run.workerEnded) << "the download must end by itself";
      EXPECT_TRUE(g_bDownloadFinished);
      EXPECT_TRUE(run.out.starts_with("download CURLcode:" + c.result + "\n")) << run.out;
      if (c.installs) {
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_EQ(run.labelText, "下载完成");
        EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_));
      } else if (c.result == "0") {
        ExpectFailureBox(run, "正在安装...");
        EXPECT_FALSE(fs::exists(game_)) << "nothing of a damaged package is installed";
      } else {
        ExpectFailureBox(run, "下载中");
        EXPECT_EQ(run.labelText, "下载中");
        EXPECT_FALSE(fs::exists(game_));
        EXPECT_EQ(WorkerRecords(run), FailedDownloadRecords(c.result));
      }
      // Every report of the outcome reached the server.
      if (c.reportUrl.empty()) {
        const std::size_t reports = c.installs ? 4 : (c.result == "0" ? 3 : 2);
        EXPECT_EQ(server_.Requests().size() - requestsBefore, reports + (c.url.empty() ? 1 : 0));
      }
    }
  }

  const test::TempDir limited_{"worker-limits"};
  std::string package_;
};

TEST_F(WorkerTransferTest, StalledTransfersGiveUpAtTheirLimits) {
  const test::NeverAcceptingPort neverAccepts;
  using End = HttpResponse::End;
  const std::size_t half = package_.size() / 2;
  RunCases({
      {"headers, then nothing", [](HttpResponse& r) { r.end = End::kStall, r.endAfterBytes = 0; }, "28"},
      {"half the package, then nothing", [&](HttpResponse& r) { r.end = End::kStall, r.endAfterBytes = half; }, "28"},
      {"no answer at all", [](HttpResponse& r) { r.stallWithoutReply = true; }, "28"},
      {"the connection is never accepted", nullptr, "28", false, neverAccepts.Url("/game.7z")},
      // Each of the four reports gives up by itself at the connect limit; the work goes on.
      {"the report server never accepts", nullptr, "0", true, {}, neverAccepts.Url("/report")},
  });
}

TEST_F(WorkerTransferTest, BrokenRepliesEndTheDownloadWithTheirOwnResult) {
  using End = HttpResponse::End;
  const std::size_t size = package_.size();
  RunCases({
      {"reset halfway", [&](HttpResponse& r) { r.end = End::kReset, r.endAfterBytes = size / 2; }, "56"},
      {"a length longer than the package", [&](HttpResponse& r) { r.contentLength = size + 1000; }, "18"},
      {"chunks without the last one",
       [](HttpResponse& r) { r.chunked = true, r.pieceSize = 256 * 1024, r.lastChunk = false; }, "18"},
      {"chunks, complete", [](HttpResponse& r) { r.chunked = true, r.pieceSize = 256 * 1024; }, "0", true},
      // libcurl stops at the announced length: the package is cut and the install refuses it.
      {"a length shorter than the package", [&](HttpResponse& r) { r.contentLength = size - 1000; }, "0"},
      {"a redirect with a page",
       [](HttpResponse& r) {
         r.status = 302, r.reason = "Found", r.headers = {{"Location", "/elsewhere.7z"}}, r.body = "<html>moved</html>";
       },
       "0"},
      {"a server error with a page",
       [](HttpResponse& r) { r.status = 503, r.reason = "Service Unavailable", r.body = "<html>busy</html>"; }, "0"},
  });
}

// File-system faults on the way: each ends the work through its own error path, with nothing
// half written taken for whole and nothing written outside the game and installation folders.
// The staging folder of an update is named from the game folder itself, however the
// configuration spells it: with a separator at the end of "path" the update is staged beside the
// game folder, as without one, and moved in whole.
TEST_F(WorkerTest, AnUpdateOfAFolderSpelledWithATrailingSeparatorIsStagedBesideIt) {
  WriteFile(game_ + "/cvn.exe", "the old game");
  WriteFile(game_ + "/old-only.txt", "dropped by the next release");
  ASSERT_TRUE(WriteRecord(game_, ReleaseRecord{"1", "", {{"cvn.exe", 12}, {"old-only.txt", 27}}}));
  HttpResponse response;
  response.body = MakePackage();
  Serve(response);
  theApp().m_config.version = "2";
  theApp().m_config.path = text::Narrow(paths::FromHost(game_).value()) + "\\";

  const Outcomes run = RunThreads(kPollerNotExamined);
  theApp().m_config.version.clear();
  ASSERT_TRUE(run.workerEnded);
  EXPECT_TRUE(run.boxes.empty());
  EXPECT_EQ(run.labelText, "下载完成");
  // The package's files (an update moves files in, not empty folders) and the new record.
  const auto files = [](std::map<std::string, std::string> tree) {
    std::erase_if(tree, [](const auto& entry) { return entry.second == "<dir>"; });
    return tree;
  };
  auto installed = files(test::TreeOf(game_));
  EXPECT_EQ(installed.erase(std::string(kReleaseRecord)), 1u);
  EXPECT_TRUE(installed == files(test::TreeOf(reference_))) << testing::PrintToString(test::NamesOf(installed));
  EXPECT_EQ(ReadRecord(game_).value_or(ReleaseRecord{}).version, "2");
  EXPECT_FALSE(fs::exists(game_ + std::string(kStagingSuffix)));
}

TEST_F(WorkerTest, FileSystemFaultsEndTheWorkCleanly) {
  test::ObeyFilePermissions();
  file::FailWritesPastSizeLimit();
  const std::string package = MakePackage({"-ms=on"});
  const std::string outside = work_ / "outside";
  struct Case {
    const char* name;
    std::function<void()> setup;
    std::string out;    // standard output begins with this
    std::string label;  // the label's text when the failure's box shows
    std::function<void()> cleanup = [] {};
    // What is at the package's name afterwards: the package after a failed install; nothing
    // after a failed download that wrote the file; what was there when it could not be opened.
    std::function<bool()> packageLeft = nullptr;  // null: the package
  } cases[] = {
      {"a read-only game folder",
       [&] {
         fs::create_directories(game_);
         fs::permissions(game_, fs::perms::owner_read | fs::perms::owner_exec);
       },
       "download CURLcode:0\nextracting ./cvn/game.7z into " + theApp().m_config.path + " failed for ", "正在安装...",
       [&] { fs::permissions(game_, fs::perms::owner_all); }},
      {"a file where the game folder should be", [&] { WriteFile(game_, "a file"); },
       "download CURLcode:0\ncannot create output folder " + theApp().m_config.path + ": Not a directory",
       "正在安装..."},
      {"the disk fills up during the download",
       [&] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = 100'000;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       "download CURLcode:23\n", "下载中",
       [] {
         struct rlimit limit {};
         ::getrlimit(RLIMIT_FSIZE, &limit);
         limit.rlim_cur = limit.rlim_max;
         ::setrlimit(RLIMIT_FSIZE, &limit);
       },
       [&] { return !test::Exists(install_ / "cvn/game.7z"); }},
      {"a link at the package's name", [&] { fs::create_symlink(outside, install_ / "cvn/game.7z"); },
       "download CURLcode:23\n", "下载中", [] {}, [&] { return fs::is_symlink(install_ / "cvn/game.7z"); }},
      {"a FIFO at the package's name", [&] { ASSERT_EQ(::mkfifo((install_ / "cvn/game.7z").c_str(), 0600), 0); },
       "download CURLcode:23\n", "下载中", [] {}, [&] { return fs::is_fifo(install_ / "cvn/game.7z"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStart();
    std::error_code ec;
    fs::remove(outside, ec);
    HttpResponse response;
    response.body = package;
    Serve(response);
    c.setup();
    const Outcomes run = RunThreads(kPollerNotExamined);
    c.cleanup();

    ASSERT_TRUE(run.workerEnded);
    EXPECT_TRUE(g_bDownloadFinished);
    EXPECT_TRUE(run.out.starts_with(c.out)) << run.out;
    ExpectFailureBox(run, c.label);
    EXPECT_FALSE(test::Exists(outside));
    // Nothing in the game folder but whole, correct files.
    const auto reference = test::TreeOf(reference_);
    if (fs::is_directory(game_)) {
      for (const auto& [name, content] : test::TreeOf(game_)) {
        EXPECT_TRUE(reference.contains(name) && reference.at(name) == content) << name;
      }
    }
    if (c.packageLeft) {
      EXPECT_TRUE(c.packageLeft());
    } else {
      EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == package);
    }
    // A failed download says its result; a failed install's download did not fail.
    std::vector<std::string> started = FailedDownloadRecords(c.out.substr(18, c.out.find('\n') - 18));
    if (c.out.starts_with("download CURLcode:0\n")) started = {"download start", "download end"};
    const auto records = WorkerRecords(run);
    ASSERT_GE(records.size(), started.size());
    EXPECT_EQ(std::vector<std::string>(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(started.size())),
              started);
  }
}

// Without the package's SHA-256 the download keeps to the room on the disk too: a length longer
// than the free space is refused before a byte is written, a reply without a length stops
// before it takes the space kept free, the unpacked tree must fit the game folder, and a failed
// download leaves no package file. The free space is given: the package folder's falls as the
// package file grows.
TEST_F(WorkerTest, WithoutADigestThePackageAndItsTreeMustFitTheFreeSpace) {
  const std::string package = MakePackage({"-ms=on"});
  const std::uint64_t size = package.size();
  // A file system of unknown size keeps the least: 64 MiB.
  constexpr std::uint64_t kKept = std::uint64_t{64} << 20;
  std::uint64_t unpacked = 0;  // the tree in whole blocks of 4096 bytes
  for (const auto& [name, content] : test::TreeOf(reference_)) {
    if (content != "<dir>") unpacked += (content.size() + 4095) / 4096 * 4096;
  }
  std::atomic<std::uint64_t> packageFree{0}, gameFree{0};
  file::SetFreeSpaceForTesting([&](const std::string& path) -> std::optional<file::Space> {
    if (path.starts_with(game_)) return file::Space{gameFree.load(), 4096};
    std::error_code ec;
    const std::uint64_t held = fs::file_size(install_ / "cvn/game.7z", ec);
    const std::uint64_t free = packageFree.load();
    return file::Space{ec ? free : free - std::min(free, held), 4096};
  });
  struct StopGivingFigures {
    ~StopGivingFigures() { file::SetFreeSpaceForTesting(nullptr); }
  } stopGivingFigures;
  struct Case {
    const char* name;
    bool withLength;  // the reply announces its length; else it is chunked
    std::uint64_t packageFree, gameFree;
    Outcome outcome;
    std::string says;  // kFailedDownload: the record (a pattern); kFailedInstall: the message
  } cases[] = {
      {"a length longer than the free space", true, size - 1, std::uint64_t{1} << 40, Outcome::kFailedDownload,
       "download \\./cvn/game\\.7z: not enough free space: " + std::to_string(size) + " bytes needed, " +
           std::to_string(size - 1) + " bytes free"},
      {"a length as long as the free space", true, size, std::uint64_t{1} << 40, Outcome::kInstalled, {}},
      {"no length, the free space runs out", false, kKept + 1'000'000, std::uint64_t{1} << 40, Outcome::kFailedDownload,
       "download \\./cvn/game\\.7z: stopped after (\\d+) bytes of a reply without a length: (\\d+) bytes free, " +
           std::to_string(kKept) + " bytes are kept free"},
      {"no length, room enough", false, kKept + size + 1'000'000, std::uint64_t{1} << 40, Outcome::kInstalled, {}},
      {"no room for the tree", true, std::uint64_t{1} << 40, unpacked - 1, Outcome::kFailedInstall,
       "not enough free space to extract ./cvn/game.7z into " + theApp().m_config.path + ": " +
           std::to_string(unpacked) + " bytes needed, " + std::to_string(unpacked - 1) + " bytes free"},
      {"room for the tree, exactly", true, std::uint64_t{1} << 40, unpacked, Outcome::kInstalled, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FreshStart();
    packageFree = c.packageFree;
    gameFree = c.gameFree;
    HttpResponse response;
    response.body = package;
    if (!c.withLength) {
      response.chunked = true;
      response.pieceSize = 64 * 1024;
    }
    Serve(response);
    const Outcomes run = RunThreads(c.outcome == Outcome::kInstalled && c.withLength ? 3000ms : kPollerNotExamined);
    ASSERT_TRUE(run.workerEnded);
    const auto records = WorkerRecords(run);
    switch (c.outcome) {
      case Outcome::kInstalled:
        EXPECT_EQ(run.out, "download CURLcode:0\n");
        EXPECT_TRUE(run.boxes.empty());
        EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_));
        EXPECT_EQ(records, (std::vector<std::string>{"download start", "download end", "7z decode start",
                                                     PackageRecord(), "7z decode end", "7z decode end2"}));
        break;
      case Outcome::kFailedDownload: {
        EXPECT_EQ(run.out, "download CURLcode:23\n");
        ExpectFailureBox(run, "下载中");
        ASSERT_EQ(records.size(), 4u) << testing::PrintToString(records);
        EXPECT_EQ(records[0], "download start");
        EXPECT_EQ(records[2], ResultRecord("23"));
        EXPECT_EQ(records[3], "download end");
        std::smatch m;
        ASSERT_TRUE(std::regex_match(records[1], m, std::regex(c.says))) << records[1];
        if (!c.withLength) {
          // Some of the package was written, never into the space kept free.
          EXPECT_GT(std::stoull(m[1]), 0u);
          EXPECT_LT(std::stoull(m[1]), 1'000'000u);
          EXPECT_GE(std::stoull(m[2]), kKept);
        }
        EXPECT_FALSE(test::Exists(install_ / "cvn/game.7z")) << "the part is of no use to a later start";
        EXPECT_FALSE(fs::exists(game_));
        break;
      }
      case Outcome::kFailedInstall:
        ExpectFailureBox(run, "正在安装...");
        ASSERT_FALSE(records.empty());
        EXPECT_EQ(records.back(), c.says);
        EXPECT_EQ(run.out, "download CURLcode:0\n" + c.says + "\n");
        EXPECT_FALSE(fs::exists(game_)) << "nothing written before the check";
        break;
    }
  }
}

// With the package's SHA-256 configured, what is already in the package file decides the
// download: a partial package is continued, a complete one kept, anything else downloaded again
// (once), while the records, reports and the bar tell the whole package's story.
class CheckedPackageTest : public WorkerTest {
 protected:
  struct Case {
    const char* name;
    std::optional<std::string> before;  // the package file's bytes before the start; none: no file
    std::function<HttpResponse(const HttpRequest&)> reply;
    std::vector<std::string> ranges;   // each package request's Range header ("": none)
    std::vector<int> answered;         // the status each got
    std::vector<std::string> records;  // the worker's records between "download start" and "download end"
    Outcome outcome = Outcome::kInstalled;
    std::string says = {};  // kFailedInstall: the message holds this; kFailedDownload: the result
    std::function<void(const Outcomes&)> more = nullptr;
    std::uint64_t packageFree = std::uint64_t{1} << 40;  // free space of the package's folder
    std::uint64_t gameFree = std::uint64_t{1} << 40;     // and of the game folder
    bool anyOrder = false;  // the requests went out side by side: ranges and statuses in any order
    bool marked = true;     // `before` is what a download of this package left (its mark beside it)
  };

  void SetUp() override {
    WorkerTest::SetUp();
    package_ = MakePackage({"-ms=on"});
    WriteFile(work_ / "package.7z", package_);
    const auto sum = test::RunProcess({"/usr/bin/sha256sum", work_ / "package.7z"});
    ASSERT_EQ(sum.exitCode, 0);
    sha_ = sum.out.substr(0, 64);
    cut_ = package_.size() * 6 / 10;
    file::SetFreeSpaceForTesting([this](const std::string& path) -> std::optional<file::Space> {
      std::lock_guard lock(mutex_);
      ++spaceAsked_;
      return file::Space{path.starts_with(game_) ? gameFree_ : packageFree_, 4096};
    });
  }
  void TearDown() override {
    file::SetFreeSpaceForTesting(nullptr);
    WorkerTest::TearDown();
  }

  std::string Mark() const { return PartialMarkPath(install_ / "cvn/game.7z"); }
  static std::string NotLeftByThisDownload(const std::string& bytes) {
    Sha256 digest;
    digest.Update(bytes);
    return "download ./cvn/game.7z: the file there (SHA-256 " + digest.Hex() +
           ") was not left by a download of this package; it is downloaded again from byte 0";
  }
  std::string Continues(std::size_t from) const {
    return "download continues ./cvn/game.7z from byte " + std::to_string(from);
  }
  static std::string Again(const std::string& why) {
    return "download ./cvn/game.7z: " + why + "; it is downloaded again from byte 0";
  }
  // A server that keeps to ranges, or one that ignores them.
  std::function<HttpResponse(const HttpRequest&)> Files(bool honourRanges, std::string body = {}) const {
    if (body.empty()) body = package_;
    return [body, honourRanges](const HttpRequest& req) { return test::HttpServer::File(req, body, honourRanges); };
  }

  void RunCases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      FreshStart();
      theApp().m_config.packageSha256 = sha_;
      if (c.before) WriteFile(install_ / "cvn/game.7z", *c.before);
      if (c.before && c.marked) WriteFile(Mark(), PartialMarkText(sha_));
      {
        std::lock_guard lock(mutex_);
        packageFree_ = c.packageFree;
        gameFree_ = c.gameFree;
      }
      ServeWith(c.reply);
      TakeAnswered();
      const std::size_t requestsBefore = PackageRanges().size();
      const std::size_t reportsBefore = server_.Requests().size() - requestsBefore;

      const Outcomes run = RunThreads(c.outcome == Outcome::kFailedDownload ? kPollerNotExamined : 3000ms);
      ASSERT_TRUE(run.workerEnded);
      EXPECT_TRUE(g_bDownloadFinished);
      const auto ranges = PackageRanges();
      std::vector<std::string> asked(ranges.begin() + static_cast<std::ptrdiff_t>(requestsBefore), ranges.end());
      std::vector<int> answered = TakeAnswered();
      std::vector<std::string> expectedRanges = c.ranges;
      std::vector<int> expectedAnswers = c.answered;
      if (c.anyOrder) {
        for (auto* list : {&asked, &expectedRanges}) std::sort(list->begin(), list->end());
        for (auto* list : {&answered, &expectedAnswers}) std::sort(list->begin(), list->end());
      }
      EXPECT_EQ(asked, expectedRanges);
      EXPECT_EQ(answered, expectedAnswers);
      std::vector<std::string> records = {"download start"};
      records.insert(records.end(), c.records.begin(), c.records.end());
      records.push_back("download end");
      switch (c.outcome) {
        case Outcome::kInstalled:
          EXPECT_EQ(run.out, "download CURLcode:0\n");
          EXPECT_TRUE(run.boxes.empty());
          EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == package_);
          EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_));
          records.insert(records.end(), {"7z decode start", PackageRecord(), "7z decode end", "7z decode end2"});
          EXPECT_EQ(WorkerRecords(run), records);
          EXPECT_FALSE(test::Exists(Mark())) << "a whole package is no download's start";
          // The bar shows the whole package, full at the end.
          EXPECT_TRUE(run.pollerEnded);
          EXPECT_EQ(run.now, static_cast<std::int32_t>(package_.size() / 1000));
          EXPECT_EQ(run.total, run.now);
          EXPECT_EQ(run.range, std::make_pair(0, run.total));
          EXPECT_EQ(run.pos, run.total);
          break;
        case Outcome::kFailedDownload:
          EXPECT_EQ(run.out, "download CURLcode:" + c.says + "\n");
          ExpectFailureBox(run, "下载中");
          records.insert(records.end() - 1, ResultRecord(c.says));
          EXPECT_EQ(WorkerRecords(run), records);
          EXPECT_FALSE(fs::exists(game_));
          // What arrived is marked for the next start to continue.
          EXPECT_EQ(test::Exists(Mark()), test::Exists(install_ / "cvn/game.7z"));
          break;
        case Outcome::kFailedInstall: {
          ExpectFailureBox(run, "正在安装...");
          records.insert(records.end(), {"7z decode start", PackageRecord()});
          auto got = WorkerRecords(run);
          ASSERT_EQ(got.size(), records.size() + 1) << testing::PrintToString(got);
          const std::string message = got.back();
          got.pop_back();
          EXPECT_EQ(got, records);
          EXPECT_NE(message.find(c.says), std::string::npos) << message;
          EXPECT_EQ(run.out, "download CURLcode:0\n" + message + "\n");
          EXPECT_FALSE(fs::exists(game_));
          EXPECT_FALSE(test::Exists(Mark())) << "a whole reply is no download's start";
          break;
        }
      }
      EXPECT_EQ(run.reports.size() - reportsBefore, c.outcome == Outcome::kInstalled       ? 4u
                                                    : c.outcome == Outcome::kFailedInstall ? 3u
                                                                                           : 2u);
      if (c.more) c.more(run);
    }
  }

  std::string package_, sha_;
  std::size_t cut_ = 0;
  std::uint64_t packageFree_ = 0, gameFree_ = 0;
  int spaceAsked_ = 0;
};

TEST_F(CheckedPackageTest, WhatIsInThePackageFileDecidesTheDownload) {
  const std::string head = package_.substr(0, cut_);
  std::string wrongHead = head;
  wrongHead[cut_ / 2] = static_cast<char>(~wrongHead[cut_ / 2]);
  std::string damaged = package_;
  damaged[package_.size() - 5000] = static_cast<char>(~damaged[package_.size() - 5000]);
  const std::string rangeFromCut = "bytes=" + std::to_string(cut_) + "-";
  RunCases({
      {"no package file", std::nullopt, Files(true), {""}, {200}, {}},
      {"a complete, correct package",
       package_,
       Files(true),
       {},
       {},
       {},
       Outcome::kInstalled,
       {},
       [&](const Outcomes& run) {
         ASSERT_FALSE(ProgressRecords(run).empty());
         EXPECT_EQ(ProgressRecords(run).front().message,
                   "m_ulnow:" + std::to_string(run.total) + ",m_ultotal:" + std::to_string(run.total));
       }},
      {"60% of it, continued",
       head,
       [&](const HttpRequest& req) {
         HttpResponse r = test::HttpServer::File(req, package_, true);
         r.pieceSize = r.body.size() / 8 + 1;  // about 1.6 s in all: the poller sees it arrive
         r.pieceDelay = 200ms;
         return r;
       },
       {rangeFromCut},
       {206},
       {Continues(cut_)},
       Outcome::kInstalled,
       {},
       [&](const Outcomes& run) {
         // The bytes already there count as received from the first figures on.
         const auto progress = ProgressRecords(run);
         ASSERT_GE(progress.size(), 2u);
         static const std::regex kProgress(R"(m_ulnow:(\d+),m_ultotal:(\d+))");
         std::smatch m;
         ASSERT_TRUE(std::regex_match(progress.front().message, m, kProgress));
         EXPECT_GE(std::stoul(m[1]), cut_ / 1000);
         EXPECT_LT(std::stoi(m[1]), run.total);
         EXPECT_EQ(std::stoi(m[2]), run.total);
       }},
      {"60% of it, the rest in chunks of no announced length",
       head,
       [&](const HttpRequest& req) {
         HttpResponse r = test::HttpServer::File(req, package_, true);
         r.chunked = true;
         r.pieceSize = 64 * 1024;
         return r;
       },
       {rangeFromCut},
       {206},
       {Continues(cut_)}},
      {"60% of it, the server ignores the range",
       head,
       Files(false),
       {rangeFromCut},
       {200},
       {Continues(cut_),
        "download ./cvn/game.7z: the server sent the whole package (HTTP 200); it is written from byte 0"}},
      {"as long as the package, wrong bytes",
       std::string(package_.size(), 'w'),
       Files(true),
       {"bytes=" + std::to_string(package_.size()) + "-", ""},
       {416, 200},
       {Continues(package_.size()), Again("the server cannot continue it (HTTP 416)")}},
      // A file that no download of this package left (the last release's package under the same
      // name) is no start of it: no range past its end, nothing added to it.
      {.name = "another package as long, not marked",
       .before = std::string(package_.size(), 'w'),
       .reply = Files(true),
       .ranges = {""},
       .answered = {200},
       .records = {NotLeftByThisDownload(std::string(package_.size(), 'w'))},
       .marked = false},
      {.name = "another package, shorter, not marked",
       .before = std::string(cut_, 'w'),
       .reply = Files(true),
       .ranges = {""},
       .answered = {200},
       .records = {NotLeftByThisDownload(std::string(cut_, 'w'))},
       .marked = false},
      {"60% with a wrong byte",
       wrongHead,
       Files(true),
       {rangeFromCut, ""},
       {206, 200},
       {Continues(cut_), Again("the continued file failed its SHA-256 check")}},
      {"a reply from another byte",
       head,
       [&](const HttpRequest& req) {
         HttpResponse r = test::HttpServer::File(req, package_, false);
         if (req.headers.contains("range")) {
           r.status = 206;
           r.headers = {{"Content-Range",
                         "bytes 0-" + std::to_string(package_.size() - 1) + "/" + std::to_string(package_.size())}};
         }
         return r;
       },
       {rangeFromCut, ""},
       {206, 200},
       {Continues(cut_), Again("the server cannot continue it (HTTP 206)")}},
      {"60% of it, the rest damaged: one fresh download, then as without a file",
       head,
       Files(true, damaged),
       {rangeFromCut, ""},
       {206, 200},
       {Continues(cut_), Again("the continued file failed its SHA-256 check")},
       Outcome::kFailedInstall,
       "failed its SHA-256 check",
       [&](const Outcomes&) { EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == damaged); }},
      {"60% of it, the rest cut again",
       head,
       [&](const HttpRequest& req) {
         HttpResponse r = test::HttpServer::File(req, package_, true);
         r.closeAfterBytes = (package_.size() - cut_) / 2;
         return r;
       },
       {rangeFromCut},
       {206},
       {Continues(cut_)},
       Outcome::kFailedDownload,
       "18",
       [&](const Outcomes&) {
         // What arrived is kept for the next start to continue.
         EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == package_.substr(0, cut_ + (package_.size() - cut_) / 2));
       }},
  });
}

TEST_F(CheckedPackageTest, ThePackageAndItsTreeMustFitTheFreeSpace) {
  const std::string head = package_.substr(0, cut_);
  const std::uint64_t size = package_.size();
  const std::string rangeFromCut = "bytes=" + std::to_string(cut_) + "-";
  const auto noRoom = [](std::uint64_t needed, std::uint64_t free) {
    return "download ./cvn/game.7z: not enough free space: " + std::to_string(needed) + " bytes needed, " +
           std::to_string(free) + " bytes free";
  };
  // The unpacked tree in whole blocks of 4096 bytes.
  std::uint64_t unpacked = 0;
  for (const auto& [name, content] : test::TreeOf(reference_)) {
    if (content != "<dir>") unpacked += (content.size() + 4095) / 4096 * 4096;
  }
  RunCases({
      {"no room for the package",
       std::nullopt,
       Files(true),
       {""},
       {200},
       {noRoom(size, size - 1)},
       Outcome::kFailedDownload,
       "23",
       [&](const Outcomes&) { EXPECT_FALSE(test::Exists(install_ / "cvn/game.7z")) << "nothing half written"; },
       size - 1},
      {"no room for the rest",
       head,
       Files(true),
       {rangeFromCut},
       {206},
       {Continues(cut_), noRoom(size - cut_, size - cut_ - 1)},
       Outcome::kFailedDownload,
       "23",
       [&](const Outcomes&) {
         EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == head) << "the part there stays as it was";
       },
       size - cut_ - 1},
      {"room for the whole package once the part there is dropped",
       head,
       Files(false),
       {rangeFromCut},
       {200},
       {Continues(cut_),
        "download ./cvn/game.7z: the server sent the whole package (HTTP 200); it is written from byte 0"},
       Outcome::kInstalled,
       {},
       nullptr,
       size - cut_},
      {"no room for the tree",
       std::nullopt,
       Files(true),
       {""},
       {200},
       {},
       Outcome::kFailedInstall,
       "not enough free space to extract ./cvn/game.7z into " + theApp().m_config.path + ": " +
           std::to_string(unpacked) + " bytes needed, " + std::to_string(unpacked - 1) + " bytes free",
       nullptr,
       std::uint64_t{1} << 40,
       unpacked - 1},
      {"room for the tree, exactly",
       std::nullopt,
       Files(true),
       {""},
       {200},
       {},
       Outcome::kInstalled,
       {},
       nullptr,
       std::uint64_t{1} << 40,
       unpacked},
      // A file system of unknown size keeps 64 MiB free; here that is all there is.
      {"no room for a reply without a length",
       std::nullopt,
       [&](const HttpRequest& req) {
         HttpResponse r = test::HttpServer::File(req, package_, true);
         r.chunked = true;
         return r;
       },
       {""},
       {200},
       {"download ./cvn/game.7z: stopped after 0 bytes of a reply without a length: 67108864 bytes free, 67108864 "
        "bytes "
        "are kept free"},
       Outcome::kFailedDownload,
       "23",
       [&](const Outcomes&) { EXPECT_FALSE(test::Exists(install_ / "cvn/game.7z")) << "nothing half written"; },
       std::uint64_t{64} << 20},
  });
}

// A package of several mebibytes from a server that keeps to ranges comes down in parts over
// several connections; a record beside the package file lets a download cut short continue each
// part where it stopped.
class PartedPackageTest : public CheckedPackageTest {
 protected:
  void SetUp() override {
    CheckedPackageTest::SetUp();
    // The sample tree and 5 MiB that do not compress, stored: a package of four parts.
    std::mt19937_64 random(20261214);
    std::string noise(std::size_t{5} << 20, '\0');
    for (char& c : noise) c = static_cast<char>(random());
    WriteFile(work_ / "src/noise.bin", noise);
    package_ = MakePackage({"-mx0"});
    WriteFile(work_ / "package.7z", package_);
    const auto sum = test::RunProcess({"/usr/bin/sha256sum", work_ / "package.7z"});
    ASSERT_EQ(sum.exitCode, 0);
    sha_ = sum.out.substr(0, 64);
    // What a cut-short download leaves: all but 2.5 MiB, whose continuation makes two parts.
    cut_ = package_.size() - (std::size_t{5} << 19);
  }

  // The parts a download of the whole package makes: four, the last taking the rest.
  std::vector<PackagePart> WholeParts() const {
    const std::uint64_t size = package_.size(), each = size / 4;
    std::vector<PackagePart> parts;
    for (std::uint64_t i = 0; i < 4; ++i) parts.push_back({i * each, i == 3 ? size : (i + 1) * each, i * each});
    return parts;
  }
  static std::string Range(const PackagePart& part, bool toTheEnd = false) {
    return "bytes=" + std::to_string(part.done) + "-" + (toTheEnd ? "" : std::to_string(part.end - 1));
  }
  std::string RecordPath() const { return install_ / "cvn/game.7z.parts"; }
  // A reply to a request for everything from a byte on comes in pieces, so that the other parts'
  // replies are in before it reaches the end of its part.
  std::function<HttpResponse(const HttpRequest&)> Parts(bool refuseRanges = false) const {
    return [this, refuseRanges](const HttpRequest& req) {
      HttpResponse r = test::HttpServer::File(req, package_, true);
      const auto range = req.headers.find("range");
      if (refuseRanges && range != req.headers.end()) {
        r = test::HttpServer::File(HttpRequest{}, package_, true);  // the whole package, 200
      }
      if (range == req.headers.end() || range->second.ends_with("-")) {
        r.pieceSize = 256 * 1024;
        r.pieceDelay = 50ms;
      }
      return r;
    };
  }
  static constexpr const char* kFourParts = "download ./cvn/game.7z: 4 parts over 4 connections";
};

TEST_F(PartedPackageTest, ALargePackageComesInPartsOnlyFromAServerThatKeepsToRanges) {
  const auto parts = WholeParts();
  const auto noRecord = [&](const Outcomes&) { EXPECT_FALSE(test::Exists(RecordPath())); };
  RunCases({
      {"no package file: four parts over four connections",
       std::nullopt,
       Parts(),
       {"", Range(parts[1]), Range(parts[2]), Range(parts[3])},
       {200, 206, 206, 206},
       {kFourParts},
       Outcome::kInstalled,
       {},
       noRecord,
       std::uint64_t{1} << 40,
       std::uint64_t{1} << 40,
       true},
      {"a server that ignores ranges: one connection",
       std::nullopt,
       Files(false),
       {""},
       {200},
       {},
       Outcome::kInstalled,
       {},
       noRecord},
      {"a server that says it keeps to ranges and does not: the first connection brings it all",
       std::nullopt,
       Parts(true),
       {"", Range(parts[1]), Range(parts[2]), Range(parts[3])},
       {200, 200, 200, 200},
       {kFourParts, "download ./cvn/game.7z: a part was refused (HTTP 200); the rest comes over one connection"},
       Outcome::kInstalled,
       {},
       noRecord,
       std::uint64_t{1} << 40,
       std::uint64_t{1} << 40,
       true},
      // Replies to the parts' ranges that go on past them: the download ends with a write
      // error, and the log says why as well as the result.
      {"the parts' replies longer than asked for",
       std::nullopt,
       [&](const HttpRequest& req) {
         HttpResponse r = Parts()(req);
         if (r.status == 206 && !req.headers.at("range").ends_with("-")) {
           r.body += std::string(100'000, 'x');
           // Slower than the other requests' way to the server.
           r.pieceSize = 256 * 1024;
           r.pieceDelay = 50ms;
         }
         return r;
       },
       {"", Range(parts[1]), Range(parts[2]), Range(parts[3])},
       {200, 206, 206, 206},
       {kFourParts, "download ./cvn/game.7z: a reply goes on past the bytes it was asked for"},
       Outcome::kFailedDownload,
       "23",
       nullptr,
       std::uint64_t{1} << 40,
       std::uint64_t{1} << 40,
       true},
      {"60% of it, continued in parts",
       package_.substr(0, cut_),
       Parts(),
       [&] {
         // The rest, from the cut, in two parts.
         const std::uint64_t each = (package_.size() - cut_) / 2;
         return std::vector<std::string>{"bytes=" + std::to_string(cut_) + "-",
                                         "bytes=" + std::to_string(cut_ + each) + "-" +
                                             std::to_string(package_.size() - 1)};
       }(),
       {206, 206},
       {Continues(cut_), "download ./cvn/game.7z: 2 parts over 2 connections"},
       Outcome::kInstalled,
       {},
       noRecord,
       std::uint64_t{1} << 40,
       std::uint64_t{1} << 40,
       true},
  });
}

TEST_F(PartedPackageTest, DownloadsCutAtRandomPointsContinueEachPartToACorrectTree) {
  // The replies of every run but the last break off at random points (the first run's first
  // reply excepted, so that there are parts): each run keeps what came and says in the record how
  // far each part got; the next asks for exactly the rest of each part.
  std::mt19937 random(::testing::UnitTest::GetInstance()->random_seed());
  std::vector<PackagePart> before;  // the parts as the last run left them
  bool installed = false;
  for (int run = 0; run < 6 && !installed; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    std::string keep, record;
    if (run > 0) keep = ReadFile(install_ / "cvn/game.7z"), record = ReadFile(RecordPath());
    FreshStart();
    if (run > 0) {
      WriteFile(install_ / "cvn/game.7z", keep);
      WriteFile(RecordPath(), record);
    }
    theApp().m_config.packageSha256 = sha_;
    {
      std::lock_guard lock(mutex_);
      packageFree_ = gameFree_ = std::uint64_t{1} << 40;
    }
    const bool cut = run < 5;
    ServeWith([&, cut](const HttpRequest& req) {
      HttpResponse r = Parts()(req);
      if (cut && r.status == 206) {
        r.closeAfterBytes = std::uniform_int_distribution<std::size_t>(0, r.body.size() - 1)(random);
      }
      return r;
    });
    const std::size_t requestsBefore = PackageRanges().size();
    const Outcomes outcome = RunThreads(1500ms);
    ASSERT_TRUE(outcome.workerEnded);
    const auto ranges = PackageRanges();
    std::vector<std::string> asked(ranges.begin() + static_cast<std::ptrdiff_t>(requestsBefore), ranges.end());
    std::sort(asked.begin(), asked.end());
    if (run == 0) {
      std::vector<std::string> whole = {""};
      for (std::size_t i = 1; i < 4; ++i) whole.push_back(Range(WholeParts()[i]));
      EXPECT_EQ(asked, whole);
    } else {
      // The first unfinished part's connection asks for everything from its place on.
      std::vector<std::string> expected;
      bool lead = true;
      for (const PackagePart& part : before) {
        if (part.done < part.end) expected.push_back(Range(part, std::exchange(lead, false)));
      }
      std::sort(expected.begin(), expected.end());
      EXPECT_EQ(asked, expected);
    }
    installed = outcome.out == "download CURLcode:0\n";
    if (installed) {
      EXPECT_TRUE(ReadFile(install_ / "cvn/game.7z") == package_);
      EXPECT_TRUE(test::TreeOf(game_) == test::TreeOf(reference_));
      EXPECT_FALSE(test::Exists(RecordPath()));
      break;
    }
    ASSERT_TRUE(test::Exists(RecordPath())) << "the record stays for the next start";
    const auto parts = ParsePackageParts(ReadFile(RecordPath()));
    ASSERT_TRUE(parts.has_value());
    EXPECT_EQ(parts->size, package_.size());
    EXPECT_EQ(parts->sha256, sha_);
    // Every byte the record counts as there is the package's.
    const std::string file = ReadFile(install_ / "cvn/game.7z");
    ASSERT_EQ(file.size(), package_.size());
    for (const PackagePart& part : parts->parts) {
      EXPECT_TRUE(file.compare(part.begin, part.done - part.begin, package_, part.begin, part.done - part.begin) == 0);
    }
    before = parts->parts;
  }
  EXPECT_TRUE(installed);
}

TEST(PackagePartsRecord, OnlyARecordAsWrittenIsRead) {
  const std::string sha(64, 'a');
  const PackageParts record{300, sha, {{0, 100, 50}, {100, 200, 200}, {200, 300, 200}}};
  const std::string text = FormatPackageParts(record);
  EXPECT_EQ(text, "cvn package parts 1\n300 " + sha + "\n0 100 50\n100 200 200\n200 300 200\n");
  EXPECT_EQ(ParsePackageParts(text), record);
  EXPECT_EQ(record.Present(), 150u);
  const std::string head = "cvn package parts 1\n300 " + sha + "\n";
  for (const std::string& bad : {
           std::string(), "cvn package parts 2\n300 " + sha + "\n0 300 0\n",
           head,                                                                // no parts
           head + "0 300 0",                                                    // no line end
           head + "0 100 0\n100 250 100\n",                                     // the last part ends before the size
           head + "0 100 0\n150 300 150\n",                                     // a gap between parts
           head + "0 100 0\n50 300 50\n",                                       // parts overlap
           head + "0 100 101\n100 300 100\n",                                   // done past the end
           head + "10 100 5\n100 300 100\n",                                    // done before the beginning
           head + "0 0 0\n0 300 0\n",                                           // an empty part
           head + "0 300 00\n",                                                 // a leading zero
           head + "0 300 -0\n",                                                 // a sign
           head + "0 300 18446744073709551616\n",                               // past 64 bits
           "cvn package parts 1\n300 " + std::string(64, 'A') + "\n0 300 0\n",  // uppercase digest
           "cvn package parts 1\n300 " + std::string(63, 'a') + "\n0 300 0\n",  // short digest
       }) {
    EXPECT_FALSE(ParsePackageParts(bad).has_value()) << bad;
  }
  std::string many = "cvn package parts 1\n17 " + sha + "\n";
  for (int i = 0; i < 17; ++i) many += std::to_string(i) + " " + std::to_string(i + 1) + " " + std::to_string(i) + "\n";
  EXPECT_FALSE(ParsePackageParts(many).has_value()) << "more parts than a record holds";
}

}  // namespace
}  // namespace cvn
