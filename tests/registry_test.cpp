/*
 * Checks the registry layer, which keeps each root's keys and values in a hive file written in the
 * regedit export text format. The tests compare both the answers of the reg calls and the bytes of
 * the hive file they leave, and they also feed in hand-written and damaged files. Key and value
 * names compare without case and keep their first spelling, and a key's parents are implied by its
 * section. A damaged hive is reported through the report sink, set aside and replaced, and
 * concurrent writers from processes and threads must lose no value. ParseHive and SerializeHive
 * are tested on their own, along with environment expansion.
 */
#include "platform/registry.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "platform/registry_hive.h"
#include "platform/text.h"
#include "support/fixtures.h"
#include "support/printers.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;
using reg::Root;

// SetUp clears the .local and Desktop folders under HOME, so no earlier test's state there carries
// over; the desktop test needs the Desktop folder absent when it starts.
class RegistryTest : public testing::Test {
 protected:
  void SetUp() override {
    home_ = std::getenv("HOME");
    stdfs::remove_all(home_ + "/.local");
    stdfs::remove_all(home_ + "/Desktop");
  }
  std::string home_;
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveTheFileAndReadAsRegedit) {
  const std::u16string key = u"Software\\Corvane\\Tests";
  // A multi-string value given as ten raw bytes; it must read back byte for byte and be written as
  // hex(7).
  const reg::Value multi{reg::kMultiSz, std::string("a\0\0\0b\0\0\0\0\0", 10)};
  struct Case {
    std::u16string name;
    reg::Value value;
    std::string line;  // as the file must show it
  } cases[] = {
      {u"", reg::StringValue(u"default"), "@=\"default\""},
      {u"Path", reg::StringValue(u"C:\\Games\\\"vexa\"\\cvn"), "\"Path\"=\"C:\\\\Games\\\\\\\"vexa\\\"\\\\cvn\""},
      {u"Wide", reg::StringValue(text::Widen("\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE")),
       "\"Wide\"=\"\xE4\xB8\x8B\xE8\xBD\xBD \xF0\x9F\x8E\xAE\""},
      {u"Empty", reg::StringValue(u""), "\"Empty\"=\"\""},
      {u"Lines", reg::StringValue(u"a\r\nb"), "\"Lines\"=hex(1):61,00,0d,00,0a,00,62,00,00,00"},
      {u"Expand", reg::StringValue(u"%USERPROFILE%", reg::kExpandSz),
       "\"Expand\"=hex(2):25,00,55,00,53,00,45,00,52,00,50,00,52,00,4f,00,46,00,49,00,\\\r\n  4c,00,45,00,25,00,00,00"},
      {u"Number", reg::DwordValue(11001), "\"Number\"=dword:00002af9"},
      {u"Bytes", reg::Value{reg::kBinary, std::string("\x00\xff\x10", 3)}, "\"Bytes\"=hex:00,ff,10"},
      {u"Multi", multi, "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00"},
      {u"Big", reg::Value{reg::kQword, std::string("\x01\0\0\0\0\0\0\x80", 8)},
       "\"Big\"=hex(b):01,00,00,00,00,00,00,80"},
  };
  // The key must exist first, since SetValue on a missing key fails, as the next test shows.
  ASSERT_TRUE(reg::CreateKey(Root::kCurrentUser, key));
  for (const auto& c : cases)
    ASSERT_TRUE(reg::SetValue(Root::kCurrentUser, key, c.name, c.value)) << text::Narrow(c.name);

  // The file is read after all ten SetValue calls. It begins with the header, a blank line and the
  // one key's section, with no sections for its parents.
  const std::string file = test::ReadFile(reg::HivePath(Root::kCurrentUser));
  // The parents of a key are implied by its section (every reader of the format makes them).
  EXPECT_TRUE(
      file.starts_with("Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\Software\\Corvane\\Tests]\r\n"))
      << file;
  // The parents exist for the API even though the file has no section for them.
  EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, u"Software\\Corvane"));
  EXPECT_EQ(reg::SubKeyNames(Root::kCurrentUser, u"Software"), std::vector<std::u16string>{u"Corvane"});
  for (const auto& c : cases) {
    SCOPED_TRACE(text::Narrow(c.name));
    // Each expected line is matched whole between CRLFs. Plain strings are quoted with backslashes
    // and quotes escaped, a string holding a line break becomes hex(1), and dwords are eight
    // lowercase hex digits (11001 is 0x2af9). Other types are hex bytes, and a long one wraps with
    // a backslash, a CRLF and two spaces.
    EXPECT_NE(file.find("\r\n" + c.line + "\r\n"), std::string::npos) << file;
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, key, c.name), c.value);
  }
  // GetValue returns the expand-type text as stored and does not expand it.
  EXPECT_EQ(reg::AsString(*reg::GetValue(Root::kCurrentUser, key, u"Expand")), u"%USERPROFILE%");
  EXPECT_EQ(reg::AsDword(*reg::GetValue(Root::kCurrentUser, key, u"Number")), 11001u);

  // Names are case-insensitive and keep their first spelling.
  EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, u"SOFTWARE\\CORVANE\\tests"));
  // Written through a differently cased path and name, the value replaces the existing one rather
  // than adding an eleventh.
  EXPECT_TRUE(reg::SetValue(Root::kCurrentUser, u"software\\corvane\\TESTS", u"NUMBER", reg::DwordValue(1)));
  EXPECT_EQ(reg::ValueNames(Root::kCurrentUser, key).size(), std::size(cases));
  EXPECT_EQ(reg::AsDword(*reg::GetValue(Root::kCurrentUser, key, u"number")), 1u);
  // The file keeps the first spelling, "Number", now holding 1 as 00000001.
  EXPECT_NE(test::ReadFile(reg::HivePath(Root::kCurrentUser)).find("\r\n\"Number\"=dword:00000001\r\n"),
            std::string::npos);
  // The sub-key list gives the stored spelling, not the spelling used in the call.
  EXPECT_EQ(reg::SubKeyNames(Root::kCurrentUser, u"software"), std::vector<std::u16string>{u"Corvane"});
  // The other roots are other files.
  EXPECT_FALSE(reg::KeyExists(Root::kLocalMachine, key));
}

// CreateKey makes every missing parent. DeleteKey refuses a key that still has sub-keys and
// returns false for one already gone.
TEST_F(RegistryTest, KeysAreCreatedWithParentsAndDeletedOnlyWithoutSubKeys) {
  EXPECT_FALSE(reg::SetValue(Root::kCurrentUser, u"A\\B", u"v", reg::DwordValue(1)));  // no key: no value
  EXPECT_TRUE(reg::CreateKey(Root::kCurrentUser, u"A\\B\\C"));
  EXPECT_TRUE(reg::CreateKey(Root::kCurrentUser, u"A B"));  // sorts between "A" and "A\B"
  // Lookup ignores case, so "a\b" finds the key created as "A\B".
  EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, u"a\\b"));
  EXPECT_FALSE(reg::DeleteKey(Root::kCurrentUser, u"A"));  // has sub-keys
  EXPECT_FALSE(reg::DeleteKey(Root::kCurrentUser, u"A\\B"));
  EXPECT_TRUE(reg::DeleteKey(Root::kCurrentUser, u"A\\B\\C"));
  EXPECT_FALSE(reg::DeleteKey(Root::kCurrentUser, u"A\\B\\C"));  // already gone
  EXPECT_TRUE(reg::DeleteKey(Root::kCurrentUser, u"A\\B"));
  EXPECT_TRUE(reg::DeleteKey(Root::kCurrentUser, u"A"));
  // Deleting A and everything below it leaves the sibling "A B", whose name only starts the same
  // way.
  EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, u"A B"));
  EXPECT_FALSE(reg::DeleteKey(Root::kCurrentUser, u""));  // never the root
  // These malformed paths are refused: a leading separator, an empty component, a trailing
  // separator and a line break inside a name.
  for (std::u16string_view bad : {u"\\A", u"A\\\\B", u"A\\", u"A\nB"}) {
    EXPECT_FALSE(reg::CreateKey(Root::kCurrentUser, bad)) << text::Narrow(bad);
  }
}

// The same content in two encodings must read alike. The first case is UTF-16 with a byte-order
// mark, a comment line and a hex value continued onto the next line. The second is UTF-8 with LF
// line ends, a lower-case root name and spaces around the hex bytes.
TEST_F(RegistryTest, HandWrittenExportsAreRead) {
  struct Case {
    const char* name;
    std::string file;
  } cases[] = {
      {"regedit's UTF-16 with continued lines and comments",
       [] {
         const std::u16string t =
             u"Windows Registry Editor Version 5.00\r\n\r\n; a comment\r\n[HKEY_CURRENT_USER\\Software\\X]\r\n"
             u"\"Bin\"=hex:01,02,\\\r\n  03\r\n\"Text\"=\"t\"\r\n";
         // The byte-order mark FF FE comes first, then each UTF-16 unit as its low byte followed
         // by its high byte.
         std::string bytes = "\xFF\xFE";
         for (char16_t c : t) bytes += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
         return bytes;
       }()},
      {"UTF-8, LF line ends, parents implied",
       "Windows Registry Editor Version 5.00\n[hkey_current_user\\Software\\X]\n\"Bin\"=hex:01, 02 "
       ",03\n\"Text\"=\"t\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the hive file directly, so the next call reads the hand-written text.
    test::WriteFile(reg::HivePath(Root::kCurrentUser), c.file);
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, u"Software\\X", u"Bin"), (reg::Value{reg::kBinary, "\x01\x02\x03"}));
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, u"Software\\X", u"Text"), reg::StringValue(u"t"));
    // Software has no section of its own, yet it exists as the parent of Software\X.
    EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, u"Software"));
  }
}

// Reports handed to the Collect sink, appended under g_reportsMutex.
std::vector<std::string> g_reports;
std::mutex g_reportsMutex;
// Returning true takes the report. Refuse returns false, and the test below relies on a refused
// report being kept for the next sink that is set.
bool Collect(std::string_view message) {
  std::lock_guard lock(g_reportsMutex);
  g_reports.emplace_back(message);
  return true;
}
bool Refuse(std::string_view) { return false; }

// The first call on each damaged content finds the damage and moves the content to the hive path
// plus ".damaged". It rewrites the hive as the header and a blank line alone, and the report names
// the hive and the line of the damage.
TEST_F(RegistryTest, ADamagedHiveIsReportedKeptAsideAndReplacedByAnEmptyOne) {
  struct Case {
    const char* name;
    std::string content;
    std::string where;
  } cases[] = {
      {"no header", "[HKEY_CURRENT_USER\\A]\r\n", "line 1"},
      {"binary garbage",
       std::string("\x7f"
                   "ELF\0\0\x01",
                   7),
       "line 1"},
      {"truncated in a value",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=\"unterminated\r\n", "line 4"},
      {"another root", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_LOCAL_MACHINE\\A]\r\n", "line 3"},
      {"a deletion", "Windows Registry Editor Version 5.00\r\n\r\n[-HKEY_CURRENT_USER\\A]\r\n", "line 3"},
      {"bad dword", "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A]\r\n\"v\"=dword:123456789\r\n",
       "line 4"},
      {"empty file", "", "line 1"},
  };
  const std::string hive = reg::HivePath(Root::kCurrentUser);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    g_reports.clear();
    reg::SetReportSink(&Refuse);  // not taken: kept for the next sink
    test::WriteFile(hive, c.content);
    // Key A is absent after the first access, even in cases whose text names it.
    EXPECT_FALSE(reg::KeyExists(Root::kCurrentUser, u"A"));
    EXPECT_EQ(test::ReadFile(hive), "Windows Registry Editor Version 5.00\r\n\r\n");
    EXPECT_EQ(test::ReadFile(hive + ".damaged"), c.content);
    // Setting Collect delivers the report kept while Refuse was the sink, so exactly one report is
    // present.
    reg::SetReportSink(&Collect);
    ASSERT_EQ(g_reports.size(), 1u);
    EXPECT_NE(g_reports[0].find(hive + " is damaged (" + c.where), std::string::npos) << g_reports[0];
    // The hive works again.
    EXPECT_TRUE(reg::CreateKey(Root::kCurrentUser, u"A"));
    EXPECT_TRUE(reg::SetValue(Root::kCurrentUser, u"A", u"v", reg::DwordValue(3)));
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, u"A", u"v"), reg::DwordValue(3));
    // Working with the replaced hive raises no further report.
    EXPECT_EQ(g_reports.size(), 1u);
  }
  // Clears the sink so that later tests do not append to g_reports.
  reg::SetReportSink(nullptr);
}

// Four writers run at once, two child processes and two threads, each setting 60 distinct names in
// one key. A lost update would show as fewer than 240 names.
TEST_F(RegistryTest, ConcurrentWritersLoseNoValue) {
  constexpr int kPerWriter = 60;
  // Created before the fork, because SetValue fails on a missing key.
  ASSERT_TRUE(reg::CreateKey(Root::kCurrentUser, u"Shared"));
  const auto writer = [](const std::string& tag) {
    for (int i = 0; i < kPerWriter; ++i) {
      reg::SetValue(Root::kCurrentUser, u"Shared", text::Widen(tag + std::to_string(i)),
                    reg::DwordValue(static_cast<std::uint32_t>(i)));
    }
  };
  // Two processes (forked before any thread exists) and, at the same time, two threads here.
  std::vector<pid_t> children;
  for (const char* tag : {"p", "q"}) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child writes and then leaves with _exit, which skips the exit handlers and the test
    // framework's teardown copied from the parent.
    if (pid == 0) {
      writer(tag);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::thread a(writer, "t"), b(writer, "u");
  a.join();
  b.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // A child that crashed, or that exited with another status, fails here.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto names = reg::ValueNames(Root::kCurrentUser, u"Shared");
  // Sixty names each from p, q, t and u, all distinct.
  EXPECT_EQ(names.size(), 4u * kPerWriter);
  for (const char* tag : {"p", "q", "t", "u"}) {
    // Each writer's last value, index 59, holds 59.
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, u"Shared", text::Widen(std::string(tag) + "59")), reg::DwordValue(59))
        << tag;
  }
  // No temporary of any writer is left behind.
  for (const auto& entry : stdfs::directory_iterator(stdfs::path(reg::HivePath(Root::kCurrentUser)).parent_path())) {
    // No writer leaves a file ending in .tmp in the hive's folder.
    EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
  }
}

// With no Desktop value in the hive, the shell-folder value is answered from the Desktop folder
// under HOME, and only for the current user.
TEST_F(RegistryTest, TheDesktopShellFolderAnswersWithTheDesktopUnlessTheHiveHasOne) {
  const std::u16string key = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  // There is no Desktop folder under HOME yet, so there is no answer.
  EXPECT_EQ(reg::GetValue(Root::kCurrentUser, key, u"Desktop"), std::nullopt);  // no desktop folder
  stdfs::create_directories(home_ + "/Desktop");
  // Once the folder exists the answer is C:\Desktop as a plain string, whatever the case of the
  // key and name.
  EXPECT_EQ(reg::GetValue(Root::kCurrentUser, key, u"Desktop"), reg::StringValue(u"C:\\Desktop"));
  EXPECT_EQ(reg::GetValue(Root::kCurrentUser,
                          u"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\user shell folders", u"DESKTOP"),
            reg::StringValue(u"C:\\Desktop"));
  // The local-machine root gives no such answer.
  EXPECT_EQ(reg::GetValue(Root::kLocalMachine, key, u"Desktop"), std::nullopt);
  ASSERT_TRUE(reg::CreateKey(Root::kCurrentUser, key));
  ASSERT_TRUE(
      reg::SetValue(Root::kCurrentUser, key, u"Desktop", reg::StringValue(u"%USERPROFILE%\\Stuff", reg::kExpandSz)));
  // A value stored in the hive takes precedence and comes back with its stored text and expand
  // type.
  EXPECT_EQ(reg::GetValue(Root::kCurrentUser, key, u"Desktop"),
            reg::StringValue(u"%USERPROFILE%\\Stuff", reg::kExpandSz));
}

// A key thousands of levels deep, or a key with tens of thousands of values, costs its names and
// values, not their square: the hive written back is no bigger than the one read (each level's
// section used to be written with its whole path, 4 MB for a 4 KB hive), and each call stays
// linear in the file (100,000 levels used never to finish).
TEST_F(RegistryTest, DeepAndWideHivesStayInProportionToTheirText) {
  // The header that both the deep and the wide hand-written hives start with.
  const std::string header = "Windows Registry Editor Version 5.00\r\n\r\n";
  const auto deep = [](int levels) {
    std::u16string path;
    // Builds "k\k\...\k", so 2,000 levels give 3,999 characters, close to 4 KB.
    for (int i = 0; i < levels; ++i) path += i == 0 ? u"k" : u"\\k";
    return path;
  };
  const std::string hive = reg::HivePath(Root::kCurrentUser);
  struct Case {
    const char* name;
    std::string file;
    std::u16string key;  // gets one more value
  } cases[] = {
      {"2,000 levels in 4 KB", header + "[HKEY_CURRENT_USER\\" + text::Narrow(deep(2000)) + "]\r\n\r\n", deep(2000)},
      {"100,000 levels", header + "[HKEY_CURRENT_USER\\" + text::Narrow(deep(100'000)) + "]\r\n\r\n", deep(100'000)},
      {"20,000 values in one key",
       [&] {
         std::string f = header + "[HKEY_CURRENT_USER\\Wide]\r\n";
         for (int i = 0; i < 20'000; ++i) f += "\"v" + std::to_string(i) + "\"=dword:00000001\r\n";
         return f + "\r\n";
       }(),
       u"Wide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(hive, c.file);
    ASSERT_TRUE(reg::SetValue(Root::kCurrentUser, c.key, u"added", reg::DwordValue(7)));
    const std::size_t written = test::ReadFile(hive).size();
    // Adding one dword may grow the file only by its own line: "added"=dword:00000007 plus CRLF is
    // 24 bytes, inside the 64-byte margin.
    ASSERT_LT(written, c.file.size() + 64) << "the hive grew from " << c.file.size() << " to " << written << " bytes";
    EXPECT_EQ(reg::GetValue(Root::kCurrentUser, c.key, u"added"), reg::DwordValue(7));
    // Half of a deep path still ends on a 'k'. 3,999 characters halve to 1,999, a key 1,000 levels
    // deep, while "Wide" has 4 characters and is skipped.
    if (c.key.size() > 4) {
      EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, c.key.substr(0, c.key.size() / 2)));
    }
  }
  // The deepest key goes, and with it nothing but itself.
  const std::u16string deepest = deep(100'000);
  test::WriteFile(hive, cases[1].file);
  // Dropping the last two characters, "\k", gives the parent, which still has the deepest key
  // below it.
  EXPECT_FALSE(reg::DeleteKey(Root::kCurrentUser, deepest.substr(0, deepest.size() - 2)));  // has a sub-key
  EXPECT_TRUE(reg::DeleteKey(Root::kCurrentUser, deepest));
  EXPECT_FALSE(reg::KeyExists(Root::kCurrentUser, deepest));
  // Deleting the deepest key leaves its parent in place.
  EXPECT_TRUE(reg::KeyExists(Root::kCurrentUser, deepest.substr(0, deepest.size() - 2)));
}

// The file format on its own: text in, hive out, and back to the same text.
TEST(HiveTextTest, ParsedHivesWriteBackToTextThatReadsTheSame) {
  struct Case {
    const char* name;
    std::string text;
    std::string written;  // what the parsed hive writes back; empty: the text itself
  } cases[] = {
      {"written form",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER]\r\n@=\"root\"\r\n\r\n"
       "[HKEY_CURRENT_USER\\A\\B]\r\n\"x\"=dword:00000001\r\n\r\n[HKEY_CURRENT_USER\\A\\C]\r\n\r\n",
       ""},
      {"parents written out, LF ends, names in any case",
       "Windows Registry Editor Version 5.00\n[HKEY_CURRENT_USER\\A]\n[hkey_current_user\\a\\B]\n\"x\"=dword:1\n"
       "[HKEY_CURRENT_USER\\a\\b]\n\"X\"=dword:2\n",
       "Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\A\\B]\r\n\"x\"=dword:00000002\r\n\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // ParseHive gives a false result with error set when it fails. SerializeHive writes the
    // canonical text: CRLF ends, a blank line after each section, and only the sections that carry
    // values or are leaves.
    auto hive = reg::ParseHive(Root::kCurrentUser, c.text, &error);
    ASSERT_TRUE(hive) << error;
    const std::string text = reg::SerializeHive(Root::kCurrentUser, *hive);
    // The second case collapses: A, a\B and a\b are one key, and the later "X" replaces "x" with 2
    // while keeping that spelling. A is now implied and gets no section, and dword:1 is written
    // out in eight hex digits.
    EXPECT_EQ(text, c.written.empty() ? c.text : c.written);
    // Parsing the written text and serializing it again must give the same bytes.
    auto again = reg::ParseHive(Root::kCurrentUser, text, &error);
    ASSERT_TRUE(again) << error;
    EXPECT_EQ(reg::SerializeHive(Root::kCurrentUser, *again), text);
  }
  std::string error;
  EXPECT_FALSE(
      reg::ParseHive(Root::kCurrentUser, "Windows Registry Editor Version 5.00\r\n\r\n\"v\"=dword:1\r\n", &error));
  EXPECT_EQ(error, "line 3: a value before the first key");
}

// Expansion replaces %NAME% from the environment and keeps unknown names and a lone percent sign
// as written.
TEST(ExpandEnvironmentStringsTest, KnownNamesAreReplacedUnknownOnesStay) {
  ::setenv("CVN_TEST_VAR", "value", 1);
  EXPECT_EQ(reg::ExpandEnvironmentStrings(u"%UserProfile%\\Desktop"), u"C:\\\\Desktop");
  // The trailing lone percent has no closing one, so it stays.
  EXPECT_EQ(reg::ExpandEnvironmentStrings(u"a%CVN_TEST_VAR%b%NOPE%c%"), u"avalueb%NOPE%c%");
  // After the unknown %NOPE%, the scan keeps "%NOPE" and restarts at its closing percent. That
  // percent opens %CVN_TEST_VAR%, giving "%NOPEvalue".
  EXPECT_EQ(reg::ExpandEnvironmentStrings(u"%NOPE%CVN_TEST_VAR%"), u"%NOPEvalue");
}

}  // namespace
}  // namespace cvn
