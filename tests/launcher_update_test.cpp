// The launcher's update of itself, in-process: the build number, what a file is as a launcher,
// the decision on the configuration's member, the swap and its note, what the next start makes of
// a swap killed at any point, the confirmation, and the instance lock handed across an exec.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include "core/config/DownloadConfig.h"
#include "core/selfupdate/LauncherFile.h"
#include "core/selfupdate/SelfUpdate.h"
#include "core/selfupdate/Swap.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using selfupdate::Files;
using selfupdate::Pending;
using selfupdate::SwapStep;

// A small file that reads as a launcher of `build` (a program part, then a resource block), or
// with `withBuild` false one without string 176.
std::string LauncherBytes(std::uint32_t build, bool withBuild = true) {
  res::Bundle bundle;
  bundle.Set(res::kStringType, 150, "Corvane");
  if (withBuild) bundle.Set(res::kStringType, selfupdate::kBuildString, std::to_string(build));
  bundle.Set("DLL", 141, std::string(4096, static_cast<char>('a' + build % 26)));
  return bundle.Image(
      "\x7f"
      "ELF program of build " +
      std::to_string(build));
}

TEST(LauncherBuild, OnlyAWholeNumberFromOneToTheHighestIsABuild) {
  const std::pair<std::string, std::optional<std::uint32_t>> cases[] = {
      {"1", 1},
      {"2147483647", 2147483647},
      {"007", 7},
      {"0", std::nullopt},
      {"2147483648", std::nullopt},
      {"-1", std::nullopt},
      {"+2", std::nullopt},
      {"2 ", std::nullopt},
      {"", std::nullopt},
      {"x", std::nullopt},
  };
  for (const auto& [text, build] : cases) EXPECT_EQ(selfupdate::ParseBuild(text), build) << "'" << text << "'";
}

// A file is a launcher when its resource block reads whole; its build is string 176 as the
// launcher reads its own (1 when missing or malformed).
TEST(LauncherBuild, AFileIsALauncherOnlyWhenItsResourceBlockReads) {
  const test::TempDir dir("launcher-files");
  std::string damaged = LauncherBytes(2);
  damaged[damaged.size() / 2] ^= 0x20;  // in the DLL piece
  res::Bundle malformed;
  malformed.Set(res::kStringType, selfupdate::kBuildString, "two");
  const struct Case {
    const char* what;
    std::optional<std::string> bytes;  // none: no file
    std::optional<std::uint32_t> build;
    std::string why = {};
  } cases[] = {
      {"build 2", LauncherBytes(2), 2},
      {"no string 176", LauncherBytes(2, false), 1},
      {"string 176 malformed", malformed.Image("program"), 1},
      {"a web page", "<html>404 Not Found</html>", std::nullopt, "it has no resource block"},
      {"cut short by five bytes", LauncherBytes(2).substr(0, LauncherBytes(2).size() - 5), std::nullopt,
       "it has no resource block"},
      {"a byte flipped in a piece", damaged, std::nullopt,
       "its resource block does not read: resource block damaged: checksum mismatch"},
      {"no file", std::nullopt, std::nullopt, "its resource block does not read: cannot open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = dir / c.what;
    if (c.bytes) test::WriteFile(path, *c.bytes);
    const selfupdate::LauncherFile file = selfupdate::ReadLauncherFile(path);
    EXPECT_EQ(file.build, c.build);
    EXPECT_TRUE(file.why.starts_with(c.why)) << file.why;
    EXPECT_EQ(file.why.empty(), c.why.empty()) << file.why;
  }
  // The built launcher as the tests run it is build 1 (CMake's default).
  EXPECT_EQ(selfupdate::ReadLauncherFile(test::LauncherPath()).build, 1u);
}

TEST(LauncherUpdateNote, ThePendingSwapIsOneTextThatReadsBack) {
  const Pending pending{2, 1, 4321, "C:\\Games\\vexa\\cvn\\my launcher.exe"};
  const std::string text = selfupdate::FormatPending(pending);
  EXPECT_EQ(text, "build=2 previous=1 pid=4321 copy=C:\\Games\\vexa\\cvn\\my launcher.exe");
  EXPECT_EQ(selfupdate::ParsePending(text), pending);
  for (const char* bad :
       {"", "build=2 previous=1 pid=4321 copy=", "build=2 previous=1 copy=C:\\x", "build=x previous=1 pid=1 copy=C:\\x",
        "previous=1 build=2 pid=1 copy=C:\\x", "build=2  previous=1 pid=1 copy=C:\\x"}) {
    EXPECT_FALSE(selfupdate::ParsePending(bad)) << bad;
  }
}

// What a start does with the member, as the configuration, the running build and the failed
// build have it.
TEST(LauncherUpdateJudge, OnlyASignedWellFormedGreaterBuildThatHasNotFailedIsFetched) {
  using selfupdate::Action;
  const auto offering = [](std::uint32_t build) {
    DownloadConfig config;
    config.launcher = LauncherOffer{build, "https://cdn.example/cvn_lx.exe", std::string(64, 'a')};
    return config;
  };
  DownloadConfig malformed;
  malformed.launcherRefusal = "its sha256 is not 64 hexadecimal digits";
  const struct Case {
    const char* what;
    DownloadConfig config;
    bool signedConfig;
    std::optional<std::uint32_t> failed;
    Action action;
    std::string record;
  } cases[] = {
      {"no member", DownloadConfig{}, true, std::nullopt, Action::kNothing, ""},
      {"no member, unsigned", DownloadConfig{}, false, std::nullopt, Action::kNothing, ""},
      {"a greater build", offering(3), true, std::nullopt, Action::kFetch,
       "launcher build 3 found (running build 2): https://cdn.example/cvn_lx.exe"},
      {"unsigned", offering(3), false, std::nullopt, Action::kNothing,
       "launcher member ignored: the configuration is not signed"},
      {"malformed, unsigned", malformed, false, std::nullopt, Action::kNothing,
       "launcher member ignored: the configuration is not signed"},
      {"malformed", malformed, true, std::nullopt, Action::kNothing,
       "launcher member refused: its sha256 is not 64 hexadecimal digits"},
      {"the running build", offering(2), true, std::nullopt, Action::kNothing, ""},
      {"a lower build", offering(1), true, std::nullopt, Action::kNothing,
       "launcher build 1 ignored: the running launcher is build 2"},
      {"the failed build", offering(3), true, 3u, Action::kNothing, "launcher build 3 ignored: it failed before"},
      {"another build than the failed one", offering(4), true, 3u, Action::kFetch,
       "launcher build 4 found (running build 2): https://cdn.example/cvn_lx.exe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const selfupdate::Plan plan = selfupdate::Judge(c.config, c.signedConfig, 2, c.failed);
    EXPECT_EQ(plan.action, c.action);
    EXPECT_EQ(plan.record, c.record);
  }
}

// A folder with an installed launcher of build 1 and a checked build 2 beside it; the update's
// notes cleared.
class LauncherSwap : public testing::Test {
 protected:
  void SetUp() override {
    reg::DeleteValue(reg::Root::kLocalMachine, selfupdate::kStateKey, u"Pending");
    reg::DeleteValue(reg::Root::kLocalMachine, selfupdate::kStateKey, u"Failed");
    fsys::create_directories(dir_ / "cvn");
    Place(files_.installed, 1);
    Place(files_.fresh, 2);
  }
  // A file of its own (never through a second name of another).
  static void Place(const std::string& path, std::uint32_t build) {
    fsys::remove(path);
    test::WriteFile(path, LauncherBytes(build));
    fsys::permissions(path, fsys::perms(0755));
  }
  std::optional<std::uint32_t> BuildOf(const std::string& path) const {
    return selfupdate::ReadLauncherFile(path).build;
  }

  test::TempDir dir_{"swap"};
  Files files_{dir_ / "cvn_lx.exe", dir_ / "cvn/launcher.new", dir_ / "cvn/launcher.previous"};
};

// The swap: build 2 under the installed name (its permission bits), build 1 kept, the note with
// this process's id; the window shown confirms it and the previous copy goes.
TEST_F(LauncherSwap, TheNewBuildTakesTheInstalledNameAndTheOldOneIsKeptUntilConfirmed) {
  fsys::permissions(files_.installed, fsys::perms(0750));
  ASSERT_EQ(selfupdate::Swap(files_, 2, 1), "");
  EXPECT_EQ(BuildOf(files_.installed), 2u);
  EXPECT_EQ(fsys::status(files_.installed).permissions(), fsys::perms(0750));
  EXPECT_EQ(BuildOf(files_.previous), 1u);
  EXPECT_FALSE(fsys::exists(files_.fresh));
  const auto pending = selfupdate::ReadPending();
  ASSERT_TRUE(pending);
  EXPECT_EQ(*pending, (Pending{2, 1, ::getpid(), text::Narrow(*paths::FromHost(files_.installed))}));

  EXPECT_EQ(selfupdate::ConfirmShown(3, files_.previous), "") << "another build's window confirms nothing";
  EXPECT_EQ(selfupdate::ConfirmShown(2, files_.previous), "launcher build 2 confirmed: its window is shown");
  EXPECT_FALSE(selfupdate::ReadPending());
  EXPECT_FALSE(fsys::exists(files_.previous));
  EXPECT_EQ(BuildOf(files_.installed), 2u);
  EXPECT_EQ(selfupdate::RecoverAtStart(1, files_.previous).record, "");
}

// The new build ended before its window (no process runs it): the next start, whichever build
// it is, puts build 1 back and remembers 2; run by the failed build itself, it hands over.
TEST_F(LauncherSwap, ANewBuildThatEndedBeforeItsWindowIsUndoneAtTheNextStart) {
  for (const std::uint32_t running : {2u, 1u}) {
    SCOPED_TRACE("the next start is build " + std::to_string(running));
    SetUp();
    ASSERT_EQ(selfupdate::Swap(files_, 2, 1), "");
    // This test's process swapped, but runs no launcher of build 2: it has not shown a window.
    const selfupdate::Recovery recovery = selfupdate::RecoverAtStart(running, files_.previous);
    EXPECT_EQ(recovery.record, "launcher build 2 failed, build 1 restored");
    EXPECT_EQ(recovery.handOver, running == 2);
    EXPECT_EQ(recovery.installed, files_.installed);
    EXPECT_EQ(BuildOf(files_.installed), 1u);
    EXPECT_FALSE(fsys::exists(files_.previous));
    EXPECT_FALSE(selfupdate::ReadPending());
    EXPECT_EQ(selfupdate::ReadFailedBuild(), 2u);
    EXPECT_EQ(selfupdate::RecoverAtStart(running, files_.previous).record, "") << "once";
  }
}

// While the process that swapped still runs a launcher (the old build before its exec, the new
// one after), nobody undoes its swap: a start on another display finds the note and leaves it.
// Once that process has ended, the next start undoes it.
TEST_F(LauncherSwap, ASwapWhoseProcessStillRunsALauncherIsLeftAlone) {
  // A program that reads as a launcher and does nothing but wait: sleep with a resource block.
  const std::string program = dir_ / "waiting-launcher";
  res::Bundle block;
  block.Set(res::kStringType, selfupdate::kBuildString, "2");
  test::WriteFile(program, block.Image(test::ReadFile("/bin/sleep")));
  fsys::permissions(program, fsys::perms(0755));
  test::ChildProcess running({program, "120"});
  ASSERT_TRUE(selfupdate::ReadLauncherFile(program).build);

  ASSERT_EQ(selfupdate::Swap(files_, 2, 1), "");
  const std::string copy = text::Narrow(*paths::FromHost(files_.installed));
  ASSERT_TRUE(reg::SetValue(reg::Root::kLocalMachine, selfupdate::kStateKey, u"Pending",
                            reg::StringValue(text::Widen(selfupdate::FormatPending({2, 1, running.Pid(), copy})))));
  EXPECT_EQ(selfupdate::RecoverAtStart(1, files_.previous).record, "");
  EXPECT_EQ(BuildOf(files_.installed), 2u);
  EXPECT_TRUE(selfupdate::ReadPending());

  running.Kill(SIGKILL);
  running.Wait();
  EXPECT_EQ(selfupdate::RecoverAtStart(1, files_.previous).record, "launcher build 2 failed, build 1 restored");
  EXPECT_EQ(BuildOf(files_.installed), 1u);
}

// What the next start makes of each state a kill can leave, the restore's own included (the
// failed build noted, the rename done or not): a launcher that reads, the right record, no note.
TEST_F(LauncherSwap, EveryStateAKillLeavesEndsInALauncherThatReads) {
  const std::string copy = text::Narrow(*paths::FromHost(files_.installed));
  const struct Case {
    const char* what;
    std::optional<std::uint32_t> installed, previous;  // builds on disk (none: no file)
    bool pending;
    std::optional<std::uint32_t> failed;
    std::uint32_t after;  // the installed build after the next start
    std::string record;
  } cases[] = {
      {"killed before the note", 1, 1, false, std::nullopt, 1, ""},
      {"killed after the note, before the rename", 1, 1, true, std::nullopt, 1,
       "launcher update to build 2 did not finish; build 1 kept"},
      {"killed after the rename", 2, 1, true, std::nullopt, 1, "launcher build 2 failed, build 1 restored"},
      {"the restore killed after its note", 2, 1, true, 2u, 1, "launcher build 2 failed, build 1 restored"},
      {"the restore killed after its rename", 1, std::nullopt, true, 2u, 1,
       "launcher build 2 failed, build 1 restored"},
      {"no previous copy left (the launcher removed meanwhile)", 2, std::nullopt, true, std::nullopt, 2,
       "launcher build 2 ended before its window, but the previous copy cannot be restored: its resource block does "
       "not read: cannot open "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    fsys::remove(files_.fresh);
    if (c.installed) Place(files_.installed, *c.installed);
    if (c.previous) Place(files_.previous, *c.previous);
    if (!c.previous) fsys::remove(files_.previous);
    // A process id no launcher has: it ended.
    if (c.pending) {
      ASSERT_TRUE(reg::CreateKey(reg::Root::kLocalMachine, selfupdate::kStateKey));
      ASSERT_TRUE(reg::SetValue(reg::Root::kLocalMachine, selfupdate::kStateKey, u"Pending",
                                reg::StringValue(text::Widen(selfupdate::FormatPending({2, 1, 0x7ffffff0, copy})))));
    }
    if (c.failed) {
      ASSERT_TRUE(reg::CreateKey(reg::Root::kLocalMachine, selfupdate::kStateKey));
      ASSERT_TRUE(reg::SetValue(reg::Root::kLocalMachine, selfupdate::kStateKey, u"Failed",
                                reg::StringValue(text::Widen(std::to_string(*c.failed)))));
    }
    const std::string record = selfupdate::RecoverAtStart(1, files_.previous).record;
    EXPECT_TRUE(record.starts_with(c.record) && record.empty() == c.record.empty()) << record;
    EXPECT_EQ(BuildOf(files_.installed), c.after);
    EXPECT_FALSE(selfupdate::ReadPending());
  }
}

// The swap run in a child process that is killed (SIGKILL) after each of its steps, then at
// random moments: the next start always finds a launcher that reads, build 1 or 2, and never
// leaves a note behind. Build 2 stays only when the swap was not noted as pending (never: the
// note comes before the rename), so it is 1 after every kill.
TEST_F(LauncherSwap, KilledAtAnyPointTheNextStartRunsALauncherThatReads) {
  const auto swapInChild = [&](std::optional<SwapStep> killAfter) {
    const pid_t child = ::fork();
    if (child == 0) {
      selfupdate::Swap(files_, 2, 1, [&](SwapStep step) {
        if (step == killAfter) ::raise(SIGKILL);
      });
      std::_Exit(0);
    }
    return child;
  };
  const auto nextStart = [&](pid_t child, const std::string& what) {
    SCOPED_TRACE(what);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const selfupdate::Recovery recovery = selfupdate::RecoverAtStart(1, files_.previous);
    const auto installed = BuildOf(files_.installed);
    ASSERT_TRUE(installed) << selfupdate::ReadLauncherFile(files_.installed).why;
    const bool finished = WIFEXITED(status);
    // A swap that finished counts as a build that ended before its window, as a kill after it.
    EXPECT_EQ(*installed, 1u) << recovery.record;
    EXPECT_FALSE(selfupdate::ReadPending());
    EXPECT_TRUE(finished || WTERMSIG(status) == SIGKILL);
  };
  for (const SwapStep step :
       {SwapStep::kOldPreviousRemoved, SwapStep::kPreviousKept, SwapStep::kPendingNoted, SwapStep::kRenamed}) {
    SetUp();
    nextStart(swapInChild(step), "killed after step " + std::to_string(static_cast<int>(step)));
  }
  // How long a whole swap takes here, then ten kills at random moments within that.
  SetUp();
  const auto start = std::chrono::steady_clock::now();
  nextStart(swapInChild(std::nullopt), "not killed");
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  const unsigned seed = std::random_device()();
  std::mt19937 random(seed);
  std::uniform_int_distribution<long> moment(0, took.count());
  for (int trial = 0; trial < 10; ++trial) {
    SetUp();
    const long at = moment(random);
    const pid_t child = swapInChild(std::nullopt);
    std::this_thread::sleep_for(std::chrono::microseconds(at));
    ::kill(child, SIGKILL);
    nextStart(child, "seed " + std::to_string(seed) + ", trial " + std::to_string(trial) + ": killed after " +
                         std::to_string(at) + " us");
  }
}

// The lock a launcher hands to the program it becomes (exec): taken over only when the descriptor
// named is this display's lock file and the lock is taken through it; the variable is gone either
// way, so no program started later sees it. Each case in a process of its own (the lock is the
// process's).
TEST(InstanceLockHandOver, OnlyTheDescriptorThatHoldsThisDisplaysLockIsTakenOver) {
  const std::string variable(instance::kHandedLockVariable);
  const std::string lockFile = instance::LockFolders("")[0] + "/" + instance::LockFileName(":9");
  const auto open = [](const std::string& path) { return ::open(path.c_str(), O_RDONLY | O_CREAT, 0600); };
  // Exit code 0 when TryTake gives `expected` and takes over the descriptor `handed()` makes just
  // when `takenOver` says so.
  const auto run = [&](const std::function<int()>& handed, instance::Lock expected, bool takenOver) {
    const int fd = handed();
    ::setenv(variable.c_str(), std::to_string(fd).c_str(), 1);
    const instance::Lock lock = instance::TryTake(":9.0", "");
    const int held = instance::HeldDescriptor();
    const bool ok = lock == expected && (held == fd) == takenOver &&
                    (held < 0 || (::fcntl(held, F_GETFD) & FD_CLOEXEC) != 0) &&
                    std::getenv(variable.c_str()) == nullptr;
    std::_Exit(ok ? 0 : 1);
  };
  const auto holdingTheLock = [&] {
    const int fd = open(lockFile);
    return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? fd : -1;
  };
  const auto heldThroughAnother = [&] {
    ::flock(open(lockFile), LOCK_EX | LOCK_NB);
    return open(lockFile);
  };
  using instance::Lock;
  EXPECT_EXIT(run(holdingTheLock, Lock::kTaken, true), testing::ExitedWithCode(0), "") << "the one that holds it";
  EXPECT_EXIT(run([&] { return open(lockFile + ".other"); }, Lock::kTaken, false), testing::ExitedWithCode(0), "")
      << "another file";
  EXPECT_EXIT(run([] { return 999; }, Lock::kTaken, false), testing::ExitedWithCode(0), "") << "no descriptor";
  EXPECT_EXIT(run(heldThroughAnother, Lock::kHeld, false), testing::ExitedWithCode(0), "")
      << "the lock file, the lock held through another descriptor";
}

}  // namespace
}  // namespace cvn
