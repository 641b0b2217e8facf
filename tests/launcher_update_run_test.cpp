// The launcher updates itself: real launcher runs against a local publisher whose configuration,
// signed by the real minisign tool, names a launcher build in its member "launcher". Build 1
// becomes build 2 in one process and one window, the instance lock held throughout; the same
// member again downloads nothing; a member that cannot be taken leaves the running launcher and
// the installed copy as they were, with a record; a build that passes every check but cannot
// start is put back by the next start and not tried again.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/selfupdate/LauncherFile.h"
#include "net/Sha256.h"
#include "platform/instance_lock.h"
#include "support/launcher_fixture.h"
#include "support/minisign.h"

namespace cvn {
namespace {

using Strings = std::vector<std::string>;

constexpr const char* kFilePath = "/launcher/cvn_lx-2.exe";
const std::string kPackageSha = std::string(64, '5');

std::string Sha256Of(const std::string& bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// Whether a flock lock is held on the file with inode `inode`, and by which process (0: none).
pid_t LockHolder(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string tail = ":" + std::to_string(inode) + " ";
  for (std::string line; std::getline(locks, line);) {
    std::istringstream fields(line);
    std::string number, kind, mode, access, device;
    pid_t pid = 0;
    fields >> number >> kind >> mode >> access >> pid >> device;
    if (kind == "FLOCK" && (device + " ").ends_with(tail)) return pid;
  }
  return 0;
}

// What a run showed: the windows titled like the launcher, the program the process ran when the
// window appeared, and whether the instance lock was ever seen free, or held by another
// process, from the moment the launcher took it until its window showed.
struct WatchedRun {
  test::ProcessResult result;
  std::vector<unsigned long> windows;
  std::string programAtWindow;
  bool lockGap = false;
};

class LauncherUpdateRun : public test::LauncherTest {
 protected:
  LauncherUpdateRun() : LauncherTest("self-update-home") { test::WriteFile(Game("cvn.exe"), "the game"); }

  void SetUp() override {
    LauncherTest::SetUp();
    if (test::MinisignPath().empty()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
    key_ = test::MakeMinisignKey(keys_.path());
  }

  // A launcher file of build `build` as the publisher uploads it: this test's strings, its key.
  std::string BuildFile(std::uint32_t build, std::map<int, std::string> strings = {}) {
    strings.merge(DefaultStrings());
    strings.emplace(172, key_.publicKeyLine);
    strings[176] = std::to_string(build);
    const std::string file = keys_ / ("cvn_lx-" + std::to_string(build) + ".exe");
    test::MakeLauncherCopy(file, strings);
    return test::ReadFile(file);
  }

  // The player's copy in Downloads: build 1, the publisher's key unless `signedCopy` is false.
  std::string PlacePlayersCopy(bool signedCopy = true, std::map<int, std::string> strings = {}) {
    if (signedCopy) strings.emplace(172, key_.publicKeyLine);
    return PlaceLauncher("Downloads/cvn_lx.exe", strings);
  }

  // Serves `bytes` as the launcher file and a configuration signed with the key, whose member
  // "launcher" is `member` (none when empty).
  void Publish(const std::string& member, const std::optional<std::string>& bytes = std::nullopt) {
    std::string config = test::ConfigJson({.packageSha256 = kPackageSha});
    if (!member.empty()) config.insert(config.size() - 1, ",\"launcher\":" + member);
    publisher_.SetConfigReply(HttpServer::Text(config));
    test::WriteFile(keys_ / "PCDownloadCfg.json", config);
    const std::string signature = test::MinisignSign(key_, keys_ / "PCDownloadCfg.json");
    publisher_.Route(std::string(test::Publisher::kConfigPath) + ".minisig",
                     [signature](const HttpRequest&) { return HttpServer::Text(signature); });
    if (bytes) {
      publisher_.Route(kFilePath, [file = *bytes](const HttpRequest& r) { return HttpServer::File(r, file, true); });
    }
  }
  std::string Member(std::uint32_t build, const std::string& sha256, const std::string& path = kFilePath) const {
    return R"({"build":)" + std::to_string(build) + R"(,"url":")" + publisher_.Url(path) + R"(","sha256":")" + sha256 +
           "\"}";
  }

  std::optional<std::uint32_t> InstalledBuild() const {
    return selfupdate::ReadLauncherFile(Install("cvn_lx.exe")).build;
  }
  // The log's records about the launcher's own update, in order.
  Strings UpdateRecords() const {
    Strings out;
    for (const std::string& r : Log()) {
      if (r.starts_with("launcher ") || r.starts_with("the failed build") || r.starts_with("the restored")) {
        out.push_back(r);
      }
    }
    return out;
  }
  std::size_t FileRequests() const { return publisher_.Requests(kFilePath).size(); }

  WatchedRun RunWatched(const std::string& exe) {
    const std::string lockFile = instance::LockFolders("")[0] + "/" + instance::LockFileName(x_.display());
    test::XClient& client = Client();
    WatchedRun run;
    test::ChildProcess launcher({exe}, Options(exe));
    bool taken = false, shown = false;
    while (launcher.Running()) {
      struct stat st {};
      const pid_t holder = ::stat(lockFile.c_str(), &st) == 0 ? LockHolder(st.st_ino) : 0;
      if (!shown && taken && holder != launcher.Pid()) run.lockGap = true;
      taken = taken || holder == launcher.Pid();
      if (const auto window = client.FindWindow(test::kLauncherTitle)) {
        if (std::find(run.windows.begin(), run.windows.end(), *window) == run.windows.end()) {
          run.windows.push_back(*window);
          std::error_code ec;
          run.programAtWindow = fsys::read_symlink("/proc/" + std::to_string(launcher.Pid()) + "/exe", ec).string();
        }
        shown = true;
        client.RequestClose(*window);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    run.result = launcher.Wait();
    return run;
  }

  test::TempDir keys_{"self-update-publisher"};
  test::MinisignKey key_;
};

// Build 1, started from Downloads, finds build 2 in the signed configuration: it downloads and
// checks it, swaps it in and becomes it (the same process), which reports and shows the one
// window; the lock is never free between them. Then the same member again: the installed copy
// runs on and downloads nothing; the copy in Downloads hands over to it, downloading nothing.
TEST_F(LauncherUpdateRun, BuildOneBecomesBuildTwoInOneWindowAndTheSameMemberAgainDownloadsNothing) {
  const std::string two = BuildFile(2, {{178, "1"}});
  Publish(Member(2, Sha256Of(two)), two);
  const std::string exe = PlacePlayersCopy();
  const WatchedRun run = RunWatched(exe);
  ASSERT_EQ(run.result.exitCode, 0) << run.result.err;
  EXPECT_EQ(run.windows.size(), 1u) << "one window in all";
  EXPECT_EQ(run.programAtWindow, Install("cvn_lx.exe")) << "the window is the new program's";
  EXPECT_FALSE(run.lockGap) << "the lock was free, or another process's, before the window";
  EXPECT_EQ(InstalledBuild(), 2u);
  EXPECT_TRUE(test::ReadFile(Install("cvn_lx.exe")) == two);
  EXPECT_FALSE(fsys::exists(Install("cvn/launcher.previous"))) << "confirmed: the previous copy goes";
  EXPECT_FALSE(fsys::exists(Install("cvn/launcher.new")));
  const std::string copy = "C:\\Games\\vexa\\cvn\\cvn_lx.exe";
  EXPECT_EQ(UpdateRecords(),
            (Strings{"launcher build 1", "launcher build 2 found (running build 1): " + publisher_.Url(kFilePath),
                     "launcher build 2 downloaded", "launcher build 2 checked",
                     "launcher build 2 swapped in at " + copy + ", build 1 kept as ./cvn/launcher.previous",
                     "launcher build 2", "launcher build 2 confirmed: its window is shown"}));
  // The new build does the start's work: one "launch_start", and the opt-in report of string 178.
  EXPECT_EQ(publisher_.ReportTypes(), (Strings{"launch_start", "launcher_update", "close launch"}));
  EXPECT_EQ(publisher_.ConfigRequests().size(), 2u);
  // One download (a file this large comes over several connections).
  const std::size_t fileRequests = FileRequests();
  EXPECT_GE(fileRequests, 1u);

  for (const std::string& again : {Install("cvn_lx.exe"), exe}) {
    SCOPED_TRACE(again);
    fsys::remove_all(LogFolder());
    const auto r = Run(again);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.windowShown);
    const Strings expected =
        again == exe
            ? Strings{"launcher build 1", "launcher build 2 found (running build 1): " + publisher_.Url(kFilePath),
                      "launcher build 2 is the installed copy " + copy + ": it runs in place of build 1",
                      "launcher build 2"}
            : Strings{"launcher build 2"};
    EXPECT_EQ(UpdateRecords(), expected);
    EXPECT_EQ(FileRequests(), fileRequests) << "no download";
    EXPECT_EQ(InstalledBuild(), 2u);
  }
  EXPECT_EQ(publisher_.ReportTypes(), (Strings{"launch_start", "launcher_update", "close launch", "launch_start",
                                               "close launch", "launch_start", "close launch"}));
}

class LauncherUpdateRefused;
struct RefusedCase {
  const char* name;
  // Sets the publication and the player's copy; gives the records about the update after
  // "launcher build N" of the running copy.
  std::function<Strings(LauncherUpdateRefused&, std::map<int, std::string>& strings, bool& signedCopy)> arrange;
};
void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }

class LauncherUpdateRefused : public LauncherUpdateRun, public testing::WithParamInterface<RefusedCase> {
 public:
  using LauncherUpdateRun::BuildFile;
  using LauncherUpdateRun::Member;
  using LauncherUpdateRun::Publish;
  std::string Url(const std::string& path) const { return publisher_.Url(path); }
};

// Each member that cannot be taken: ignored or refused with its record, the running launcher goes
// on to its window, the installed copy is as it was and nothing of the update is left.
TEST_P(LauncherUpdateRefused, TheRunningLauncherGoesOnAndTheInstalledCopyStays) {
  std::map<int, std::string> strings;
  bool signedCopy = true;
  const Strings records = GetParam().arrange(*this, strings, signedCopy);
  const std::string exe = PlacePlayersCopy(signedCopy, strings);
  const auto r = Run(exe);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.windowShown);
  EXPECT_TRUE(test::ReadFile(Install("cvn_lx.exe")) == test::ReadFile(exe)) << "the installed copy as it was";
  EXPECT_EQ(UpdateRecords(), records);
  EXPECT_EQ(publisher_.ReportTypes(), (Strings{"launch_start", "close launch"}));
  for (const char* left : {"cvn/launcher.new", "cvn/launcher.new.partial", "cvn/launcher.previous"}) {
    EXPECT_FALSE(fsys::exists(Install(left))) << left;
  }
}

const std::string kOtherSha = std::string(64, 'e');

INSTANTIATE_TEST_SUITE_P(
    Table, LauncherUpdateRefused,
    testing::Values(
        RefusedCase{"UnsignedConfiguration",
                    [](LauncherUpdateRefused& t, auto&, bool& signedCopy) {
                      signedCopy = false;
                      const std::string two = t.BuildFile(2);
                      t.Publish(t.Member(2, Sha256Of(two)), two);
                      return Strings{"launcher build 1", "launcher member ignored: the configuration is not signed"};
                    }},
        RefusedCase{"BuildLower",
                    [](LauncherUpdateRefused& t, auto& strings, bool&) {
                      strings[176] = "3";
                      const std::string two = t.BuildFile(2);
                      t.Publish(t.Member(2, Sha256Of(two)), two);
                      return Strings{"launcher build 3", "launcher build 2 ignored: the running launcher is build 3"};
                    }},
        RefusedCase{"MalformedMember",
                    [](LauncherUpdateRefused& t, auto&, bool&) {
                      t.Publish(R"({"build":2.5,"url":"http://h/x","sha256":")" + kOtherSha + "\"}");
                      return Strings{"launcher build 1",
                                     "launcher member refused: its build is not a whole number from 1 to 2147483647"};
                    }},
        RefusedCase{"DigestMismatch",
                    [](LauncherUpdateRefused& t, auto&, bool&) {
                      const std::string two = t.BuildFile(2);
                      t.Publish(t.Member(2, kOtherSha), two);
                      return Strings{"launcher build 1",
                                     "launcher build 2 found (running build 1): " + t.Url(kFilePath),
                                     "launcher build 2 downloaded",
                                     "launcher build 2 refused: its SHA-256 is " + Sha256Of(two) + ", not " +
                                         kOtherSha + "; build 1 goes on"};
                    }},
        RefusedCase{"NoLauncherFile",
                    [](LauncherUpdateRefused& t, auto&, bool&) {
                      const std::string page = "<html><body>Download our launcher!</body></html>";
                      t.Publish(t.Member(2, Sha256Of(page)), page);
                      return Strings{"launcher build 1",
                                     "launcher build 2 found (running build 1): " + t.Url(kFilePath),
                                     "launcher build 2 downloaded",
                                     "launcher build 2 refused: it is no launcher file: it has no resource block; "
                                     "build 1 goes on"};
                    }},
        RefusedCase{"AnotherBuildsFile",
                    [](LauncherUpdateRefused& t, auto&, bool&) {
                      const std::string three = t.BuildFile(3);
                      t.Publish(t.Member(2, Sha256Of(three)), three);
                      return Strings{"launcher build 1",
                                     "launcher build 2 found (running build 1): " + t.Url(kFilePath),
                                     "launcher build 2 downloaded",
                                     "launcher build 2 refused: it is build 3, not 2; build 1 goes on"};
                    }},
        RefusedCase{"NotFound",
                    [](LauncherUpdateRefused& t, auto&, bool&) {
                      t.Publish(t.Member(2, kOtherSha, "/launcher/missing.exe"));
                      return Strings{"launcher build 1",
                                     "launcher build 2 found (running build 1): " + t.Url("/launcher/missing.exe"),
                                     "launcher build 2 refused: HTTP 404 from " + t.Url("/launcher/missing.exe") +
                                         "; build 1 goes on"};
                    }}),
    [](const testing::TestParamInfo<RefusedCase>& info) { return std::string(info.param.name); });

// A build that passes every check but cannot start (its configuration address answers 404, so it
// ends with code 1 before its window, as a publisher's slip would have it): the next start, run
// from the installed copy as the desktop entry runs it, puts build 1 back and hands over to it;
// the player gets a window, and build 2 is not tried again.
TEST_F(LauncherUpdateRun, ABuildThatCannotStartIsPutBackByTheNextStartAndNotTriedAgain) {
  const std::string two = BuildFile(2, {{155, publisher_.Url("/package/vexa/missing.json")}});
  Publish(Member(2, Sha256Of(two)), two);
  const std::string exe = PlacePlayersCopy();
  const auto first = Run(exe);
  const std::size_t fileRequests = FileRequests();
  EXPECT_EQ(first.exitCode, 1) << first.err;
  EXPECT_FALSE(first.windowShown);
  EXPECT_EQ(InstalledBuild(), 2u);
  EXPECT_TRUE(Logged("LOG_INFO cfg check err:HTTP 404"));

  fsys::remove_all(LogFolder());
  const auto second = Run(Install("cvn_lx.exe"));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.windowShown);
  EXPECT_EQ(InstalledBuild(), 1u);
  EXPECT_TRUE(test::ReadFile(Install("cvn_lx.exe")) == test::ReadFile(exe));
  EXPECT_FALSE(fsys::exists(Install("cvn/launcher.previous")));
  EXPECT_EQ(UpdateRecords(), (Strings{"launcher build 2", "launcher build 2 failed, build 1 restored",
                                      "the failed build hands over to the restored launcher", "launcher build 1",
                                      "launcher build 2 ignored: it failed before"}));
  EXPECT_EQ(FileRequests(), fileRequests) << "not tried again";
  EXPECT_EQ(publisher_.ReportTypes(), (Strings{"launch_start", "close launch"}));
}

}  // namespace
}  // namespace cvn
