// A launcher that carries a publisher key takes only a configuration signed with it: real
// launcher runs in a temporary HOME against a local server, with signatures made by the real
// minisign tool. A refused configuration ends the start-up exactly as a failed fetch does, and
// leaves exactly what a failed fetch leaves.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>

#include "platform/registry.h"
#include "support/archives.h"
#include "support/launcher_fixture.h"
#include "support/minisign.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using test::HttpRequest;
using test::HttpResponse;
using test::HttpServer;

constexpr const char* kConfigPath = "/package/vexa/PCDownloadCfg.json";
constexpr std::u16string_view kTimestampsKey = u"SOFTWARE\\vexa\\cvn\\SignedConfig";
const std::string kSha = "5f0c1e0b3c2d4a5968778695a4b3c2d1e0f00112233445566778899aabbccdd0";
const std::string kSigned = test::ConfigJson({.packageSha256 = kSha});
const std::string kWithoutDigest = test::ConfigJson();

// The publisher's key pair and another one, made once by the tool, and signing with either.
struct Signer {
  test::TempDir dir{"signer"};
  test::MinisignKey key = test::MakeMinisignKey(dir.path(), "publisher");
  test::MinisignKey other = test::MakeMinisignKey(dir.path(), "other");

  // The tool's signature of `body` as the file PCDownloadCfg.json (the name its trusted comment
  // gives by default).
  std::string Sign(const std::string& body, bool legacy = false, const std::string& comment = "",
                   bool byOther = false) const {
    const std::string file = dir / "PCDownloadCfg.json";
    test::WriteFile(file, body);
    return test::MinisignSign(byOther ? other : key, file, legacy, comment);
  }
};

const Signer& TheSigner() {
  static const Signer signer;
  return signer;
}

// What the local publisher serves and what the player's machine holds before the start.
struct Publication {
  std::string config = kSigned;
  int configStatus = 200;
  std::optional<std::string> signature;   // none: 404
  std::optional<std::string> keyString;   // string 172 when not the publisher's key line
  std::optional<std::uint64_t> accepted;  // the highest timestamp accepted before
};

struct SignedCase {
  const char* name;
  // Sets the publication; gives the expected "cfg check err:" reason, empty when it starts.
  std::function<std::string(Publication&, const Signer&)> arrange;
};

void PrintTo(const SignedCase& c, std::ostream* os) { *os << c.name; }

// Runs `f` with this process's HOME set to `home`, so the registry calls read that HOME's hives.
template <class F>
auto WithHome(const std::string& home, F f) {
  const std::string saved = std::getenv("HOME");
  ::setenv("HOME", home.c_str(), 1);
  struct Restore {
    std::string value;
    ~Restore() { ::setenv("HOME", value.c_str(), 1); }
  } restore{saved};
  return f();
}

std::string TimestampOf(const std::string& signature) {
  std::smatch m;
  EXPECT_TRUE(std::regex_search(signature, m, std::regex("trusted comment: timestamp:(\\d+)"))) << signature;
  return m.size() > 1 ? m[1].str() : "";
}

class SignedConfig : public test::LauncherTest, public testing::WithParamInterface<SignedCase> {
 protected:
  SignedConfig() : LauncherTest("signed-home") {}

  // The publisher serves `p`'s configuration and its signature, or 404 for the signature.
  void Publish(const Publication& p) {
    publisher_.SetConfigReply(HttpServer::Text(p.config, p.configStatus));
    publisher_.Route(std::string(kConfigPath) + ".minisig", [signature = p.signature](const HttpRequest&) {
      return signature ? HttpServer::Text(*signature) : HttpServer::Text("<html><h1>404 Not Found</h1></html>", 404);
    });
  }

  void SetUp() override {
    LauncherTest::SetUp();
    if (test::MinisignPath().empty()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
  }

  // A HOME with the game installed, the earlier accepted timestamp if any, and a launcher copy
  // in Downloads with the publisher key, whose configuration comes from `configUrl`.
  std::string Prepare(const test::TempDir& home, const Publication& p, const std::string& configUrl) {
    test::WriteFile(home / "Games/vexa/game/cvn.exe", "the game");
    if (p.accepted) {
      WithHome(home.path(), [&] {
        EXPECT_TRUE(reg::CreateKey(reg::Root::kLocalMachine, kTimestampsKey));
        return reg::SetValue(reg::Root::kLocalMachine, kTimestampsKey, text16(TheSigner().key.keyId),
                             reg::StringValue(text16(std::to_string(*p.accepted))));
      });
    }
    const std::string exe = home / "Downloads/cvn_lx.exe";
    // Reports go to the closed port: the publisher sees the configuration's requests alone.
    test::MakeLauncherCopy(exe, {{155, configUrl},
                                 {154, closed_.Url("/log/log")},
                                 {148, "about:blank"},
                                 {test::kPausesString, pauses_},
                                 {172, p.keyString.value_or(TheSigner().key.publicKeyLine)}});
    return exe;
  }

  static std::u16string text16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

  test::LauncherResult RunIn(const test::TempDir& home, const std::string& exe) {
    return test::RunLauncherClosingItsWindow({exe}, Options(exe, {{"HOME", home.path()}}), x_);
  }

  // Everything below a HOME, with the parts that differ from run to run made alike: log file
  // names (they hold the time), launcher copies (their strings differ).
  static std::map<std::string, std::string> Leftovers(const test::TempDir& home) {
    std::map<std::string, std::string> out;
    static const std::regex kLogName(R"((.*/logs/)cvn_lx_log_\d{12}_\d{3}\.log)");
    for (auto [name, content] : test::TreeOf(home.path())) {
      std::smatch m;
      if (std::regex_match(name, m, kLogName)) {
        out[m[1].str() + "LOG"] = "<log>";
      } else if (name.ends_with("cvn_lx.exe")) {
        out[name] = "<launcher>";
      } else {
        out[name] = std::move(content);
      }
    }
    return out;
  }

  static std::vector<std::string> AfterCheckStart(const test::TempDir& home) {
    const auto log = test::LogRecords(home / "Games/vexa/cvn/cvn/logs");
    const auto start = std::find(log.begin(), log.end(), "cfg check start");
    EXPECT_NE(start, log.end());
    return start == log.end() ? std::vector<std::string>{} : std::vector<std::string>(start + 1, log.end());
  }
};

TEST_P(SignedConfig, OnlyAConfigurationSignedWithThePublisherKeyStarts) {
  const SignedCase& c = GetParam();
  Publication p;
  const std::string reason = c.arrange(p, TheSigner());
  Publish(p);
  const test::TempDir& home = home_;
  const auto r = RunIn(home, Prepare(home, p, publisher_.Url(kConfigPath)));
  EXPECT_FALSE(r.timedOut);
  auto after = AfterCheckStart(home);

  if (reason.empty()) {
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.windowShown);
    const std::string timestamp = TimestampOf(*p.signature);
    const std::vector<std::string> expected = {"cfg signature ok:key " + TheSigner().key.keyId +
                                                   " timestamp:" + timestamp,
                                               "check path:C:\\Games\\vexa\\game",
                                               "check gamePath:http://127.0.0.1:1/pkg/game.7z",
                                               "check packageName:./cvn/game.7z", "cfg check end"};
    ASSERT_GE(after.size(), expected.size()) << testing::PrintToString(after);
    after.resize(expected.size());
    EXPECT_EQ(after, expected);
    const auto kept = WithHome(home.path(), [&] {
      return reg::GetValue(reg::Root::kLocalMachine, kTimestampsKey, text16(TheSigner().key.keyId));
    });
    EXPECT_EQ(kept, reg::StringValue(text16(timestamp)));
    std::vector<std::string> targets;
    for (const auto& req : publisher_.Requests()) targets.push_back(req.target);
    EXPECT_EQ(targets, (std::vector<std::string>{kConfigPath, std::string(kConfigPath) + ".minisig"}));
    return;
  }

  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_FALSE(r.windowShown);
  EXPECT_EQ(after, std::vector<std::string>{"cfg check err:" + reason});
  // The same start against a configuration server that cannot be reached leaves the same.
  test::TempDir reference("signed-reference");
  const auto failedFetch = RunIn(reference, Prepare(reference, p, closed_.Url(kConfigPath)));
  ASSERT_EQ(failedFetch.exitCode, 1) << failedFetch.err;
  ASSERT_EQ(AfterCheckStart(reference), std::vector<std::string>{"cfg check err:Couldn't connect to server"});
  const auto left = Leftovers(home), leftByFailedFetch = Leftovers(reference);
  EXPECT_TRUE(left == leftByFailedFetch) << testing::PrintToString(test::NamesOf(left))
                                         << "\nwhere a failed fetch leaves\n"
                                         << testing::PrintToString(test::NamesOf(leftByFailedFetch));
}

// `signature` with line `index` replaced by what `change` makes of it.
std::string WithLine(std::string signature, int index, const std::function<void(std::string&)>& change) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < signature.size()) {
    const std::size_t end = signature.find('\n', pos);
    lines.push_back(signature.substr(pos, end - pos));
    pos = end == std::string::npos ? signature.size() : end + 1;
  }
  change(lines.at(static_cast<std::size_t>(index)));
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

const std::string kOwnComment = "timestamp:1700000000\tfile:PCDownloadCfg.json";

// What nginx answers for a file it does not have.
const std::string kNginxNotFound =
    "<html>\r\n<head><title>404 Not Found</title></head>\r\n<body>\r\n<center><h1>404 Not Found</h1></center>\r\n"
    "<hr><center>nginx/1.22.1</center>\r\n</body>\r\n</html>\r\n";

INSTANTIATE_TEST_SUITE_P(
    Table, SignedConfig,
    testing::Values(
        SignedCase{"GoodPrehashed",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned);
                     EXPECT_NE(p.signature->find("\thashed\n"), std::string::npos) << "the tool's default is ED";
                     return "";
                   }},
        SignedCase{"GoodLegacy",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, true);
                     EXPECT_EQ(p.signature->find("hashed"), std::string::npos) << "the tool's -l is Ed";
                     return "";
                   }},
        SignedCase{"SameTimestampAsTheLastAccepted",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, false, kOwnComment);
                     p.accepted = 1700000000;
                     return "";
                   }},
        SignedCase{"NoSignature", [](Publication&, const Signer&) { return "no signature (HTTP 404)"; }},
        // A configuration the server does not have: its error page is refused for its status,
        // with or without a signature beside it; a good body with an error status still starts.
        SignedCase{"ConfigurationNotFound",
                   [](Publication& p, const Signer&) {
                     p.config = kNginxNotFound;
                     p.configStatus = 404;
                     return "HTTP 404";
                   }},
        SignedCase{"ConfigurationNotFoundSignatureThere",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned);
                     p.config = kNginxNotFound;
                     p.configStatus = 404;
                     return "HTTP 404";
                   }},
        SignedCase{"SignedConfigurationWithAnErrorStatus",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned);
                     p.configStatus = 500;
                     return "";
                   }},
        SignedCase{"SignedByAnotherKey",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, false, "", true);
                     return "the signature's key id " + s.other.keyId + " is not the publisher key's " + s.key.keyId;
                   }},
        SignedCase{"OneBodyByteChanged",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned);
                     p.config[p.config.find("game.7z")] = 'G';
                     return "the signature does not match the configuration";
                   }},
        SignedCase{"TrustedCommentChanged",
                   [](Publication& p, const Signer& s) {
                     p.signature = WithLine(s.Sign(kSigned, false, kOwnComment), 2,
                                            [](std::string& l) { l.replace(l.find("1700000000"), 10, "1900000000"); });
                     return "the trusted comment's signature does not match";
                   }},
        SignedCase{"GlobalSignatureBroken",
                   [](Publication& p, const Signer& s) {
                     p.signature = WithLine(s.Sign(kSigned), 3, [](std::string& l) { l[5] = l[5] == 'A' ? 'B' : 'A'; });
                     return "the trusted comment's signature does not match";
                   }},
        SignedCase{"OlderThanTheLastAccepted",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, false, kOwnComment);
                     p.accepted = 1700000001;
                     return "the signature's timestamp 1700000000 is older than the last accepted 1700000001";
                   }},
        SignedCase{"NoTimestamp",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, false, "file:PCDownloadCfg.json");
                     return "the trusted comment has no timestamp";
                   }},
        SignedCase{"FileNamesAnotherFile",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned, false, "timestamp:1700000000\tfile:OldDownloadCfg.json");
                     return "the trusted comment names the file \"OldDownloadCfg.json\", not \"PCDownloadCfg.json\"";
                   }},
        SignedCase{"SignedWithoutPackageSha256",
                   [](Publication& p, const Signer& s) {
                     p.config = kWithoutDigest;
                     p.signature = s.Sign(kWithoutDigest);
                     return "the signed configuration has no packageSha256";
                   }},
        SignedCase{"SignatureOver4KiB",
                   [](Publication& p, const Signer& s) {
                     p.signature = WithLine(s.Sign(kSigned), 0, [](std::string& l) { l += std::string(4096, 'x'); });
                     return "the signature is longer than 4096 bytes";
                   }},
        SignedCase{"SignatureMalformed",
                   [](Publication& p, const Signer& s) {
                     p.signature = WithLine(s.Sign(kSigned), 1, [](std::string& l) { l.pop_back(); });
                     return "the signature is malformed: line 2 is not base64 of 74 bytes";
                   }},
        SignedCase{"PublisherKeyMalformed",
                   [](Publication& p, const Signer& s) {
                     p.signature = s.Sign(kSigned);
                     p.keyString = s.key.publicKeyLine.substr(0, 40);
                     return "the publisher key (string 172) is not base64 of 42 bytes";
                   }}),
    [](const testing::TestParamInfo<SignedCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace cvn
