// Every file the programs create, with a symbolic link planted at its name beforehand: to a file
// outside the program's folders, and dangling (to a name outside that does not exist yet). No
// writer may follow it: the outside file keeps its bytes and the dangling target is never made.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>

#include "app/QMVLaunch.h"
#include "core/setup/ExtractResources.h"
#include "platform/batch.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/logkit.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/shelllink.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

class PlantedLinks : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME");
    for (const char* leftover : {"Games", "Desktop", ".local"}) stdfs::remove_all(home_ + "/" + leftover);
    install_ = home_ + "/Games/vexa/cvn";
    stdfs::create_directories(install_ + "/cvn/logs");
    stdfs::create_directories(home_ + "/Desktop");
    ASSERT_EQ(::chdir(install_.c_str()), 0);
    res::UseModuleFile(test::LauncherPath());
  }
  void TearDown() override {
    logkit::ResetForTesting();
    ASSERT_EQ(::chdir("/"), 0);
  }

  std::u16string Drive(const std::string& host) const { return paths::FromHost(host).value(); }

  std::string home_, install_;
  test::TempDir outside_{"outside"};
};

TEST_F(PlantedLinks, NoWriterFollowsALinkAtItsName) {
  // The log file's name is known to the minute: the test clock fixes the minute.
  const auto now = std::chrono::system_clock::now();
  logkit::SetClockForTesting([now] { return now; });
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M", &tm);
  const std::string logName = "cvn/logs/symlinks_test_log_" + std::string(stamp) + "_000.log";
  const std::string cvnResCopy = install_ + "/edited.exe";

  struct Case {
    const char* what;
    std::string name;             // below the installation folder, or absolute
    std::function<bool()> write;  // the writer's own success answer
    bool replacesTheLink;         // true: the name ends up a file of its own; false: refused
  } cases[] = {
      {"extraction library", "cvn/7za.dll", [] { return WriteResourceToFile(u"./cvn/7za.dll", 141, u"DLL"); }, true},
      {"uninstaller", "uninst.exe", [] { return WriteResourceToFile(u"uninst.exe", 162, u"EXE"); }, true},
      {"uninstaller's batch file", "DeleteBat.bat",
       [this] { return batch::WriteBatchFile(Drive(install_) + u"\\DeleteBat.bat", "@ echo off \r\n del %0"); }, true},
      {"desktop shortcut", home_ + "/Desktop/Corvane.lnk",
       [this] {
         return shelllink::Save(Drive(home_ + "/Desktop/Corvane.lnk"), {u"C:\\Games\\vexa\\cvn\\cvn_lx.exe", u"C:\\"});
       },
       true},
      {"registry hive", reg::HivePath(reg::Root::kCurrentUser),
       [] { return reg::CreateKey(reg::Root::kCurrentUser, u"Software\\Corvane"); }, true},
      {"registry lock", reg::HivePath(reg::Root::kLocalMachine) + ".lock",
       [] { return reg::CreateKey(reg::Root::kLocalMachine, u"Software\\Corvane"); }, true},
      {"cvn-res temporary (the name it used to take)", cvnResCopy + ".res-tmp",
       [&] {
         stdfs::copy_file(test::LauncherPath(), cvnResCopy, stdfs::copy_options::overwrite_existing);
         return test::RunProcess({test::ResToolPath(), "set", cvnResCopy, "150=edited"}).exitCode == 0;
       },
       false},
      {"cvn-res extract target", "extracted.png",
       [this] {
         return test::RunProcess(
                    {test::ResToolPath(), "extract", test::LauncherPath(), "PNG", "131", install_ + "/extracted.png"})
                    .exitCode == 0;
       },
       true},
      {"self-copy target", "cvn_lx.exe", [] { return fs::CopyFile(test::LauncherPath(), u"cvn_lx.exe", true); }, false},
      {"log file", logName,
       [] {
         logkit::Configure("[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n");
         const bool started = logkit::Start();
         logkit::Push(0, logkit::kInfo, "a record", "f", 1);
         logkit::Stop();
         return started;
       },
       false},
  };
  for (const bool dangling : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (dangling ? ", dangling link" : ", link to a file"));
      const std::string name = c.name.starts_with('/') ? c.name : install_ + "/" + c.name;
      const std::string target = outside_ / "target";
      stdfs::remove(target);
      stdfs::remove(name);
      if (!dangling) test::WriteFile(target, "precious");
      stdfs::create_directories(stdfs::path(name).parent_path());
      stdfs::create_symlink(target, name);

      const bool ok = c.write();
      if (dangling) {
        EXPECT_FALSE(test::Exists(target)) << "the writer made the file the link points to";
      } else {
        EXPECT_TRUE(test::ReadFile(target) == "precious") << "the writer wrote through the link";
      }
      if (c.replacesTheLink) {
        EXPECT_TRUE(ok);
        EXPECT_TRUE(stdfs::is_regular_file(stdfs::symlink_status(name))) << name;
      } else {
        EXPECT_TRUE(stdfs::is_symlink(stdfs::symlink_status(name))) << name;
      }
      stdfs::remove(name);
    }
  }

  // The writers that kept away from the link did their work elsewhere: the log's records went to
  // the next file of the minute, cvn-res edited its file.
  EXPECT_NE(
      test::ReadFile(install_ + "/" + logName.substr(0, logName.size() - 7) + "001.log").find(" LOG_INFO a record\r\n"),
      std::string::npos);
  const auto get = test::RunProcess({test::ResToolPath(), "get", cvnResCopy, "150"});
  EXPECT_EQ(get.out, "edited\n");
}

TEST_F(PlantedLinks, ExtractionTemporariesCannotBeGuessed) {
  // Entries are written under temporary names beside their final place; names planted ahead in
  // the game folder (links to outside, here one for each of the first hundred names a
  // process-and-counter scheme would give) neither stop the extraction nor are written through.
  const std::string src = outside_ / "src";
  test::WriteFile(src + "/readme.txt", "game data\n");
  test::SevenZip({"a", outside_ / "game.7z", "readme.txt"}, src);
  const std::string game = install_ + "/game";
  stdfs::create_directories(game);
  for (int i = 0; i < 100; ++i) {
    stdfs::create_symlink(outside_ / ("planted" + std::to_string(i)),
                          game + "/.cvn-extract-" + std::to_string(::getpid()) + "-" + std::to_string(i) + ".part");
  }
  ASSERT_TRUE(stdfs::exists(CVN_7Z_LIBRARY));
  stdfs::copy_file(CVN_7Z_LIBRARY, install_ + "/cvn/7za.dll");
  sevenzip::Library library(u"./cvn/7za.dll");
  sevenzip::Extractor extractor(library);
  EXPECT_NO_THROW(extractor.Extract(Drive(outside_ / "game.7z"), Drive(game)));
  EXPECT_EQ(test::ReadFile(game + "/readme.txt"), "game data\n");
  for (int i = 0; i < 100; ++i) EXPECT_FALSE(test::Exists(outside_ / ("planted" + std::to_string(i))));
}

}  // namespace
}  // namespace cvn
