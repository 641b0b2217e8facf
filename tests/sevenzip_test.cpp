// The extraction kit against 7-Zip's own tool: same trees out of the same archives, every kind
// of failure as an ArchiveError with a message, and nothing ever written outside the folder.
#include "platform/sevenzip/SevenZip.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "support/archives.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

namespace fs = std::filesystem;
using test::ReadFile;
using test::SevenZip;
using test::TreeOf;
using test::WriteFile;

class SevenZipTest : public testing::Test {
 protected:
  void SetUp() override {
    fs::copy_file(CVN_7Z_LIBRARY, library_);
    fs::create_directories(src_);
  }

  // Host paths reach the kit in drive-letter form, as the launcher's own paths do.
  static std::u16string Drive(const std::string& host) { return paths::FromHost(host).value(); }

  void Extract(const std::string& archive, const std::string& folder,
               const sevenzip::ExtractOptions& options = {}) const {
    sevenzip::Library library(Drive(library_));
    sevenzip::Extractor extractor(library);
    extractor.Extract(Drive(archive), Drive(folder), options);
  }

  // The message of the ArchiveError the extraction throws, or "<no error>".
  std::string ExtractError(const std::string& archive, const std::string& folder,
                           const sevenzip::ExtractOptions& options = {}) const {
    try {
      Extract(archive, folder, options);
    } catch (const ArchiveError& e) {
      EXPECT_STRNE(e.what(), "");
      return e.what();
    }
    return "<no error>";
  }

  // Makes an archive of the files below src_ with 7z's options.
  std::string Pack(const std::string& name, std::vector<std::string> options) const {
    const std::string archive = dir_ / name;
    std::vector<std::string> args{"a", archive};
    args.insert(args.end(), options.begin(), options.end());
    args.push_back("*");
    SevenZip(args, src_);
    return archive;
  }

  test::TempDir dir_{"7z"};
  const std::string library_ = dir_ / "7za.dll";
  const std::string src_ = dir_ / "src";
  const std::string game_ = dir_ / "game";
  const std::string reference_ = dir_ / "reference";
};

TEST_F(SevenZipTest, ExtractsTheSameTreeAsSevenZipItself) {
  test::MakeSampleTree(src_);
  // An executable, so that the branch-call filter has calls to convert.
  fs::create_directories(src_ + "/bin");
  fs::copy_file("/usr/lib/p7zip/7z", src_ + "/bin/7z.elf");
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::vector<std::string> listed;  // what `7z l -slt` must show, proving the archive's kind
  } cases[] = {
      {"solid LZMA2", {"-ms=on", "-m0=lzma2", "-mx=5"}, {"Solid = +", "LZMA2"}},
      {"solid LZMA2, several blocks", {"-ms=on", "-m0=lzma2", "-md=1m", "-mmt=2"}, {"Solid = +", "LZMA2:20"}},
      {"BCJ2",
       {"-m0=BCJ2", "-m1=LZMA:d25", "-m2=LZMA:d19", "-m3=LZMA:d19", "-mb0:1", "-mb0s1:2", "-mb0s2:3"},
       {"BCJ2 LZMA:"}},
      {"non-solid LZMA", {"-ms=off", "-m0=lzma"}, {"Solid = -", "LZMA:"}},
      {"PPMd", {"-m0=PPMd"}, {"PPMD"}},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = Pack("a" + std::to_string(n) + ".7z", c.options);
    const std::string listing = SevenZip({"l", "-slt", archive}, dir_.path()).out;
    for (const auto& word : c.listed) EXPECT_NE(listing.find(word), std::string::npos) << word << "\n" << listing;

    const std::string ours = game_ + std::to_string(n);
    const std::string theirs = reference_ + std::to_string(n);
    ASSERT_NO_THROW(Extract(archive, ours));
    SevenZip({"x", "-o" + theirs, archive}, dir_.path());
    const auto expected = TreeOf(theirs);
    ASSERT_EQ(expected.size(), 13u) << testing::PrintToString(test::NamesOf(expected));
    EXPECT_TRUE(TreeOf(ours) == expected) << testing::PrintToString(test::NamesOf(TreeOf(ours)));
    // Permission bits and modification times come along.
    for (const char* file : {"cvn.exe", "data/level1.pak", "bin/7z.elf"}) {
      struct stat a {
      }, b{};
      ASSERT_EQ(::stat((ours + "/" + file).c_str(), &a), 0);
      ASSERT_EQ(::stat((theirs + "/" + file).c_str(), &b), 0);
      EXPECT_EQ(a.st_mode & 0777, b.st_mode & 0777) << file;
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << file;
    }
    ++n;
  }
}

TEST_F(SevenZipTest, ReplacesExistingFilesAndLeavesOthersAlone) {
  WriteFile(src_ + "/cvn.exe", "new program");
  WriteFile(src_ + "/data/a.txt", "new data");
  const std::string archive = Pack("p.7z", {});
  WriteFile(game_ + "/cvn.exe", "old program that was longer than the new one");
  fs::permissions(game_ + "/cvn.exe", fs::perms::owner_read);  // read-only: replaced all the same
  WriteFile(game_ + "/data/a.txt", "old");
  WriteFile(game_ + "/saves/slot1", "player's save");

  ASSERT_NO_THROW(Extract(archive, game_));
  EXPECT_EQ(ReadFile(game_ + "/cvn.exe"), "new program");
  EXPECT_EQ(ReadFile(game_ + "/data/a.txt"), "new data");
  EXPECT_EQ(ReadFile(game_ + "/saves/slot1"), "player's save");
  // No temporary files remain.
  for (const auto& [name, content] : TreeOf(game_)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
}

TEST_F(SevenZipTest, CreatesAMissingOutputFolderWithItsParents) {
  WriteFile(src_ + "/a.txt", "a");
  const std::string archive = Pack("p.7z", {});
  ASSERT_NO_THROW(Extract(archive, game_ + "/deep/er"));
  EXPECT_EQ(ReadFile(game_ + "/deep/er/a.txt"), "a");
}

TEST_F(SevenZipTest, EveryFailureThrowsWithAMessageSayingWhy) {
  WriteFile(src_ + "/a.txt", test::TextBytes(400'000, 7));
  WriteFile(src_ + "/sub/b.bin", test::RandomBytes(300'000, 8));
  const std::string good = Pack("good.7z", {"-ms=on"});
  const std::string bytes = ReadFile(good);

  auto variant = [&](const std::string& name, const std::string& data) {
    WriteFile(dir_ / name, data);
    return dir_ / name;
  };
  std::string damaged = bytes;
  for (std::size_t i = 2000; i < 2064; ++i) damaged[i] = static_cast<char>(~damaged[i]);
  std::string encrypted, encryptedNames, unsupported;
  encrypted = Pack("enc.7z", {"-psecret"});
  encryptedNames = Pack("encnames.7z", {"-psecret", "-mhe=on"});
  // A coder id the library does not know, in an archive that is otherwise intact.
  {
    const std::string plain = Pack("plain.7z", {"-mhc=off", "-m0=lzma"});
    unsupported = variant("unsupported.7z", test::PatchHeader(ReadFile(plain), std::string("\x03\x01\x01", 3),
                                                              std::string("\x03\x01\x7F", 3)));
  }
  fs::create_directories(dir_ / "folder.7z");
  WriteFile(dir_ / "blocker/sub", "a file where the archive has a folder");

  struct Case {
    const char* name;
    std::string archive;
    std::string folder;
    std::string says;
  } cases[] = {
      {"missing archive", dir_ / "nothing.7z", game_, "No such file"},
      {"archive is a folder", dir_ / "folder.7z", game_, "not a file"},
      {"HTML error page", variant("page.7z", "<html><body>404 Not Found</body></html>\n"), game_, "not a 7z archive"},
      {"empty file", variant("empty.7z", ""), game_, "not a 7z archive"},
      {"truncated", variant("cut.7z", bytes.substr(0, bytes.size() / 2)), game_, "truncated"},
      {"last bytes missing", variant("cut2.7z", bytes.substr(0, bytes.size() - 1)), game_, "truncated"},
      {"damaged data", variant("damaged.7z", damaged), game_, "damaged archive"},
      {"encrypted data", encrypted, game_, "encrypted"},
      {"encrypted names", encryptedNames, game_, "encrypted"},
      {"unsupported method", unsupported, game_, "unsupported compression method"},
      {"output folder is a file", good, dir_ / "blocker/sub/x", "cannot create output folder"},
      {"entry's folder is a file", good, dir_ / "blocker", "not a folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string message = ExtractError(c.archive, c.folder);
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
  }
  // The encrypted archive wrote nothing at all.
  EXPECT_FALSE(test::Exists(game_ + "/a.txt"));
  EXPECT_FALSE(test::Exists(game_ + "/sub/b.bin"));
}

TEST_F(SevenZipTest, ALibraryThatCannotBeLoadedThrowsInsteadOfCrashing) {
  const std::string real = ReadFile(CVN_7Z_LIBRARY);
  std::string badHeaders = real;
  badHeaders[0x20] = '\x7F';  // program headers' offset far past the end of the file
  struct Case {
    const char* name;
    std::string content;  // empty with missing=true: no file at all
    bool missing;
    std::string says;
  } cases[] = {
      {"missing", "", true, "No such file"},
      {"empty", "", false, "implausible size"},
      {"text", std::string(200, 'x'), false, "not an ELF file"},
      {"truncated to half", real.substr(0, real.size() / 2), false, "truncated"},
      {"truncated by a page", real.substr(0, real.size() - 4096), false, "truncated"},
      {"damaged program headers", badHeaders, false, "program headers"},
      {"another library", ReadFile("/lib/x86_64-linux-gnu/libz.so.1"), false, "no entry CreateObject"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ / (std::string("lib-") + c.name + ".dll");
    if (!c.missing) WriteFile(path, c.content);
    try {
      sevenzip::Library library(Drive(path));
      ADD_FAILURE() << "loaded";
    } catch (const ArchiveError& e) {
      EXPECT_NE(std::string(e.what()).find(c.says), std::string::npos) << e.what();
    }
  }
}

TEST_F(SevenZipTest, LoadsExtractsAndUnloadsRepeatedly) {
  WriteFile(src_ + "/a.txt", "again");
  const std::string archive = Pack("p.7z", {});
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_THROW(Extract(archive, game_ + std::to_string(i)));
    EXPECT_EQ(ReadFile(game_ + std::to_string(i) + "/a.txt"), "again");
  }
}

// Names that leave the output folder are refused before anything is written. The names are
// put into an intact archive by rewriting its header, since 7z itself will not store most.
TEST_F(SevenZipTest, RefusesEntriesThatWouldLeaveTheFolder) {
  WriteFile(src_ + "/aaaa/inside.txt", "harmless");
  WriteFile(src_ + "/zzzzzz/evil.txt", "evil");
  const std::string plain = ReadFile(Pack("plain.7z", {"-mhc=off"}));
  struct Case {
    const char* name;
    std::string stored;  // 6 characters in place of "zzzzzz"
  } cases[] = {
      {"parent folder", "../../"},  {"parent with backslashes", "..\\..\\"}, {"parent inside", "a/../."},
      {"absolute", "/tmp/x"},       {"absolute with backslash", "\\tmp\\x"}, {"drive letter", "C:/tmp"},
      {"drive-relative", "c:tmpx"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string archive = dir_ / ("evil" + std::to_string(n++) + ".7z");
    WriteFile(archive, test::PatchHeader(plain, test::Utf16Le("zzzzzz"), test::Utf16Le(c.stored)));
    const std::string listing = SevenZip({"l", "-slt", archive}, dir_.path()).out;
    ASSERT_NE(listing.find("Path = " + c.stored + "/evil.txt"), std::string::npos) << listing;

    const std::string game = dir_ / "nest/deeper/game";
    const std::string message = ExtractError(archive, game);
    EXPECT_NE(message.find("refused entry"), std::string::npos) << message;
    EXPECT_NE(message.find(c.stored), std::string::npos) << message;
    // Nothing was written anywhere, not even the harmless entry.
    EXPECT_FALSE(test::Exists(game + "/aaaa"));
    EXPECT_FALSE(test::Exists(dir_ / "nest"));
    for (const auto& [name, content] : TreeOf(dir_.path())) {
      if (name != "src/zzzzzz/evil.txt") {
        EXPECT_EQ(name.find("evil.txt"), std::string::npos) << name;
      }
    }
    EXPECT_FALSE(test::Exists("/tmp/x/evil.txt"));
  }
  // Absolute paths as 7z stores them with -spf.
  WriteFile(dir_ / "outside/abs.txt", "absolute");
  SevenZip({"a", "-spf", dir_ / "spf.7z", dir_ / "outside/abs.txt"}, dir_.path());
  fs::remove(dir_ / "outside/abs.txt");
  EXPECT_NE(ExtractError(dir_ / "spf.7z", game_).find("absolute path"), std::string::npos);
  EXPECT_FALSE(test::Exists(dir_ / "outside/abs.txt"));
}

// Names the caller keeps for files of its own at the top of the folder: an archive holding one (in
// any case, as a folder, or spelt with "./") is refused before anything is written; the same name
// further down, or longer, is an ordinary entry.
TEST_F(SevenZipTest, AnEntryAtANameTheCallerKeepsRefusesTheArchiveBeforeAnythingIsWritten) {
  sevenzip::ExtractOptions options;
  options.reservedNames = {".cvn-release.json", ".cvn-update.json"};
  struct Case {
    std::string file;     // written below a source folder of its own, beside "aaaa/inside.txt"
    std::string stored;   // the entry's name as the archive then holds it ("": as written)
    std::string refused;  // the entry named in the refusal; "": none
  } cases[] = {
      {".cvn-release.json", "", ".cvn-release.json"},
      {".CVN-Update.JSON", "", ".CVN-Update.JSON"},
      {".cvn-update.json/x", "", ".cvn-update.json"},
      {"zz.cvn-update.json", "./.cvn-update.json", "./.cvn-update.json"},
      {"saves/.cvn-release.json", "", ""},
      {".cvn-release.json.bak", "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string src = dir_ / ("src" + std::to_string(n));
    WriteFile(src + "/aaaa/inside.txt", "harmless");
    WriteFile(src + "/" + c.file, R"({"remove":["saves/slot1.sav"]})");
    const std::string archive = dir_ / ("own" + std::to_string(n) + ".7z");
    SevenZip({"a", "-mhc=off", archive, "*"}, src);
    if (!c.stored.empty()) {
      WriteFile(archive, test::PatchHeader(ReadFile(archive), test::Utf16Le(c.file), test::Utf16Le(c.stored)));
    }
    const std::string game = dir_ / ("game" + std::to_string(n++));
    if (c.refused.empty()) {
      Extract(archive, game, options);
      EXPECT_EQ(ReadFile(game + "/" + c.file), R"({"remove":["saves/slot1.sav"]})");
      continue;
    }
    EXPECT_EQ(ExtractError(archive, game, options),
              "refused entry \"" + c.refused + "\" in archive " + text::Narrow(Drive(archive)) + ": \"" +
                  (c.refused.find("elease") != std::string::npos ? ".cvn-release.json" : ".cvn-update.json") +
                  "\" in " + text::Narrow(Drive(game)) + " is a file of the launcher's own");
    EXPECT_FALSE(test::Exists(game));
    // Without names kept, it is an archive like any other.
    Extract(archive, game);
    EXPECT_EQ(ReadFile(game + "/aaaa/inside.txt"), "harmless");
  }
}

TEST_F(SevenZipTest, AFileFailingItsCrcIsNotLeftBehind) {
  // Stored without compression, so a changed byte reaches the file unnoticed until the CRC.
  WriteFile(src_ + "/good.txt", std::string(5000, 'g'));
  WriteFile(src_ + "/bad.txt", std::string(5000, 'b'));
  std::string archive = ReadFile(Pack("copy.7z", {"-m0=Copy", "-ms=off", "-mhc=off"}));
  const auto at = archive.find(std::string(5000, 'b'));
  ASSERT_NE(at, std::string::npos);
  archive[at + 2500] = 'X';
  WriteFile(dir_ / "crc.7z", archive);
  WriteFile(game_ + "/bad.txt", "the old good file");

  const std::string message = ExtractError(dir_ / "crc.7z", game_);
  EXPECT_NE(message.find("bad.txt: CRC error"), std::string::npos) << message;
  EXPECT_NE(message.find("1 entry"), std::string::npos) << message;
  // The other entry is complete; the damaged one did not replace the old file.
  EXPECT_EQ(ReadFile(game_ + "/good.txt"), std::string(5000, 'g'));
  EXPECT_EQ(ReadFile(game_ + "/bad.txt"), "the old good file");
  EXPECT_EQ(TreeOf(game_).size(), 2u) << testing::PrintToString(test::NamesOf(TreeOf(game_)));

  // Without an old file, nothing at all remains under that name.
  fs::remove(game_ + "/bad.txt");
  ExtractError(dir_ / "crc.7z", game_);
  EXPECT_FALSE(test::Exists(game_ + "/bad.txt"));
  EXPECT_EQ(TreeOf(game_).size(), 1u);
}

TEST_F(SevenZipTest, AFileThatCannotBeWrittenFailsTheExtractionAndKeepsTheOldFile) {
  // A large entry reaches the file in the library's big pieces, a small one in a single write
  // when its data is complete: a failing write must fail the extraction on both roads.
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {
      {"big.bin", test::RandomBytes(1'000'000, 3)},
      {"small.txt", test::TextBytes(3000, 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(src_);
    fs::remove_all(game_);
    WriteFile(src_ + "/" + c.name, c.data);
    const std::string archive = Pack(std::string(c.name) + ".7z", {"-m0=Copy"});
    WriteFile(game_ + "/" + c.name, "the old file");

    // Writes past 2,000 bytes fail with EFBIG (the signal ignored) for this process alone.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit limited = old;
    limited.rlim_cur = 2000;
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const std::string message = ExtractError(archive, game_);
    ::setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    for (const std::string& says :
         {std::string("cannot write"), std::string(c.name), std::string(std::strerror(EFBIG))}) {
      EXPECT_NE(message.find(says), std::string::npos) << says << " in: " << message;
    }
    // No half-written file took the old one's place or stayed behind under another name.
    EXPECT_EQ(ReadFile(game_ + "/" + c.name), "the old file");
    EXPECT_EQ(TreeOf(game_).size(), 1u) << testing::PrintToString(test::NamesOf(TreeOf(game_)));
  }
}

TEST_F(SevenZipTest, NeverWritesThroughASymbolicLinkPlantedInTheFolder) {
  WriteFile(src_ + "/link/payload.txt", "payload");
  WriteFile(src_ + "/filelink", "replaces the link itself");
  WriteFile(src_ + "/other.txt", "other");
  const std::string archive = Pack("p.7z", {});
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  WriteFile(outside + "/target.txt", "must stay");
  fs::create_directories(game_);
  fs::create_directory_symlink(outside, game_ + "/link");
  fs::create_symlink(outside + "/target.txt", game_ + "/filelink");

  const std::string message = ExtractError(archive, game_);
  EXPECT_NE(message.find("link/payload.txt: refused: link is a symbolic link"), std::string::npos) << message;
  EXPECT_FALSE(test::Exists(outside + "/payload.txt"));
  EXPECT_EQ(ReadFile(outside + "/target.txt"), "must stay");
  // The file entry replaced the link itself; the entries after the refused one were written.
  EXPECT_FALSE(fs::is_symlink(game_ + "/filelink"));
  EXPECT_EQ(ReadFile(game_ + "/filelink"), "replaces the link itself");
  EXPECT_EQ(ReadFile(game_ + "/other.txt"), "other");
}

// Links stored with -snl: one that stays inside the folder is made as a link, with the target
// 7-Zip's own tool gives it; any other is refused by name and not made at all. (7-Zip's tool
// by default also refuses a link that climbs up with "..", even when it stays inside, so its
// targets are compared as it makes them with -snld.) A refused link fails the extraction; the
// other entries are written.
TEST_F(SevenZipTest, StoredLinksAreMadeOnlyWhenTheyStayInsideTheFolder) {
  WriteFile(src_ + "/lib/libfoo.so.5.9.7", "the library");
  fs::create_directories(src_ + "/sub");
  struct Case {
    const char* name;
    const char* target;
    const char* refusal;  // null: made as a link
  } cases[] = {
      {"lib/libfoo.so.5", "libfoo.so.5.9.7", nullptr},
      {"lib/libfoo.so", "libfoo.so.5", nullptr},  // a link to a link
      {"bin/run", "../lib/./libfoo.so.5.9.7", nullptr},
      {"via", "lib", nullptr},
      {"dangling", "not-there", nullptr},
      {"abs", "/etc/passwd", "its target /etc/passwd is absolute"},
      {"sub/esc", "../../x", "its target ../../x leads outside the folder"},
      {"through", "via/libfoo.so.5", "its target via/libfoo.so.5 passes through the link via"},
      {"back", "via/../lib/libfoo.so", "its target via/../lib/libfoo.so passes through the link via"},
      {"to-refused", "abs", "its target abs is the refused link abs"},
  };
  for (const auto& c : cases) {
    fs::create_directories(fs::path(src_ + "/" + c.name).parent_path());
    fs::create_symlink(c.target, src_ + "/" + c.name);
  }
  const std::string archive = Pack("links.7z", {"-snl"});
  SevenZip({"x", "-snld", "-o" + reference_, archive}, dir_.path(), false);  // refuses "sub/esc"

  const std::string message = ExtractError(archive, game_);
  EXPECT_NE(message.find("failed for 5 entries"), std::string::npos) << message;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string made = game_ + "/" + c.name;
    if (c.refusal == nullptr) {
      ASSERT_TRUE(fs::is_symlink(made));
      EXPECT_EQ(fs::read_symlink(made), c.target);
      EXPECT_EQ(fs::read_symlink(made), fs::read_symlink(reference_ + "/" + c.name));
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
      EXPECT_NE(message.find(std::string(c.name) + ": refused link: " + c.refusal), std::string::npos) << message;
    }
  }
  // The library resolves through its chain of links, as the game's loader will.
  EXPECT_EQ(ReadFile(game_ + "/lib/libfoo.so"), "the library");
  EXPECT_EQ(ReadFile(game_ + "/bin/run"), "the library");
}

// Links are never a way out of the folder. A link the archive makes is never passed by another
// entry: here the archive holds a link "via" -> "lib" and a file "via/payload.txt" (a tree no
// file system holds, made by renaming an entry in the header); the file lands in a folder "via"
// of its own and the link is refused, whatever the order of the entries. And a link naming a
// link the package does not make (planted in the folder, to outside) is refused.
TEST_F(SevenZipTest, LinksNeverOpenAWayOutOfTheFolder) {
  WriteFile(src_ + "/lib/real.txt", "real");
  WriteFile(src_ + "/via/payload.txt", "payload");
  fs::create_symlink("lib", src_ + "/vib");
  fs::create_symlink("planted", src_ + "/to-planted");
  const std::string plain = Pack("plain.7z", {"-snl", "-mhc=off"});
  const std::string crafted = dir_ / "crafted.7z";
  WriteFile(crafted, test::PatchHeader(ReadFile(plain), test::Utf16Le("vib"), test::Utf16Le("via")));
  const std::string outside = dir_ / "outside";
  fs::create_directories(outside);
  fs::create_directories(game_);
  fs::create_directory_symlink(outside, game_ + "/planted");

  const std::string message = ExtractError(crafted, game_);
  EXPECT_NE(message.find("failed for 2 entries: "), std::string::npos) << message;
  EXPECT_NE(message.find("via: cannot replace the file"), std::string::npos) << message;
  EXPECT_NE(message.find(
                "to-planted: refused link: its target planted is the link planted, which the package does not make"),
            std::string::npos)
      << message;
  EXPECT_FALSE(fs::is_symlink(game_ + "/via"));
  EXPECT_EQ(ReadFile(game_ + "/via/payload.txt"), "payload");
  EXPECT_FALSE(test::Exists(game_ + "/lib/payload.txt"));
  EXPECT_EQ(ReadFile(game_ + "/lib/real.txt"), "real");
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_ + "/to-planted")));
  EXPECT_TRUE(fs::is_empty(outside));
}

// A differential package (7z u ... -u-!) marks the files and folders removed since the base
// as anti-items: they are deleted, as 7-Zip's own tool does, and never written as empty files.
// A link at such a name is removed itself, never what it points to.
TEST_F(SevenZipTest, AntiItemsOfADifferentialPackageDeleteWhatSevenZipDeletes) {
  WriteFile(src_ + "/keep/a.txt", "kept");
  WriteFile(src_ + "/gone.txt", "deleted by the update");
  WriteFile(src_ + "/gone-dir/deep/c.txt", "deleted with its folders");
  WriteFile(src_ + "/linked.txt", "replaced by a link before the update");
  const std::string base = Pack("base.7z", {});
  for (const char* gone : {"gone.txt", "gone-dir", "linked.txt"}) fs::remove_all(src_ + "/" + gone);
  WriteFile(src_ + "/new.txt", "new");
  const std::string diff = dir_ / "diff.7z";
  SevenZip({"u", base, "-u-", "-up0q3r2x2y2z0w2!" + diff, "*"}, src_);

  const std::string outside = dir_ / "outside.txt";
  WriteFile(outside, "must stay");
  for (const std::string& folder : {game_, reference_}) {
    SevenZip({"x", "-o" + folder, base}, dir_.path());
    fs::remove(folder + "/linked.txt");
    fs::create_symlink(outside, folder + "/linked.txt");
  }
  SevenZip({"x", "-aoa", "-o" + reference_, diff}, dir_.path());
  ASSERT_NO_THROW(Extract(diff, game_));
  EXPECT_EQ(TreeOf(game_), TreeOf(reference_)) << testing::PrintToString(test::NamesOf(TreeOf(game_)));
  EXPECT_FALSE(test::Exists(game_ + "/gone.txt"));
  EXPECT_FALSE(test::Exists(game_ + "/gone-dir"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(game_ + "/linked.txt")));
  EXPECT_EQ(ReadFile(outside), "must stay");
  EXPECT_EQ(ReadFile(game_ + "/new.txt"), "new");
}

// With encrypted data under plain headers, the refusal comes before the first folder or empty
// file (which need no password) is made: the game folder stays as it was, or is not created.
TEST_F(SevenZipTest, AnEncryptedPackageLeavesTheFolderUntouched) {
  fs::create_directories(src_ + "/empty-folder");
  WriteFile(src_ + "/empty.txt", "");
  WriteFile(src_ + "/data/b.bin", test::RandomBytes(10'000, 9));
  const std::string archive = Pack("enc.7z", {"-psecret", "-mhe=off"});
  for (const bool exists : {false, true}) {
    SCOPED_TRACE(exists ? "folder exists" : "no folder");
    fs::remove_all(game_);
    if (exists) WriteFile(game_ + "/saves/slot1", "player's save");
    const auto before = exists ? TreeOf(game_) : std::map<std::string, std::string>{};
    const std::string message = ExtractError(archive, game_);
    EXPECT_NE(message.find("the archive is encrypted and no password is available (entry \"data/b.bin\")"),
              std::string::npos)
        << message;
    EXPECT_EQ(test::Exists(game_), exists);
    if (exists) {
      EXPECT_EQ(TreeOf(game_), before);
    }
  }
}

// The program the launcher starts gets the execute bits its read bits allow when the package
// stored no Unix mode for it (made on Windows, or with -mtr=off); a stored mode is kept as it
// is, and other files without a mode stay plain files.
TEST_F(SevenZipTest, TheProgramGetsExecuteBitsOnlyWhenThePackageStoredNoMode) {
  const mode_t umask = ::umask(0);
  ::umask(umask);
  WriteFile(src_ + "/cvn.exe", "program");
  WriteFile(src_ + "/other.bin", "data");
  fs::permissions(src_ + "/cvn.exe", static_cast<fs::perms>(0644));
  fs::permissions(src_ + "/other.bin", static_cast<fs::perms>(0644));
  const std::string withModes = Pack("modes.7z", {"-mhc=off"});
  // Windows attributes alone: "archive" (0x20) or "archive, read-only" (0x21), no Unix mode.
  const std::string stored = "\x20\x80\xA4\x81";  // 0x20 | 0x8000 | (0100644 << 16)
  const std::string windows = dir_ / "windows.7z";
  WriteFile(windows, test::PatchHeader(ReadFile(withModes), stored, std::string("\x20\0\0\0", 4)));
  const std::string readOnly = dir_ / "readonly.7z";
  WriteFile(readOnly, test::PatchHeader(ReadFile(withModes), stored, std::string("\x21\0\0\0", 4)));
  fs::permissions(src_ + "/cvn.exe", static_cast<fs::perms>(0700));
  const std::string owner = Pack("owner.7z", {});

  struct Case {
    const char* name;
    std::string archive;
    mode_t program, other;
  } cases[] = {
      {"no attributes", Pack("none.7z", {"-mtr=off"}), 0755, 0644},
      {"Windows attributes", windows, 0755, 0644},
      {"Windows read-only", readOnly, 0555, 0444},
      {"stored 0644", withModes, 0644, 0644},
      {"stored 0700", owner, 0700, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    ASSERT_NO_THROW(Extract(c.archive, game_, {.lastFile = "cvn.exe"}));
    struct stat st {};
    ASSERT_EQ(::stat((game_ + "/cvn.exe").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.program & ~umask);
    ASSERT_EQ(::stat((game_ + "/other.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.other & ~umask);
    EXPECT_EQ(ReadFile(game_ + "/cvn.exe"), "program");
  }
}

// Mode bits an archive stores beyond the permissions (set-user-id, set-group-id, sticky) are
// dropped: a package cannot plant a set-id program in the game folder. The permissions are the
// stored ones less the process's umask, as for any file the launcher creates.
TEST_F(SevenZipTest, SetIdAndStickyBitsAreDropped) {
  struct Case {
    const char* name;
    fs::perms stored;
    mode_t extracted;
  } cases[] = {
      {"set-user-id.bin", fs::perms::set_uid | fs::perms::owner_all | fs::perms::group_read | fs::perms::others_exec,
       0741},
      {"set-group-id.bin", fs::perms::set_gid | fs::perms::owner_read | fs::perms::group_all, 0470},
      {"sticky.bin", fs::perms::sticky_bit | fs::perms::all, 0777},
  };
  for (const auto& c : cases) {
    WriteFile(src_ + "/" + c.name, c.name);
    fs::permissions(src_ + "/" + c.name, c.stored);
  }
  const std::string archive = Pack("p.7z", {});
  const mode_t umask = ::umask(0);
  ::umask(umask);
  ASSERT_NO_THROW(Extract(archive, game_));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    struct stat st {};
    ASSERT_EQ(::stat((game_ + "/" + c.name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.extracted & ~umask);
    EXPECT_EQ(ReadFile(game_ + "/" + c.name), c.name);
  }
}

// The file whose presence means "installed" is named last: a failure anywhere in the archive
// leaves no such file (and no temporary of it), however early the archive holds it. Without the
// option the same archive leaves it behind, as any other complete entry.
TEST_F(SevenZipTest, TheLastFileTakesItsNameOnlyWhenEverythingElseCheckedOut) {
  // Stored without compression and not solid: a changed byte of a later entry fails its CRC
  // after the program's entry has been written in full.
  const std::string program = test::RandomBytes(40'000, 5);
  WriteFile(src_ + "/cvn.exe", program);
  fs::permissions(src_ + "/cvn.exe", fs::perms::owner_all | fs::perms::group_read);
  WriteFile(src_ + "/data/level.pak", std::string(6000, 'p'));
  const std::string good = Pack("good.7z", {"-m0=Copy", "-ms=off", "-mhc=off"});
  const std::string listing = SevenZip({"l", "-slt", good}, dir_.path()).out;
  ASSERT_LT(listing.find("Path = cvn.exe"), listing.find("Path = data/level.pak")) << "the program comes first";
  std::string damaged = ReadFile(good);
  const auto at = damaged.find(std::string(6000, 'p'));
  ASSERT_NE(at, std::string::npos);
  damaged[at + 3000] = 'X';
  WriteFile(dir_ / "damaged.7z", damaged);

  const sevenzip::ExtractOptions last{.lastFile = "cvn.exe"};
  struct Case {
    const char* name;
    std::string archive;
    sevenzip::ExtractOptions options;
    bool programLeft;
  } cases[] = {
      {"a later entry fails its CRC", dir_ / "damaged.7z", last, false},
      {"the same without the option", dir_ / "damaged.7z", {}, true},
      {"every entry checks out", good, last, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(game_);
    const std::string message = ExtractError(c.archive, game_, c.options);
    if (c.archive == good) {
      EXPECT_EQ(message, "<no error>");
      EXPECT_EQ(ReadFile(game_ + "/data/level.pak"), std::string(6000, 'p'));
    } else {
      EXPECT_NE(message.find("data/level.pak: CRC error"), std::string::npos) << message;
    }
    EXPECT_EQ(test::Exists(game_ + "/cvn.exe"), c.programLeft);
    if (c.programLeft) {
      EXPECT_TRUE(ReadFile(game_ + "/cvn.exe") == program);
      struct stat ours {
      }, theirs{};
      ASSERT_EQ(::stat((game_ + "/cvn.exe").c_str(), &ours), 0);
      ASSERT_EQ(::stat((src_ + "/cvn.exe").c_str(), &theirs), 0);
      EXPECT_EQ(ours.st_mode & 0700, 0700u);
      EXPECT_EQ(ours.st_mtim.tv_sec, theirs.st_mtim.tv_sec);
    }
    for (const auto& [name, content] : TreeOf(game_)) EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }

  // A program already there (not the launcher's case: it installs only without one) is kept by a
  // failed extraction, as any file an entry would have replaced.
  WriteFile(game_ + "/cvn.exe", "an older program");
  EXPECT_NE(ExtractError(dir_ / "damaged.7z", game_, last), "<no error>");
  EXPECT_EQ(ReadFile(game_ + "/cvn.exe"), "an older program");
}

// A killed extraction leaves its temporaries behind: the next extraction removes them from the
// folders it writes in. Names that only look alike, and what a link of such a name points to,
// stay.
TEST_F(SevenZipTest, TemporariesOfAKilledExtractionAreRemovedByTheNextOne) {
  WriteFile(src_ + "/cvn.exe", "program");
  WriteFile(src_ + "/data/level.pak", "level");
  const std::string archive = Pack("p.7z", {});
  const std::string outside = dir_ / "outside.txt";
  WriteFile(outside, "must stay");
  const std::vector<std::string> stale = {
      ".cvn-extract-Ab3dEfGh1jK9-0.part",
      ".cvn-extract-zzzzzzzzzzzz-17.part",
      "data/.cvn-extract-0123456789ab-4.part",
  };
  const std::vector<std::string> lookAlikes = {
      ".cvn-extract-short-1.part",  // not 12 letters and digits
      ".cvn-extract-Ab3dEfGh1jK9-1.partial",
      ".cvn-extract-Ab3dEfGh1jK9-x.part",  // not a number
      "cvn-extract-Ab3dEfGh1jK9-1.part",   // no leading dot
      "data/level.part",
      "saves/.cvn-extract-Ab3dEfGh1jK9-2.part",  // a folder this archive does not write in
  };
  for (const auto& name : stale) WriteFile(game_ + "/" + name, std::string(1000, 's'));
  for (const auto& name : lookAlikes) WriteFile(game_ + "/" + name, "mine");
  fs::create_symlink(outside, game_ + "/.cvn-extract-LinkLinkLink-3.part");

  ASSERT_NO_THROW(Extract(archive, game_, {.lastFile = "cvn.exe"}));
  for (const auto& name : stale) EXPECT_FALSE(test::Exists(game_ + "/" + name)) << name;
  for (const auto& name : lookAlikes) EXPECT_EQ(ReadFile(game_ + "/" + name), "mine") << name;
  EXPECT_FALSE(test::Exists(game_ + "/.cvn-extract-LinkLinkLink-3.part"));
  EXPECT_EQ(ReadFile(outside), "must stay");
  EXPECT_EQ(ReadFile(game_ + "/cvn.exe"), "program");
  EXPECT_EQ(ReadFile(game_ + "/data/level.pak"), "level");
}

// With the check on, an archive whose files (each taking whole blocks) would not fit the free
// space is refused before anything is written, saying how much is needed and free; one that
// fits exactly is extracted. Without the check nothing is asked.
TEST_F(SevenZipTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeAnythingIsWritten) {
  WriteFile(src_ + "/cvn.exe", test::RandomBytes(10'000, 6));  // 3 blocks of 4096
  WriteFile(src_ + "/data/a.txt", "a");                        // 1 block
  WriteFile(src_ + "/data/empty.txt", "");                     // none
  fs::create_directories(src_ + "/saves");
  const std::string archive = Pack("p.7z", {});
  constexpr std::uint64_t kNeeded = 4 * 4096;
  std::vector<std::string> asked;
  std::uint64_t available = 0;
  file::SetFreeSpaceForTesting([&](const std::string& path) {
    asked.push_back(path);
    return std::optional<file::Space>(file::Space{available, 4096});
  });
  struct Case {
    std::uint64_t available;
    bool check;
    bool fits;
  } cases[] = {{kNeeded - 1, true, false}, {0, true, false}, {kNeeded, true, true}, {0, false, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.available) + (c.check ? " bytes free" : " bytes free, not checked"));
    fs::remove_all(dir_ / "nest");
    asked.clear();
    available = c.available;
    const std::string game = dir_ / "nest/game";
    const std::string message = ExtractError(archive, game, {.lastFile = "cvn.exe", .checkFreeSpace = c.check});
    EXPECT_EQ(asked, c.check ? std::vector<std::string>{game} : std::vector<std::string>{});
    if (c.fits) {
      EXPECT_EQ(message, "<no error>");
      EXPECT_TRUE(test::Exists(game + "/cvn.exe"));
    } else {
      EXPECT_EQ(message, "not enough free space to extract " + text::Narrow(Drive(archive)) + " into " +
                             text::Narrow(Drive(game)) + ": " + std::to_string(kNeeded) + " bytes needed, " +
                             std::to_string(c.available) + " bytes free");
      EXPECT_FALSE(test::Exists(dir_ / "nest")) << "not even the folder is made";
    }
  }
  file::SetFreeSpaceForTesting(nullptr);
}

}  // namespace
}  // namespace cvn
