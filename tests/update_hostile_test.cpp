// Real launchers updating an installed release 1 to release 2 against what a hostile package, an
// unlucky player or a second launcher brings: packages holding the launcher's own record or
// journal, a journal a package left in the game folder with the update killed at many points,
// a file of the old release the player changed, and two launchers updating one game folder at
// once (from two X servers, or on one server with no lock to be had). The player's files are
// always kept, and the game folder ends as one whole release after the next start at the latest.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "core/install/Release.h"
#include "platform/instance_lock.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"

namespace cvn {
namespace {

// Files each release has of its own: enough for the move-in to be caught part way by polling
// the folders, few enough for many runs.
constexpr int kOwnFiles = 300;
const std::map<std::string, std::string> kPlayerFiles = {{"saves/slot1.sav", "the player's save"},
                                                         {"settings.ini", "volume = 3"}};
// The journal a package may carry, in the launcher's very form, naming the player's files.
const std::string kPackageJournal = R"({"remove":["saves/slot1.sav","settings.ini"]})"
                                    "\n";

using Files = std::map<std::string, std::string>;

struct Package {
  std::string bytes;
  std::string sha256;
  Files files;  // name -> content, folders left out
};

// Release 1 or 2: the program and one data file change, each has its own small files (the
// second's moved in, the first's deleted by the move-in), and release 1 has data/old.pak.
// `extra` files are added to the tree.
Package MakeRelease(const test::TempDir& work, int release, const Files& extra = {}) {
  static int made = 0;
  const std::string src = work / ("src" + std::to_string(++made));
  test::WriteFile(src + "/cvn.exe", "release " + std::to_string(release));
  test::WriteFile(src + "/data/a.pak", test::RandomBytes(20'000 * static_cast<std::size_t>(release), release));
  if (release == 1) test::WriteFile(src + "/data/old.pak", "old data");
  for (int i = 0; i < kOwnFiles; ++i) {
    test::WriteFile(src + (release == 1 ? "/data/o/" : "/data/n/") + std::to_string(i) + ".dat",
                    test::RandomBytes(32, static_cast<std::uint32_t>(release * 100'000 + i)));
  }
  for (const auto& [name, content] : extra) test::WriteFile(src + "/" + name, content);
  const std::string archive = work / ("p" + std::to_string(made) + ".7z");
  test::SevenZip({"a", archive, "-mx=1", "*"}, src);
  const auto sum = test::RunProcess({"/usr/bin/sha256sum", archive});
  EXPECT_EQ(sum.exitCode, 0);
  Package package{test::ReadFile(archive), sum.out.substr(0, 64), {}};
  for (const auto& [file, content] : test::TreeOf(src)) {
    if (content != "<dir>") package.files[file] = content;
  }
  return package;
}

Files With(Files files, const Files& more) {
  for (const auto& [name, content] : more) files[name] = content;
  return files;
}

// What a tree has that another lacks or holds otherwise, for readable failure messages.
std::vector<std::string> Unlike(const Files& found, const Files& wanted) {
  std::vector<std::string> names;
  for (const auto& [name, content] : found) {
    const auto it = wanted.find(name);
    if (it == wanted.end()) names.push_back("+" + name + " (" + std::to_string(content.size()) + ")");
    else if (it->second != content) names.push_back("~" + name + " (" + std::to_string(content.size()) + ")");
  }
  for (const auto& [name, content] : wanted) {
    if (!found.contains(name)) names.push_back("-" + name + " (" + std::to_string(content.size()) + ")");
  }
  return names;
}

class HostileUpdate : public test::LauncherTest {
 protected:
  HostileUpdate() : LauncherTest("hostile-update-home") {}

  void SetUp() override {
    LauncherTest::SetUp();
    exe_ = PlaceLauncher();
    publisher_.ServePackage([this](const HttpRequest& req) {
      std::lock_guard lock(mutex_);
      return HttpServer::File(req, package_, true);
    });
  }

  // The publisher's configuration names `package` as release `version` ("": no release name).
  void Serve(const Package& package, const std::string& version) {
    {
      std::lock_guard lock(mutex_);
      package_ = package.bytes;
    }
    publisher_.SetConfig({.gamePath = publisher_.Url(test::Publisher::kPackagePath),
                          .packageSha256 = package.sha256,
                          .version = version});
  }

  std::string Staging() const { return Game() + std::string(kStagingSuffix); }
  std::string Journal() const { return Game() + "/" + std::string(kUpdateJournal); }

  // The files below the game folder but the release record.
  Files GameFiles() const {
    Files files;
    if (!test::Exists(Game())) return files;
    for (const auto& [name, content] : test::TreeOf(Game())) {
      if (content != "<dir>" && name != kReleaseRecord) files[name] = content;
    }
    return files;
  }

  // The names the game folder's record lists that are not there.
  std::vector<std::string> MissingFromRecord() const {
    std::vector<std::string> missing;
    if (const auto record = ReadRecord(Game())) {
      for (const auto& f : record->files) {
        std::error_code ec;
        if (!fsys::exists(fsys::symlink_status(Game() + "/" + f.name, ec))) missing.push_back(f.name);
      }
    }
    return missing;
  }

  // Launchers on the given displays, started together: both past the window test (the
  // configuration is held until both asked for it). Each is run until its install is over (or
  // a failure box, closed at once, or the release found current), then its window is closed.
  // Gives the records the runs added, the progress records left out; `failures` counts the boxes.
  std::vector<std::string> RunTogether(const std::vector<const test::XServer*>& displays, int* failures) {
    const std::size_t before = Log().size();
    const std::size_t configs = publisher_.ConfigRequests().size();
    std::vector<std::unique_ptr<test::ChildProcess>> launchers;
    std::vector<std::unique_ptr<test::XClient>> clients;
    publisher_.HoldConfig();
    for (const test::XServer* x : displays) {
      test::ProcessOptions options = Options(exe_, {{"DISPLAY", x->display()}});
      options.timeout = 300s;
      launchers.push_back(std::make_unique<test::ChildProcess>(std::vector<std::string>{exe_}, options));
      clients.push_back(std::make_unique<test::XClient>(x->display()));
    }
    const bool asked =
        test::WaitUntil([&] { return publisher_.ConfigRequests().size() >= configs + displays.size(); }, 120s);
    publisher_.ReleaseConfig();
    EXPECT_TRUE(asked) << "not every launcher asked for its configuration";
    std::vector<std::string> log;
    std::set<std::pair<std::size_t, unsigned long>> boxes;  // display, window: ids repeat across servers
    const auto count = [&](const std::string& record) { return std::count(log.begin(), log.end(), record); };
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          log = Log();
          log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())));
          for (std::size_t d = 0; d < clients.size(); ++d) {
            if (const auto box = clients[d]->FindWindow(kBoxTitle); box && boxes.insert({d, *box}).second) {
              clients[d]->RequestClose(*box);
            }
          }
          const auto over =
              static_cast<std::size_t>(count("7z decode end2") + count("release current:2")) + boxes.size();
          return over >= displays.size() ||
                 std::none_of(launchers.begin(), launchers.end(), [](const auto& l) { return l->Running(); });
        },
        240s))
        << "the runs never ended: " << testing::PrintToString(log);
    *failures = static_cast<int>(boxes.size());
    // Every launcher window, on each display (two on one display when there is no lock).
    EXPECT_TRUE(test::WaitUntil(
        [&] {
          for (const auto& client : clients) {
            if (const auto window = client->FindWindow(test::kLauncherTitle)) client->RequestClose(*window);
          }
          return std::none_of(launchers.begin(), launchers.end(), [](const auto& l) { return l->Running(); });
        },
        120s));
    for (const auto& launcher : launchers) {
      const auto end = launcher->Wait();
      EXPECT_EQ(end.exitCode, 0) << end.err;
    }
    log = Log();
    log.erase(log.begin(), log.begin() + static_cast<std::ptrdiff_t>(std::min(before, log.size())));
    std::erase_if(log, test::IsProgressRecord);
    return log;
  }

  std::vector<std::string> RunToTheEnd(int* failures) { return RunTogether({&x_}, failures); }

  // The game folder as `snapshot` holds it. The launcher only renames and deletes in the game
  // folder, so hard links to the snapshot's files make the copy without writing them again.
  void Restore(const std::string& snapshot) {
    fsys::remove_all(Game());
    fsys::remove_all(Staging());
    fsys::remove(Install("cvn/game.7z"));
    fsys::copy(snapshot, Game(), fsys::copy_options::recursive | fsys::copy_options::create_hard_links);
  }

  void PutPlayerFiles() {
    for (const auto& [name, content] : kPlayerFiles) test::WriteFile(Game(name), content);
  }

  test::TempDir work_{"hostile-update-work"};
  std::string exe_;
  std::mutex mutex_;
  std::string package_;
};

bool Has(const std::vector<std::string>& log, const std::string& record) {
  return std::find(log.begin(), log.end(), record) != log.end();
}

// A package of a named release holding the record's or the journal's name is refused before
// anything of it is written: the failure box, one record saying which entry and why, the game
// folder as it was. The update with a sound package then keeps the player's files and the file
// of release 1 the player changed (with a record), and deletes release 1's other files.
TEST_F(HostileUpdate, PackagesHoldingTheLaunchersOwnFilesAreRefusedAndAChangedOldFileIsKept) {
  const Package v1 = MakeRelease(work_, 1);
  Serve(v1, "1");
  int failures = 0;
  RunToTheEnd(&failures);
  ASSERT_EQ(failures, 0);
  PutPlayerFiles();
  test::WriteFile(Game("data/old.pak"), "old data, and the player's changes");
  const auto before = test::TreeOf(Game());

  const std::pair<std::string, std::string> entries[] = {
      {std::string(kReleaseRecord), R"({"version":"2","files":[]})"},
      {std::string(kUpdateJournal), kPackageJournal},
  };
  for (const auto& [entry, content] : entries) {
    SCOPED_TRACE(entry);
    Serve(MakeRelease(work_, 2, {{entry, content}}), "2");
    const auto log = RunToTheEnd(&failures);
    EXPECT_EQ(failures, 1);
    const auto from = std::find(log.begin(), log.end(), "7z decode start");
    ASSERT_NE(from, log.end()) << testing::PrintToString(log);
    EXPECT_EQ(std::vector<std::string>(from, log.end() - 1),
              (std::vector<std::string>{"7z decode start", " packageName:./cvn/game.7z, path:C:\\Games\\vexa\\game",
                                        "refused entry \"" + entry + "\" in archive ./cvn/game.7z: \"" + entry +
                                            "\" in C:\\Games\\vexa\\game.staging is a file of the launcher's own"}));
    EXPECT_EQ(log.back(), "close launch");
    const auto after = test::TreeOf(Game());
    EXPECT_TRUE(after == before) << testing::PrintToString(test::NamesOf(after));
    EXPECT_FALSE(test::Exists(Staging()));
  }

  const Package v2 = MakeRelease(work_, 2);
  Serve(v2, "2");
  const auto log = RunToTheEnd(&failures);
  EXPECT_EQ(failures, 0);
  EXPECT_TRUE(Has(log, "update keeps data/old.pak: changed since it was installed (34 bytes, 8 installed)"))
      << testing::PrintToString(log);
  const Files files = GameFiles();
  EXPECT_TRUE(files == With(v2.files, With(kPlayerFiles, {{"data/old.pak", "old data, and the player's changes"}})))
      << testing::PrintToString(test::NamesOf(files));
  EXPECT_EQ(ReadRecord(Game())->version, "2");
}

// A game installed without a release name from a package that carried a journal in the
// launcher's form naming the player's files; then the update to release 2 killed at points all
// through its extraction and move-in. The next start never acts on the package's journal: the
// player's files are kept, and release 2 is whole.
TEST_F(HostileUpdate, AnUpdateKilledAnywhereBesideAPackagesJournalKeepsThePlayersFiles) {
  const Package v0 = MakeRelease(work_, 1, {{std::string(kUpdateJournal), kPackageJournal}});
  const Package v2 = MakeRelease(work_, 2);
  Serve(v0, "");
  int failures = 0;
  RunToTheEnd(&failures);
  ASSERT_EQ(failures, 0);
  ASSERT_EQ(test::ReadFile(Journal()), kPackageJournal);
  PutPlayerFiles();
  const std::string snapshot = work_ / "installed";
  fsys::copy(Game(), snapshot, fsys::copy_options::recursive);

  const auto staged = [this] { return test::Exists(Staging() + "/" + std::string(kReleaseRecord)); };
  const auto movedIn = [this] {
    std::error_code ec;
    int n = 0;
    for (auto it = fsys::directory_iterator(Game("data/n"), ec); !ec && it != fsys::directory_iterator();
         it.increment(ec)) {
      ++n;
    }
    return n;
  };
  // Release 2's files are moved in and the staging folder is gone: an aim not reached by then
  // went by.
  const auto over = [this] { return test::Exists(Game("data/n")) && !test::Exists(Staging()); };
  const std::pair<std::string, std::function<bool()>> aims[] = {
      {"the staging folder made", [this] { return test::Exists(Staging()); }},
      {"the staged record written", staged},
      {"the staged record written, again", staged},
      {"a third moved in", [&] { return movedIn() >= kOwnFiles / 3; }},
      {"two thirds moved in", [&] { return movedIn() >= kOwnFiles * 2 / 3; }},
      {"the record moved in", [this] { return ReadRecord(Game()) && ReadRecord(Game())->version == "2"; }},
  };
  std::set<std::string> hit;
  for (const auto& [what, reached] : aims) {
    SCOPED_TRACE(what);
    Restore(snapshot);
    Serve(v2, "2");
    test::ProcessOptions options = Options(exe_);
    options.timeout = 300s;
    test::ChildProcess launcher({exe_}, options);
    // Polled without a pause: the move-in of a few hundred renames is over in milliseconds.
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (launcher.Running() && std::chrono::steady_clock::now() < deadline && !reached() && !over()) {
      std::this_thread::yield();
    }
    if (reached()) hit.insert(what);
    launcher.Kill(SIGKILL);
    launcher.Wait();
    ASSERT_TRUE(test::WaitUntil([&] { return !Client().FindWindow(test::kLauncherTitle); }, 60s));
    for (const auto& [name, content] : kPlayerFiles) EXPECT_EQ(test::ReadFile(Game(name)), content) << name;

    const auto log = RunToTheEnd(&failures);
    EXPECT_EQ(failures, 0) << testing::PrintToString(log);
    for (const auto& [name, content] : kPlayerFiles) EXPECT_EQ(test::ReadFile(Game(name)), content) << name;
    const Files files = GameFiles();
    std::vector<std::string> notRelease2;
    for (const auto& [name, content] : v2.files) {
      if (!files.contains(name) || files.at(name) != content) notRelease2.push_back(name);
    }
    EXPECT_EQ(notRelease2, std::vector<std::string>{});
    EXPECT_EQ(ReadRecord(Game())->version, "2");
    EXPECT_FALSE(test::Exists(Journal()));
    EXPECT_FALSE(test::Exists(Staging()));
  }
  std::cout << "points reached before the kill: " << testing::PrintToString(hit) << "\n";
  EXPECT_GE(hit.size(), 3u);
}

// Two launchers updating one game folder at once, ten times: from two X servers (each has its
// own lock), or on one server when no folder takes the lock (each says so in the log). After
// each race the record's files are all there, or the next start sees that they are not and
// installs again; either way the next start leaves one whole release and the player's files.
TEST_F(HostileUpdate, TwoLaunchersUpdatingAtOnceLeaveAWholeReleaseOrTheNextStartMendsIt) {
  const Package v1 = MakeRelease(work_, 1);
  const Package v2 = MakeRelease(work_, 2);
  Serve(v1, "1");
  int failures = 0;
  RunToTheEnd(&failures);
  ASSERT_EQ(failures, 0);
  PutPlayerFiles();
  const std::string snapshot = work_ / "release1";
  fsys::copy(Game(), snapshot, fsys::copy_options::recursive);
  test::XServer second;
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string lockName = instance::LockFileName(x_.display());
  const std::vector<std::string> lockPlaces = {std::string(std::getenv("XDG_RUNTIME_DIR")) + "/" + lockName,
                                               Home(".cache/" + lockName), Install("cvn/" + lockName)};
  fsys::create_directories(Home(".cache"));

  int mended = 0;
  for (int race = 0; race < 10; ++race) {
    const bool oneServer = race % 2 == 1;
    SCOPED_TRACE("race " + std::to_string(race) + (oneServer ? ", one server without a lock" : ", two servers"));
    Restore(snapshot);
    Serve(v2, "2");
    if (oneServer) {
      for (const std::string& place : lockPlaces) {
        fsys::remove(place);
        fsys::create_symlink(work_ / "nowhere", place);
      }
    }
    const auto log = RunTogether({&x_, oneServer ? &x_ : &second}, &failures);
    for (const std::string& place : lockPlaces) fsys::remove(place);
    if (oneServer) {
      std::string why;
      for (const std::string& place : lockPlaces) why += (why.empty() ? "" : "; ") + place + ": a symbolic link";
      EXPECT_EQ(std::count(log.begin(), log.end(), "instance lock not taken: " + why), 2)
          << testing::PrintToString(log);
    }
    const std::vector<std::string> missing = MissingFromRecord();
    const bool finished = test::Exists(Game("cvn.exe")) && !test::Exists(Journal());

    const auto next = RunToTheEnd(&failures);
    EXPECT_EQ(failures, 0) << testing::PrintToString(next);
    if (finished && !missing.empty()) {
      ++mended;
      EXPECT_TRUE(std::any_of(next.begin(), next.end(), [](const std::string& r) {
        return r.starts_with("release 2 lacks ");
      })) << testing::PrintToString(next);
    }
    EXPECT_TRUE(MissingFromRecord().empty());
    const auto record = ReadRecord(Game());
    ASSERT_TRUE(record);
    const Files files = GameFiles();
    const Files wanted = With((record->version == "2" ? v2 : v1).files, kPlayerFiles);
    EXPECT_TRUE(files == wanted) << "release " << record->version << ": "
                                 << testing::PrintToString(Unlike(files, wanted));
    EXPECT_FALSE(test::Exists(Journal()));
    EXPECT_FALSE(test::Exists(Staging()));
    if (HasFatalFailure()) return;
  }
  std::cout << "races whose record lacked files, mended by the next start: " << mended << "\n";
}

}  // namespace
}  // namespace cvn
