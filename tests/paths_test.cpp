#include "platform/paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "platform/text.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

class PathsTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME");
    std::filesystem::create_directories(home_ + "/Games/vexa/cvn");
    ASSERT_EQ(::chdir((home_ + "/Games/vexa/cvn").c_str()), 0);
  }
  std::string home_;
};

TEST_F(PathsTest, DriveLetterPathsMapOntoHomeAndRoot) {
  struct Case {
    std::u16string in;
    std::string out;  // "~" stands for HOME
  } cases[] = {
      {u"C:\\Games\\vexa\\cvn", "~/Games/vexa/cvn"},
      {u"c:/Games/vexa/cvn/", "~/Games/vexa/cvn"},
      {u"C:\\Games/vexa\\cvn\\7za.dll", "~/Games/vexa/cvn/7za.dll"},
      {u"C:\\", "~"},
      {u"C:\\..\\..\\etc", "~/etc"},  // never above the drive's root
      {u"Z:\\tmp\\x", "/tmp/x"},
      {u"z:/", "/"},
      {u"./cvn/7za.dll", "~/Games/vexa/cvn/cvn/7za.dll"},
      {u"uninst.exe", "~/Games/vexa/cvn/uninst.exe"},
      {u"..\\other", "~/Games/vexa/other"},
      {u"\\Games", "~/Games"},  // root of the current drive
      {u"C:cvn\\logs", "~/Games/vexa/cvn/cvn/logs"},
  };
  for (const auto& c : cases) {
    std::string expected = c.out;
    if (expected[0] == '~') expected = home_ + expected.substr(1);
    EXPECT_EQ(paths::ToHost(c.in), expected) << text::Narrow(c.in);
  }
  EXPECT_EQ(paths::ToHost(u"D:\\Games"), std::nullopt);
  EXPECT_EQ(paths::ToHost(u"\\\\server\\share"), std::nullopt);
}

TEST_F(PathsTest, HostPathsComeBackInDriveLetterForm) {
  EXPECT_EQ(paths::FromHost(home_ + "/Games/vexa/cvn"), u"C:\\Games\\vexa\\cvn");
  EXPECT_EQ(paths::FromHost(home_), u"C:\\");
  EXPECT_EQ(paths::FromHost("/usr/bin/7z"), u"Z:\\usr\\bin\\7z");
  std::u16string sibling = text::Widen(home_ + "x/y");  // shares the home folder's prefix only
  for (auto& c : sibling) c = c == u'/' ? u'\\' : c;
  EXPECT_EQ(paths::FromHost(home_ + "x/y"), u"Z:" + sibling);
  EXPECT_EQ(fs::GetCurrentFolder(), u"C:\\Games\\vexa\\cvn");
}

// The drive-letter form of a host path is exact or there is none: read back, it always names the
// same file. Linux names the form would read otherwise have none.
TEST_F(PathsTest, HostPathsHaveAnExactDriveFormOrNone) {
  struct Case {
    std::string host;  // "~" stands for HOME
    std::optional<std::u16string> drive;
    std::string why = "";
  } cases[] = {
      {"~/Downloads/cvn_lx.exe", u"C:\\Downloads\\cvn_lx.exe"},
      {"~/My \"Desk\"/100% a^b:c*", u"C:\\My \"Desk\"\\100% a^b:c*"},
      {"~/\xe4\xb8\x8b\xe8\xbd\xbd", text::Widen("C:\\\xe4\xb8\x8b\xe8\xbd\xbd")},
      {"/opt//games/", u"Z:\\opt\\games"},
      {"~/Downloads/x\\..\\../cvn_lx.exe", std::nullopt, "the name \"x\\..\\..\" holds a backslash"},
      {"/tmp/a\\b", std::nullopt, "the name \"a\\b\" holds a backslash"},
      {"~/line\nend", std::nullopt, "a name holds a control character"},
      {"~/Games/../Downloads", std::nullopt, "a name is \"..\""},
      {"/tmp/./x", std::nullopt, "a name is \".\""},
      {"~/\xff\xfe", std::nullopt, "a name is not UTF-8 text"},
      {"relative/path", std::nullopt, "it is not an absolute path"},
  };
  for (const auto& c : cases) {
    const std::string host = c.host[0] == '~' ? home_ + c.host.substr(1) : c.host;
    SCOPED_TRACE(host);
    EXPECT_EQ(paths::FromHost(host), c.drive);
    EXPECT_EQ(paths::WhyNoDriveForm(host), c.why);
    if (const auto drive = paths::FromHost(host)) {
      std::string trimmed = host;
      while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
      for (std::size_t pos; (pos = trimmed.find("//")) != std::string::npos;) trimmed.erase(pos, 1);
      EXPECT_EQ(paths::ToHost(*drive), trimmed);
    }
  }
  // Relative drive paths need the current folder in drive form: in a folder without one they
  // name nothing rather than something else.
  const std::string odd = home_ + "/odd\\..\\..";
  std::filesystem::create_directories(odd);
  ASSERT_EQ(::chdir(odd.c_str()), 0);
  EXPECT_EQ(paths::ToHost(u"uninst.exe"), std::nullopt);
  EXPECT_EQ(paths::ToHost(u"\\Games"), std::nullopt);
  EXPECT_EQ(paths::ToHost(u"C:\\Games"), home_ + "/Games");
  EXPECT_EQ(fs::GetCurrentFolder(), std::nullopt);

  // Drive C: stands for the home folder whatever its own name: only the names below it count.
  const char* savedHome = std::getenv("HOME");
  const std::string home = std::string(savedHome);
  ::setenv("HOME", odd.c_str(), 1);
  EXPECT_EQ(paths::FromHost(odd + "/Games/vexa"), u"C:\\Games\\vexa");
  EXPECT_EQ(paths::ToHost(u"C:\\Games\\vexa"), odd + "/Games/vexa");
  ::setenv("HOME", home.c_str(), 1);
}

// Whether a name taken inside a folder stays there: the one check the package name, the batch
// file's names and archive entries all go through.
TEST(SplitInsideTest, NamesThatCouldLeaveTheFolderAreRefused) {
  struct Case {
    std::string name;
    paths::Inside inside;
    std::vector<std::string> names;
  } cases[] = {
      {"game.7z", paths::Inside::kYes, {"game.7z"}},
      {"sub/./x.7z", paths::Inside::kYes, {"sub", "x.7z"}},
      {"a\\\\b//c", paths::Inside::kYes, {"a", "b", "c"}},
      {"..x/x..", paths::Inside::kYes, {"..x", "x.."}},
      {"", paths::Inside::kYes, {}},
      {"a/../b", paths::Inside::kParent, {}},
      {"..", paths::Inside::kParent, {}},
      {"/etc/passwd", paths::Inside::kAbsolute, {}},
      {"\\x", paths::Inside::kAbsolute, {}},
      {"C:x", paths::Inside::kDriveLetter, {}},
      {std::string("a\0b", 3), paths::Inside::kNul, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> names;
    EXPECT_EQ(paths::SplitInside(c.name, names), c.inside) << c.name;
    EXPECT_EQ(names, c.names) << c.name;
  }
}

TEST_F(PathsTest, FileOperations) {
  EXPECT_FALSE(fs::GetAttributes(u"./cvn").has_value());
  ASSERT_TRUE(fs::CreateFolderTree(u".\\cvn\\logs\\deep"));
  ASSERT_TRUE(fs::GetAttributes(u"C:\\Games\\vexa\\cvn\\cvn\\logs").has_value());
  EXPECT_TRUE(fs::GetAttributes(u"cvn/logs")->isFolder);

  test::WriteFile(home_ + "/src.bin", "payload");
  std::filesystem::permissions(home_ + "/src.bin", std::filesystem::perms::owner_exec,
                               std::filesystem::perm_options::add);
  EXPECT_TRUE(fs::CopyFile(u"C:\\src.bin", u"copy.bin", true));
  EXPECT_EQ(test::ReadFile("copy.bin"), "payload");
  EXPECT_TRUE((std::filesystem::status("copy.bin").permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  test::WriteFile(home_ + "/src.bin", "newer");
  EXPECT_FALSE(fs::CopyFile(u"C:\\src.bin", u"copy.bin", true));  // fail-if-exists keeps the old one
  EXPECT_EQ(test::ReadFile("copy.bin"), "payload");
  EXPECT_FALSE(fs::CopyFile(u"C:\\missing", u"other.bin", true));
  EXPECT_FALSE(test::Exists("other.bin"));
}

TEST(TextTest, BufferCutKeepsCharactersWhole) {
  const std::u16string ascii(150, u'a');
  EXPECT_EQ(text::FitBuffer(ascii, 100).size(), 99u);
  // 98 units, then a character outside the BMP: it does not fit whole, so it is dropped.
  std::u16string wide = std::u16string(98, u'b') + text::Widen("\xF0\x9F\x8E\xAE") + u"c";
  EXPECT_EQ(text::FitBuffer(wide, 100), std::u16string(98, u'b'));
  std::u16string fits = std::u16string(97, u'b') + text::Widen("\xF0\x9F\x8E\xAE") + u"c";
  EXPECT_EQ(text::FitBuffer(fits, 100).size(), 99u);
  EXPECT_EQ(text::Narrow(text::Widen("\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE")),
            "\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE");
  EXPECT_EQ(text::Narrow(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cvn
