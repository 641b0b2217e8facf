// Launcher and uninstaller runs that must stop before doing anything: a launcher without its
// resources, a launcher or uninstaller in a folder the drive-letter form would read as another
// one, an installation folder that cannot be made. Each says why on standard error (the
// launcher also in a message box, which the test closes), exits non-zero and writes nothing:
// not in the folder it was started from, not in the registry, not on the desktop.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <set>

#include "support/launcher_fixture.h"
#include "support/message_box.h"
#include "support/permissions.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// Every path below `root`, relative, folders with a trailing '/'.
std::set<std::string> Tree(const std::string& root) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fsys::recursive_directory_iterator(root, ec); !ec && it != fsys::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = fsys::relative(it->path(), root).string();
    if (it->is_directory() && !it->is_symlink()) rel += '/';
    out.insert(rel);
  }
  return out;
}

class StartupFault : public test::LauncherTest {
 protected:
  static void SetUpTestSuite() { test::ObeyFilePermissions(); }

  StartupFault() : LauncherTest("startup") { fsys::create_directories(Home("Desktop")); }

  // Runs a program in its own folder with this HOME, closing the message boxes it shows.
  test::ProcessResult RunClosingBoxes(const std::string& exe, int& boxes) {
    test::BoxCloser closer("提示", exe, x_.display());
    test::ProcessOptions options = Options(exe);
    options.timeout = 60s;
    const auto r = test::RunProcess({exe}, options);
    boxes = closer.closed();
    return r;
  }

  // What a refused launcher run may leave: nothing at all besides what was there.
  void ExpectNothingWritten(const std::string& exe, const std::set<std::string>& homeBefore) {
    EXPECT_EQ(Tree(home_.path()), homeBefore);
    EXPECT_TRUE(publisher_.ConfigRequests().empty()) << "it went on to fetch its configuration";
    EXPECT_FALSE(fsys::exists(fsys::path(exe).parent_path() / "cvn"));
    EXPECT_FALSE(fsys::exists(Home(".local")));
  }
};

TEST_F(StartupFault, ALauncherWithoutItsResourcesSaysSoAndWritesNothing) {
  const auto flipInBlock = [](const std::string& exe) {
    std::string bytes = test::ReadFile(exe);
    bytes[bytes.size() - 100] ^= 0x5A;
    test::WriteFile(exe, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& exe)> damage;
    std::string says;
  } cases[] = {
      {"no resource block", [](const std::string& exe) { fsys::copy_file(CVN_BUILD_DIR "/prog/cvn_lx_prog", exe, fsys::copy_options::overwrite_existing); },
       "has no resource block"},
      {"cut by a few bytes", [](const std::string& exe) { fsys::resize_file(exe, fsys::file_size(exe) - 5); },
       "has no resource block"},
      {"a byte flipped in the block", flipInBlock, "resource block damaged: checksum mismatch"},
      {"a required string emptied",
       [](const std::string& exe) {
         const auto r = test::RunProcess({test::ResToolPath(), "set", exe, "156="});
         ASSERT_EQ(r.exitCode, 0) << r.err;
       },
       "resource string 156 is missing or empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
    c.damage(exe);
    const auto before = Tree(home_.path());
    int boxes = 0;
    const auto r = RunClosingBoxes(exe, boxes);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("cvn_lx: cannot start: "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(boxes, 1);
    ExpectNothingWritten(exe, before);
  }
}

TEST_F(StartupFault, AnInstallationFolderThatCannotBeMadeStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void()> block;
    std::string says;
  } cases[] = {
      {"a file where the folder should be", [&] { test::WriteFile(Home("Games/vexa/cvn"), "a file"); }, "Not a directory"},
      {"a file where a parent should be", [&] { test::WriteFile(Home("Games"), "a file"); }, "Not a directory"},
      {"a read-only parent",
       [&] {
         fsys::create_directories(Home("Games/vexa"));
         fsys::permissions(Home("Games/vexa"), fsys::perms::owner_read | fsys::perms::owner_exec);
       },
       "Permission denied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::error_code ec;
    fsys::permissions(Home("Games/vexa"), fsys::perms::owner_all, fsys::perm_options::add, ec);
    fsys::remove_all(Home("Games"));
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
    c.block();
    const auto before = Tree(home_.path());
    int boxes = 0;
    const auto r = RunClosingBoxes(exe, boxes);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("cvn_lx: cannot create or enter the installation folder C:\\Games\\vexa\\cvn (" +
                         Home("Games/vexa/cvn") + "): " + c.says),
              std::string::npos)
        << r.err;
    EXPECT_EQ(boxes, 1);
    // No log, no library and no copy in the folder it was started from, no shortcut to it, no
    // registry value.
    ExpectNothingWritten(exe, before);
  }
}

// A folder named "x\..\.." (Linux allows it): read as a drive-letter path it would be two
// folders up, the home folder itself.
constexpr char kClimbingFolder[] = "Downloads/x\\..\\..";

TEST_F(StartupFault, ALauncherInAFolderTheDriveFormWouldMisreadStopsAtOnce) {
  // What the misread path would name: a different file the launcher must never copy.
  test::WriteFile(Home("cvn_lx.exe"), "another program");
  const std::string exe = PlaceLauncher(std::string(kClimbingFolder) + "/cvn_lx.exe");
  const auto before = Tree(home_.path());
  int boxes = 0;
  const auto r = RunClosingBoxes(exe, boxes);
  EXPECT_EQ(r.exitCode, 2) << r.err;
  EXPECT_NE(r.err.find("cvn_lx: the launcher's own path " + exe + " has no drive-letter form (the name \"x\\..\\..\" "
                       "holds a backslash)"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(boxes, 1);
  ExpectNothingWritten(exe, before);
}

TEST_F(StartupFault, AnUninstallerInAFolderTheDriveFormWouldMisreadRemovesNothing) {
  // The home folder looks like an installation: that is where the misread folder leads.
  const std::set<std::string> bait = {"cvn/", "cvn/7za.dll", "cvn_lx.exe", "uninst.exe", "Downloads/cvn_lx.exe"};
  for (const auto& p : bait) {
    if (p.back() == '/') {
      fsys::create_directories(Home(p));
    } else {
      test::WriteFile(Home(p), "keep " + p);
    }
  }
  const std::string folder = Home(kClimbingFolder);
  fsys::create_directories(folder + "/cvn");
  test::WriteFile(folder + "/cvn/7za.dll", "library");
  fsys::copy_file(test::UninstallerPath(), folder + "/uninst.exe");
  const auto before = Tree(home_.path());

  int boxes = 0;
  const auto r = RunClosingBoxes(folder + "/uninst.exe", boxes);
  EXPECT_EQ(r.exitCode, 255);
  EXPECT_NE(r.err.find("uninst.exe: its folder has no drive-letter form"), std::string::npos) << r.err;
  // No batch file was written anywhere, so none can run later: the tree stays as it was.
  EXPECT_EQ(Tree(home_.path()), before);
  EXPECT_FALSE(fsys::exists(Home("DeleteBat.bat")));
  EXPECT_FALSE(fsys::exists(folder + "/DeleteBat.bat"));
}

}  // namespace
}  // namespace cvn
