// The launcher's start-up and shutdown, run as a real process in a temporary HOME.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include "core/config/DownloadConfig.h"
#include "net/DownloadEngine.h"
#include "net/Md5.h"
#include "net/PackageDownload.h"
#include "net/Transfer.h"
#include "platform/instance_lock.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"
#include "support/message_box.h"
#include "support/permissions.h"
#include "support/x_client.h"
#include "support/x_server.h"
#include "support/x_window.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;

const std::string kConfig = test::ConfigJson();

// Each test has its own X display; the game is installed (so the window shows the finished
// state and starts no thread), and every run's window is closed as soon as it shows.
class LauncherRun : public test::LauncherTest {
 protected:
  LauncherRun() : LauncherTest("home") { test::WriteFile(Game("cvn.exe"), "the game"); }

  // The messages of the only log file's records, each after its level, after checking each
  // line's layout.
  std::vector<std::string> OnlyLog() const {
    const auto files = test::LogFiles(LogFolder());
    EXPECT_EQ(files.size(), 1u);
    return files.empty() ? std::vector<std::string>{} : LogMessages(files[0]);
  }
  static std::vector<std::string> LogMessages(const std::string& file) {
    std::vector<std::string> messages;
    for (const test::LogLine& line : test::LogFileLines(file)) {
      EXPECT_TRUE(line.complete) << "line without CR LF in " << file;
      if (!line.complete) break;
      EXPECT_TRUE(line.wellFormed) << line.text;
      messages.push_back(line.wellFormed ? line.level + " " + line.message : line.text);
    }
    return messages;
  }
};

const std::vector<std::string> kFirstRecords = {
    "LOG_ALARM -----------------  log4z thread started!   ----------------------------",
    "LOG_ALARM logger id=0 key=Main name=log path=./cvn/logs/ level=1 display=true",
};

TEST_F(LauncherRun, FirstRunFromElsewhereInstallsCopiesAndLogsInOrder) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto r = Run(exe);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.windowShown);

  EXPECT_TRUE(fsys::is_directory(Install()));
  EXPECT_EQ(test::ReadFile(Install("cvn_lx.exe")), test::ReadFile(exe));
  const auto files = test::LogFiles(LogFolder());
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(fsys::path(files[0]).filename().string(), std::regex(R"(cvn_lx_log_\d{12}_000\.log)")))
      << files[0];

  const auto log = LogMessages(files[0]);
  const std::vector<std::string> expected = {
      kFirstRecords[0],
      kFirstRecords[1],
      "LOG_INFO work:C:\\Games\\vexa\\cvn",
      "LOG_INFO launcher build 1",
      "LOG_INFO cfg check start",
      "LOG_INFO check path:C:\\Games\\vexa\\game",
      "LOG_INFO check gamePath:http://127.0.0.1:1/pkg/game.7z",
      "LOG_INFO check packageName:./cvn/game.7z",
      "LOG_INFO cfg check end",
  };
  ASSERT_GE(log.size(), expected.size() + 1);
  EXPECT_EQ(std::vector<std::string>(log.begin(), log.begin() + expected.size()), expected);
  EXPECT_EQ(log.back(), "LOG_INFO close launch");
  const auto asked = publisher_.ConfigRequests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].method, "GET");
  EXPECT_EQ(asked[0].target, "/package/vexa/PCDownloadCfg.json");
}

TEST_F(LauncherRun, ReportsTheStartAndTheCloseSigned) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto r = Run(exe);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto got = publisher_.Reports();
  ASSERT_EQ(got.size(), 2u);
  static const std::regex kBody(
      R"(type=([a-z_ ]+)&device_model=d&os_ver=o&os_name=&mac_addr=((?:[0-9A-F]{2}:){5}[0-9A-F]{2})?)"
      R"(&udid=(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\}))"
      R"(&app_ver=1.0.0&network=wifi&platform_tag=flash_launch&sign=([0-9a-f]{32}))");
  const char* types[] = {"launch_start", "close launch"};
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].method, "POST");
    EXPECT_EQ(got[i].target, "/log/log");
    EXPECT_EQ(got[i].headers.at("content-type"), "application/x-www-form-urlencoded");
    std::smatch m;
    ASSERT_TRUE(std::regex_match(got[i].body, m, kBody)) << got[i].body;
    EXPECT_EQ(m[1], types[i]);
    EXPECT_EQ(m[4], Md5Hex(m[3].str() + CVN_REPORT_KEY));
  }
  EXPECT_EQ(r.out.find(CVN_REPORT_KEY), std::string::npos);
}

// A report server that takes each report and never answers holds the start (before the window)
// and the close only for the report limit (1 s here), not for the stall limit (the shipped
// 60 s, which would take the run past its 120 s bound).
TEST_F(LauncherRun, ASilentReportServerHoldsTheStartAndTheCloseOnlyForTheReportLimit) {
  HttpResponse silent;
  silent.stallWithoutReply = true;
  publisher_.SetReportReply(silent);
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", {{173, "1"}});
  const auto start = std::chrono::steady_clock::now();
  const auto r = Run(exe);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(r.timedOut);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.windowShown);
  EXPECT_LT(took, 60s);
  // The worker's reports may go out between them; the start comes first and the close is there.
  const auto got = publisher_.Reports();
  ASSERT_GE(got.size(), 2u);
  EXPECT_TRUE(got.front().body.starts_with("type=launch_start&")) << got.front().body;
  EXPECT_TRUE(std::any_of(got.begin(), got.end(),
                          [](const test::HttpRequest& q) { return q.body.starts_with("type=close launch&"); }));
}

// A report key that cannot sign reports is said in the log (once, on standard error too); a
// report's failed transfer is not logged: its outcome matters to nobody.
TEST_F(LauncherRun, AReportKeyThatCannotSignIsInTheLogAFailedReportIsNot) {
  const std::string noKey =
      "event reports are not sent: the signing key (resource string 157) is missing or is not 32 ASCII letters and "
      "digits";
  struct Case {
    const char* name;
    std::map<int, std::string> strings;
    std::vector<std::string> records;  // the log's records after "cfg check end", "close launch" among them
  } cases[] = {
      {"a report key too short", {{157, "0123456789"}}, {"LOG_INFO " + noKey, "LOG_INFO close launch"}},
      {"no report server", {{154, closed_.Url("/log/log")}}, {"LOG_INFO close launch"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(Install());
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", c.strings);
    const auto r = Run(exe);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    const auto log = OnlyLog();
    const auto end = std::find(log.begin(), log.end(), "LOG_INFO cfg check end");
    ASSERT_NE(end, log.end());
    EXPECT_EQ(std::vector<std::string>(end + 1, log.end()), c.records);
    EXPECT_EQ(r.err.find(noKey) != std::string::npos, c.strings.contains(157)) << r.err;
  }
  EXPECT_EQ(publisher_.Reports().size(), 0u);
}

// With string 177, a start that ends for want of a configuration (none fetched, or one refused)
// tells the player that text in a box before it ends, with the same code and records as without
// it; without the string nothing is shown.
TEST_F(LauncherRun, StringOneSevenSevenTellsThePlayerWhenTheConfigurationFails) {
  const std::string told = "服务器维护中，请稍后再试";
  struct Case {
    const char* name;
    bool reachable;  // the configuration server answers (with a 404 page)
    std::optional<std::string> text;
    std::string record;
  } cases[] = {
      {"no configuration server", false, told, "LOG_INFO cfg check err:Couldn't connect to server"},
      {"a 404 page", true, told, "LOG_INFO cfg check err:HTTP 404"},
      {"no configuration server, no string 177", false, std::nullopt,
       "LOG_INFO cfg check err:Couldn't connect to server"},
  };
  publisher_.SetConfigReply(HttpServer::Text("<html><h1>404 Not Found</h1></html>", 404));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(Install());
    std::map<int, std::string> strings;
    if (!c.reachable) strings[155] = closed_.Url(test::Publisher::kConfigPath);
    if (c.text) strings[177] = *c.text;
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", strings);
    test::BoxCloser closer(kBoxTitle, exe, x_.display());
    const auto r = Run(exe);
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_FALSE(r.windowShown);
    EXPECT_EQ(closer.closed(), c.text ? 1 : 0);
    const auto log = OnlyLog();
    const auto start = std::find(log.begin(), log.end(), "LOG_INFO cfg check start");
    ASSERT_NE(start, log.end());
    EXPECT_EQ(std::vector<std::string>(start + 1, log.end()), std::vector<std::string>{c.record});
    EXPECT_FALSE(fsys::exists(Install("uninst.exe")));
  }
}

TEST_F(LauncherRun, NeverReplacesALauncherAlreadyInstalled) {
  test::WriteFile(Install("cvn_lx.exe"), "older launcher");
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  ASSERT_EQ(Run(exe).exitCode, 0);
  EXPECT_EQ(test::ReadFile(Install("cvn_lx.exe")), "older launcher");
}

TEST_F(LauncherRun, StartedFromTheInstallationFolderRunsInPlace) {
  const std::string exe = PlaceLauncher("Games/vexa/cvn/cvn_lx.exe");
  const std::string before = test::ReadFile(exe);
  const auto r = Run(exe);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(test::ReadFile(exe), before);
  EXPECT_EQ(OnlyLog().at(2), "LOG_INFO work:C:\\Games\\vexa\\cvn");
}

TEST_F(LauncherRun, SelfCopyTargetIsCutAtNinetyNineUnits) {
  const std::string name = std::string(120, 'L') + ".exe";
  const std::string exe = PlaceLauncher("Downloads/" + name);
  ASSERT_EQ(Run(exe).exitCode, 0);
  // "C:\Games\vexa\cvn\" is 18 units: 81 of the name survive.
  EXPECT_TRUE(fsys::exists(Install(std::string(81, 'L'))));
}

TEST_F(LauncherRun, WithoutADisplayItSaysSoAndWritesNothing) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto r = Run(exe, {{"DISPLAY", std::nullopt}});
  EXPECT_NE(r.exitCode, 0);
  EXPECT_NE(r.err.find("X display"), std::string::npos) << r.err;
  EXPECT_FALSE(fsys::exists(Install()));  // the installation folder
  EXPECT_FALSE(fsys::exists(Home(".local")));
  EXPECT_TRUE(publisher_.Requests().empty());
}

// The display takes the connection but the toolkit cannot start on it (here: it is told to use
// another backend): exit code 2 after the files are written, and the log says why.
TEST_F(LauncherRun, WhenTheToolkitCannotStartTheLogSaysWhy) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto r = Run(exe, {{"GDK_BACKEND", "wayland"}});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_FALSE(r.windowShown);
  const std::string why = "GTK cannot open the X display \"" + x_.display() + "\"";
  EXPECT_NE(r.err.find("cvn_lx: cannot initialise the user interface on the X display: " + why), std::string::npos)
      << r.err;
  EXPECT_TRUE(fsys::exists(Install("uninst.exe")));
  const auto log = OnlyLog();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), "LOG_INFO ui init err:" + why);
}

TEST_F(LauncherRun, AnotherWindowTitledLikeTheLauncherIsRaisedAndNothingElseHappens) {
  test::ForeignWindow corvane("Corvane", x_.display());
  ASSERT_TRUE(corvane.ok());
  test::ForeignWindow cover("Something else", x_.display());  // mapped later, so it lies above
  ASSERT_FALSE(corvane.IsTopmost());

  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto r = Run(exe);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(test::WaitUntil([&] { return corvane.IsTopmost(); }, std::chrono::seconds(5)));
  EXPECT_TRUE(test::WaitUntil([&] { return corvane.HasFocus(); }, std::chrono::seconds(5)));
  EXPECT_FALSE(fsys::exists(Install()));  // the installation folder
  EXPECT_FALSE(fsys::exists(Home(".local")));
  EXPECT_TRUE(publisher_.Requests().empty());
}

// Whether process `pid` has a launcher's lock file open (it opens it at its first try of the lock).
bool HasALockFileOpen(pid_t pid) {
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    const std::string name = fsys::read_symlink(e.path(), ec).filename();
    if (name.starts_with("cvn_lx-") && name.ends_with(".lock")) return true;
  }
  return false;
}

// Two starts close together on one X server, the configuration held until both have tried the
// lock, so neither has a window when the other looks for one: one of them takes the lock and
// installs the game; the other waits for its window and ends with code 0, having written
// nothing. One fetch, one install, one log, one window: whatever name each gives the server, and
// when the runtime folder will not have the lock file (read-only, or a link at its name; the
// link's target is never made).
TEST_F(LauncherRun, TwoLaunchersOnOneServerMakeOneInstallAndOneWindow) {
  test::ObeyFilePermissions();
  const test::TempDir work("two-launchers");
  fsys::create_directories(work / "tree/data");
  test::WriteFile(work / "tree/cvn.exe", "the game");
  test::WriteFile(work / "tree/data/a.pak", test::RandomBytes(50'000, 1));
  test::SevenZip({"a", "-mx=1", work / "game.7z", "."}, work / "tree");
  publisher_.ServePackageFile(test::ReadFile(work / "game.7z"));
  publisher_.SetConfig({.gamePath = publisher_.Url(test::Publisher::kPackagePath)});
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const std::string n = x_.display().substr(1);
  const std::string lockName = "cvn_lx-_" + n + ".lock";
  struct Case {
    std::string name, displayA, displayB;
    std::function<void(const std::string& runtime)> plant = {};
  } cases[] = {
      {"one display name", ":" + n, ":" + n},
      {"with and without the screen", ":" + n, ":" + n + ".0"},
      {"through the local socket", "unix:" + n, ":" + n + ".0"},
      {"a read-only runtime folder", ":" + n, ":" + n + ".0",
       [](const std::string& runtime) {
         fsys::permissions(runtime, fsys::perms::owner_read | fsys::perms::owner_exec);
       }},
      {"a link at the lock's name", ":" + n, ":" + n,
       [&](const std::string& runtime) { fsys::create_symlink(work / "outside.lock", runtime + "/" + lockName); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fsys::remove_all(Install());
    fsys::remove_all(Game());
    fsys::remove_all(Home(".cache"));
    const std::string runtime = work / ("runtime-" + std::to_string(&c - cases));
    fsys::create_directories(runtime);
    if (c.plant) c.plant(runtime);
    const std::size_t configsBefore = publisher_.ConfigRequests().size();
    const std::size_t packagesBefore = publisher_.Requests(test::Publisher::kPackagePath).size();

    publisher_.HoldConfig();
    test::ProcessOptions options = Options(exe, {{"XDG_RUNTIME_DIR", runtime}});
    options.timeout = std::chrono::seconds(150);
    options.env["DISPLAY"] = c.displayA;
    test::ChildProcess a({exe}, options);
    options.env["DISPLAY"] = c.displayB;
    test::ChildProcess b({exe}, options);
    // The lock's holder asks for the configuration; the other has found the lock taken.
    const bool bothTried = test::WaitUntil(
        [&] {
          return publisher_.ConfigRequests().size() > configsBefore && HasALockFileOpen(a.Pid()) &&
                 HasALockFileOpen(b.Pid());
        },
        std::chrono::seconds(60));
    publisher_.ReleaseConfig();
    ASSERT_TRUE(bothTried) << "not both launchers reached the lock";
    test::XClient x(x_.display());
    const auto window = x.WaitForWindow(test::kLauncherTitle, std::chrono::seconds(120));
    ASSERT_TRUE(window) << "no launcher window";
    ASSERT_TRUE(test::WaitUntil([&] { return !a.Running() || !b.Running(); }, std::chrono::seconds(60)))
        << "neither launcher ended";
    test::ChildProcess& second = a.Running() ? b : a;
    test::ChildProcess& first = a.Running() ? a : b;
    const auto secondResult = second.Wait();
    EXPECT_EQ(secondResult.exitCode, 0) << secondResult.err;
    EXPECT_EQ(secondResult.out + secondResult.err, "");
    EXPECT_TRUE(test::WaitUntil([&] { return Logged("LOG_INFO 7z decode end2"); }, std::chrono::seconds(120)));
    EXPECT_EQ(x.FindWindow(test::kLauncherTitle), window);
    x.RequestClose(*window);
    const auto firstResult = first.Wait();
    EXPECT_EQ(firstResult.exitCode, 0) << firstResult.err;

    EXPECT_EQ(publisher_.ConfigRequests().size(), configsBefore + 1);
    EXPECT_EQ(publisher_.Requests(test::Publisher::kPackagePath).size(), packagesBefore + 1);
    const auto log = OnlyLog();
    EXPECT_EQ(std::count(log.begin(), log.end(), "LOG_INFO work:C:\\Games\\vexa\\cvn"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "LOG_INFO 7z decode end"), 1);
    EXPECT_EQ(std::count(log.begin(), log.end(), "LOG_INFO close launch"), 1);
    EXPECT_EQ(test::ReadFile(Game("cvn.exe")), "the game");
    EXPECT_FALSE(fsys::exists(work / "outside.lock"));
    fsys::permissions(runtime, fsys::perms::owner_all);
  }
}

// Whether process `pid` has `file` open and is asleep: past taking the lock, in its wait.
bool HoldsOpenAndSleeps(pid_t pid, const std::string& file) {
  std::error_code ec;
  bool open = false;
  for (const auto& e : fsys::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    if (fsys::read_symlink(e.path(), ec) == file) open = true;
  }
  const std::string stat = test::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const std::size_t end = stat.rfind(')');
  return open && end != std::string::npos && stat.compare(end + 1, 3, " S ") == 0;
}

// A launcher that finds the lock held waits for the holder's window; when the holder ends
// without one, it ends too, with code 0, having written nothing and fetched nothing.
TEST_F(LauncherRun, ALauncherFindingTheLockHeldAndNoWindowEndsWritingNothing) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");  // the launcher inherits it
  // The name a launcher of every earlier version took for this display.
  const std::string lockFile = runtime + "/cvn_lx-_" + x_.display().substr(1) + ".lock";
  EXPECT_EQ(runtime + "/" + instance::LockFileName(x_.display()), lockFile);
  int held = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  test::ProcessOptions options = Options(exe);
  options.timeout = 60s;
  test::ChildProcess launcher({exe}, options);
  const bool waiting = test::WaitUntil([&] { return HoldsOpenAndSleeps(launcher.Pid(), lockFile); }, 30s);
  ::close(held);  // the holder ends
  ASSERT_TRUE(waiting) << "the launcher never waited on the lock";
  ASSERT_TRUE(test::WaitUntil([&] { return !launcher.Running(); }, 30s));
  const auto r = launcher.Wait();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out + r.err, "");
  EXPECT_FALSE(fsys::exists(Install()));
  EXPECT_FALSE(fsys::exists(Home(".local")));
  EXPECT_TRUE(publisher_.Requests().empty());
}

// One lock file per X server: every name of the local server gives the same file name, made of
// plain characters; the screen does not count.
TEST(InstanceLock, EveryNameOfOneServerGivesOneLockFile) {
  const std::pair<std::string, std::string> cases[] = {
      {":7", "_7"},
      {":7.0", "_7"},
      {":07.1", "_7"},
      {"unix:7", "_7"},
      {"unix/:7.0", "_7"},
      {"local/unix:7", "_7"},
      {"localhost:10.0", "localhost_10"},
      {"LocalHost:10", "localhost_10"},
      {"tcp/localhost:10", "tcp_localhost_10"},
      {"host.example:0.0", "host.example_0"},
      {"/tmp/.X11-unix/X7", "_tmp_.X11-unix_X7"},
      {"node::0", "node__0"},
      {":x", "_x"},
      {"", ""},
  };
  for (const auto& [display, key] : cases) {
    EXPECT_EQ(instance::ServerKey(display), key) << display;
  }
  EXPECT_EQ(instance::LockFileName(":7.0"), "cvn_lx-_7.lock");
}

// The folders tried, in order: the user's runtime folder when there is one, then under HOME, then
// the installation folder's data folder.
TEST(InstanceLock, TheRuntimeFolderComesFirstThenHomeThenTheInstallationFolder) {
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string home = std::getenv("HOME");
  using Folders = std::vector<std::string>;
  struct Case {
    std::optional<std::string> runtimeFolder;
    std::string install;
    Folders expected;
  } cases[] = {
      {runtime, "/i", {runtime, home + "/.cache", "/i/cvn"}},     {runtime, "", {runtime, home + "/.cache"}},
      {std::nullopt, "/i", {home + "/.cache", "/i/cvn"}},         {"relative/run", "/i", {home + "/.cache", "/i/cvn"}},
      {runtime + "/missing", "/i", {home + "/.cache", "/i/cvn"}},
  };
  for (const Case& c : cases) {
    if (c.runtimeFolder) {
      ::setenv("XDG_RUNTIME_DIR", c.runtimeFolder->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
    EXPECT_EQ(instance::LockFolders(c.install), c.expected);
  }
  ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
}

// A link at the lock's name in the runtime folder and a file where HOME's fallback folder goes
// do not leave the launcher without a lock: it takes it in the installation folder. The link is
// not followed.
TEST(InstanceLock, APlaceThatWillNotHaveTheLockSendsItToTheNext) {
  const std::string runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string home = std::getenv("HOME");
  const test::TempDir install("lock-install");
  const std::string name = instance::LockFileName(":7");
  fsys::create_symlink(install / "outside", runtime + "/" + name);
  test::WriteFile(home + "/.cache", "a file");
  ASSERT_EQ(instance::TryTake(":7.0", install.path()), instance::Lock::kTaken);
  EXPECT_EQ(instance::TryTake(":7", install.path()), instance::Lock::kTaken);
  std::vector<std::string> open;
  for (const auto& e : fsys::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = fsys::read_symlink(e.path(), ec).string();
    if (target.find("cvn_lx-") != std::string::npos) open.push_back(target);
  }
  EXPECT_EQ(open, std::vector<std::string>{install / ("cvn/" + name)});
  EXPECT_FALSE(fsys::exists(install / "outside"));
  // Another process finds it held there.
  const int other = ::open((install / ("cvn/" + name)).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
  fsys::remove(runtime + "/" + name);
  fsys::remove(home + "/.cache");
}

struct ConfigCase {
  const char* name;
  std::function<HttpResponse()> reply;
  int exitCode;
  std::vector<std::string> records;         // after "cfg check start"
  std::string host = "";                    // replaces the configuration address when set (kClosedHost: a closed port)
  bool errorIsPrefix = false;               // the last record only starts with the text given
  std::map<int, std::string> strings = {};  // more resource strings of the launcher copy
};

constexpr const char* kClosedHost = "closed port";

void PrintTo(const ConfigCase& c, std::ostream* os) { *os << c.name; }

HttpResponse WithStatus(std::string body, int status) { return HttpServer::Text(std::move(body), status); }

const std::vector<std::string> kOk = {"LOG_INFO check path:C:\\Games\\vexa\\game",
                                      "LOG_INFO check gamePath:http://127.0.0.1:1/pkg/game.7z",
                                      "LOG_INFO check packageName:./cvn/game.7z", "LOG_INFO cfg check end"};

std::vector<std::string> Rejected(const std::string& why) { return {"LOG_INFO cfg check err:" + why}; }

class ConfigCases : public LauncherRun, public testing::WithParamInterface<ConfigCase> {};

// Stall and connect limits of 1 s (the least there is) instead of the shipped 60 s and 30 s.
const std::map<int, std::string> kShortLimits = {{170, "1"}, {171, "1"}};

// Lives as long as the test program: the launcher's connection to it is never accepted.
int PortThatNeverAccepts() {
  static const test::NeverAcceptingPort port;
  return port.port();
}

const std::string kConfigBodyForPieces = R"({"path":"C:\\Games\\vexa\\game","pad":")" + std::string(100'000, '.') +
                                         R"(","gamePath":"http://127.0.0.1:1/pkg/game.7z","packageName":"game.7z"})";

HttpResponse Scripted(const std::function<void(HttpResponse&)>& script, const std::string& body = kConfig) {
  HttpResponse r = HttpServer::Text(body);
  script(r);
  return r;
}

TEST_P(ConfigCases, ConfigurationReplyDecidesTheStart) {
  const ConfigCase& c = GetParam();
  publisher_.SetConfigReply(c.reply());
  std::map<int, std::string> strings = c.strings;
  if (c.host == kClosedHost) {
    strings[155] = closed_.Url(test::Publisher::kConfigPath);
  } else if (!c.host.empty()) {
    strings[155] = c.host;
  }
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", strings);
  const auto r = Run(exe);
  EXPECT_FALSE(r.timedOut) << "the start-up must end by itself";
  EXPECT_EQ(r.exitCode, c.exitCode) << r.err;

  auto log = OnlyLog();
  const auto start = std::find(log.begin(), log.end(), "LOG_INFO cfg check start");
  ASSERT_NE(start, log.end());
  std::vector<std::string> after(start + 1, log.end());
  if (c.exitCode == 0) {
    ASSERT_GE(after.size(), c.records.size()) << testing::PrintToString(after);
    after.resize(c.records.size());
  }
  if (c.errorIsPrefix && !after.empty() && after.back().starts_with(c.records.back())) after.back() = c.records.back();
  EXPECT_EQ(after, c.records);
  if (c.exitCode != 0) {
    // An early exit: no installed files beyond the log and nothing of the shutdown.
    EXPECT_FALSE(fsys::exists(Install("uninst.exe")));
  }
}

// How the reply's bytes arrive decides the start; what a body that arrived whole gives is the
// parser's (config_test), so only the wiring of a taken and a refused reply to the records and
// the exit stays here.
INSTANTIATE_TEST_SUITE_P(
    Table, ConfigCases,
    testing::Values(
        ConfigCase{"ServerErrorWithValidBody", [] { return WithStatus(kConfig, 500); }, 0, kOk},
        ConfigCase{"BodyInManyPieces",
                   [] {
                     HttpResponse r;
                     r.pieces = {"{", R"("path")",
                                 ":", R"("C:\\Games\\vexa\\game")",
                                 ",", R"("gamePath":"http://127.0.0.1:1/pkg/game.7z")",
                                 ",", R"("packageName":"game.7z")",
                                 "}"};
                     r.pieceDelay = std::chrono::milliseconds(20);
                     return r;
                   },
                   0, kOk},
        ConfigCase{"RedirectIsNotFollowed",
                   [] {
                     HttpResponse r =
                         WithStatus(R"({"path":"from-redirect","gamePath":"g","packageName":"r.7z"})", 302);
                     r.headers.emplace_back("Location", "/elsewhere.json");
                     return r;
                   },
                   0,
                   {"LOG_INFO check path:from-redirect", "LOG_INFO check gamePath:g",
                    "LOG_INFO check packageName:./cvn/r.7z", "LOG_INFO cfg check end"}},
        ConfigCase{"ClosedWithoutReply",
                   [] {
                     HttpResponse r;
                     r.closeWithoutReply = true;
                     return r;
                   },
                   1, Rejected("Server returned nothing (no headers, no data)")},
        ConfigCase{"UnreachablePort", [] { return HttpResponse{}; }, 1, Rejected("Couldn't connect to server"),
                   kClosedHost},
        ConfigCase{"UnresolvableHost", [] { return HttpResponse{}; }, 1, Rejected("Couldn't resolve host name"),
                   "http://cfg.invalid/package/vexa/PCDownloadCfg.json"},
        // Transfer faults: each ends on its own error path, within the stall or connect limit.
        ConfigCase{"BodyOver16KiBWithStringsCutBetweenPieces",
                   [] {
                     HttpResponse r;
                     const std::string& b = kConfigBodyForPieces;
                     const std::size_t inPath = b.find("Games") + 2, inPad = b.find("....") + 50'000,
                                       inName = b.rfind("game.7z") + 4;
                     r.pieces = {b.substr(0, inPath), b.substr(inPath, inPad - inPath), b.substr(inPad, inName - inPad),
                                 b.substr(inName)};
                     r.pieceDelay = std::chrono::milliseconds(50);
                     return r;
                   },
                   0, kOk},
        ConfigCase{"SlowDripWithinTheLimit",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.pieceSize = 10;
                       r.pieceDelay = std::chrono::milliseconds(100);
                     });
                   },
                   0, kOk, "", false, kShortLimits},
        ConfigCase{"DripSlowerThanTheLimit",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.pieceSize = 1;
                       r.pieceDelay = std::chrono::milliseconds(4000);
                     });
                   },
                   1, Rejected("Timeout was reached"), "", false, kShortLimits},
        ConfigCase{"HeadersThenNothing",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.end = HttpResponse::End::kStall;
                       r.endAfterBytes = 0;
                     });
                   },
                   1, Rejected("Timeout was reached"), "", false, kShortLimits},
        ConfigCase{"NoAnswerAtAll", [] { return Scripted([](HttpResponse& r) { r.stallWithoutReply = true; }); }, 1,
                   Rejected("Timeout was reached"), "", false, kShortLimits},
        ConfigCase{"HalfTheBodyThenNothing",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.end = HttpResponse::End::kStall;
                       r.endAfterBytes = 40;
                     });
                   },
                   1, Rejected("Timeout was reached"), "", false, kShortLimits},
        ConfigCase{"ChunkedWithoutTheLastChunkHeldOpen",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.chunked = true;
                       r.pieceSize = 16;
                       r.end = HttpResponse::End::kStall;
                     });
                   },
                   1, Rejected("Timeout was reached"), "", false, kShortLimits},
        ConfigCase{"ChunkedWithoutTheLastChunkClosed",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.chunked = true;
                       r.pieceSize = 16;
                       r.lastChunk = false;
                     });
                   },
                   1, Rejected("Transferred a partial file")},
        ConfigCase{"ChunkedComplete",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.chunked = true;
                       r.pieceSize = 16;
                     });
                   },
                   0, kOk},
        ConfigCase{"DroppedAfter40Bytes", [] { return Scripted([](HttpResponse& r) { r.closeAfterBytes = 40; }); }, 1,
                   Rejected("Transferred a partial file")},
        ConfigCase{"ResetAfter40Bytes",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       r.end = HttpResponse::End::kReset;
                       r.endAfterBytes = 40;
                     });
                   },
                   1, Rejected("Failure when receiving data from the peer")},
        ConfigCase{"LengthLongerThanTheBody",
                   [] { return Scripted([](HttpResponse& r) { r.contentLength = kConfig.size() + 100; }); }, 1,
                   Rejected("Transferred a partial file")},
        ConfigCase{"LengthShorterThanTheBody",
                   [] { return Scripted([](HttpResponse& r) { r.contentLength = kConfig.size() - 2; }); }, 1,
                   Rejected("[json.exception.parse_error.101] parse error at line 1, column "), "", true},
        // A refused body that came with an error status: the status is the cause, not the parser.
        ConfigCase{"NotFoundWithAPage", [] { return WithStatus("<html><h1>404 Not Found</h1></html>", 404); }, 1,
                   Rejected("HTTP 404")},
        ConfigCase{"RedirectWithAPage", [] { return WithStatus("<html>301 Moved Permanently</html>", 301); }, 1,
                   Rejected("HTTP 301")},
        ConfigCase{"BodyOverOneMebibyte",
                   [] {
                     return HttpServer::Text(R"({"path":"p","gamePath":"g","packageName":"x.7z","pad":")" +
                                             std::string(1 << 20, ' ') + "\"}");
                   },
                   1, Rejected("the reply is longer than 1048576 bytes")},
        ConfigCase{"HugeBodyStoppedAtTheBound",
                   [] {
                     return Scripted([](HttpResponse& r) {
                       // A gigabyte announced, 4 MiB sent, then the server waits: the launcher
                       // stops at the bound instead of reading on (or waiting for the rest).
                       r.body = std::string(4 << 20, ' ');
                       r.contentLength = std::size_t{1} << 30;
                       r.end = HttpResponse::End::kStall;
                     });
                   },
                   1, Rejected("the reply is longer than 1048576 bytes")},
        ConfigCase{"ConnectionNeverAccepted", [] { return HttpResponse{}; }, 1, Rejected("Timeout was reached"),
                   "http://127.0.0.1:" + std::to_string(PortThatNeverAccepts()) + "/package/vexa/PCDownloadCfg.json",
                   false, kShortLimits}),
    [](const testing::TestParamInfo<ConfigCase>& info) { return std::string(info.param.name); });

TEST(TransferTest, ProgressFiguresAreWholeThousands) {
  struct Case {
    double total, now;
    int ultotal, ulnow;
  } cases[] = {{999, 999, 0, 0}, {1999, 1999, 1, 1}, {0, 5000, 0, 5}, {2.5e9, 1.2345e9, 2500000, 1234500}};
  for (const auto& c : cases) {
    TransferProgress progress;
    progress.Show(static_cast<std::uint64_t>(c.now), static_cast<std::uint64_t>(c.total));
    EXPECT_EQ(progress.total(), c.ultotal) << c.total;
    EXPECT_EQ(progress.now(), c.ulnow) << c.now;
  }
}

// A continued package download counts the bytes already in the file as received, shows no total
// before its reply is taken, and never makes the two figures equal itself: that is said only once
// the whole package is in its file.
TEST(TransferTest, AContinuedPackageCountsTheWholePackage) {
  struct Case {
    ResumeCount count;
    double total, now;
    int ultotal, ulnow;
  } cases[] = {
      {{600'000, false}, 400'000, 0, 0, 600},          // headers not judged yet
      {{600'000, true}, 400'000, 100'000, 1000, 700},  // the rest arriving
      {{600'000, true}, 400'000, 400'000, 1000, 999},  // all there: one apart
      {{0, true}, 0, 5000, 0, 5},                      // no size announced
      {{0, true}, 1999, 1999, 1, 0},
  };
  for (const auto& c : cases) {
    TransferProgress progress;
    c.count.Show(progress, static_cast<std::uint64_t>(c.now), static_cast<std::uint64_t>(c.total));
    EXPECT_EQ(progress.total(), c.ultotal) << c.count.base << " + " << c.total;
    EXPECT_EQ(progress.now(), c.ulnow) << c.count.base << " + " << c.now;
  }
}

// The text fetch keeps the bytes as they came, however libcurl cut them: a piece boundary inside
// a JSON string must not change the string. Past the bound, a piece is refused whole.
TEST(TransferTest, MemorySinkKeepsTheBytesAsSentUpToItsBound) {
  MemorySink out(kMaxConfigReply);
  EXPECT_EQ(out.Write("{\"a\":\"tw"), 8u);
  EXPECT_EQ(out.Write("o\"}"), 3u);
  EXPECT_EQ(out.body(), "{\"a\":\"two\"}");
  EXPECT_FALSE(out.tooLong());

  const std::string fill(kMaxConfigReply - out.body().size(), 'x');
  EXPECT_EQ(out.Write(fill), fill.size()) << "up to the bound exactly";
  EXPECT_EQ(out.body().size(), kMaxConfigReply);
  EXPECT_EQ(out.Write("y"), 0u) << "one byte past the bound";
  EXPECT_TRUE(out.tooLong());
  EXPECT_EQ(out.body().size(), kMaxConfigReply);

  MemorySink fresh(kMaxConfigReply);
  EXPECT_EQ(fresh.Write(std::string(kMaxConfigReply + 1, 'z')), 0u);
  EXPECT_TRUE(fresh.tooLong());
  EXPECT_EQ(fresh.body(), "") << "nothing of a refused piece is kept";
}

}  // namespace
}  // namespace cvn
