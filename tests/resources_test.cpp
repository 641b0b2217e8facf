// Resources inside a built launcher, read and edited with cvn-res and loaded by the program.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/resources.h"
#include "platform/text.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

using test::RunProcess;

class ResourceTool : public testing::Test {
 protected:
  void SetUp() override { test::MakeLauncherCopy(exe_); }
  test::ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), test::ResToolPath());
    return RunProcess(args);
  }
  test::TempDir dir_{"res"};
  std::string exe_ = dir_ / "cvn_lx.exe";
};

TEST_F(ResourceTool, ListsTheLaunchersResources) {
  const auto r = Tool({"list", exe_});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  for (const char* row : {"148\tSTRING\t", "149\tSTRING\t20\n", "150\tSTRING\t7\n", "154\tSTRING\t", "155\tSTRING\t",
                          "156\tSTRING\t17\n", "157\tSTRING\t32\n", "131\tPNG\t", "137\tPNG\t", "155\tPNG\t",
                          "160\tICON\t", "141\tDLL\t", "162\tEXE\t"}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << " in\n" << r.out;
  }
  EXPECT_EQ(Tool({"get", exe_, "156"}).out, "C:\\Games\\vexa\\cvn\n");
  EXPECT_EQ(Tool({"get", exe_, "149"}).out, "C:\\Games\\vexa\\cvn\\%s\n");
  EXPECT_EQ(Tool({"get", exe_, "150"}).out, "Corvane\n");
  // The portal address keeps its trailing blank.
  const std::string portal = Tool({"get", exe_, "148"}).out;
  EXPECT_TRUE(portal.starts_with("https://") && portal.ends_with("/corvaneol/index.php \n")) << portal;
  const std::string embedded = dir_ / "7za.dll";
  ASSERT_EQ(Tool({"extract", exe_, "DLL", "141", embedded}).exitCode, 0);
  EXPECT_EQ(test::ReadFile(embedded), test::ReadFile(CVN_7Z_LIBRARY));
}

TEST_F(ResourceTool, SetRewritesStringsAndTheFileStillRuns) {
  const auto set = Tool({"set", exe_, "155=http://res.example:8080/package/vexa/PCDownloadCfg.json", "150=Corvane 测试"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Tool({"get", exe_, "155"}).out, "http://res.example:8080/package/vexa/PCDownloadCfg.json\n");
  EXPECT_EQ(Tool({"get", exe_, "150"}).out, "Corvane 测试\n");
  EXPECT_EQ(Tool({"get", exe_, "156"}).out, "C:\\Games\\vexa\\cvn\n");  // the others stay
  EXPECT_TRUE((std::filesystem::status(exe_).permissions() & std::filesystem::perms::owner_exec) !=
              std::filesystem::perms::none);
  // Still a program: without a display it runs far enough to say so.
  test::ProcessOptions noDisplay;
  noDisplay.env["DISPLAY"] = std::nullopt;
  const auto run = RunProcess({exe_}, noDisplay);
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("no X display"), std::string::npos) << run.err;
}

TEST_F(ResourceTool, DamagedOrMissingBlocksGiveClearErrors) {
  // A flipped byte inside the block: the checksum catches it.
  std::string bytes = test::ReadFile(exe_);
  bytes[bytes.size() - 100] ^= 0x5A;
  test::WriteFile(exe_, bytes);
  auto r = Tool({"get", exe_, "150"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
  // A trailer whose size runs past the file's start.
  bytes = test::ReadFile(test::LauncherPath());
  for (int i = 0; i < 8; ++i) bytes[bytes.size() - 16 + i] = '\xFF';
  test::WriteFile(exe_, bytes);
  r = Tool({"list", exe_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("damaged"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"set", exe_, "150=x"}).exitCode, 1);
  // No block at all, and no file at all.
  test::WriteFile(exe_, "just a file");
  r = Tool({"get", exe_, "150"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("no string 150"), std::string::npos) << r.err;
  r = Tool({"list", dir_ / "missing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"set", exe_, "notanid"}).exitCode, 2);
}

TEST_F(ResourceTool, LoadedStringsKeepNinetyNineUnits) {
  const std::string emoji = "\xF0\x9F\x8E\xAE";  // outside the BMP: two UTF-16 units
  struct Case {
    std::string stored;
    std::u16string loaded;
  } cases[] = {
      {std::string(150, 'a'), std::u16string(99, u'a')},
      {std::string(99, 'a'), std::u16string(99, u'a')},
      {std::string(98, 'b') + emoji, std::u16string(98, u'b')},  // the pair would need units 99 and 100
      {std::string(97, 'b') + emoji + "c", std::u16string(97, u'b') + text::Widen(emoji)},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Tool({"set", exe_, "148=" + c.stored}).exitCode, 0);
    res::UseModuleFile(exe_);
    EXPECT_EQ(res::LoadString(148), c.loaded) << c.stored;
  }
  EXPECT_EQ(res::LoadString(4242), u"");
  res::UseModuleFile("");
}

}  // namespace
}  // namespace cvn
