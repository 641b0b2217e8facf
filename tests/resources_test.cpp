// Resources inside a built launcher, read and edited with cvn-res and loaded by the program.
#include "platform/resources.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/text.h"
#include "support/fixtures.h"
#include "support/permissions.h"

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
  for (const char* row :
       {"148\tSTRING\t", "149\tSTRING\t20\n", "150\tSTRING\t7\n", "154\tSTRING\t", "155\tSTRING\t", "156\tSTRING\t17\n",
        "157\tSTRING\t32\n", "131\tPNG\t", "137\tPNG\t", "155\tPNG\t", "160\tICON\t", "141\tDLL\t", "162\tEXE\t"}) {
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
  const auto set =
      Tool({"set", exe_, "155=http://res.example:8080/package/vexa/PCDownloadCfg.json", "150=Corvane 测试"});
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
  EXPECT_NE(r.err.find("no resource block"), std::string::npos) << r.err;
  r = Tool({"list", dir_ / "missing"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("cannot open"), std::string::npos) << r.err;
  EXPECT_EQ(Tool({"set", exe_, "notanid"}).exitCode, 2);
}

// What the tool does with files that are not plain launchers: each answer is an error that says
// what is wrong, never a wait, a silent success, or a changed file other than the one named.
TEST_F(ResourceTool, FilesOfEveryKindGetAClearAnswer) {
  test::ObeyFilePermissions();
  const std::string launcher = test::ReadFile(exe_);
  const std::string fifo = dir_ / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir_ / "folder";
  std::filesystem::create_directories(folder);
  const std::string plain = dir_ / "plain.exe";
  test::WriteFile(plain, "a program without resources");
  const std::string cut = dir_ / "cut.exe";
  test::WriteFile(cut, launcher.substr(0, launcher.size() - 5));
  const std::string readOnly = dir_ / "readonly.exe";
  test::WriteFile(readOnly, launcher);
  std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  const std::string link = dir_ / "link.exe";
  std::filesystem::create_symlink(exe_, link);
  // Manifests naming a FIFO and a folder as a resource's file.
  const std::string namesFifo = dir_ / "names-fifo.txt";
  test::WriteFile(namesFifo, "string 150 x\nfile PNG 900 " + fifo + "\n");
  const std::string namesFolder = dir_ / "names-folder.txt";
  test::WriteFile(namesFolder, "file PNG 900 " + folder + "\n");

  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string says;  // on standard error (standard output when the exit code is 0)
  } cases[] = {
      {{"get", fifo, "150"}, 1, fifo + " is not a regular file"},
      {{"list", fifo}, 1, fifo + " is not a regular file"},
      {{"get", folder, "150"}, 1, folder + " is a folder, not a file"},
      {{"list", plain}, 1, plain + " has no resource block"},
      {{"list", cut}, 1, cut + " has no resource block"},
      {{"get", cut, "150"}, 1, cut + " has no resource block"},
      {{"get", exe_, "4242"}, 1, "no string 4242 in " + exe_},
      {{"set", readOnly, "150=x"}, 1, readOnly + " is read-only"},
      {{"set", link, "150=x"}, 1, link + " is a symbolic link to " + exe_ + "; edit that file itself"},
      {{"get", link, "150"}, 0, "Corvane\n"},  // reading through a link is fine
      {{"attach", plain, fifo}, 1, "cvn-res: " + fifo + " is not a regular file\n"},
      {{"attach", plain, folder}, 1, "cvn-res: " + folder + " is a folder, not a file\n"},
      {{"attach", plain, namesFifo}, 1, "cvn-res: " + namesFifo + ":2: " + fifo + " is not a regular file\n"},
      {{"attach", plain, namesFolder}, 1, "cvn-res: " + namesFolder + ":1: " + folder + " is a folder, not a file\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    test::ProcessOptions options;
    options.timeout = std::chrono::seconds(20);
    std::vector<std::string> argv = c.args;
    argv.insert(argv.begin(), test::ResToolPath());
    const auto r = RunProcess(argv, options);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE((c.exitCode == 0 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
  }
  // Nothing was changed by the refused edits.
  EXPECT_EQ(test::ReadFile(readOnly), launcher);
  EXPECT_EQ(test::ReadFile(exe_), launcher);
  EXPECT_EQ(test::ReadFile(plain), "a program without resources");
  EXPECT_TRUE(std::filesystem::is_symlink(link));
}

// The block inside a file's bytes, read by the same code the launcher uses, without a file.
TEST(ResourceBlockTest, ImagesAreReadOrRefusedWithTheReason) {
  res::Bundle bundle;
  bundle.Set(res::kStringType, 150, "Corvane");
  bundle.Set("PNG", 131, std::string("\x89PNG\0data", 9));
  const std::string program =
      "\x7f"
      "ELF program bytes";
  const std::string image = bundle.Image(program);
  const std::size_t blockStart = program.size();

  struct Case {
    const char* name;
    std::string bytes;
    std::string error;                 // empty: read
    std::optional<std::string> title;  // string 150 when read
    bool hasBlock = true;
  } cases[] = {
      {"whole", image, "", "Corvane"},
      {"no block", program, "", std::nullopt, false},
      {"cut by a few bytes", image.substr(0, image.size() - 5), "", std::nullopt, false},
      {"a byte flipped in the directory",
       [&] {
         std::string b = image;
         b[blockStart + 20] ^= 1;
         return b;
       }(),
       "resource block damaged: checksum mismatch", std::nullopt},
      {"a byte flipped in a piece",
       [&] {
         std::string b = image;
         b[b.rfind("PNG") + 2] ^= 1;
         return b;
       }(),
       "resource block damaged: checksum mismatch", std::nullopt},
      {"size past the start",
       [&] {
         std::string b = image;
         b[b.size() - 9] = '\x7f';
         return b;
       }(),
       "resource block damaged: its size runs past the start of the file", std::nullopt},
      {"empty", "", "", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto read = res::Bundle::FromImage(c.bytes, error);
    EXPECT_EQ(error, c.error);
    ASSERT_EQ(read.has_value(), c.error.empty());
    if (!read) continue;
    EXPECT_EQ(read->hasBlock(), c.hasBlock);
    const std::string* title = read->Find(res::kStringType, 150);
    EXPECT_EQ(title ? std::optional<std::string>(*title) : std::nullopt, c.title);
  }
}

// The running program checks its directory and strings when it first uses its resources, and
// every other piece when it is first asked for: a damaged piece is never handed out, and the
// handler hears of it once.
std::vector<std::string> g_damaged;
void RecordDamage(const std::string& problem) { g_damaged.push_back(problem); }

TEST(ModuleResources, StringsAreCheckedAtOnceAndOtherPiecesWhenFirstRead) {
  test::TempDir dir("module");
  res::Bundle bundle;
  bundle.Set(res::kStringType, 150, "Corvane");
  bundle.Set("PNG", 131, "first picture");
  bundle.Set("PNG", 137, "second picture");
  const std::string image = bundle.Image("program");
  const auto damaged = [&](std::string_view piece) {
    std::string bytes = image;
    bytes[bytes.rfind(piece) + 2] ^= 1;
    return bytes;
  };
  const std::string file = dir / "module";
  res::OnDamagedPiece(&RecordDamage);

  struct Case {
    const char* name;
    std::string bytes;
    std::string problemAtStart;  // empty: usable
    std::optional<std::string> picture131;
    std::vector<std::string> damage;  // what the handler heard, after both pictures were asked for
  } cases[] = {
      {"whole", image, "", "first picture", {}},
      {"a string damaged", damaged("Corvane"), file + ": resource block damaged: checksum mismatch", std::nullopt, {}},
      {"a picture damaged",
       damaged("first picture"),
       "",
       std::nullopt,
       {file + ": resource block damaged: checksum mismatch (PNG 131)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_damaged.clear();
    test::WriteFile(file, c.bytes);
    res::UseModuleFile(file);
    EXPECT_EQ(res::ModuleProblem(), c.problemAtStart);
    EXPECT_EQ(res::LoadString(150), c.problemAtStart.empty() ? u"Corvane" : u"");
    EXPECT_TRUE(g_damaged.empty());  // nothing but the strings read yet
    for (int twice = 0; twice < 2; ++twice) {
      const std::string* picture = res::FindResource("PNG", 131);
      EXPECT_EQ(picture ? std::optional<std::string>(*picture) : std::nullopt, c.picture131);
    }
    const std::string* other = res::FindResource("PNG", 137);
    EXPECT_EQ(other != nullptr, c.problemAtStart.empty());
    EXPECT_EQ(g_damaged, c.damage);
    if (!c.damage.empty()) {
      EXPECT_EQ(res::ModuleProblem(), c.damage.back());
    }
  }
  res::OnDamagedPiece(nullptr);
  res::UseModuleFile("");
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
    // Not addresses, and too long on purpose: written past the tool's check.
    ASSERT_EQ(Tool({"set", "--force", exe_, "148=" + c.stored}).exitCode, 0);
    res::UseModuleFile(exe_);
    EXPECT_EQ(res::LoadString(148), c.loaded) << c.stored;
  }
  EXPECT_EQ(res::LoadString(4242), u"");
  res::UseModuleFile("");
}

}  // namespace
}  // namespace cvn
