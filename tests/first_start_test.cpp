// What real launcher runs leave on the machine, and what the installed uninstaller takes away.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_run.h"
#include "support/x_server.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using test::HttpServer;

constexpr std::u16string_view kEmulationKey =
    u"SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";

// Runs launcher copies in a temporary HOME, which this test process uses too while it lasts (so
// the registry and the drive mapping read the same files the launcher wrote), on the test's own
// X display. The game is installed, so each run's window starts no thread; it is closed as soon
// as it shows.
class FirstStart : public testing::Test {
 protected:
  FirstStart()
      : savedHome_(std::getenv("HOME")),
        config_([](const test::HttpRequest&) {
          return HttpServer::Text(R"({"path":"C:\\Games\\vexa\\game","gamePath":"http://127.0.0.1:1/g.7z",)"
                                  R"("packageName":"g.7z"})");
        }) {
    ::setenv("HOME", home_.path().c_str(), 1);
    fsys::create_directories(home_ / "Desktop");
    test::WriteFile(home_ / "Games/vexa/game/cvn.exe", "the game");
  }
  void SetUp() override { ASSERT_TRUE(x_.ok()) << x_.error(); }
  ~FirstStart() override { ::setenv("HOME", savedHome_.c_str(), 1); }

  std::string Install(const std::string& rel) const { return home_ / ("Games/vexa/cvn/" + rel); }
  std::string Shortcut() const { return home_ / "Desktop/Corvane.lnk"; }

  std::string PlaceLauncher(const std::string& rel) {
    const std::string exe = home_ / rel;
    test::MakeLauncherCopy(exe, {{155, config_.Url("/package/vexa/PCDownloadCfg.json")},
                                 {154, "http://127.0.0.1:9/log/log"}});
    return exe;
  }

  void Run(const std::string& exe) {
    test::ProcessOptions options;
    options.cwd = fsys::path(exe).parent_path();
    options.env["HOME"] = home_.path();
    options.timeout = std::chrono::seconds(120);
    const auto r = test::RunLauncherClosingItsWindow({exe}, options, x_);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(r.windowShown);
  }

  // Modification stamps of the installed files, to tell whether a run rewrote any.
  std::vector<fsys::file_time_type> Stamps() const {
    std::vector<fsys::file_time_type> out;
    for (const auto& f : {Install("cvn/7za.dll"), Install("uninst.exe"), Shortcut()}) {
      std::error_code ec;
      out.push_back(fsys::last_write_time(f, ec));
    }
    return out;
  }

  std::string savedHome_;
  test::XServer x_;
  test::TempDir home_{"first"};
  HttpServer config_;
};

TEST_F(FirstStart, WritesTheLibraryTheUninstallerAndAShortcutToTheLauncherStarted) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  Run(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_EQ(test::ReadFile(Install("uninst.exe")), test::ReadFile(test::UninstallerPath()));
  const auto lnk = test::RunProcess({"/usr/bin/lnkinfo", Shortcut()});
  ASSERT_EQ(lnk.exitCode, 0) << lnk.err;
  EXPECT_NE(lnk.out.find(": C:\\Downloads\\cvn_lx.exe\n"), std::string::npos) << lnk.out;  // the copy started
  EXPECT_NE(lnk.out.find(": C:\\Games\\vexa\\cvn\n"), std::string::npos) << lnk.out;       // working folder

  std::string log;
  for (const auto& f : fsys::directory_iterator(Install("cvn/logs"))) log += test::ReadFile(f.path());
  EXPECT_NE(log.find(" LOG_INFO Source:,wszPathLink:C:\\Desktop\\Corvane.lnk\r\n"), std::string::npos) << log;

  // A later start rewrites nothing, even with the shortcut gone.
  fsys::remove(Shortcut());
  const auto before = Stamps();
  Run(exe);
  EXPECT_EQ(Stamps(), before);
  EXPECT_FALSE(fsys::exists(Shortcut()));

  // Without the library, the library and the missing shortcut come back; the uninstaller stays.
  fsys::remove(Install("cvn/7za.dll"));
  const auto uninstallerStamp = fsys::last_write_time(Install("uninst.exe"));
  Run(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_TRUE(fsys::exists(Shortcut()));
  EXPECT_EQ(fsys::last_write_time(Install("uninst.exe")), uninstallerStamp);

  // A zero-length library is left as it is.
  test::WriteFile(Install("cvn/7za.dll"), "");
  Run(exe);
  EXPECT_EQ(fsys::file_size(Install("cvn/7za.dll")), 0u);
}

// A disk that fills up during the first start (a file-size limit of 1 MB stands in for it; the
// launcher is 17 MB, the library and the uninstaller megabytes too): the launcher neither dies
// nor leaves a half-written file that a later start would take for whole. The next start, with
// room again, writes everything.
TEST_F(FirstStart, AFullDiskLeavesNoHalfFileAndTheNextStartCompletesTheInstall) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  test::ProcessOptions options;
  options.cwd = fsys::path(exe).parent_path();
  options.env["HOME"] = home_.path();
  const auto full = test::RunLauncherClosingItsWindow({"/usr/bin/prlimit", "--fsize=1000000", "--", exe}, options, x_);
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.exitCode, 0) << full.err;
  for (const char* missing : {"cvn/7za.dll", "uninst.exe", "cvn_lx.exe"}) EXPECT_FALSE(fsys::exists(Install(missing))) << missing;
  for (const auto& entry : fsys::recursive_directory_iterator(Install(""))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a temporary left: " << entry.path();
  }
  std::string log;
  for (const auto& f : fsys::directory_iterator(Install("cvn/logs"))) log += test::ReadFile(f.path());
  EXPECT_NE(log.find(" LOG_INFO cfg check end\r\n"), std::string::npos) << log;

  Run(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_EQ(test::ReadFile(Install("uninst.exe")), test::ReadFile(test::UninstallerPath()));
  EXPECT_EQ(test::ReadFile(Install("cvn_lx.exe")), test::ReadFile(exe));
}

TEST_F(FirstStart, EveryStartSetsTheBrowserEmulationValueForItsOwnFileName) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  Run(exe);
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
  ASSERT_TRUE(reg::DeleteValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"));
  Run(exe);
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
  Run(PlaceLauncher("Downloads/corvane_setup.exe"));
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"corvane_setup.exe"), reg::DwordValue(11001));
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
}

TEST_F(FirstStart, TheInstalledUninstallerRemovesTheInstallationButOtherLaunchers) {
  Run(PlaceLauncher("Downloads/cvn_lx.exe"));
  test::MakeLauncherCopy(Install("corvane_old.exe"));
  ASSERT_TRUE(fsys::exists(Install("cvn_lx.exe")));
  ASSERT_TRUE(fsys::exists(Shortcut()));

  test::ProcessOptions options;
  options.cwd = home_ / "Games/vexa/cvn";
  options.env["HOME"] = home_.path();
  const auto r = test::RunProcess({Install("uninst.exe")}, options);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  // It ended without waiting: the batch file is still in its first pause.
  EXPECT_TRUE(fsys::exists(Install("DeleteBat.bat")));

  EXPECT_TRUE(test::WaitUntil([&] {
    return !fsys::exists(Install("cvn")) && !fsys::exists(Install("cvn_lx.exe")) &&
           !fsys::exists(Install("uninst.exe")) && !fsys::exists(Shortcut()) && !fsys::exists(Install("DeleteBat.bat"));
  }, std::chrono::seconds(15)));
  EXPECT_TRUE(fsys::exists(Install("corvane_old.exe")));
}

}  // namespace
}  // namespace cvn
