// cvn-publish check: a launcher file's deployment as that launcher meets it, one line per step,
// against a local publisher whose mistakes are the ones players meet. Signatures by the real
// minisign tool.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>

#include "net/Sha256.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_fixture.h"
#include "support/minisign.h"

namespace cvn {
namespace {

using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

// The tool under test is the cvn-publish binary in the build folder; every run below starts it as
// a child process and reads its stdout, stderr and exit code.
std::string PublishTool() { return std::string(CVN_BUILD_DIR) + "/cvn-publish"; }

// Both launcher copies get this path as their configuration address, and the signature is fetched
// from this path with ".minisig" appended.
constexpr const char* kConfigPath = "/package/vexa/PCDownloadCfg.json";
constexpr const char* kPackagePath = "/pkg/game.7z";
// This is a web server's stock 404 page. The publisher answers with it for any path it does not
// serve, and in one case serves it as the configuration itself, so the tool has to recognise an
// HTML reply.
const std::string kNginx404 =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";
// Six fixed header bytes come before the 100,000 bytes from RandomBytes. The good package-size
// line therefore expects 100,006 bytes, and the good configuration's digest covers all of them.
const std::string kPackage = std::string("7z\xBC\xAF\x27\x1C", 6) + test::RandomBytes(100'000, 7);

// What the publisher serves.
struct Served {
  // The publisher sends this body at the configuration path with configStatus as its HTTP status,
  // whatever the body is.
  std::string config;
  int configStatus = 200;
  std::optional<std::string> signature;  // none: nginx's 404 page
  bool packageThere = true;
  // Passed to HttpServer::File; when false, the package reply ignores range requests, which the
  // check's ranges step reports.
  bool honourRanges = true;
};

// A publisher on 127.0.0.1 serving whatever `Served` says at the moment.
class Publisher {
 public:
  // The handler serves requests while the test may call Serve, so every read of served_ takes
  // mutex_ and each request sees one whole Served.
  Publisher()
      : server_([this](const HttpRequest& request) {
          std::lock_guard lock(mutex_);
          const std::string target = request.target;
          if (target == kConfigPath) return HttpServer::Text(served_.config, served_.configStatus);
          // Without a signature the path falls through to the 404 page, the reply a player gets
          // when the .minisig file was not uploaded.
          if (target == std::string(kConfigPath) + ".minisig" && served_.signature) {
            return HttpServer::Text(*served_.signature);
          }
          if (target == kPackagePath && served_.packageThere) {
            return HttpServer::File(request, kPackage, served_.honourRanges);
          }
          // Every other path, and the package path when packageThere is false, gets the 404 page
          // with status 404.
          return HttpServer::Text(kNginx404, 404);
        }) {}

  // Replaces the whole state at once under the lock; the test calls it once per case, before it
  // runs the tool.
  void Serve(Served served) {
    std::lock_guard lock(mutex_);
    served_ = std::move(served);
  }
  std::string Url(const std::string& path) const { return server_.Url(path); }

 private:
  std::mutex mutex_;
  Served served_;
  HttpServer server_;  // last: it stops before what its handler reads goes
};

// Hex SHA-256 of the bytes, in the form the configuration's packageSha256 and the launcher
// member's sha256 carry.
std::string Sha(const std::string& bytes) {
  Sha256 sha;
  sha.Update(bytes);
  return sha.Hex();
}

// Takes the digits after "timestamp:" in a signature's trusted comment, which the signature line
// prints. With no match the expectation fails and the empty string is returned instead of reading
// an unmatched group.
std::string TimestampOf(const std::string& signature) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(signature, m, std::regex("trusted comment: timestamp:(\\d+)"))) << signature;
  return m.size() > 1 ? m[1].str() : "";
}

// `config` (a JSON object) with the member "launcher" added.
std::string WithLauncher(std::string config, const std::string& member) {
  // Inserts before the last character, so the config must end in its closing brace: {"a":1}
  // becomes {"a":1,"launcher":M}.
  config.insert(config.size() - 1, ",\"launcher\":" + member);
  return config;
}

// Where a line's verdict begins.
constexpr std::size_t kVerdictColumn = 17;

// One deployment mistake: the launcher copy that checks it, and how it turns the good publication
// into the faulty one.
struct CheckCase {
  const char* name;
  bool keyed = true;  // the launcher carries the publisher key
  // Turns the good publication into this case's; gives the lines that differ from the good run's
  // (step -> whole line).
  std::function<std::map<std::string, std::string>(Served&)> arrange;
};

// Each test gets a temporary folder, two minisign keys and a running publisher. SetUp writes two
// launcher copies that both point at the publisher's configuration; one carries the publisher key
// and the other has that string empty.
class PublishCheck : public testing::Test {
 protected:
  void SetUp() override {
    if (test::MinisignPath().empty()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
    key_ = test::MakeMinisignKey(dir_.path(), "publisher");
    other_ = test::MakeMinisignKey(dir_.path(), "other");
    // String 155 gets the configuration address and string 172 the publisher key line; the unkeyed
    // case's signature line names string 172 as the missing key.
    test::MakeLauncherCopy(dir_ / "keyed/cvn_lx.exe", {{155, publisher_.Url(kConfigPath)}, {172, key_.publicKeyLine}});
    test::MakeLauncherCopy(dir_ / "plain/cvn_lx.exe", {{155, publisher_.Url(kConfigPath)}, {172, ""}});
  }

  // Writes the body to one fixed file in the temp folder, signs that file with minisign and
  // returns the signature text. Each call overwrites the file, so signatures are made one at a
  // time.
  std::string Sign(const std::string& body, const test::MinisignKey& key) {
    const std::string file = dir_ / "PCDownloadCfg.json";
    test::WriteFile(file, body);
    return test::MinisignSign(key, file);
  }

  test::TempDir dir_{"publish-check"};
  test::MinisignKey key_, other_;
  // Declared after dir_, so it is destroyed first and its server stops before the folder goes.
  Publisher publisher_;
};

// The good deployment's table, line by line.
std::vector<std::pair<std::string, std::string>> GoodLines(const std::string& configUrl, const std::string& keyId,
                                                           const std::string& config, const std::string& timestamp,
                                                           const std::string& packageUrl) {
  // Each pair is a step name and its line, with the verdict starting at column 17 after the
  // space-padded step name. An empty line means the step prints nothing unless a case supplies a
  // line for it.
  return {
      {"launcher file", "launcher file    ok (configuration at " + configUrl + ", publisher key " + keyId + ")"},
      {"configuration", "configuration    ok (" + std::to_string(config.size()) + " bytes)"},
      {"signature", "signature        ok (timestamp " + timestamp + ")"},
      {"members", "members          ok"},
      {"digest member", "digest member    ok"},
      {"version member", "version member   ok"},
      {"launcher member", ""},  // none without the member "launcher"
      {"package head", "package head     ok (" + packageUrl + ")"},
      {"package size", "package size     ok (" + std::to_string(kPackage.size()) + " bytes)"},
      {"7z archive", "7z archive       ok"},
      {"ranges", "ranges           ok"},
  };
}

TEST_F(PublishCheck, EachMistakeNamesItsCause) {
  const std::string packageUrl = publisher_.Url(kPackagePath);
  // The good publication is version 1.4 with the package address and its digest, signed with key_
  // just below.
  const std::string good = test::ConfigJson({.gamePath = packageUrl, .packageSha256 = Sha(kPackage), .version = "1.4"});
  const std::string goodSignature = Sign(good, key_);
  const std::string configUrl = publisher_.Url(kConfigPath);
  // The verdict of every step that needs a parsed configuration when none could be fetched.
  const std::string notChecked = "not checked: no configuration";
  // No handler serves this path, so a launcher member pointing here gets the 404 page.
  const std::string launcherUrl = publisher_.Url("/pkg/cvn_lx-2.exe");
  const std::vector<CheckCase> cases = {
      {"a good deployment", true, [](Served&) { return std::map<std::string, std::string>{}; }},
      {"the configuration edited and not signed again", true,
       [&](Served& s) {
         // Only the version changes while the old body's signature stays, so the signature check
         // fails. "1.5" has the length of "1.4", yet the size line is still rebuilt from the new
         // body.
         s.config = test::ConfigJson({.gamePath = packageUrl, .packageSha256 = Sha(kPackage), .version = "1.5"});
         return std::map<std::string, std::string>{
             {"configuration", "configuration    ok (" + std::to_string(s.config.size()) + " bytes)"},
             {"signature", "signature        the signature does not match the configuration"}};
       }},
      {"signed with another key", true,
       [&](Served& s) {
         // The same body is signed by the other key, so the bytes match and only the key id
         // differs; the line names both ids.
         s.signature = Sign(good, other_);
         return std::map<std::string, std::string>{
             {"signature",
              "signature        the signature's key id " + other_.keyId + " is not the publisher key's " + key_.keyId}};
       }},
      {"the signature not uploaded", true,
       [&](Served& s) {
         s.signature.reset();
         return std::map<std::string, std::string>{{"signature", "signature        no signature (HTTP 404)"}};
       }},
      {"nginx's 404 page for the configuration", true,
       [&](Served& s) {
         // The configuration itself is the 404 page, so every later step is reported as not
         // checked, each giving the first thing it lacks.
         s.config = kNginx404;
         s.configStatus = 404;
         std::map<std::string, std::string> lines = {
             {"configuration",
              "configuration    HTTP 404 (not found: no file at this address); the reply is an HTML page"}};
         for (const char* step : {"signature", "members", "digest member", "version member"}) {
           // Pads the step name out to the verdict column: "signature" has 9 characters, so 8
           // spaces follow before the verdict.
           lines[step] = std::string(step) + std::string(kVerdictColumn - std::string(step).size(), ' ') + notChecked;
         }
         lines["package head"] = "package head     not checked: no package address";
         lines["package size"] = "package size     not checked: no package address";
         lines["7z archive"] = "7z archive       not checked: no package address";
         lines["ranges"] = "ranges           not checked: no package";
         return lines;
       }},
      {"a launcher member the launcher refuses", true,
       [&](Served& s) {
         // Build 0 is outside the accepted range of 1 to 2147483647. The body is signed again so
         // that only the launcher member line fails.
         s.config =
             WithLauncher(good, R"({"build":0,"url":")" + launcherUrl + R"(","sha256":")" + Sha(kPackage) + "\"}");
         // A fresh signature carries its own timestamp, so the expected signature line reads it
         // from this signature rather than from the good one.
         s.signature = Sign(s.config, key_);
         return std::map<std::string, std::string>{
             {"configuration", "configuration    ok (" + std::to_string(s.config.size()) + " bytes)"},
             {"signature", "signature        ok (timestamp " + TimestampOf(*s.signature) + ")"},
             {"launcher member", "launcher member  refused: its build is not a whole number from 1 to 2147483647"}};
       }},
      {"a launcher build that is not uploaded", true,
       [&](Served& s) {
         // A valid build whose file is not served, so the line reports the 404 from the launcher
         // address.
         s.config =
             WithLauncher(good, R"({"build":2,"url":")" + launcherUrl + R"(","sha256":")" + Sha(kPackage) + "\"}");
         s.signature = Sign(s.config, key_);
         return std::map<std::string, std::string>{
             {"configuration", "configuration    ok (" + std::to_string(s.config.size()) + " bytes)"},
             {"signature", "signature        ok (timestamp " + TimestampOf(*s.signature) + ")"},
             {"launcher member", "launcher member  build 2 at " + launcherUrl +
                                     ": HTTP 404 (not found: no file at this address); the reply is an HTML page"}};
       }},
      {"a server that ignores ranges", true,
       [&](Served& s) {
         // The package is then sent whole with status 200 in reply to a range request, as the
         // ranges line states.
         s.honourRanges = false;
         return std::map<std::string, std::string>{
             {"ranges",
              "ranges           the server ignores range requests (HTTP 200 with the whole package): a cut download "
              "starts over from its first byte, and the package comes over one connection"}};
       }},
      {"the package's address wrong", true,
       [&](Served& s) {
         // The package path falls through to the 404 page, leaving the size, archive and ranges
         // steps with no package to check.
         s.packageThere = false;
         return std::map<std::string, std::string>{
             {"package head",
              "package head     HTTP 404 (not found: no file at this address); the reply is an HTML page"},
             {"package size", "package size     not checked: no package"},
             {"7z archive", "7z archive       not checked: no package"},
             {"ranges", "ranges           not checked: no package"}};
       }},
      {"unsigned, without the digest", false,
       [&](Served& s) {
         // This body has no packageSha256 and is checked with the unkeyed copy. The good signature
         // is still served, but the launcher has no key, so the signature step passes.
         s.config = test::ConfigJson({.gamePath = packageUrl, .version = "1.4"});
         return std::map<std::string, std::string>{
             {"launcher file", "launcher file    ok (configuration at " + configUrl + ", no publisher key)"},
             {"configuration", "configuration    ok (" + std::to_string(s.config.size()) + " bytes)"},
             {"signature",
              "signature        ok (not signed: the launcher has no publisher key (string 172) and takes any "
              "configuration)"},
             {"digest member",
              "digest member    no packageSha256: a cut download starts over from its first byte, and a changed "
              "package is not told from the installed one"}};
       }},
  };
  // Each case starts from the good publication, so it changes only what its arrange function
  // touches.
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    Served served{good, 200, goodSignature};
    const std::map<std::string, std::string> changed = c.arrange(served);
    publisher_.Serve(served);
    std::string expected;
    bool allOk = true;
    // Builds the expected stdout in the good table's order. A case's line replaces the good one,
    // and a step with an empty good line and no case line prints nothing.
    for (const auto& [step, line] : GoodLines(configUrl, key_.keyId, good, TimestampOf(goodSignature), packageUrl)) {
      const auto it = changed.find(step);
      if (it == changed.end() && line.empty()) continue;
      expected += (it == changed.end() ? line : it->second) + "\n";
      // The run counts as all ok only if the verdict of every replaced line, read from column 17,
      // starts with "ok". The unsigned case's signature line does but its digest line does not, so
      // that case expects exit code 1.
      allOk = allOk && (it == changed.end() || it->second.substr(kVerdictColumn).starts_with("ok"));
    }
    const std::string file = dir_ / (c.keyed ? "keyed/cvn_lx.exe" : "plain/cvn_lx.exe");
    // The whole table goes to stdout and nothing to stderr; the exit code is 0 when every line is
    // ok and 1 otherwise.
    const test::ProcessResult r = test::RunProcess({PublishTool(), "check", file});
    EXPECT_EQ(r.out, expected);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.exitCode, allOk ? 0 : 1);
  }
}

TEST(PublishCheckUsage, WrongCallsAndTheHelp) {
  // A missing or an extra argument is a wrong call and gives exit code 2, unlike the 1 of a failed
  // check.
  EXPECT_EQ(test::RunProcess({PublishTool(), "check"}).exitCode, 2);
  EXPECT_EQ(test::RunProcess({PublishTool(), "check", "a", "b"}).exitCode, 2);
  const test::ProcessResult help = test::RunProcess({PublishTool(), "--help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_NE(help.out.find("cvn-publish check FILE"), std::string::npos);
  // A file that is no launcher: the first line says why, every other step is not checked.
  test::TempDir dir("publish-check-usage");
  // A file that cannot be read as a launcher still gets the whole table with exit code 1, and the
  // last step, ranges, names the unusable launcher file as its reason.
  test::WriteFile(dir / "not-a-launcher", "plain text");
  const test::ProcessResult r = test::RunProcess({PublishTool(), "check", dir / "not-a-launcher"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_TRUE(r.out.starts_with("launcher file    ")) << r.out;
  EXPECT_NE(r.out.find("\nranges           not checked: no usable launcher file\n"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cvn
