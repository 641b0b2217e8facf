#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "platform/fs.h"
#include "platform/paths.h"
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

TEST_F(PathsTest, FileOperations) {
  EXPECT_FALSE(fs::GetAttributes(u"./cvn").has_value());
  ASSERT_TRUE(fs::CreateFolderTree(u".\\cvn\\logs\\deep"));
  ASSERT_TRUE(fs::GetAttributes(u"C:\\Games\\vexa\\cvn\\cvn\\logs").has_value());
  EXPECT_TRUE(fs::GetAttributes(u"cvn/logs")->isFolder);

  test::WriteFile(home_ + "/src.bin", "payload");
  std::filesystem::permissions(home_ + "/src.bin", std::filesystem::perms::owner_exec, std::filesystem::perm_options::add);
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
  EXPECT_EQ(text::Narrow(text::Widen("\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE")), "\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE");
  EXPECT_EQ(text::Narrow(std::u16string(1, char16_t(0xD800))), "\xEF\xBF\xBD");
}

}  // namespace
}  // namespace cvn
