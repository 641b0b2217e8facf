// Starting the game: the command line it gets, how a Windows program's runtime cuts it into
// arguments, and the process start itself (argv, working folder, environment, descriptors,
// signals, no shell, no zombie) with a stand-in program that records how it was started.
#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "core/portal/GameCommandLine.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/run_record.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using Args = std::vector<std::string>;

// The drive-letter form of a host path, as narrow text.
std::string Drive(const std::string& host) { return text::Narrow(paths::FromHost(host).value()); }

TEST(CommandLineSplit, FollowsTheRulesOfAWindowsProgramsRuntime) {
  struct Case {
    const char* line;
    Args expected;
  } cases[] = {
      // The game's own lines: blanks in the page's text split it, an empty text adds nothing.
      {"C:\\Games\\vexa\\game/cvn.exe abc 0 500 end", {"C:\\Games\\vexa\\game/cvn.exe", "abc", "0", "500", "end"}},
      {"D:/G/cvn.exe a b 0 500 end", {"D:/G/cvn.exe", "a", "b", "0", "500", "end"}},
      {"D:/G/cvn.exe  0 500 end", {"D:/G/cvn.exe", "0", "500", "end"}},
      {"D:/G/cvn.exe 中文 0 1 end", {"D:/G/cvn.exe", "中文", "0", "1", "end"}},
      // Only blanks and tabs separate, any number of them; other white space is text.
      {"p a\tb \t c  ", {"p", "a", "b", "c"}},
      {"p a\nb\rc\vd", {"p", "a\nb\rc\vd"}},
      // Double quotes group and vanish, also in the middle of an argument.
      {"p \"a b\" c\"d e\"f", {"p", "a b", "cd ef"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      // Inside quotes, "" is one quote and the quotes go on.
      {"p \"a\"\"b c\" d", {"p", "a\"b c", "d"}},
      {"p a\"\"b", {"p", "ab"}},
      // Backslashes: plain unless before a quote; pairs halve, an odd one escapes the quote.
      {"p a\\\\b d\"e f\"g h", {"p", "a\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p \\\"quoted\\\"", {"p", "\"quoted\""}},
      {"p trailing\\", {"p", "trailing\\"}},
      // The program's name: quotes group it and vanish, backslashes are plain, no escapes.
      {"\"C:\\My Games\\cvn.exe\" x", {"C:\\My Games\\cvn.exe", "x"}},
      {"C:\\My Games\\cvn.exe x", {"C:\\My", "Games\\cvn.exe", "x"}},
      {"C:\\a\\\"b c\" d", {"C:\\a\\b c", "d"}},
      {"\"p\"q r", {"pq", "r"}},
      // A NUL ends the line; an empty line still has its (empty) program name.
      {"", {""}},
      {" a", {"", "a"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(process::SplitCommandLine(c.line), c.expected) << c.line;
  }
  EXPECT_EQ(process::SplitCommandLine(std::string_view("p a\0b c", 7)), (Args{"p", "a"}));
}

TEST(GameCommandLine, IsTheFixedFormatWithTheTextUnquotedAndMustFitTheBuffer) {
  struct Case {
    std::string path, text;
    std::int32_t notify, window;
    std::string expected;
  } cases[] = {
      {"D:/G", "abc", 0, 500, "D:/G/cvn.exe abc 0 500 end"},
      {"D:/G", "a b", 0, 500, "D:/G/cvn.exe a b 0 500 end"},
      {"D:/G", "", 0, 500, "D:/G/cvn.exe  0 500 end"},
      {"C:\\Games\\vexa\\game", "abc 中文", 0, 4194307, "C:\\Games\\vexa\\game/cvn.exe abc 中文 0 4194307 end"},
      {"p", "\"x y\" \\\"", -1, -2147483647 - 1, "p/cvn.exe \"x y\" \\\" -1 -2147483648 end"},
      // As "%s" reads them, each text ends at a NUL.
      {std::string("D:/G\0hidden", 11), std::string("a\0b", 3), 0, 7, "D:/G/cvn.exe a 0 7 end"},
      // A blank or a tab in the folder: the program part is quoted, so it still names the game.
      {"C:\\Games\\My Game", "abc", 0, 500, "\"C:\\Games\\My Game/cvn.exe\" abc 0 500 end"},
      {"D:/G\tH", "a b", 0, 500, "\"D:/G\tH/cvn.exe\" a b 0 500 end"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatGameCommandLine(c.path, c.text, c.notify, c.window), c.expected) << c.expected;
  }
  EXPECT_EQ(process::SplitCommandLine(FormatGameCommandLine("C:\\Games\\My Game", "a b", 0, 5)),
            (Args{"C:\\Games\\My Game/cvn.exe", "a", "b", "0", "5", "end"}));
  // 1,023 bytes fit the 1,024-byte buffer; one more does not.
  const std::string fixed = FormatGameCommandLine("D:/G", "", 0, 500);
  const std::string fits = FormatGameCommandLine("D:/G", std::string(1023 - fixed.size(), 'x'), 0, 500);
  ASSERT_EQ(fits.size(), 1023u);
  EXPECT_TRUE(FitsGameCommandLineBuffer(fits));
  const std::string over = FormatGameCommandLine("D:/G", std::string(1024 - fixed.size(), 'x'), 0, 500);
  ASSERT_EQ(over.size(), 1024u);
  EXPECT_FALSE(FitsGameCommandLineBuffer(over));
}

// The test's current folder for a while.
class InFolder {
 public:
  explicit InFolder(const std::string& folder) : before_(std::filesystem::current_path()) {
    std::filesystem::current_path(folder);
  }
  ~InFolder() { std::filesystem::current_path(before_); }

 private:
  std::filesystem::path before_;
};

bool Gone(pid_t pid) { return !test::Exists("/proc/" + std::to_string(pid)); }

TEST(ProcessStart, RunsTheProgramWithTheRuntimesArgumentsHereAndLeavesNothingBehind) {
  test::TempDir dir("process");
  const std::string record = dir / "record";
  ASSERT_EQ(::setenv(test::kRecordVariable, record.c_str(), 1), 0);  // handed on to the program
  const std::string program = Drive(test::RecordingProgram());
  std::filesystem::create_directories(dir / "My Games");
  std::filesystem::copy_file(test::RecordingProgram(), dir / "My Games/cvn.exe");
  const std::string spaced = Drive(dir / "My Games/cvn.exe");
  std::filesystem::create_directories(dir / "work");
  InFolder here(dir / "work");
  // How the program starts from a plain spawn (glibc itself leaves its two internal signals
  // ignored in every child).
  test::WriteFile(record, "");
  ASSERT_EQ(test::RunProcess({test::RecordingProgram()}).exitCode, 0);
  ASSERT_EQ(test::ReadRunRecords(record).size(), 1u);
  const test::RunRecord plain = test::ReadRunRecords(record)[0];
  ASSERT_EQ(plain.blockedSignals, "0000000000000000");

  // What the launcher may not hand on: a descriptor without close-on-exec, a blocked and an
  // ignored signal.
  const int stray = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 3);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  sigaddset(&blocked, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &blocked, &before), 0);
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ASSERT_EQ(::sigaction(SIGUSR2, &ignore, &previous), 0);

  test::WriteFile(dir / "no-program", "text, not a program");
  std::filesystem::permissions(dir / "no-program", std::filesystem::perms::owner_all);
  struct Case {
    std::string line;
    std::optional<Args> expected;  // the arguments after argv[0]; nothing: not started
    std::string whyNot;            // the reason given when it is not started
  } cases[] = {
      {program + " abc 中文 0 4194307 end", Args{"abc", "中文", "0", "4194307", "end"}, ""},
      {program + "  0 5 end", Args{"0", "5", "end"}, ""},
      // No shell reads the line: its characters are text.
      {program + " a;touch${IFS}made \"b c\" 'd e' $(touch made) `touch made` >made",
       Args{"a;touch${IFS}made", "b c", "'d", "e'", "$(touch", "made)", "`touch", "made`", ">made"}, ""},
      {"\"" + spaced + "\" x", Args{"x"}, ""},
      {spaced + " x", std::nullopt, dir / "My: No such file or directory"},  // the program would be ".../My"
      {"Q:\\nothing\\cvn.exe x", std::nullopt, "Q:\\nothing\\cvn.exe: no such drive or path"},
      {Drive(dir / "missing.exe") + " x", std::nullopt, dir / "missing.exe: No such file or directory"},
      {Drive(dir / "record") + " x", std::nullopt, dir / "record: Permission denied"},  // not executable (once written)
      {Drive(dir / "no-program") + " x", std::nullopt, dir / "no-program: Exec format error"},
      {Drive(dir / "work") + " x", std::nullopt, dir / "work: Permission denied"},  // a folder
  };
  test::WriteFile(record, "");
  std::size_t runs = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::string whyNot;
    const std::optional<pid_t> pid = process::StartCommandLine(c.line, &whyNot);
    ASSERT_EQ(pid.has_value(), c.expected.has_value());
    if (!pid) {
      EXPECT_EQ(whyNot, c.whyNot);
      continue;
    }
    ++runs;
    ASSERT_TRUE(test::WaitUntil([&] { return test::ReadRunRecords(record).size() == runs; }, 30s));
    const test::RunRecord r = test::ReadRunRecords(record).back();
    ASSERT_FALSE(r.args.empty());
    EXPECT_EQ(r.args[0], paths::ToHost(process::SplitCommandLine(c.line)[0]).value());
    EXPECT_EQ(Args(r.args.begin() + 1, r.args.end()), *c.expected);
    EXPECT_EQ(r.cwd, dir / "work");
    EXPECT_EQ(r.otherDescriptors, 0);
    EXPECT_EQ(r.blockedSignals, "0000000000000000");
    EXPECT_EQ(r.ignoredSignals, plain.ignoredSignals);
    // Nobody waited for it, yet it does not stay behind as a zombie.
    EXPECT_TRUE(test::WaitUntil([&] { return Gone(*pid); }, 30s)) << "process " << *pid << " not reaped";
  }
  EXPECT_FALSE(test::Exists(dir / "work/made"));

  ::sigaction(SIGUSR2, &previous, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(stray);
  ::unsetenv(test::kRecordVariable);
}

}  // namespace
}  // namespace cvn
