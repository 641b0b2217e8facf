// The uninstaller: its batch file (both forms, byte for byte), the batch interpreter that runs
// it, and whole runs of the built uninst.exe in an installation folder under HOME.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>

#include "app/QMVLaunch.h"
#include "platform/batch.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/printers.h"
#include "uninstaller/Uninstaller.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;

// The current user's key whose "Desktop" value the uninstaller reads as the desktop folder. The
// tests write it to steer which form of the batch file comes out.
constexpr std::u16string_view kShellFolders =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// Form A, used when a desktop folder is known, here C:\Desktop. It waits one second, then has a
// blank line, then deletes the installation and the shortcut by its absolute quoted path. Every
// line ends in CRLF except the last, " del %0", so the batch file deletes itself last. The
// cvn_lx.exe line starts with two spaces here but one in form B. The byte-for-byte checks depend
// on such spaces.
const std::string kFormA =
    "@ echo off \r\n"
    " timeout /t 1 /nobreak \r\n"
    " \r\n"
    " del /F /S /Q  cvn \r\n"
    " rd /S /Q  cvn \r\n"
    "  del /F /S /Q  cvn_lx.exe \r\n"
    " del /F /S /Q  uninst.exe \r\n"
    " del /F /S /Q  \"C:\\Desktop\\Corvane.lnk\"\r\n"
    " del %0";
// Form B, used when no desktop folder is read. It waits two seconds, has no blank line, and names
// the shortcut under %userprofile%\Desktop with a trailing space. Its last seven bytes are " del
// %0", which later tests cut off with size() - 7 to put lines before it.
const std::string kFormB =
    "@ echo off \r\n"
    " timeout /t 2 /nobreak\r\n"
    " del /F /S /Q  cvn \r\n"
    " rd /S /Q  cvn \r\n"
    " del /F /S /Q  cvn_lx.exe \r\n"
    " del /F /S /Q  uninst.exe \r\n"
    " del /F /S /Q  \"%userprofile%\\Desktop\\Corvane.lnk\" \r\n"
    " del %0";

// The tests expect HOME to be set. The fixtures build their desktop, install and registry folders
// below it.
std::string Home() { return std::getenv("HOME"); }

// Every path below `root`, relative, folders with a trailing '/', links as "name->target".
std::set<std::string> Tree(const std::string& root) {
  // Sorted, so two trees compare equal regardless of the order the iterator visits them.
  std::set<std::string> out;
  std::error_code ec;
  // The error_code overloads make a missing root give an empty set instead of throwing. Iteration
  // also stops at the first error.
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::recursive_directory_iterator();
       it.increment(ec)) {
    std::string rel = stdfs::relative(it->path(), root).string();
    // The symlink test comes first because is_directory follows links. The iterator does not
    // descend into a linked folder, so a link shows as one "name->target" entry and its target's
    // contents are not listed.
    if (it->is_symlink()) {
      rel += "->" + stdfs::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      // For example, the file a/b below root gives the two entries "a/" and "a/b".
      rel += '/';
    }
    out.insert(rel);
  }
  return out;
}

// Makes folders ("x/"), files ("x") and links ("x->target") below `root`.
void Make(const std::string& root, const std::vector<std::string>& entries) {
  for (const auto& e : entries) {
    const std::string path = root + "/" + e;
    // The text after "->" is the link target, used verbatim, so it may be an absolute path outside
    // root. The link's parent folders are made first.
    if (const auto arrow = e.find("->"); arrow != std::string::npos) {
      stdfs::create_directories(stdfs::path(root + "/" + e.substr(0, arrow)).parent_path());
      stdfs::create_symlink(e.substr(arrow + 2), root + "/" + e.substr(0, arrow));
    } else if (e.back() == '/') {
      stdfs::create_directories(path);
    } else {
      // Each file's content names its entry, so no two files are alike.
      test::WriteFile(path, "data of " + e);
    }
  }
}

TEST(UninstallerBatchTest, BothFormsByteForByte) {
  // Both forms must match exactly, spaces and line ends included.
  EXPECT_EQ(uninstaller::BatchFormA(u"C:\\Desktop"), kFormA);
  EXPECT_EQ(uninstaller::BatchFormB(), kFormB);
  // The folder comes in as it is, spaces and non-ASCII letters included (narrow text is UTF-8).
  const std::string a = uninstaller::BatchFormA(text::Widen("C:\\Mon bureau \xC3\xA9t\xC3\xA9"));
  // The folder with a space and UTF-8 é bytes must appear unchanged inside the quotes, on the line
  // right before " del %0".
  EXPECT_NE(a.find("\r\n del /F /S /Q  \"C:\\Mon bureau \xC3\xA9t\xC3\xA9\\Corvane.lnk\"\r\n del %0"),
            std::string::npos)
      << a;
}

// Linux folder names may hold what Windows names cannot: a double quote would end the quoted
// shortcut name early, a percent sign would start a variable. Form A writes them so that the
// batch file still names the folder exactly; folders without them come out as before.
TEST(UninstallerBatchTest, FormANamesEveryDesktopFolderExactly) {
  // Each case makes its own desktop folder below this temporary folder, beside the install folder
  // the batch file runs in.
  test::TempDir work("quote");
  struct Case {
    std::string folder;  // below the temporary folder
    std::string line;    // form A's shortcut line for it, after the folder's drive form
  } cases[] = {
      {"My \"Desk\"", "My \"^\"\"Desk\"^\"\"\\Corvane.lnk\"\r\n"},
      {"100% desk", "100%% desk\\Corvane.lnk\"\r\n"},
      {"a^b & c", "a^b & c\\Corvane.lnk\"\r\n"},
      {"plain", "plain\\Corvane.lnk\"\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    const std::string desktop = work / c.folder;
    stdfs::create_directories(desktop);
    test::WriteFile(desktop + "/Corvane.lnk", "L");
    test::WriteFile(work / "install/keep.txt", "keep");
    // value() presumes the host path has a drive form; the test fails loudly otherwise.
    const std::u16string drive = paths::FromHost(desktop).value();
    const std::string script = uninstaller::BatchFormA(drive);
    const std::string base = text::Narrow(paths::FromHost(work.path()).value()) + "\\";
    // The whole shortcut line, from the drive form of the temporary folder to its CRLF, must come
    // directly before " del %0".
    EXPECT_NE(script.find(" del /F /S /Q  \"" + base + c.line + " del %0"), std::string::npos) << script;

    batch::Options options;
    options.folder = work / "install";
    options.arg0 = u"\".\\DeleteBat.bat\"";
    // A no-op wait, so the script's one-second timeout does not slow the test.
    options.wait = [](std::chrono::seconds) {};
    batch::Run(script, options);
    // The shortcut goes even though it lies outside the working folder. keep.txt shows that the
    // installation's own names match nothing else.
    EXPECT_FALSE(test::Exists(desktop + "/Corvane.lnk"));
    EXPECT_TRUE(test::Exists(work / "install/keep.txt"));
  }
  // The one byte-for-byte form stays as it was.
  EXPECT_EQ(uninstaller::BatchFormA(u"C:\\Desktop"), kFormA);
  // A folder name with a line end would split the line: such a desktop folder is not read.
  ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, kShellFolders));
  // A value holding CRLF and a wildcard del would inject a line. The reader must refuse it, and
  // MakeBatch then falls back to form B.
  ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, kShellFolders, u"Desktop",
                            reg::StringValue(u"C:\\x\r\n del /F /S /Q  *")));
  EXPECT_EQ(uninstaller::ReadDesktopFolder(), std::nullopt);
  EXPECT_EQ(uninstaller::MakeBatch(), kFormB);
  // Removing HOME/.local is how these tests clear the current user's stored values.
  stdfs::remove_all(Home() + "/.local");
}

TEST(UninstallerBatchTest, DesktopFolderFromTheRegistryChoosesTheForm) {
  const std::string home = Home();
  struct Case {
    const char* name;
    bool desktopFolder;                // $HOME/Desktop exists
    std::optional<reg::Value> stored;  // the hive's own "Desktop" value
    // The expected cases show the reading rules. With no value, HOME/Desktop counts only if it
    // exists, as C:\Desktop. A stored text value is taken whether or not that folder exists.
    // %USERPROFILE% expands to C:\, so "%USERPROFILE%\Bureau" becomes "C:\\Bureau". A non-text
    // value is refused. 3 + 255 = 258 characters fit, and 259 do not.
    std::optional<std::u16string> expected;
  } cases[] = {
      {"no value, desktop folder", true, std::nullopt, u"C:\\Desktop"},
      {"no value, no desktop folder", false, std::nullopt, std::nullopt},
      {"text", false, reg::StringValue(u"Z:\\srv\\desk"), u"Z:\\srv\\desk"},
      {"expandable", true, reg::StringValue(u"%USERPROFILE%\\Bureau", reg::kExpandSz), u"C:\\\\Bureau"},
      {"not text", true, reg::DwordValue(7), std::nullopt},
      {"258 characters fit", false, reg::StringValue(u"C:\\" + std::u16string(255, u'd')),
       u"C:\\" + std::u16string(255, u'd')},
      {"259 do not", true, reg::StringValue(u"C:\\" + std::u16string(256, u'd')), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no stored values and no HOME/Desktop.
    stdfs::remove_all(home + "/.local");
    stdfs::remove_all(home + "/Desktop");
    if (c.desktopFolder) stdfs::create_directories(home + "/Desktop");
    if (c.stored) {
      ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, kShellFolders));
      ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, kShellFolders, u"Desktop", *c.stored));
    }
    EXPECT_EQ(uninstaller::ReadDesktopFolder(), c.expected);
    // MakeBatch must choose form A for exactly the folder the reader returned, and form B when it
    // returned nothing.
    EXPECT_EQ(uninstaller::MakeBatch(), c.expected ? uninstaller::BatchFormA(*c.expected) : kFormB);
  }
  stdfs::remove_all(home + "/.local");
  stdfs::remove_all(home + "/Desktop");
}

// A launcher that installs named releases notes its game folder; the batch file then also
// deletes the release record and the update journal there and removes the staging folder beside
// it, in three lines right before its last. Every line of both forms stays as it was.
TEST(UninstallerBatchTest, TheNotedGameFolderAddsItsThreeLinesBeforeTheLast) {
  const std::string home = Home();
  // Two files and the staging folder. The staging folder is the game folder's name plus
  // ".staging", a sibling rather than a child. Each line ends in " \r\n".
  const std::string gameLines =
      " del /F /Q  \"C:\\Games\\vexa\\game\\.cvn-release.json\" \r\n"
      " del /F /Q  \"C:\\Games\\vexa\\game\\.cvn-update.json\" \r\n"
      " rd /S /Q  \"C:\\Games\\vexa\\game.staging\" \r\n";
  const auto withLines = [](const std::string& form, const std::string& lines) {
    // Drops the trailing " del %0" (seven bytes), adds the lines, then restores it, so the
    // self-delete stays last.
    return form.substr(0, form.size() - 7) + lines + " del %0";
  };
  EXPECT_EQ(uninstaller::WithGameFolderLines(kFormA, u"C:\\Games\\vexa\\game"), withLines(kFormA, gameLines));
  struct Case {
    const char* name;
    std::optional<reg::Value> stored;
    // Every case expects form B-based output, since HOME/Desktop is removed and no desktop value
    // is stored.
    std::string batch;  // with no desktop folder: form B
  } cases[] = {
      {"none noted", std::nullopt, kFormB},
      {"the game folder", reg::StringValue(u"C:\\Games\\vexa\\game"), withLines(kFormB, gameLines)},
      {"quote and percent", reg::StringValue(u"Z:\\srv\\My \"Game\" 100%"),
       withLines(kFormB,
                 " del /F /Q  \"Z:\\srv\\My \"^\"\"Game\"^\"\" 100%%\\.cvn-release.json\" \r\n"
                 " del /F /Q  \"Z:\\srv\\My \"^\"\"Game\"^\"\" 100%%\\.cvn-update.json\" \r\n"
                 " rd /S /Q  \"Z:\\srv\\My \"^\"\"Game\"^\"\" 100%%.staging\" \r\n")},
      {"a line end", reg::StringValue(u"C:\\x\r\n del /F /S /Q  *"), kFormB},
      {"a trailing separator", reg::StringValue(u"C:\\Games\\game\\"), kFormB},
      {"a drive's root", reg::StringValue(u"C:\\"), kFormB},
      {"relative", reg::StringValue(u"Games\\vexa\\game"), kFormB},
      {"not text", reg::DwordValue(7), kFormB},
      {"too long", reg::StringValue(u"C:\\" + std::u16string(256, u'g')), kFormB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    stdfs::remove_all(home + "/.local");
    stdfs::remove_all(home + "/Desktop");
    if (c.stored) {
      ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, uninstaller::kGameFolderKey));
      ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, uninstaller::kGameFolderKey, uninstaller::kGameFolderValue,
                                *c.stored));
    }
    EXPECT_EQ(uninstaller::MakeBatch(), c.batch);
  }
  stdfs::remove_all(home + "/.local");
}

// Runs scripts in work_/install with a sibling work_/outside that the runner must not touch,
// except through the named exceptions.
class BatchRunnerTest : public testing::Test {
 protected:
  // work_ is declared before base_ and outside_, so it already exists when SetUp builds on it.
  void SetUp() override {
    base_ = work_ / "install";
    outside_ = work_ / "outside";
    stdfs::create_directories(base_);
    stdfs::create_directories(outside_);
  }
  void Run(const std::string& script) {
    batch::Options options;
    options.folder = base_;
    // %0 expands to arg0 and %1 to the first of args, which the "%1 is the parameter text" case
    // relies on.
    options.arg0 = u"\".\\DeleteBat.bat\"";
    options.args = {u"DeleteBat.bat"};
    // Records each wait in seconds instead of sleeping, so tests can check the timeouts without
    // delay.
    options.wait = [this](std::chrono::seconds s) { waits_.push_back(static_cast<int>(s.count())); };
    batch::Run(script, options);
  }
  // Drive-letter form of a host path, for writing absolute names into scripts.
  std::string Drive(const std::string& host) const { return text::Narrow(paths::FromHost(host).value()); }

  test::TempDir work_{"batch"};
  std::string base_, outside_;
  std::vector<int> waits_;
};

TEST_F(BatchRunnerTest, CommandsMeanWhatCmdMeans) {
  struct Case {
    const char* name;
    std::vector<std::string> before;  // below the working folder
    std::string script;
    std::set<std::string> after;
  } cases[] = {
      {"del of a folder: its files, with /S those of its sub-folders; the folders stay",
       {"cvn/a", "cvn/sub/b", "cvn/sub/deeper/c", "keep"},
       " del /F /S /Q  cvn ",
       {"cvn/", "cvn/sub/", "cvn/sub/deeper/", "keep"}},
      {"del of a folder without /S: only its own files",
       {"cvn/a", "cvn/sub/b"},
       "del /F /Q cvn",
       {"cvn/", "cvn/sub/", "cvn/sub/b"}},
      {"del without /Q leaves a folder's files (cmd would ask)", {"cvn/a"}, "del /F cvn", {"cvn/", "cvn/a"}},
      {"del /S of a name: every sub-folder, any letter case",
       {"uninst.exe", "sub/UNINST.EXE", "sub/deep/uninst.exe", "sub/uninst.exe.keep", "sub/uninst.exe/inner"},
       "del /F /S /Q  uninst.exe ",
       {"sub/", "sub/deep/", "sub/uninst.exe.keep", "sub/uninst.exe/", "sub/uninst.exe/inner"}},
      {"del without /S: only the working folder",
       {"uninst.exe", "sub/uninst.exe"},
       "del /F /Q uninst.exe",
       {"sub/", "sub/uninst.exe"}},
      {"rd /S /Q removes a tree; rd alone only an empty folder",
       {"cvn/a", "cvn/sub/b", "empty/", "full/f"},
       "rd /S /Q  cvn\r\nrd empty\r\nrd full\r\nrd /S full",
       {"full/", "full/f"}},
      {"several names, quoted names, names below sub-folders",
       {"a b.txt", "c.txt", "sub/d.txt", "e.txt"},
       "del /F/Q \"a b.txt\" c.txt sub\\d.txt",
       {"e.txt", "sub/"}},
      {"%0 is the batch file itself", {"DeleteBat.bat", "other.bat"}, "@ echo off \r\n del %0", {"other.bat"}},
      {"%1 is the parameter text", {"DeleteBat.bat", "x"}, "del %1", {"x"}},
      {"anything else is skipped, the lines after it still run",
       {"keep.txt", "keepdir/f", "gone.txt"},
       "copy keep.txt x\r\nrmdir /S /Q keepdir\r\nerase keep.txt\r\ndel /F /Q %unknown%keep.txt\r\n"
       "del /F /Q keep.txt & echo\r\ndel /F /Q keep.txt > nul\r\ndel /P keep.txt\r\ndel /F /Q k*.txt\r\n"
       "del /F /Q \"keep.txt\r\nrd /S keepdir\r\ndel gone.txt",
       {"keep.txt", "keepdir/", "keepdir/f"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh working folder per case, so one case's leftovers cannot change the next.
    stdfs::remove_all(base_);
    stdfs::create_directories(base_);
    Make(base_, c.before);
    Run(c.script);
    EXPECT_EQ(Tree(base_), c.after);
  }
}

TEST_F(BatchRunnerTest, ReadOnlyFilesGoOnlyWithF) {
  Make(base_, {"ro.txt"});
  // POSIX lets a read-only file be unlinked anyway, so keeping it without /F is up to the runner
  // itself.
  stdfs::permissions(base_ + "/ro.txt", stdfs::perms::owner_read);
  Run("del /Q ro.txt");
  EXPECT_TRUE(test::Exists(base_ + "/ro.txt"));
  Run("del /F /Q ro.txt");
  EXPECT_FALSE(test::Exists(base_ + "/ro.txt"));
}

TEST_F(BatchRunnerTest, NothingOutsideTheWorkingFolderButTheShortcut) {
  Make(outside_, {"x", "cvn_lx.exe", "folder/f", "Corvane.lnk", "sub/Corvane.lnk", "dir.lnk/f", "linked/f"});
  const std::set<std::string> outsideBefore = Tree(outside_);
  // Links lead out of the working folder in several ways: as a named entry, below a folder that is
  // deleted, inside a tree removed by rd, and as an exe name.
  Make(base_, {"inside.txt", "cvn->" + outside_ + "/linked", "real/escape->" + outside_, "real/own",
               "tree/escape->" + outside_ + "/folder", "cvn_lx.exe->" + outside_ + "/cvn_lx.exe", "sub/cvn_lx.exe"});
  const std::string out = Drive(outside_);
  // Outside names are tried by a relative path, an absolute drive path, and a root-relative \x.
  // All must be refused.
  Run("del /F /S /Q ..\\outside\\x\r\n"
      "rd /S /Q ..\\outside\r\n"
      "del /F /Q \"" +
      out +
      "\\x\"\r\n"
      "rd /S /Q \"" +
      out +
      "\\folder\"\r\n"
      "del /F /S /Q \"" +
      out +
      "\\dir.lnk\"\r\n"
      "del /F /Q \\x\r\n"
      // through links: only the links themselves go
      "del /F /S /Q  cvn \r\n"
      "del /F /S /Q real\r\n"
      "rd /S /Q tree\r\n"
      "del /F /S /Q  cvn_lx.exe \r\n"
      // an absolute path inside the working folder is fine
      "del /F /Q \"" +
      Drive(base_) + "\\inside.txt\"\r\n");
  EXPECT_EQ(Tree(outside_), outsideBefore);
  // Only real/ and sub/ stay. The del commands empty them, each link goes without its target, and
  // the absolute path to inside.txt is allowed.
  EXPECT_EQ(Tree(base_), (std::set<std::string>{"real/", "sub/"}));

  // The desktop shortcut: an absolute ".lnk" file, that one file only (no /S search).
  Run(" del /F /S /Q  \"" + out + "\\Corvane.lnk\"");
  EXPECT_FALSE(test::Exists(outside_ + "/Corvane.lnk"));
  EXPECT_TRUE(test::Exists(outside_ + "/sub/Corvane.lnk"));

  // %userprofile% is the home folder.
  stdfs::create_directories(Home() + "/Desktop");
  test::WriteFile(Home() + "/Desktop/Corvane.lnk", "L");
  // Runs form B from its shortcut line onward, that is, the shortcut line and " del %0".
  Run(kFormB.substr(kFormB.find(" del /F /S /Q  \"%userprofile%")));
  EXPECT_FALSE(test::Exists(Home() + "/Desktop/Corvane.lnk"));
  // Only the shortcut goes; the desktop folder itself stays.
  EXPECT_TRUE(test::Exists(Home() + "/Desktop"));
  stdfs::remove_all(Home() + "/Desktop");
}

// The game folder's lines: the record, the journal and the staging folder go, nothing else of
// the game folder or beside it, and a link in the staging folder goes without what it points to.
// Outside the working folder nothing but those names is taken.
TEST_F(BatchRunnerTest, TheGameFolderLinesRemoveTheRecordTheJournalAndTheStagingFolderOnly) {
  Make(outside_, {"game/cvn.exe", "game/.cvn-release.json", "game/.cvn-update.json", "game/saves/slot1.sav",
                  "game/data/.cvn-release.json", "game.staging/data/a.pak",
                  "game.staging/escape->" + outside_ + "/keep", "keep/f", "other/.cvn-update.json", ".staging/f"});
  const std::string out = Drive(outside_);
  // After the three game lines, extra commands try other outside targets. These are a sibling
  // folder, a folder named only ".staging", a file in a kept folder, rd on a file, and del /S on
  // the staging folder. All must be refused.
  Run(uninstaller::WithGameFolderLines(kFormB, paths::FromHost(outside_ + "/game").value()) +
      "\r\n"
      "rd /S /Q \"" +
      out +
      "\\keep\"\r\n"
      "rd /S /Q \"" +
      out +
      "\\.staging\"\r\n"
      "del /F /Q \"" +
      out +
      "\\keep\\f\"\r\n"
      "rd /S /Q \"" +
      out +
      "\\game\\.cvn-release.json\"\r\n"
      "del /F /S /Q \"" +
      out + "\\game.staging\"\r\n");
  EXPECT_EQ(Tree(outside_), (std::set<std::string>{"game/", "game/cvn.exe", "game/saves/", "game/saves/slot1.sav",
                                                   "game/data/", "game/data/.cvn-release.json", "keep/", "keep/f",
                                                   "other/", "other/.cvn-update.json", ".staging/", ".staging/f"}));
}

TEST_F(BatchRunnerTest, BothFormsEmptyAnInstallationFolder) {
  const std::string desktop = (work_ / "desk");
  // Form A gets the temporary desk folder as its desktop, so each form's shortcut can be told
  // apart.
  for (const std::string& script : {uninstaller::BatchFormA(paths::FromHost(desktop).value()), kFormB}) {
    SCOPED_TRACE(script.substr(0, 40));
    stdfs::remove_all(base_);
    Make(base_, {"cvn/7za.dll", "cvn/logs/cvn_lx_log_202403020905_000.log", "cvn/game/data/a.pak", "cvn_lx.exe",
                 "uninst.exe", "DeleteBat.bat", "Corvane Beta.exe"});
    Make(desktop, {"Corvane.lnk"});
    stdfs::create_directories(Home() + "/Desktop");
    test::WriteFile(Home() + "/Desktop/Corvane.lnk", "L");
    waits_.clear();
    Run(script);
    // The second launcher copy is named in neither form, so it is the only entry left.
    EXPECT_EQ(Tree(base_), (std::set<std::string>{"Corvane Beta.exe"}));
    const bool formA = script.starts_with("@ echo off \r\n timeout /t 1 ");
    // The leading timeout is the only wait: one second in form A, two in form B.
    EXPECT_EQ(waits_, std::vector<int>{formA ? 1 : 2});
    // Form A deletes the shortcut in the registry's desktop folder, form B the one under HOME.
    EXPECT_EQ(test::Exists(desktop + "/Corvane.lnk"), !formA);
    EXPECT_EQ(test::Exists(Home() + "/Desktop/Corvane.lnk"), formA);
  }
  stdfs::remove_all(Home() + "/Desktop");
}

TEST_F(BatchRunnerTest, ParsingKeepsTheCommandsItWouldRunAndNothingElse) {
  batch::Options options;
  options.arg0 = u"\".\\DeleteBat.bat\"";
  options.args = {u"DeleteBat.bat"};
  // The runner folder is unset; parsing only reads text. Added lines are a skipped copy, a skipped
  // rd /S without /Q, and a del with quoting and caret escapes.
  const auto commands = batch::Parse(kFormB + "\r\ncopy a b\r\nrd /S x\r\n del /F \"a b\" ^\"c^\" c^&d\r\n", options);
  std::vector<std::string> shown;
  for (const auto& c : commands) {
    std::string line = std::to_string(c.line) + ":" +
                       (c.kind == batch::Command::Kind::kTimeout ? "timeout " + std::to_string(c.delay.count())
                        : c.kind == batch::Command::Kind::kDel   ? "del"
                                                                 : "rd");
    if (!c.switches.empty()) line += " /" + c.switches;
    for (const auto& n : c.names) line += " [" + n + "]";
    shown.push_back(line);
  }
  EXPECT_EQ(shown, (std::vector<std::string>{
                       "2:timeout 2",
                       "3:del /fsq [cvn]",
                       "4:rd /sq [cvn]",
                       "5:del /fsq [cvn_lx.exe]",
                       "6:del /fsq [uninst.exe]",
                       "7:del /fsq [C:\\\\Desktop\\Corvane.lnk]",
                       "8:del [.\\DeleteBat.bat]",
                       "11:del /f [a b] [\"c\"] [c&d]",
                   }));
}

// The dry run lists exactly what the run then deletes, and deletes nothing itself: also with
// links to outside, read-only files and names that lead out of the folder.
TEST_F(BatchRunnerTest, TheDryRunListsWhatTheRunDeletes) {
  const std::string desk = work_ / "desk";
  Make(outside_, {"x", "folder/f"});
  Make(desk, {"Corvane.lnk", "other.lnk"});
  Make(base_,
       {"cvn/7za.dll", "cvn/logs/a.log", "cvn/game/data/a.pak", "cvn/link->" + outside_ + "/folder", "cvn_lx.exe",
        "sub/cvn_lx.exe", "uninst.exe", "DeleteBat.bat", "ro.txt", "keep.exe", "empty/", "full/f"});
  stdfs::permissions(base_ + "/ro.txt", stdfs::perms::owner_read);
  // The extra lines check that the dry run leaves out the same things the run refuses: a read-only
  // file without /F, a non-empty folder without /S, and both outside names.
  const std::string script = uninstaller::BatchFormA(paths::FromHost(desk).value()) +
                             "\r\ndel /Q ro.txt\r\nrd empty\r\nrd full\r\ndel /F /Q ..\\outside\\x\r\n"
                             "del /F /Q \"" +
                             Drive(outside_) + "\\folder\\f\"\r\n";
  // Without an error_code, this iterator throws if a root is missing, so all three roots must
  // exist.
  const auto tree = [&] {  // every path, links as themselves
    std::set<std::string> all;
    for (const auto& root : {base_, outside_, desk}) {
      for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
        all.insert(it->path().string());
      }
    }
    return all;
  };
  const auto before = tree();
  batch::Options options;
  options.folder = base_;
  options.arg0 = u"\".\\DeleteBat.bat\"";
  // The dry run must never call wait, or the test fails.
  options.wait = [](std::chrono::seconds) { ADD_FAILURE() << "a dry run waits for nothing"; };
  const auto plan = batch::DryRun(script, options);
  EXPECT_EQ(tree(), before) << "the dry run deleted something";

  Run(script);
  std::set<std::string> gone;
  for (const auto& p : before) {
    if (!tree().contains(p)) gone.insert(p);
  }
  // The plan, as a set of host paths, must equal what the real run removed, no more and no less.
  EXPECT_EQ(std::set<std::string>(plan.begin(), plan.end()), gone);
  EXPECT_TRUE(gone.contains(desk + "/Corvane.lnk"));
  EXPECT_FALSE(gone.contains(desk + "/other.lnk"));
  EXPECT_FALSE(gone.contains(outside_ + "/x"));
  EXPECT_FALSE(gone.contains(outside_ + "/folder/f"));
  EXPECT_FALSE(gone.contains(base_ + "/ro.txt"));
  // "rd empty" removes an empty folder, while "rd full" left full/ in place.
  EXPECT_TRUE(gone.contains(base_ + "/empty"));
}

TEST_F(BatchRunnerTest, TimeoutWaitsItsSecondsAndNothingUnbounded) {
  Run("timeout /t 1 /nobreak\r\n@timeout /T 3\r\ntimeout /t -1 /nobreak\r\ntimeout /t x\r\ntimeout 5\r\ntimeout /t "
      "100000");
  // Only 1 and 3 are waited. A leading @ and upper-case /T are accepted and /nobreak is optional.
  // A negative, non-numeric, missing /t or 100000-second timeout is skipped.
  EXPECT_EQ(waits_, (std::vector<int>{1, 3}));
}

// Whole runs of the built uninstaller, in an installation folder under HOME prepared the way a
// first launcher start leaves it.
class UninstallRunTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = Home();
    // Clears what earlier tests left under HOME, registry values included.
    for (const char* leftover : {"Games", "Desktop", "elsewhere", ".local"}) stdfs::remove_all(home_ + "/" + leftover);
    install_ = home_ + "/Games/vexa/cvn";
    stdfs::create_directories(install_ + "/cvn/logs");
    stdfs::create_directories(home_ + "/Desktop");
    // ExtractResources writes into the current folder, as the next check shows, so it runs with
    // install_ as the working folder. Afterwards the working folder is returned to "/".
    ASSERT_EQ(::chdir(install_.c_str()), 0);
    res::UseModuleFile(test::LauncherPath());
    theApp().ExtractResources();
    ASSERT_EQ(::chdir("/"), 0);
    ASSERT_TRUE(test::Exists(install_ + "/uninst.exe") && test::Exists(Shortcut()));
    // The launcher binary stands in for both launcher files. Only cvn_lx.exe is named in the batch
    // forms.
    stdfs::copy_file(test::LauncherPath(), install_ + "/cvn_lx.exe");
    stdfs::copy_file(test::LauncherPath(), install_ + "/Corvane Beta.exe");
    Make(install_, {"cvn/logs/cvn_lx_log_202403020905_000.log", "cvn/game/data/a.pak", "cvn/game/cvn.exe"});
  }

  std::string Shortcut() const { return home_ + "/Desktop/Corvane.lnk"; }
  bool Gone(const std::vector<std::string>& paths) const {
    for (const auto& p : paths) {
      if (test::Exists(p)) return false;
    }
    return true;
  }
  // Runs the uninstaller and returns its result with the batch file as it was right after the
  // uninstaller ended (its first line waits a second or two, so it is still there).
  test::ProcessResult RunUninstaller(const std::string& program, const std::string& cwd, std::string& batch) {
    const auto start = std::chrono::steady_clock::now();
    // The uninstaller runs with the given working folder, which need not be the install folder.
    auto r = test::RunProcess({program}, {.cwd = cwd, .env = {}, .timeout = 20s});
    // Read at once, while the batch file's leading timeout still holds off its self-delete.
    batch = test::ReadFile(install_ + "/DeleteBat.bat");
    // Kept only to show in failure messages how long the run took.
    elapsed_ = std::chrono::steady_clock::now() - start;
    return r;
  }

  std::string home_, install_;
  std::chrono::steady_clock::duration elapsed_{};
};

TEST_F(UninstallRunTest, RemovesTheInstallationAndTheShortcutAndEndsAtOnce) {
  const std::u16string uninstallKey = u"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\cvn_lx";
  ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, uninstallKey));
  ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, uninstallKey, u"DisplayName", reg::StringValue(u"Corvane")));
  // A stale batch file must be overwritten, not appended to.
  test::WriteFile(install_ + "/DeleteBat.bat", "left over from an earlier run");

  std::string batch;
  const auto r = RunUninstaller(install_ + "/uninst.exe", install_, batch);
  // The uninstaller ends with 255 in every run these tests make.
  EXPECT_EQ(r.exitCode, 255) << r.err;
  // It did not wait for the batch file, which still holds its one-second wait.
  EXPECT_EQ(batch, kFormA) << "after " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed_).count()
                           << " ms";
  EXPECT_FALSE(reg::KeyExists(reg::Root::kCurrentUser, uninstallKey));

  // The batch file runs on after the uninstaller ends, so the removals are polled for.
  EXPECT_TRUE(test::WaitUntil([&] {
    return Gone({install_ + "/cvn", install_ + "/cvn_lx.exe", install_ + "/uninst.exe", Shortcut(),
                 install_ + "/DeleteBat.bat"});
  }));
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"Corvane Beta.exe"}));
  EXPECT_TRUE(test::Exists(home_ + "/Desktop"));

  // A second run (the uninstaller put back) deletes what is left of it: itself and its batch file.
  stdfs::copy_file(test::UninstallerPath(), install_ + "/uninst.exe");
  const auto again = RunUninstaller(install_ + "/uninst.exe", install_, batch);
  EXPECT_EQ(again.exitCode, 255) << again.err;
  EXPECT_EQ(batch, kFormA);
  EXPECT_TRUE(test::WaitUntil([&] { return Gone({install_ + "/uninst.exe", install_ + "/DeleteBat.bat"}); }));
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"Corvane Beta.exe"}));
}

// With the game folder noted by a launcher of named releases, the run also takes the release
// record, the update journal and the staging folder; the game and the player's files stay.
TEST_F(UninstallRunTest, RemovesTheReleaseRecordAndTheStagingFolderOfTheNotedGameFolder) {
  const std::string game = home_ + "/Games/vexa/game";
  Make(game, {"cvn.exe", ".cvn-release.json", ".cvn-update.json", "saves/slot1.sav"});
  Make(game + ".staging", {"data/a.pak", ".cvn-release.json"});
  ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, uninstaller::kGameFolderKey));
  ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, uninstaller::kGameFolderKey, uninstaller::kGameFolderValue,
                            reg::StringValue(u"C:\\Games\\vexa\\game")));
  std::string batch;
  const auto r = RunUninstaller(install_ + "/uninst.exe", install_, batch);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  EXPECT_EQ(batch, kFormA.substr(0, kFormA.size() - 7) +
                       " del /F /Q  \"C:\\Games\\vexa\\game\\.cvn-release.json\" \r\n"
                       " del /F /Q  \"C:\\Games\\vexa\\game\\.cvn-update.json\" \r\n"
                       " rd /S /Q  \"C:\\Games\\vexa\\game.staging\" \r\n del %0");
  EXPECT_TRUE(test::WaitUntil([&] {
    return Gone(
        {install_ + "/cvn", install_ + "/uninst.exe", Shortcut(), install_ + "/DeleteBat.bat", game + ".staging"});
  }));
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"Corvane Beta.exe"}));
  // Only the record and the journal leave the game folder, so the game and the saves stay.
  EXPECT_EQ(Tree(game), (std::set<std::string>{"cvn.exe", "saves/", "saves/slot1.sav"}));
}

TEST_F(UninstallRunTest, FormBWhenTheDesktopValueCannotBeRead) {
  // A value longer than the lookup's buffer cannot be read: the shortcut is looked for under
  // %userprofile%\Desktop, where the launcher made it.
  ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, kShellFolders));
  // 3 + 300 characters is past the 258 that fit, so the value is refused.
  ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, kShellFolders, u"Desktop",
                            reg::StringValue(u"C:\\" + std::u16string(300, u'd'))));
  std::string batch;
  const auto r = RunUninstaller(install_ + "/uninst.exe", install_, batch);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  // Form B falls back to %userprofile%\Desktop, which is HOME/Desktop, where the shortcut lies.
  EXPECT_EQ(batch, kFormB);
  EXPECT_TRUE(test::WaitUntil([&] {
    return Gone({install_ + "/cvn", install_ + "/uninst.exe", Shortcut(), install_ + "/DeleteBat.bat"});
  }));
  EXPECT_EQ(Tree(install_), (std::set<std::string>{"Corvane Beta.exe"}));
}

TEST_F(UninstallRunTest, StartedFromAnotherFolderItTouchesNothingThere) {
  const std::string elsewhere = home_ + "/elsewhere";
  // Names that match the batch file's del lines are placed in the folder the uninstaller is
  // started from.
  Make(elsewhere, {"cvn/7za.dll", "cvn/logs/x.log", "cvn_lx.exe", "uninst.exe", "sub/cvn_lx.exe"});
  test::WriteFile(elsewhere + "/DeleteBat.bat", "keep");
  const std::set<std::string> before = Tree(elsewhere);

  std::string batch;
  const auto r = RunUninstaller(install_ + "/uninst.exe", elsewhere, batch);
  EXPECT_EQ(r.exitCode, 255) << r.err;
  // The batch file is still written to and read from the install folder. Its relative names
  // resolve there, not in the starting folder.
  EXPECT_EQ(batch, kFormA);
  EXPECT_TRUE(test::WaitUntil([&] {
    return Gone({install_ + "/cvn", install_ + "/cvn_lx.exe", install_ + "/uninst.exe", Shortcut(),
                 install_ + "/DeleteBat.bat"});
  }));
  EXPECT_EQ(Tree(elsewhere), before);
  // The starting folder's own DeleteBat.bat keeps its content.
  EXPECT_EQ(test::ReadFile(elsewhere + "/DeleteBat.bat"), "keep");
}

}  // namespace
}  // namespace cvn
