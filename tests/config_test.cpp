// The configuration reply read into the launcher's members: the bytes a server may send, and
// what each gives.
#include <gtest/gtest.h>

#include <string>

#include "core/config/DownloadConfig.h"

namespace cvn {
namespace {

// One row of the reply table, filled by aggregate initialisation in member order. A refused row
// gives only what, body and error. A taken row gives an empty error, then path, gamePath,
// packageName and, where needed, sha, prefix and version.
struct Reply {
  const char* what;
  std::string body;
  // Taken: the four members. Refused: `error` is the reason (or its start, see `prefix`).
  std::string error = {};
  std::string path = {}, gamePath = {}, packageName = {}, sha = {};
  bool prefix = false;
  // The version as taken, empty when the reply has none. The rows below accept only 1 to 64
  // printable ASCII characters.
  std::string version = {};
};

std::string With(const std::string& packageName, const std::string& more = "") {
  return R"({"path":"C:\\Games\\vexa\\game","gamePath":"http://h/g.7z","packageName":")" + packageName + "\"" + more +
         "}";
}

// 64 hexadecimal digits, with the third group of 16 in capitals so that case handling shows.
// substr(1) gives a 63-digit string, and adding "g" to that gives 64 characters with one that is
// not hexadecimal.
const std::string kSha = "0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789abcdef";

// A reply of exactly `size` bytes: a valid configuration padded with blanks in an extra member.
std::string Padded(std::size_t size) {
  // The blanks fill whatever the head and the closing two characters leave, so the result is
  // exactly `size` bytes long. `size` must be at least the head's length plus two.
  const std::string head = R"({"path":"p","gamePath":"g","packageName":"x.7z","pad":")";
  return head + std::string(size - head.size() - 2, ' ') + "\"}";
}

TEST(ConfigReplyTest, AManifestIsTakenWithItsDigestForANamedRelease) {
  // A manifest is taken only together with its digest and a version, as the refused rows of the
  // next test show.
  const ConfigReply r = ParseDownloadConfig(
      With("x.7z", R"(,"version":"2","manifest":"https://h/s/release-2.manifest","manifestSha256":")" + kSha + "\""));
  ASSERT_TRUE(r.config) << r.error;
  EXPECT_EQ(r.config->manifest, "https://h/s/release-2.manifest");
  // The manifest digest comes back in lower case, although kSha carries capitals. The package
  // digest in the table's "either case" row is kept exactly as sent.
  EXPECT_EQ(r.config->manifestSha256, "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef");
}

// Each row's body goes through ParseDownloadConfig on its own. The result must match the row:
// either every expected member or exactly the stated refusal.
TEST(ConfigReplyTest, EachReplyIsTakenOrRefusedWithItsReason) {
  // 200000 opening and 200000 closing brackets in an extra member. The parse must still succeed
  // and ignore that member, so nesting depth alone does not refuse a reply.
  const std::string deep = R"({"path":"p","gamePath":"g","packageName":"x.7z","deep":)" + std::string(200000, '[') +
                           std::string(200000, ']') + "}";
  // Taken rows come first, with an empty error, then the refused ones. Every taken packageName
  // comes back under "./cvn/". A refusal either quotes the JSON parser's message or gives the
  // code's own text for a rule it checks itself. Rows whose parser message ends in a column or
  // text that varies set prefix.
  const Reply cases[] = {
      {"plain", With("game.7z"), "", "C:\\Games\\vexa\\game", "http://h/g.7z", "./cvn/game.7z"},
      {"members in another order, others ignored",
       R"({"x":{"y":[1,null]},"packageName":"g.7z","news":"n","gamePath":"G","path":"P"})", "", "P", "G", "./cvn/g.7z"},
      {"blanks, line ends and a byte-order mark around it", "\xEF\xBB\xBF \r\n\t" + With("g.7z") + "\r\n", "",
       "C:\\Games\\vexa\\game", "http://h/g.7z", "./cvn/g.7z"},
      {"escapes resolved into UTF-8",
       R"({"path":"D:\/\u6e38\u620f","gamePath":"http://h/\u00e9\ud83d\ude00","packageName":"\u540d.7z"})", "",
       "D:/游戏", "http://h/é😀", "./cvn/名.7z"},
      {"a member given twice: the last counts", R"({"path":"a","path":"b","gamePath":"g","packageName":"x"})", "", "b",
       "g", "./cvn/x"},
      {"members among others",
       R"({"news":[1,2],"path":"C:\\Games\\vexa\\game","x":{"y":null},)"
       R"("gamePath":"http://127.0.0.1:1/pkg/game.7z","packageName":"game.7z"})",
       "", "C:\\Games\\vexa\\game", "http://127.0.0.1:1/pkg/game.7z", "./cvn/game.7z"},
      {"members in reverse order",
       R"({"packageName":"game.7z","gamePath":"http://127.0.0.1:1/pkg/game.7z",)"
       R"("path":"C:\\Games\\vexa\\game"})",
       "", "C:\\Games\\vexa\\game", "http://127.0.0.1:1/pkg/game.7z", "./cvn/game.7z"},
      {"package one folder down", R"({"path":"p","gamePath":"g","packageName":"sub/x.7z"})", "", "p", "g",
       "./cvn/sub/x.7z"},
      {"package in a sub-folder", With("sub/dir/x.7z"), "", "C:\\Games\\vexa\\game", "http://h/g.7z",
       "./cvn/sub/dir/x.7z"},
      {"dots that are names", With("...x/.y/./z.7z"), "", "C:\\Games\\vexa\\game", "http://h/g.7z",
       "./cvn/...x/.y/./z.7z"},
      {"SHA-256 in either case", With("x.7z", R"(,"packageSha256":")" + kSha + "\""), "", "C:\\Games\\vexa\\game",
       "http://h/g.7z", "./cvn/x.7z", kSha},
      {"deeply nested extra member", deep, "", "p", "g", "./cvn/x.7z"},
      {"exactly the longest reply", Padded(kMaxConfigReply), "", "p", "g", "./cvn/x.7z"},

      {"one byte longer", Padded(kMaxConfigReply + 1), std::string(kConfigTooLong)},
      {"empty", "",
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"an HTML page", "<html>busy</html>", "[json.exception.parse_error.101] parse error at line 1, column 1", "", "",
       "", "", true},
      {"a maintenance page", "<html>down for maintenance</html>",
       "[json.exception.parse_error.101] parse error at line 1, column 1", "", "", "", "", true},
      {"a line feed inside a string", "{\"path\":\"p\n\",\"gamePath\":\"g\",\"packageName\":\"x\"}",
       "[json.exception.parse_error.101] parse error at line 2, column 0: syntax error while parsing value - invalid "
       "string: "
       "control character U+000A (LF) must be escaped to \\u000A or \\n; last read: '\"p<U+000A>'"},
      {"cut short", With("x.7z").substr(0, 30), "[json.exception.parse_error.101] parse error at line 1, column 31", "",
       "", "", "", true},
      {"bytes after the document", With("x.7z") + "{}",
       "[json.exception.parse_error.101] parse error at line 1, column ", "", "", "", "", true},
      {"a comment", "/* c */" + With("x.7z"),
       "[json.exception.parse_error.101] parse error at line 1, column 1: syntax error while parsing value - invalid "
       "literal; "
       "last read: '/'"},
      {"not UTF-8", With("x\xC3.7z"), "[json.exception.parse_error.101] parse error at line 1, column ", "", "", "", "",
       true},
      {"an array", R"(["path","gamePath","packageName"])",
       "[json.exception.type_error.304] cannot use at() with array"},
      {"null", "null", "[json.exception.type_error.304] cannot use at() with null"},
      {"a string", R"("path")", "[json.exception.type_error.304] cannot use at() with string"},
      {"member missing", R"({"path":"p","packageName":"x.7z"})",
       "[json.exception.out_of_range.403] key 'gamePath' not found"},
      {"member is a number", R"({"path":"p","gamePath":7,"packageName":"x.7z"})",
       "[json.exception.type_error.302] type must be string, but is number"},
      {"member is null", R"({"path":null,"gamePath":"g","packageName":"x.7z"})",
       "[json.exception.type_error.302] type must be string, but is null"},
      {"member is an object", R"({"path":"p","gamePath":"g","packageName":{"n":"x"}})",
       "[json.exception.type_error.302] type must be string, but is object"},
      {"package climbs out", With("../../evil.7z"), "packageName has a \"..\" segment"},
      {"package climbs out later, Windows separators", With(R"(a\\..\\..\\evil.7z)"),
       "packageName has a \"..\" segment"},
      {"package ends in ..", With("sub/.."), "packageName has a \"..\" segment"},
      {"package absolute", With("/tmp/evil.7z"), "packageName is an absolute path"},
      {"package absolute, Windows separator", With(R"(\\evil.7z)"), "packageName is an absolute path"},
      {"package with a drive", With(R"(C:\\evil.7z)"), "packageName has a drive letter"},
      {"package with a NUL", With(R"(x.7z\u0000.txt)"), "packageName contains a NUL character"},
      {"SHA-256 too short", With("x.7z", R"(,"packageSha256":")" + kSha.substr(1) + "\""),
       "packageSha256 is not 64 hexadecimal digits"},
      {"SHA-256 of three digits", R"({"path":"p","gamePath":"g","packageName":"x.7z","packageSha256":"abc"})",
       "packageSha256 is not 64 hexadecimal digits"},
      {"SHA-256 not hex", With("x.7z", R"(,"packageSha256":")" + kSha.substr(1) + "g\""),
       "packageSha256 is not 64 hexadecimal digits"},
      {"a version", With("x.7z", R"(,"version":"2.0.1 [build 7]")"), "", "C:\\Games\\vexa\\game", "http://h/g.7z",
       "./cvn/x.7z", "", false, "2.0.1 [build 7]"},
      {"the longest version", With("x.7z", R"(,"version":")" + std::string(64, '~') + "\""), "",
       "C:\\Games\\vexa\\game", "http://h/g.7z", "./cvn/x.7z", "", false, std::string(64, '~')},
      {"a version too long", With("x.7z", R"(,"version":")" + std::string(65, 'v') + "\""),
       "version is not 1 to 64 printable characters"},
      {"an empty version", With("x.7z", R"(,"version":"")"), "version is not 1 to 64 printable characters"},
      {"a version with a line end", With("x.7z", R"(,"version":"1\n2")"),
       "version is not 1 to 64 printable characters"},
      {"a version beyond ASCII", With("x.7z", R"(,"version":"\u00e9")"), "version is not 1 to 64 printable characters"},
      {"a version that is a number", With("x.7z", R"(,"version":2)"),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"SHA-256 a number", With("x.7z", R"(,"packageSha256":12)"),
       "[json.exception.type_error.302] type must be string, but is number"},
      {"a manifest without its digest", With("x.7z", R"(,"version":"2","manifest":"http://h/s/release-2.manifest")"),
       "manifest and manifestSha256 go together"},
      {"a manifest digest without the manifest", With("x.7z", R"(,"version":"2","manifestSha256":")" + kSha + "\""),
       "manifest and manifestSha256 go together"},
      {"a manifest digest too short",
       With("x.7z", R"(,"version":"2","manifest":"http://h/s/m","manifestSha256":"abc")"),
       "manifestSha256 is not 64 hexadecimal digits"},
      {"a manifest address without a file",
       With("x.7z", R"(,"version":"2","manifest":"http://h/s/","manifestSha256":")" + kSha + "\""),
       "manifest is not a file's address"},
      {"a manifest without a version", With("x.7z", R"(,"manifest":"http://h/s/m","manifestSha256":")" + kSha + "\""),
       "manifest needs version"},
  };
  for (const Reply& c : cases) {
    SCOPED_TRACE(c.what);
    const ConfigReply r = ParseDownloadConfig(c.body);
    // A taken reply must carry no error. None of these rows has a manifest, so both manifest
    // members are expected to be empty.
    if (c.error.empty()) {
      ASSERT_TRUE(r.config) << r.error;
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(r.config->path, c.path);
      EXPECT_EQ(r.config->gamePath, c.gamePath);
      EXPECT_EQ(r.config->packageName, c.packageName);
      EXPECT_EQ(r.config->packageSha256, c.sha);
      EXPECT_EQ(r.config->version, c.version);
      EXPECT_EQ(r.config->manifest, "");
      EXPECT_EQ(r.config->manifestSha256, "");
    } else {
      // A refused reply gives no configuration at all, only the reason.
      EXPECT_FALSE(r.config);
      // In prefix rows the column and the text after it depend on where the bad byte falls, so
      // only the leading part is compared.
      if (c.prefix) {
        EXPECT_TRUE(r.error.starts_with(c.error)) << r.error;
      } else {
        EXPECT_EQ(r.error, c.error);
      }
    }
  }
}

// The member "launcher": a well-formed one is taken; a malformed one refuses only itself, the
// configuration stands without it.
TEST(ConfigReplyTest, TheLauncherMemberIsTakenOrRefusedAloneWithItsReason) {
  // Mixed case on purpose: the launcher's digest is expected back exactly as sent, capitals
  // included.
  const std::string sha = "ABCDEF0123456789abcdef0123456789ABCDEF0123456789abcdef0123456789";
  // Builds the member's object. build and url are pasted in as raw JSON, so a row can pass a
  // quoted string, a number or a fraction. An empty digest stands for the valid `sha`.
  const auto member = [&](const std::string& build, const std::string& url = "\"https://cdn.example/l/cvn_lx.exe\"",
                          const std::string& digest = "") {
    return R"({"build":)" + build + R"(,"url":)" + url + R"(,"sha256":")" + (digest.empty() ? sha : digest) + "\"}";
  };
  // Builds are taken from 1 to 2147483647, the largest 32-bit signed value. 0, 2147483648,
  // 18446744073709551615, -2, 2.0 and "2" all get this refusal.
  const std::string badBuild = "its build is not a whole number from 1 to 2147483647";
  const std::string badUrl = "its url is not an http or https address with a host";
  const std::string badSha = "its sha256 is not 64 hexadecimal digits";
  // build 0 also means "nothing taken", which works because a build of 0 is itself refused. url
  // defaults to the address that member() writes.
  struct Case {
    const char* what;
    std::string launcher;  // the member's JSON text, empty: no member
    std::uint32_t build;   // taken: its build (0: none taken)
    std::string refusal = {};
    std::string url = "https://cdn.example/l/cvn_lx.exe";
  } cases[] = {
      {"no member", "", 0},
      {"build 2", member("2"), 2},
      {"the highest build", member("2147483647"), 2147483647},
      {"other members ignored", R"({"notes":[1],"build":7,"sha256":")" + sha + R"(","url":"http://h:8/x"})", 7, "",
       "http://h:8/x"},
      {"build 0", member("0"), 0, badBuild},
      {"build past the highest", member("2147483648"), 0, badBuild},
      {"a build far past any", member("18446744073709551615"), 0, badBuild},
      {"a negative build", member("-2"), 0, badBuild},
      {"a fractional build", member("2.0"), 0, badBuild},
      {"the build as text", member("\"2\""), 0, badBuild},
      {"no build", R"({"url":"http://h/x","sha256":")" + sha + "\"}", 0, badBuild},
      {"an ftp address", member("2", "\"ftp://h/x\""), 0, badUrl},
      {"an address without a host", member("2", "\"https:///x\""), 0, badUrl},
      {"an address with a blank", member("2", "\"http://h/a b\""), 0, badUrl},
      {"an address with a line end", member("2", "\"http://h/a\\nb\""), 0, badUrl},
      {"an address that is a number", member("2", "7"), 0, badUrl},
      {"a digest one short", member("2", "\"http://h/x\"", sha.substr(1)), 0, badSha},
      {"a digest not hex", member("2", "\"http://h/x\"", sha.substr(1) + "g"), 0, badSha},
      {"an array", "[2]", 0, "it is not an object"},
      {"null", "null", 0, "it is not an object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole reply is taken in every row. A bad "launcher" member only sets launcherRefusal and
    // leaves launcher empty, and a reply with no such member leaves both empty.
    const ConfigReply r = ParseDownloadConfig(With("x.7z", c.launcher.empty() ? "" : R"(,"launcher":)" + c.launcher));
    ASSERT_TRUE(r.config) << r.error;
    EXPECT_EQ(r.config->packageName, "./cvn/x.7z");
    EXPECT_EQ(r.config->launcherRefusal, c.refusal);
    // ASSERT, not EXPECT, so that the dereferences below never run on an empty launcher.
    ASSERT_EQ(r.config->launcher.has_value(), c.build != 0);
    if (c.build == 0) continue;
    // Only rows with a taken build get here. Each expects the shared digest and either its own url
    // or the default one.
    EXPECT_EQ(r.config->launcher->build, c.build);
    EXPECT_EQ(r.config->launcher->url, c.url);
    EXPECT_EQ(r.config->launcher->sha256, sha);
  }
}

}  // namespace
}  // namespace cvn
