// The deployment's values: the forms of the launcher's resource strings as `cvn-res check` and
// `cvn-res set` judge them, and the publisher's guide, which must name every string and
// configuration member the code knows and no other.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "core/config/DownloadConfig.h"
#include "core/deploy/DeployStrings.h"
#include "platform/resources.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

using test::RunProcess;

// A valid minisign public key line: "Ed", an 8-byte key id and a 32-byte key, in base64.
constexpr const char* kPublisherKey = "RWQAAQIDBAUGBwABAgMEBQYHCAkKCwwNDg8QERITFBUWFxgZGhscHR4f";
constexpr const char* kReportKey = "0123456789abcdefABCDEFghijklmnop";

TEST(DeployStrings, EachStringTakesItsFormAndRefusesTheRest) {
  struct Case {
    std::uint32_t id;
    std::string text;
    std::string refusal;  // empty: taken
  } cases[] = {
      {148, "https://portal.example/corvaneol/index.php ", ""},
      {148, "http://127.0.0.1:8080/p", ""},
      {148, "about:blank", "is not an http or https address with a host"},
      {148, "ftp://portal.example/x", "is not an http or https address with a host"},
      {148, "https://", "is not an http or https address with a host"},
      {148, "https://portal.example/a b", "is not an http or https address with a host"},
      {148, "https://portal.example/" + std::string(80, 'p'),
       "is 103 characters long; the launcher reads only its first 99"},
      {148, "", "is empty; the launcher does not start without it"},
      {149, "C:\\Games\\vexa\\cvn\\%s", ""},
      {149, "C:\\100%% done\\%s", ""},
      {149, "C:\\Games\\vexa\\cvn\\cvn_lx.exe", "must hold %s (the launcher's file name) once"},
      {149, "C:\\%s\\%s", "must hold %s (the launcher's file name) once"},
      {149, "C:\\50% done\\%s", "has a % that is neither %s nor %%"},
      {149, "Games\\%s", "is not a drive-letter path"},
      {150, "Corvane", ""},
      {150, "Corvane 测试", ""},
      {150, "Cor/vane", "holds one of \\ / : * ? \" < > |"},
      {150, "Cor\"vane", "holds one of \\ / : * ? \" < > |"},
      {150, "Cor\tvane", "holds a control character"},
      {150, "Cor\xffvane", "is not UTF-8 text"},
      {154, "https://reports.example/log/log", ""},
      {154, "https://reports.example/log/log ", "is not an http or https address with a host"},
      {155, "http://res.example/package/vexa/PCDownloadCfg.json", ""},
      {156, "C:\\Games\\vexa\\cvn", ""},
      {156, "Z:\\opt\\corvane", ""},
      {156, "C:\\", "is a drive's root, not a folder in it"},
      {156, "D:\\Games", "names a drive other than C: (the home folder) and Z: (the root)"},
      {156, "\\Games\\vexa", "is not a drive-letter path"},
      {157, kReportKey, ""},
      {157, std::string(kReportKey).substr(1), "is not exactly 32 ASCII letters and digits"},
      {157, "0123456789abcdef-BCDEFghijklmnop", "is not exactly 32 ASCII letters and digits"},
      {157, "", "is empty; no event reports are sent"},
      {170, "1", ""},
      {170, "86400", ""},
      {170, "", ""},
      {170, "0", "is not a whole number of seconds from 1 to 86400"},
      {171, "86401", "is not a whole number of seconds from 1 to 86400"},
      {171, "30s", "is not a whole number of seconds from 1 to 86400"},
      {172, kPublisherKey, ""},
      {172, "RWQAAQ", "is not a minisign public key: it is not base64 of 42 bytes"},
      {173, "60", ""},
      {173, "61", "is not a whole number of seconds from 1 to 60"},
      {174, "0,0", ""},
      {174, "10000,10000", ""},
      {174, "0,10001", "is not A,B in whole milliseconds from 0 to 10000 each"},
      {174, "5", "is not A,B in whole milliseconds from 0 to 10000 each"},
      {175, "1", ""},
      {175, "0", ""},
      {175, "on", "is neither 1 (on) nor 0 (off)"},
      {176, "2147483647", ""},
      {176, "0", "is not a whole number from 1 to 2147483647"},
      {176, "2147483648", "is not a whole number from 1 to 2147483647"},
      {177, "服务器维护中，请稍后再试", ""},
      {177, std::string(100, 'x'), "is 100 characters long; the launcher reads only its first 99"},
      {178, "1", ""},
      {178, "yes", "is neither 1 (on) nor 0 (off)"},
      {999, "x", "the launcher reads no such string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.id) + "=" + c.text);
    const std::string refusal = deploy::CheckString(c.id, c.text);
    if (c.refusal.empty()) {
      EXPECT_EQ(refusal, "");
    } else {
      EXPECT_TRUE(refusal.starts_with(c.refusal)) << refusal;
    }
  }
}

class ResourceToolChecks : public testing::Test {
 protected:
  void SetUp() override { test::MakeLauncherCopy(exe_); }
  test::ProcessResult Tool(std::vector<std::string> args) {
    args.insert(args.begin(), test::ResToolPath());
    return RunProcess(args);
  }
  test::TempDir dir_{"res-check"};
  std::string exe_ = dir_ / "cvn_lx.exe";
};

// The launchers the build makes pass; a launcher with malformed strings gets one line for each,
// in the order of the strings, and exit code 1.
TEST_F(ResourceToolChecks, CheckListsEveryProblemOfALauncherFile) {
  for (const std::string& built : {test::LauncherPath(), std::string(CVN_BUILD_DIR "/deploy/cvn_lx.exe")}) {
    const auto r = Tool({"check", built});
    EXPECT_EQ(r.exitCode, 0) << built << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "") << built;
  }
  ASSERT_EQ(Tool({"set", "--force", exe_, "148=about:blank", "157=", "170=0", "172=RWQAAQ", "174=1", "999=x"}).exitCode,
            0);
  // A required string missing altogether.
  std::string error;
  auto bundle = res::Bundle::ReadFrom(exe_, error);
  ASSERT_TRUE(bundle) << error;
  res::Bundle without;
  for (const res::Entry& e : bundle->entries()) {
    if (!(e.type == res::kStringType && e.id == 155)) without.Set(e.type, e.id, e.data);
  }
  ASSERT_TRUE(without.WriteTo(exe_, error)) << error;

  const auto r = Tool({"check", exe_});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out,
            "string 148: is not an http or https address with a host (http://host/path, no blanks)\n"
            "string 155: is missing; the launcher does not start without it\n"
            "string 157: is empty; no event reports are sent\n"
            "string 170: is not a whole number of seconds from 1 to 86400\n"
            "string 172: is not a minisign public key: it is not base64 of 42 bytes\n"
            "string 174: is not A,B in whole milliseconds from 0 to 10000 each\n"
            "string 999: the launcher reads no such string\n");
  EXPECT_EQ(Tool({"check", dir_ / "missing.exe"}).exitCode, 1);
}

// `set` writes nothing when one of its texts would be refused, or names a string the launcher
// does not read, and says why; --force writes them. Good texts are written as they always were.
TEST_F(ResourceToolChecks, SetRefusesWhatCheckRefusesUnlessForced) {
  const std::string before = test::ReadFile(exe_);
  struct Case {
    std::vector<std::string> args;
    std::string says;
  } cases[] = {
      {{"set", exe_, "150=Corvane", "157=short"},
       "cvn-res: string 157: is not exactly 32 ASCII letters and digits; nothing written (--force writes it anyway)\n"},
      {{"set", exe_, "148=about:blank"},
       "cvn-res: string 148: is not an http or https address with a host (http://host/path, no blanks); nothing "
       "written (--force writes it anyway)\n"},
      {{"set", exe_, "158=x"},
       "cvn-res: string 158: the launcher reads no such string; nothing written (--force "
       "writes it anyway)\n"},
      {{"set", exe_, "156="},
       "cvn-res: string 156: is empty; the launcher does not start without it; nothing "
       "written (--force writes it anyway)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const auto r = Tool(c.args);
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, c.says);
    EXPECT_TRUE(test::ReadFile(exe_) == before) << "nothing written";
  }
  ASSERT_EQ(Tool({"set", exe_, "--force", "157=short", "158=x"}).exitCode, 0);
  EXPECT_EQ(Tool({"get", exe_, "157"}).out, "short\n");
  EXPECT_EQ(Tool({"get", exe_, "158"}).out, "x\n");
  const auto good = Tool({"set", exe_, std::string("157=") + kReportKey, std::string("172=") + kPublisherKey,
                          "177=服务器维护中，请稍后再试", "158="});
  EXPECT_EQ(good.exitCode, 2) << "158 is still no string of the launcher's";
  ASSERT_EQ(Tool({"set", exe_, std::string("157=") + kReportKey, std::string("172=") + kPublisherKey,
                  "177=服务器维护中，请稍后再试"})
                .exitCode,
            0);
  EXPECT_EQ(Tool({"get", exe_, "177"}).out, "服务器维护中，请稍后再试\n");
}

// The configuration members of the table are those the reader reads: each, given as a number, is
// refused (the member "launcher" alone, the others with the whole reply); a member of no meaning
// is not.
TEST(DeployStrings, TheConfigurationMembersAreTheOnesTheReaderReads) {
  const std::string base = R"("path":"C:\\Games\\vexa\\game","gamePath":"http://h/g.7z","packageName":"g.7z")";
  ASSERT_TRUE(ParseDownloadConfig("{" + base + "}").config);
  for (const deploy::ConfigMember& m : deploy::ConfigMembers()) {
    SCOPED_TRACE(std::string(m.name));
    const std::string doc = "{" + base + ",\"" + std::string(m.name) + "\":7}";
    const ConfigReply reply = ParseDownloadConfig(doc);
    if (m.name == "launcher") {
      ASSERT_TRUE(reply.config) << reply.error;
      EXPECT_EQ(reply.config->launcherRefusal, "it is not an object");
      continue;
    }
    EXPECT_FALSE(reply.config) << "a number is no form of any member";
    EXPECT_NE(reply.error.find("type must be string"), std::string::npos) << reply.error;
  }
  EXPECT_TRUE(ParseDownloadConfig("{" + base + ",\"notAMember\":7}").config);
}

std::string Guide() { return test::ReadFile(CVN_SOURCE_DIR "/PUBLISHING.md"); }

// The publisher's guide holds the tables the code makes, names no string or member the code does
// not know, and README points to it from its top.
TEST(PublishersGuide, NamesEveryStringAndMemberTheCodeKnowsAndNoOther) {
  const std::string guide = Guide();
  EXPECT_NE(guide.find(deploy::StringsTable()), std::string::npos) << "the guide's strings table is not this:\n"
                                                                   << deploy::StringsTable();
  EXPECT_NE(guide.find(deploy::ConfigMembersTable()), std::string::npos)
      << "the guide's configuration table is not this:\n"
      << deploy::ConfigMembersTable();

  // Every string number the prose names ("string 157", "strings 170 and 171", "157=...") is one
  // the table knows (the table itself names each, as checked above).
  std::set<std::uint32_t> known;
  for (const deploy::DeployString& s : deploy::Strings()) known.insert(s.id);
  static const std::regex kMention(R"((?:strings? |\band )(\d{3})\b|\b(\d{3})=)");
  int mentions = 0;
  for (auto it = std::sregex_iterator(guide.begin(), guide.end(), kMention); it != std::sregex_iterator(); ++it) {
    ++mentions;
    const auto id = static_cast<std::uint32_t>(std::stoul((*it)[1].matched ? (*it)[1] : (*it)[2]));
    EXPECT_TRUE(known.contains(id)) << "the guide names string " << id;
  }
  EXPECT_GT(mentions, 0);

  // Every member of the guide's example configurations (a line `  "name": ...`) is one the reader
  // knows, and the examples show each.
  std::set<std::string> members, shown;
  for (const deploy::ConfigMember& m : deploy::ConfigMembers()) members.insert(std::string(m.name));
  static const std::regex kExampleMember(R"re(\s*"(\w+)"\s*:.*)re");
  std::istringstream lines(guide);
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_match(line, m, kExampleMember)) continue;
    shown.insert(m[1]);
    EXPECT_TRUE(members.contains(m[1])) << "the guide's example has the member " << m[1];
  }
  EXPECT_EQ(shown, members) << "the guide's examples show every member";

  // Every string a built launcher carries is one the table knows.
  std::string error;
  const auto built = res::Bundle::ReadFrom(test::LauncherPath(), error);
  ASSERT_TRUE(built) << error;
  for (const res::Entry& e : built->entries()) {
    if (e.type == res::kStringType) {
      EXPECT_TRUE(known.contains(e.id)) << "the launcher carries string " << e.id;
    }
  }

  const std::string readme = test::ReadFile(CVN_SOURCE_DIR "/README.md");
  EXPECT_LT(readme.find("(PUBLISHING.md)"), readme.find("# Corvane launcher")) << "README links the guide at its top";
}

}  // namespace
}  // namespace cvn
