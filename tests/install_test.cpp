// The files, the shortcut and the registry value a launcher start leaves behind, run in-process
// against the built launcher's resources.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>

#include "app/QMVLaunch.h"
#include "core/setup/Environment.h"
#include "core/setup/ExtractResources.h"
#include "platform/desktop.h"
#include "platform/fs.h"
#include "platform/logkit.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/launcher_view.h"
#include "util/log.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

constexpr std::u16string_view kEmulationKey =
    u"SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";

// The value of one field of lnkinfo's report ("\tLocal path\t\t\t: C:\\..."), or nothing.
std::optional<std::string> LnkField(const std::string& report, const std::string& field) {
  // Walks the report one line at a time. A last line with no newline is still read, and pos then
  // passes the end and stops the loop. For "\tLocal path\t\t\t: C:\\x", the field Local path gives
  // "C:\\x".
  std::size_t pos = 0;
  while (pos < report.size()) {
    std::size_t end = report.find('\n', pos);
    if (end == std::string::npos) end = report.size();
    const std::string line = report.substr(pos, end - pos);
    pos = end + 1;
    const auto start = line.find_first_not_of('\t');
    if (start == std::string::npos || line.compare(start, field.size(), field) != 0) continue;
    const auto colon = line.find(": ", start + field.size());
    // Only tabs may stand between the name and ": ". So a longer field name that merely starts
    // with `field` is skipped rather than matched.
    if (colon == std::string::npos || line.find_first_not_of('\t', start + field.size()) != colon) continue;
    return line.substr(colon + 2);
  }
  return std::nullopt;
}

class InstallTest : public testing::Test {
 protected:
  // Works in the process's own HOME. The leftovers from earlier tests are removed so each test
  // starts with no desktop, user-dirs file or installation.
  void SetUp() override {
    home_ = std::getenv("HOME");
    for (const char* leftover : {"Games", "Desktop", "Bureau", ".config", ".local"})
      stdfs::remove_all(home_ + "/" + leftover);
    install_ = home_ + "/Games/vexa/cvn";
    stdfs::create_directories(install_ + "/cvn");  // made by the logging kit before this step
    // The launcher's paths are relative (./cvn/logs/, big.bin), so the installation folder must be
    // the current one.
    ASSERT_EQ(::chdir(install_.c_str()), 0);
    // Resource reads come from the built launcher file rather than the test program.
    res::UseModuleFile(test::LauncherPath());
  }
  // Leaves the installation folder, so the next SetUp removes a folder that is not the current
  // one.
  void TearDown() override { ASSERT_EQ(::chdir("/"), 0); }

  std::string Library() const { return install_ + "/cvn/7za.dll"; }
  std::string Uninstaller() const { return install_ + "/uninst.exe"; }
  std::string Shortcut() const { return home_ + "/Desktop/Corvane.lnk"; }

  std::string home_, install_;
};

TEST_F(InstallTest, FirstStartWritesLibraryUninstallerAndAShortcutToTheRunningLauncher) {
  stdfs::create_directories(home_ + "/Desktop");
  // The log goes to ./cvn/logs below the installation folder. g_mainLogger must be set for
  // ExtractResources to write records. Afterwards the kit is stopped and reset, and the logger
  // cleared, so later tests start with no logging.
  ASSERT_TRUE(logkit::Configure("[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n"));
  g_mainLogger = logkit::FindLogger("Main");
  ASSERT_TRUE(logkit::Start());
  EXPECT_TRUE(theApp().ExtractResources());
  logkit::Stop();
  logkit::ResetForTesting();
  g_mainLogger = logkit::kInvalidLogger;

  EXPECT_EQ(test::ReadFile(Library()), test::ReadFile(CVN_7Z_LIBRARY));
  EXPECT_EQ(test::ReadFile(Uninstaller()), test::ReadFile(test::UninstallerPath()));
  // The uninstaller must be executable by its owner.
  EXPECT_NE(stdfs::status(Uninstaller()).permissions() & stdfs::perms::owner_exec, stdfs::perms::none);

  ASSERT_TRUE(test::Exists(Shortcut()));
  const auto lnk = test::RunProcess({"/usr/bin/lnkinfo", Shortcut()});
  ASSERT_EQ(lnk.exitCode, 0) << lnk.out << lnk.err;
  // The target is the executable that runs (here the test program), the working folder the
  // installation folder that is current.
  EXPECT_EQ(LnkField(lnk.out, "Local path"), text::Narrow(fs::ModuleFileName().value())) << lnk.out;
  // HOME shows as drive C:, so the installation folder is C:\Games\vexa\cvn.
  EXPECT_EQ(LnkField(lnk.out, "Working directory"), "C:\\Games\\vexa\\cvn") << lnk.out;

  const auto log = test::LogRecordsWithLevels(install_ + "/cvn/logs");
  EXPECT_NE(std::find(log.begin(), log.end(), "LOG_INFO Source:,wszPathLink:C:\\Desktop\\Corvane.lnk"), log.end())
      << testing::PrintToString(log);
}

TEST_F(InstallTest, LaterStartsWriteOnlyWhatIsMissing) {
  // "old" marks a file the start must leave alone; the library stands for a present file of any
  // content, so a zero-length one must survive as well.
  enum class Dll { kMissing, kOld, kEmpty };
  enum class Expect { kOld, kEmpty, kWritten, kAbsent };
  struct Case {
    const char* name;
    Dll dll;
    bool uninstallerPresent;
    bool shortcutPresent;
    Expect dllAfter, uninstallerAfter, shortcutAfter;
  } cases[] = {
      {"second start, shortcut deleted", Dll::kOld, true, false, Expect::kOld, Expect::kOld, Expect::kAbsent},
      {"library deleted with the shortcut", Dll::kMissing, true, false, Expect::kWritten, Expect::kOld,
       Expect::kWritten},
      {"library deleted, shortcut present", Dll::kMissing, true, true, Expect::kWritten, Expect::kOld, Expect::kOld},
      {"uninstaller deleted", Dll::kOld, false, false, Expect::kOld, Expect::kWritten, Expect::kAbsent},
      {"zero-length library", Dll::kEmpty, true, false, Expect::kEmpty, Expect::kOld, Expect::kAbsent},
  };
  stdfs::create_directories(home_ + "/Desktop");
  const std::string library = test::ReadFile(CVN_7Z_LIBRARY);
  const std::string uninstaller = test::ReadFile(test::UninstallerPath());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case removes all three files first, so cases do not depend on one another, and then
    // places "old" content as the case asks.
    for (const auto& p : {Library(), Uninstaller(), Shortcut()}) stdfs::remove(p);
    if (c.dll == Dll::kOld) test::WriteFile(Library(), "old");
    if (c.dll == Dll::kEmpty) test::WriteFile(Library(), "");
    if (c.uninstallerPresent) test::WriteFile(Uninstaller(), "old");
    if (c.shortcutPresent) test::WriteFile(Shortcut(), "old");

    // The shortcut is made only by a start that writes the library. So "library deleted with the
    // shortcut" writes both, "library deleted, shortcut present" keeps the old shortcut, and
    // "uninstaller deleted" writes the uninstaller but no shortcut.
    EXPECT_TRUE(theApp().ExtractResources());

    const auto check = [](const std::string& path, Expect expect, const std::string& written) {
      switch (expect) {
        case Expect::kOld: EXPECT_EQ(test::ReadFile(path), "old") << path; break;
        case Expect::kEmpty: EXPECT_TRUE(test::Exists(path) && test::ReadFile(path).empty()) << path; break;
        case Expect::kWritten: EXPECT_TRUE(test::Exists(path) && test::ReadFile(path) == written) << path; break;
        case Expect::kAbsent: EXPECT_FALSE(test::Exists(path)) << path; break;
      }
    };
    check(Library(), c.dllAfter, library);
    check(Uninstaller(), c.uninstallerAfter, uninstaller);
    if (c.shortcutAfter == Expect::kWritten) {
      // A written shortcut is not compared byte for byte. It must begin with the little-endian
      // header size 0x4C that a shell link file opens with.
      EXPECT_TRUE(test::Exists(Shortcut()) && test::ReadFile(Shortcut()).starts_with(std::string("\x4C\0\0\0", 4)));
    } else {
      // For kOld and kAbsent the written content is never used, so an empty string is passed.
      check(Shortcut(), c.shortcutAfter, "");
    }
  }
}

// A desktop under HOME maps to C:, a folder outside HOME to Z:. No folder is given when the named
// folder is missing or when it is HOME itself. An escaped quote in user-dirs.dirs is unescaped.
TEST_F(InstallTest, DesktopFolderFollowsTheUserDirectoriesAndIsNeverCreated) {
  struct Case {
    const char* name;
    std::optional<std::string> userDirs;  // content of ~/.config/user-dirs.dirs
    std::vector<std::string> folders;     // created below HOME
    std::optional<std::u16string> expected;
  } cases[] = {
      {"default, missing", std::nullopt, {}, std::nullopt},
      {"default", std::nullopt, {"Desktop"}, u"C:\\Desktop"},
      {"configured", "# comment\nXDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", {"Bureau", "Desktop"}, u"C:\\Bureau"},
      {"configured, missing", "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n", {"Desktop"}, std::nullopt},
      {"switched off: the home folder", "XDG_DESKTOP_DIR=\"$HOME/\"\n", {"Desktop"}, std::nullopt},
      {"absolute, outside HOME", "XDG_DESKTOP_DIR=\"/tmp\"\n", {}, u"Z:\\tmp"},
      {"escaped quote", "XDG_DESKTOP_DIR=\"$HOME/My \\\"Desk\\\"\"\n", {"My \"Desk\""}, u"C:\\My \"Desk\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case clears these folders, so a folder made by one case never satisfies the next.
    for (const char* leftover : {"Desktop", "Bureau", "My \"Desk\"", ".config"})
      stdfs::remove_all(home_ + "/" + leftover);
    if (c.userDirs) test::WriteFile(home_ + "/.config/user-dirs.dirs", *c.userDirs);
    for (const auto& f : c.folders) stdfs::create_directories(home_ + "/" + f);
    EXPECT_EQ(desktop::DesktopFolder(), c.expected);
  }

  // Without a desktop folder the shortcut is skipped and nothing is created for it.
  stdfs::remove_all(home_ + "/.config");
  stdfs::remove_all(home_ + "/Desktop");
  // With no desktop folder, the start still succeeds and writes the library, and Desktop is not
  // made.
  EXPECT_TRUE(theApp().ExtractResources());
  EXPECT_TRUE(test::Exists(Library()));
  EXPECT_FALSE(test::Exists(home_ + "/Desktop"));
}

TEST_F(InstallTest, ResourceWriteIsTrueOnlyWhenEveryByteArrived) {
  const std::string library = test::ReadFile(CVN_7Z_LIBRARY);
  // The library must be longer than the 4096-byte limit set below, or the limited write would not
  // be cut short.
  ASSERT_GT(library.size(), 4096u);

  // False for an id with no resource of that type, and no file is left under the name.
  EXPECT_FALSE(WriteResourceToFile(u"none.bin", 999, u"DLL"));  // no such resource: nothing created
  EXPECT_FALSE(test::Exists(install_ + "/none.bin"));
  EXPECT_FALSE(WriteResourceToFile(u"./nofolder/7za.dll", 141, u"DLL"));  // no folder is created

  // The file already there is 100 bytes longer than the library. Reading back exactly the library
  // shows it was truncated, not overwritten in place.
  test::WriteFile(install_ + "/big.bin", std::string(library.size() + 100, 'x'));
  EXPECT_TRUE(WriteResourceToFile(u"big.bin", 141, u"DLL"));  // an existing file is truncated
  EXPECT_EQ(test::ReadFile(install_ + "/big.bin"), library);

  // A file-size limit cuts the write short, as a full disk would: false, and no partial file is
  // left under the name, which a later start would take for the whole library and never write
  // again. Nor is the temporary left.
  struct rlimit old {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  struct rlimit small = old;
  small.rlim_cur = 4096;
  // The default action of SIGXFSZ ends the process. Ignoring it turns the exceeded limit into a
  // failing write inside WriteResourceToFile.
  const auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  // The limit and the handler are restored before any EXPECT, so a failure report or a later test
  // is never cut short by them.
  const bool written = WriteResourceToFile(u"short.bin", 141, u"DLL");
  ::setrlimit(RLIMIT_FSIZE, &old);
  ::signal(SIGXFSZ, oldHandler);
  EXPECT_FALSE(written);
  EXPECT_FALSE(test::Exists(install_ + "/short.bin"));
  for (const auto& entry : stdfs::directory_iterator(install_)) {
    // A temporary named after the target would begin with ".short.bin". None may remain.
    EXPECT_FALSE(entry.path().filename().string().starts_with(".short.bin")) << entry.path();
  }
}

TEST_F(InstallTest, BrowserEmulationValueIsWrittenOnEveryStart) {
  // The value is stored under the running program's file name without its folder, here the test
  // program's.
  const std::u16string self(paths::FileNamePart(fs::ModuleFileName().value()));
  const auto value = [&](std::u16string_view name) {
    return reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, name);
  };

  SetBrowserEmulation();  // the key does not exist yet
  EXPECT_EQ(value(self), reg::DwordValue(11001));
  // The hive is a text file in .reg format with CRLF line ends. 11001 is 0x2AF9, so it is written
  // as dword:00002af9 under its key header.
  const std::string hive = test::ReadFile(reg::HivePath(reg::Root::kLocalMachine));
  EXPECT_NE(hive.find("\r\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\"
                      "FEATURE_BROWSER_EMULATION]\r\n\"" +
                      text::Narrow(self) + "\"=dword:00002af9\r\n"),
            std::string::npos)
      << hive;

  ASSERT_TRUE(reg::DeleteValue(reg::Root::kLocalMachine, kEmulationKey, self));
  ASSERT_TRUE(reg::SetValue(reg::Root::kLocalMachine, kEmulationKey, u"cvn_lx.exe", reg::DwordValue(11001)));
  ASSERT_TRUE(reg::SetValue(reg::Root::kLocalMachine, kEmulationKey, u"other.exe", reg::DwordValue(7000)));
  // Only the running program's value is written again. Values under other names are left as they
  // were.
  SetBrowserEmulation();
  EXPECT_EQ(value(self), reg::DwordValue(11001));           // back after deletion
  EXPECT_EQ(value(u"cvn_lx.exe"), reg::DwordValue(11001));  // a launcher of another name keeps its own
  EXPECT_EQ(value(u"other.exe"), reg::DwordValue(7000));

  // Outside Windows the privilege cannot be enabled, and the call says so with false.
  EXPECT_FALSE(EnableDebugPrivilege());
}

TEST_F(InstallTest, ADamagedHiveAtTheFirstStepsReachesTheLogOnceLoggingRuns) {
  test::WriteFile(reg::HivePath(reg::Root::kLocalMachine),
                  "Windows Registry Editor Version 5.00\r\n\r\n\"x\"=dword:1\r\n");
  // Despite the damaged hive, the value is still set and read back.
  SetBrowserEmulation();  // before logging: the report waits
  EXPECT_EQ(reg::GetValue(reg::Root::kLocalMachine, kEmulationKey, paths::FileNamePart(fs::ModuleFileName().value())),
            reg::DwordValue(11001));

  ASSERT_TRUE(logkit::Configure("[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n"));
  g_mainLogger = logkit::FindLogger("Main");
  ASSERT_TRUE(logkit::Start());
  // The report held since SetBrowserEmulation reaches the log only after this call, once the
  // logger exists.
  RouteRegistryReportsToLog();  // what start-up does right after logging starts
  logkit::Stop();
  logkit::ResetForTesting();
  g_mainLogger = logkit::kInvalidLogger;

  const auto log = test::LogRecordsWithLevels(install_ + "/cvn/logs");
  const std::string damaged =
      "LOG_INFO registry: the hive file " + reg::HivePath(reg::Root::kLocalMachine) + " is damaged (line 3";
  EXPECT_TRUE(std::any_of(log.begin(), log.end(), [&](const std::string& r) { return r.starts_with(damaged); }))
      << testing::PrintToString(log);
}

}  // namespace
}  // namespace cvn
