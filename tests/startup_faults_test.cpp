// Launcher and uninstaller runs that must stop before doing anything: a launcher without its
// resources, a launcher or uninstaller in a folder the drive-letter form would read as another
// one, an installation folder that cannot be made. Each says why on standard error (the
// launcher also in a message box, which the test closes), exits non-zero and writes nothing:
// not in the folder it was started from, not in the registry, not on the desktop. A picture or
// an embedded file found damaged only when it is first read ends the launcher the same way,
// before the window shows and before that file is written.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <set>
#include <thread>

#include "support/launcher_fixture.h"
#include "support/message_box.h"
#include "support/permissions.h"

// Last: Xlib's macros (None, Bool, Status) would clash with names in the headers above.
#include <X11/Xlib.h>
#undef None
#undef Bool
#undef Status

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

// Counts the top-level windows mapped on a display (MapNotify on the root), on a thread of its
// own, from construction to destruction.
class MapCounter {
 public:
  explicit MapCounter(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (display_ == nullptr) return;
    XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
    XSync(display_, False);
    thread_ = std::thread([this] { Watch(); });
  }
  ~MapCounter() {
    Stop();
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  MapCounter(const MapCounter&) = delete;
  MapCounter& operator=(const MapCounter&) = delete;

  bool ok() const { return display_ != nullptr; }
  // Stops watching and says how many were mapped.
  int Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return mapped_.load();
  }

 private:
  void Watch() {
    while (!stop_) {
      while (XPending(display_) > 0) {
        XEvent ev;
        XNextEvent(display_, &ev);
        if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(display_) && !ev.xmap.override_redirect) {
          ++mapped_;
        }
      }
      pollfd p{ConnectionNumber(display_), POLLIN, 0};
      ::poll(&p, 1, 20);
    }
    // What the server sent before the end.
    XSync(display_, False);
    while (XPending(display_) > 0) {
      XEvent ev;
      XNextEvent(display_, &ev);
      if (ev.type == MapNotify && ev.xmap.event == DefaultRootWindow(display_) && !ev.xmap.override_redirect) ++mapped_;
    }
  }

  Display* display_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> mapped_{0};
};

// Flips one byte in the middle of the bytes of resource TYPE ID inside the launcher file `exe`.
void DamagePiece(const std::string& exe, const std::string& type, const std::string& id) {
  const std::string piece = exe + ".piece";
  const auto r = test::RunProcess({test::ResToolPath(), "extract", exe, type, id, piece});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string data = test::ReadFile(piece);
  std::filesystem::remove(piece);
  ASSERT_FALSE(data.empty());
  std::string bytes = test::ReadFile(exe);
  // The last place the bytes stand (the block is the end of the file). Not rfind: its memcmp at
  // every position is checked whole by AddressSanitizer, which takes hours on a launcher file.
  const std::boyer_moore_horspool_searcher searcher(data.begin(), data.end());
  std::size_t at = std::string::npos;
  for (auto it = std::search(bytes.begin(), bytes.end(), searcher); it != bytes.end();
       it = std::search(it + 1, bytes.end(), searcher)) {
    at = static_cast<std::size_t>(it - bytes.begin());
  }
  ASSERT_NE(at, std::string::npos);
  bytes[at + data.size() / 2] ^= 0x5A;
  test::WriteFile(exe, bytes);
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
  // The trailer's block size (bytes 8-15 of the last 24) says where the block and its directory
  // begin.
  const auto flipInDirectory = [](const std::string& exe) {
    std::string bytes = test::ReadFile(exe);
    std::uint64_t blockSize = 0;
    for (int i = 7; i >= 0; --i)
      blockSize = (blockSize << 8) | static_cast<unsigned char>(bytes[bytes.size() - 16 + i]);
    bytes[bytes.size() - 24 - blockSize + 20] ^= 0x5A;
    test::WriteFile(exe, bytes);
  };
  struct Case {
    const char* name;
    std::function<void(const std::string& exe)> damage;
    std::string says;
  } cases[] = {
      {"no resource block",
       [](const std::string& exe) {
         fsys::copy_file(CVN_BUILD_DIR "/prog/cvn_lx_prog", exe, fsys::copy_options::overwrite_existing);
       },
       "has no resource block"},
      {"cut by a few bytes", [](const std::string& exe) { fsys::resize_file(exe, fsys::file_size(exe) - 5); },
       "has no resource block"},
      // The directory and the strings are checked before anything is written: the title, the
      // folder and the configuration address come from there.
      {"a byte flipped in the directory", flipInDirectory, "resource block damaged: checksum mismatch"},
      {"a byte flipped in a string", [](const std::string& exe) { DamagePiece(exe, "STRING", "155"); },
       "resource block damaged: checksum mismatch"},
      {"a required string emptied",
       [](const std::string& exe) {
         const auto r = test::RunProcess({test::ResToolPath(), "set", "--force", exe, "156="});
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

// The pictures and the embedded files are checked as they are first read, not at every start:
// one found damaged ends the launcher as a damaged string does (the same message, box and exit
// code), before the window is shown and before that file is written. What start-up wrote before
// (its log, the self-copy, files extracted earlier) stays.
TEST_F(StartupFault, APieceFoundDamagedWhenFirstReadEndsTheStartBeforeItIsShownOrWritten) {
  const std::string cvn = Home("Games/vexa/cvn");
  struct Case {
    const char* type;
    const char* id;
    std::vector<std::string> absent;  // under the installation folder ("": the folder itself)
    std::vector<std::string> present;
  } cases[] = {
      {"PNG", "155", {"", "cvn/7za.dll", "uninst.exe"}, {}},  // a window picture: checked before any write
      {"DLL", "141", {"cvn/7za.dll", "uninst.exe"}, {}},      // extracted first
      {"EXE", "162", {"uninst.exe"}, {"cvn/7za.dll"}},        // extracted after the library
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.id);
    fsys::remove_all(Home("Games"));
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
    DamagePiece(exe, c.type, c.id);
    MapCounter maps(x_.display());
    ASSERT_TRUE(maps.ok());
    int boxes = 0;
    const auto r = RunClosingBoxes(exe, boxes);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_NE(r.err.find("cvn_lx: cannot start: " + exe + ": resource block damaged: checksum mismatch (" + c.type +
                         " " + c.id + "); the launcher file is damaged\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(boxes, 1);
    EXPECT_EQ(maps.Stop(), 1) << "only the message box may have been shown";
    for (const std::string& file : c.absent) EXPECT_FALSE(fsys::exists(cvn + "/" + file)) << file;
    for (const std::string& file : c.present) EXPECT_TRUE(fsys::exists(cvn + "/" + file)) << file;
  }
}

TEST_F(StartupFault, AnInstallationFolderThatCannotBeMadeStopsTheStart) {
  struct Case {
    const char* name;
    std::function<void()> block;
    std::string says;
  } cases[] = {
      {"a file where the folder should be", [&] { test::WriteFile(Home("Games/vexa/cvn"), "a file"); },
       "Not a directory"},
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
  EXPECT_NE(r.err.find("cvn_lx: the launcher's own path " + exe +
                       " has no drive-letter form (the name \"x\\..\\..\" "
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
