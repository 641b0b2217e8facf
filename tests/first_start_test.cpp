// What real launcher runs leave on the machine, and what the installed uninstaller takes away.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/registry.h"
#include "support/launcher_fixture.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;

constexpr std::u16string_view kEmulationKey =
    u"SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";

// Runs launcher copies in a temporary HOME, which this test process uses too while it lasts (so
// the registry and the drive mapping read the same files the launcher wrote), on the test's own
// X display. The game is installed, so each run's window starts no thread; it is closed as soon
// as it shows.
class FirstStart : public test::LauncherTest {
 protected:
  FirstStart() : LauncherTest("first"), savedHome_(std::getenv("HOME")) {
    ::setenv("HOME", home_.path().c_str(), 1);
    fsys::create_directories(home_ / "Desktop");
    test::WriteFile(Game("cvn.exe"), "the game");
  }
  ~FirstStart() override { ::setenv("HOME", savedHome_.c_str(), 1); }

  std::string Shortcut() const { return home_ / "Desktop/Corvane.lnk"; }

  void Start(const std::string& exe) {
    const auto r = Run(exe);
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
};

TEST_F(FirstStart, WritesTheLibraryTheUninstallerAndAShortcutToTheLauncherStarted) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  Start(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_EQ(test::ReadFile(Install("uninst.exe")), test::ReadFile(test::UninstallerPath()));
  const auto lnk = test::RunProcess({"/usr/bin/lnkinfo", Shortcut()});
  ASSERT_EQ(lnk.exitCode, 0) << lnk.err;
  EXPECT_NE(lnk.out.find(": C:\\Downloads\\cvn_lx.exe\n"), std::string::npos) << lnk.out;  // the copy started
  EXPECT_NE(lnk.out.find(": C:\\Games\\vexa\\cvn\n"), std::string::npos) << lnk.out;       // working folder

  EXPECT_TRUE(Logged("LOG_INFO Source:,wszPathLink:C:\\Desktop\\Corvane.lnk"))
      << testing::PrintToString(LogWithLevels());

  // A later start rewrites nothing, even with the shortcut gone.
  fsys::remove(Shortcut());
  const auto before = Stamps();
  Start(exe);
  EXPECT_EQ(Stamps(), before);
  EXPECT_FALSE(fsys::exists(Shortcut()));

  // Without the library, the library and the missing shortcut come back; the uninstaller stays.
  fsys::remove(Install("cvn/7za.dll"));
  const auto uninstallerStamp = fsys::last_write_time(Install("uninst.exe"));
  Start(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_TRUE(fsys::exists(Shortcut()));
  EXPECT_EQ(fsys::last_write_time(Install("uninst.exe")), uninstallerStamp);

  // A zero-length library is left as it is.
  test::WriteFile(Install("cvn/7za.dll"), "");
  Start(exe);
  EXPECT_EQ(fsys::file_size(Install("cvn/7za.dll")), 0u);
}

// A disk that fills up during the first start (a file-size limit of 1 MB stands in for it; the
// launcher is 17 MB, the library and the uninstaller megabytes too): the launcher neither dies
// nor leaves a half-written file that a later start would take for whole. The next start, with
// room again, writes everything.
TEST_F(FirstStart, AFullDiskLeavesNoHalfFileAndTheNextStartCompletesTheInstall) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto full = RunThrough({"/usr/bin/prlimit", "--fsize=1000000", "--"}, exe);
  EXPECT_EQ(full.signal, 0);
  EXPECT_EQ(full.exitCode, 0) << full.err;
  for (const char* missing : {"cvn/7za.dll", "uninst.exe", "cvn_lx.exe"})
    EXPECT_FALSE(fsys::exists(Install(missing))) << missing;
  for (const auto& entry : fsys::recursive_directory_iterator(Install(""))) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "a temporary left: " << entry.path();
  }
  EXPECT_TRUE(Logged("LOG_INFO cfg check end")) << testing::PrintToString(LogWithLevels());

  Start(exe);
  EXPECT_EQ(test::ReadFile(Install("cvn/7za.dll")), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_EQ(test::ReadFile(Install("uninst.exe")), test::ReadFile(test::UninstallerPath()));
  EXPECT_EQ(test::ReadFile(Install("cvn_lx.exe")), test::ReadFile(exe));
}

TEST_F(FirstStart, EveryStartSetsTheBrowserEmulationValueForItsOwnFileName) {
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  Start(exe);
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
  ASSERT_TRUE(reg::DeleteValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"));
  Start(exe);
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
  Start(PlaceLauncher("Downloads/corvane_setup.exe"));
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"corvane_setup.exe"), reg::DwordValue(11001));
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe"), reg::DwordValue(11001));
}

TEST_F(FirstStart, TheInstalledUninstallerRemovesTheInstallationButOtherLaunchers) {
  Start(PlaceLauncher("Downloads/cvn_lx.exe"));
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

  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return !fsys::exists(Install("cvn")) && !fsys::exists(Install("cvn_lx.exe")) &&
               !fsys::exists(Install("uninst.exe")) && !fsys::exists(Shortcut()) &&
               !fsys::exists(Install("DeleteBat.bat"));
      },
      std::chrono::seconds(15)));
  EXPECT_TRUE(fsys::exists(Install("corvane_old.exe")));
}

}  // namespace
}  // namespace cvn
