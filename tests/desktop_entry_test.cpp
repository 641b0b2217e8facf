// The desktop entries the launcher writes beside its shortcut, which a Linux desktop does not
// open: their text, what a desktop (GLib's reader and launcher, the reference validator) makes of
// it, the uninstaller's lines that remove them, and a real first start whose menu entry starts
// the installed launcher, then an uninstall that takes both entries away.
#include <gio/gdesktopappinfo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/deploy/DesktopEntry.h"
#include "platform/batch.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "support/launcher_fixture.h"
#include "uninstaller/Uninstaller.h"

namespace cvn {
namespace {

struct GFree {
  void operator()(void* p) const { g_free(p); }
};
struct StrvFree {
  void operator()(char** v) const { g_strfreev(v); }
};
struct KeyFileFree {
  void operator()(GKeyFile* f) const { g_key_file_free(f); }
};
struct ObjectUnref {
  void operator()(void* o) const { g_object_unref(o); }
};
struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};

// What the reference validator says of an entry file: empty when it has nothing to say.
std::string Validate(const std::string& file) {
  const auto r = test::RunProcess({"/usr/bin/desktop-file-validate", file});
  return r.exitCode == 0 ? r.out + r.err : "exit " + std::to_string(r.exitCode) + ": " + r.out + r.err;
}

// The command line a desktop runs for the entry in `file`, taken as the standard says: the
// Exec value unescaped (GLib's key file reader), "%%" made "%" (the entry has no field code), then
// split as a shell splits it (GLib's). Nothing when the file or the line cannot be read.
std::optional<std::vector<std::string>> ExecLine(const std::string& file) {
  const std::unique_ptr<GKeyFile, KeyFileFree> keys(g_key_file_new());
  if (!g_key_file_load_from_file(keys.get(), file.c_str(), G_KEY_FILE_NONE, nullptr)) return std::nullopt;
  const std::unique_ptr<char, GFree> exec(g_key_file_get_string(keys.get(), "Desktop Entry", "Exec", nullptr));
  if (!exec) return std::nullopt;
  std::string line;
  for (const char* c = exec.get(); *c != '\0'; ++c) {
    if (*c == '%' && c[1] == '%') ++c;
    line += *c;
  }
  char** argv = nullptr;
  if (!g_shell_parse_argv(line.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  const std::unique_ptr<char*, StrvFree> owned(argv);
  std::vector<std::string> out;
  for (char** a = argv; *a != nullptr; ++a) out.emplace_back(*a);
  return out;
}

TEST(DesktopEntryTest, TheEntryStartsTheProgramByName) {
  const auto text = deploy::DesktopEntryText({"Corvane", "/home/p/Games/vexa/cvn/cvn_lx.exe", "/home/p/Games/vexa/cvn",
                                              "/home/p/Games/vexa/cvn/cvn/launcher.png"});
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Corvane\n"
            "Exec=/home/p/Games/vexa/cvn/cvn_lx.exe\n"
            "Path=/home/p/Games/vexa/cvn\n"
            "Icon=/home/p/Games/vexa/cvn/cvn/launcher.png\n"
            "Terminal=false\n"
            "Categories=Game;\n");
  // Text an entry cannot carry gives no entry.
  for (const deploy::DesktopEntry& bad : {deploy::DesktopEntry{"Corvane\x01", "/p", "/", "/i.png"},
                                          deploy::DesktopEntry{"Corvane", "/p\xff", "/", "/i.png"}}) {
    EXPECT_FALSE(deploy::DesktopEntryText(bad)) << bad.name << " " << bad.program;
  }
}

// Whatever the installation folder's path holds, the entry is valid and a GLib desktop starts
// exactly that program from it. A percent sign is written as the standard says; GLib does
// not show such an entry (it looks for the program before it undoes the doubled sign).
TEST(DesktopEntryTest, ADesktopStartsExactlyTheProgramWhateverItsPath) {
  const test::TempDir dir("entry");
  const std::string folder = dir / "My \"Games\" $HOME `x` \\ it's";
  std::filesystem::create_directories(folder);
  const std::string program = folder + "/run me.sh";
  const std::string started = dir / "started";
  test::WriteFile(program, "#!/bin/sh\nprintf '%s' \"$0\" > '" + started + "'\n");
  std::filesystem::permissions(program, std::filesystem::perms::owner_all);
  const std::string file = dir / "Corvane.desktop";
  for (const std::string& path : {dir / "100% done/run.sh", program}) {
    SCOPED_TRACE(path);
    const auto text = deploy::DesktopEntryText({"Corvane \\ 测试\n", path, folder, folder + "/icon.png"});
    ASSERT_TRUE(text);
    test::WriteFile(file, *text);
    EXPECT_EQ(Validate(file), "");
    EXPECT_EQ(ExecLine(file), std::vector<std::string>{path});
  }

  const std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(file.c_str()));
  ASSERT_TRUE(info) << "GLib does not take the entry";
  EXPECT_STREQ(g_app_info_get_name(G_APP_INFO(info.get())), "Corvane \\ 测试\n");
  // GLib tells the session bus of each start; with none named it would have one started for the
  // display, which would outlive the test: the address names none there is.
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const std::optional<std::string> busBefore = bus != nullptr ? std::optional<std::string>(bus) : std::nullopt;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "no-bus")).c_str(), 1);
  GError* error = nullptr;
  const bool launched = g_app_info_launch(G_APP_INFO(info.get()), nullptr, nullptr, &error);
  if (busBefore) {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", busBefore->c_str(), 1);
  } else {
    ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  ASSERT_TRUE(launched) << std::unique_ptr<GError, ErrorFree>(error)->message;
  ASSERT_TRUE(test::WaitUntil([&] { return test::Exists(started); }, 30s));
  EXPECT_TRUE(test::WaitUntil([&] { return test::ReadFile(started) == program; }, 10s)) << test::ReadFile(started);
}

// The uninstaller's batch file deletes the entries the launcher noted, one line each before its
// last; anything noted that is not an absolute ".desktop" file's path adds nothing.
TEST(DesktopEntryTest, TheUninstallerDeletesTheNotedEntriesAndNothingElse) {
  const std::string home = paths::HomeFolder();
  const std::string formB = uninstaller::BatchFormB();
  const auto withLines = [&](const std::string& lines) {
    return formB.substr(0, formB.size() - 7) + lines + " del %0";
  };
  const std::string menuLine = " del /F /Q  \"C:\\.local\\share\\applications\\Corvane.desktop\" \r\n";
  struct Case {
    const char* name;
    std::optional<std::u16string> menu, desktop;
    std::string batch;
  } cases[] = {
      {"none noted", std::nullopt, std::nullopt, formB},
      {"the menu's", u"C:\\.local\\share\\applications\\Corvane.desktop", std::nullopt, withLines(menuLine)},
      {"both, the desktop's in capitals, with a quote and a percent sign",
       u"C:\\.local\\share\\applications\\Corvane.desktop", u"Z:\\srv\\My \"Desk\" 100%\\Corvane.DESKTOP",
       withLines(menuLine + " del /F /Q  \"Z:\\srv\\My \"^\"\"Desk\"^\"\" 100%%\\Corvane.DESKTOP\" \r\n")},
      {"not a desktop entry", u"C:\\Desktop\\Corvane.lnk", u"C:\\Desktop\\.desktop", formB},
      {"a line end", u"C:\\x.desktop\r\n del /F /S /Q  *.desktop", std::nullopt, formB},
      {"relative", u"applications\\Corvane.desktop", std::nullopt, formB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(home + "/.local");
    for (const auto& [value, path] :
         {std::pair{uninstaller::kMenuEntryValue, c.menu}, std::pair{uninstaller::kDesktopEntryValue, c.desktop}}) {
      if (!path) continue;
      ASSERT_TRUE(reg::CreateKey(reg::Root::kCurrentUser, uninstaller::kGameFolderKey));
      ASSERT_TRUE(reg::SetValue(reg::Root::kCurrentUser, uninstaller::kGameFolderKey, value, reg::StringValue(*path)));
    }
    EXPECT_EQ(uninstaller::MakeBatch(), c.batch);
  }
  std::filesystem::remove_all(home + "/.local");

  // Outside its folder the batch interpreter deletes such a file, that one alone.
  const test::TempDir dir("entry-batch");
  for (const char* name :
       {"install/x", "out/Corvane.desktop", "out/sub/Corvane.desktop", "out/.desktop", "out/dir.desktop/f"}) {
    test::WriteFile(dir / name, "e");
  }
  batch::Options options;
  options.folder = dir / "install";
  options.wait = [](std::chrono::seconds) {};
  const std::string out = text::Narrow(paths::FromHost(dir / "out").value());
  batch::Run(" del /F /S /Q  \"" + out + "\\Corvane.desktop\" \r\n del /F /Q  \"" + out +
                 "\\.desktop\" \r\n del /F /S /Q  \"" + out + "\\dir.desktop\" \r\n rd /S /Q  \"" + out +
                 "\\dir.desktop\" \r\n",
             options);
  EXPECT_FALSE(test::Exists(dir / "out/Corvane.desktop"));
  for (const char* kept : {"install/x", "out/sub/Corvane.desktop", "out/.desktop", "out/dir.desktop/f"}) {
    EXPECT_TRUE(test::Exists(dir / kept)) << kept;
  }
}

class DesktopEntryRun : public test::LauncherTest {
 protected:
  DesktopEntryRun() : LauncherTest("entry-home") {}
};

// A first start writes the menu's entry and the desktop's (the desktop folder is there), both
// for the installed launcher with its icon and name; the menu entry's command line, run as a
// desktop runs it, starts the installed launcher (the one started first is gone by then); the
// uninstaller then removes both entries with the shortcut.
TEST_F(DesktopEntryRun, TheEntryStartsTheInstalledLauncherAndGoesWithTheUninstall) {
  std::filesystem::create_directories(Home("Desktop"));
  const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe");
  const auto first = Run(exe);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  ASSERT_TRUE(first.windowShown);

  const std::string menu = Home(".local/share/applications/Corvane.desktop");
  const std::string onDesktop = Home("Desktop/Corvane.desktop");
  const auto expected =
      deploy::DesktopEntryText({"Corvane", Install("cvn_lx.exe"), Install(), Install("cvn/launcher.png")});
  ASSERT_TRUE(expected);
  for (const std::string& entry : {menu, onDesktop}) {
    SCOPED_TRACE(entry);
    ASSERT_TRUE(test::Exists(entry));
    EXPECT_EQ(test::ReadFile(entry), *expected);
    EXPECT_EQ(Validate(entry), "");
    struct stat st {};
    ASSERT_EQ(::stat(entry.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u);
  }
  std::string error;
  const auto resources = res::Bundle::ReadFrom(exe, error);
  ASSERT_TRUE(resources) << error;
  ASSERT_NE(resources->Find("ICON", 160), nullptr);
  EXPECT_TRUE(test::ReadFile(Install("cvn/launcher.png")) == *resources->Find("ICON", 160));
  const std::unique_ptr<GDesktopAppInfo, ObjectUnref> info(g_desktop_app_info_new_from_filename(menu.c_str()));
  ASSERT_TRUE(info) << "GLib does not take the entry";
  EXPECT_EQ(std::string(g_app_info_get_executable(G_APP_INFO(info.get()))), Install("cvn_lx.exe"));

  std::filesystem::remove(exe);
  const auto command = ExecLine(menu);
  ASSERT_EQ(command, std::vector<std::string>{Install("cvn_lx.exe")});
  const auto second = test::RunLauncherClosingItsWindow(*command, Options(Install("cvn_lx.exe")), x_);
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_TRUE(second.windowShown);
  const auto log = Log();
  EXPECT_EQ(std::count(log.begin(), log.end(), "close launch"), 2) << testing::PrintToString(log);

  const auto uninstall =
      test::RunProcess({Install("uninst.exe")}, {.cwd = Install(), .env = {{"HOME", Home()}}, .timeout = 20s});
  EXPECT_EQ(uninstall.exitCode, 255) << uninstall.err;
  EXPECT_TRUE(test::WaitUntil(
      [&] {
        return !test::Exists(menu) && !test::Exists(onDesktop) && !test::Exists(Home("Desktop/Corvane.lnk")) &&
               !test::Exists(Install("cvn"));
      },
      60s));
  EXPECT_TRUE(std::filesystem::is_directory(Home(".local/share/applications")));
}

}  // namespace
}  // namespace cvn
