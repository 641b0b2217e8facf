// Event reports against local servers: the request as the report server receives it, byte for
// byte, its signature, the signing key taken from the launcher's resources, and servers that
// fail, stall or present a certificate nobody vouches for.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <chrono>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "net/DownloadEngine.h"
#include "net/Identity.h"
#include "net/Md5.h"
#include "platform/resources.h"
#include "platform/sysinfo.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/launcher_fixture.h"
#include "support/tls_server.h"

namespace cvn {
namespace {

using namespace std::chrono_literals;
using test::HttpResponse;
using test::HttpServer;

constexpr char kKey[] = CVN_REPORT_KEY;

struct Signed {
  std::string udid;
  std::string sign;
};

// Checks a report body byte for byte: only the identifier and the signature are free, and the
// signature must be the MD5 of the identifier followed by `key`.
Signed ExpectBody(const std::string& body, const std::string& type, const std::string& osName,
                  const std::string& macAddr, const std::string& key = kKey) {
  static const std::regex free(
      R"(&udid=(\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\})&.*&sign=([0-9a-f]{32})$)");
  std::smatch m;
  if (!std::regex_search(body, m, free)) {
    ADD_FAILURE() << "no identifier or signature in: " << body;
    return {};
  }
  const Signed s{m[1], m[2]};
  EXPECT_EQ(body, "type=" + type + "&device_model=d&os_ver=o&os_name=" + osName + "&mac_addr=" + macAddr +
                      "&udid=" + s.udid + "&app_ver=1.0.0&network=wifi&platform_tag=flash_launch&sign=" + s.sign);
  EXPECT_EQ(s.sign, Md5Hex(s.udid + key)) << "signature of " << s.udid;
  EXPECT_EQ(body.find(key), std::string::npos) << "the key is never sent";
  return s;
}

class ReportTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = std::make_unique<test::TempDir>("report");
    test::MakeLauncherCopy(*dir_ / "cvn_lx.exe");
  }
  static void TearDownTestSuite() { dir_.reset(); }

  void SetUp() override { res::UseModuleFile(*dir_ / "cvn_lx.exe"); }
  void TearDown() override {
    sysinfo::SetVersionForTesting(std::nullopt);
    sysinfo::SetNetClassFolderForTesting("");
  }

  // A stand-in /sys/class/net with loopback, a wireless adapter and, if asked, one wired one.
  void UseAdapters(bool withWired) {
    net_ = std::make_unique<test::TempDir>("net");
    auto adapter = [&](const std::string& name, const char* index, const char* type, const char* address) {
      test::WriteFile(*net_ / (name + "/ifindex"), std::string(index) + "\n");
      test::WriteFile(*net_ / (name + "/type"), std::string(type) + "\n");
      test::WriteFile(*net_ / (name + "/addr_len"), "6\n");
      test::WriteFile(*net_ / (name + "/address"), std::string(address) + "\n");
    };
    adapter("lo", "1", "772", "00:00:00:00:00:00");
    adapter("wlan0", "2", "1", "a4:5e:60:11:22:33");
    test::WriteFile(*net_ / "wlan0/wireless/.keep", "");
    if (withWired) adapter("eth0", "3", "1", "02:0a:0b:0c:0d:0e");
    sysinfo::SetNetClassFolderForTesting(net_->path());
  }

  // Sends `event` to each server that never lets a report finish (one takes the request and
  // never answers, one never accepts the connection, one never answers the TLS handshake): each
  // report must end by itself after about a second, and the next report, to a healthy server,
  // goes out as usual. `limit` says which limit the report must have ended at.
  void ExpectReportsToSilentServersEnd(const std::string& event, const char* limit) {
    const test::NeverAcceptingPort neverAccepts;
    HttpResponse silent;
    silent.stallWithoutReply = true;
    struct Case {
      const char* what;
      std::optional<HttpResponse> answer;  // nothing: the port that never accepts
      const char* scheme = "http";
    } cases[] = {
        {"takes the request, never answers", silent},
        {"never accepts the connection", std::nullopt},
        {"never answers the TLS handshake", silent, "https"},
    };
    HttpServer healthy([](const test::HttpRequest&) { return HttpServer::Text(""); });
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      std::unique_ptr<HttpServer> failing;
      if (c.answer) failing = std::make_unique<HttpServer>([&](const test::HttpRequest&) { return *c.answer; });
      const int port = failing ? failing->port() : neverAccepts.port();
      engine_.m_reportUrl = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(port) + "/log/log";

      testing::internal::CaptureStdout();
      const auto start = std::chrono::steady_clock::now();
      engine_.ReportEvent(event);
      const auto took = std::chrono::steady_clock::now() - start;
      testing::internal::GetCapturedStdout();
      // libcurl averages the rate over a few seconds, so a stall is seen a little after the limit.
      EXPECT_GE(took, 900ms);
      EXPECT_LT(took, 20s) << "ended at " << limit;
      if (failing && std::string(c.scheme) == "http") {
        ASSERT_EQ(failing->Requests().size(), 1u);
        ExpectBody(failing->Requests()[0].body, event, "", GetMacAddr());
      }

      const std::size_t before = healthy.Requests().size();
      engine_.m_reportUrl = healthy.Url("/log/log");
      engine_.ReportEvent("web_load");
      EXPECT_EQ(healthy.Requests().size(), before + 1);
    }
  }

  static std::unique_ptr<test::TempDir> dir_;
  std::unique_ptr<test::TempDir> net_;
  DownloadEngine& engine_ = DownloadEngine::Instance();
};

std::unique_ptr<test::TempDir> ReportTest::dir_;

TEST_F(ReportTest, FormPostOfTheFieldsInOrderSignedWithTheKey) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text("report-accepted-5521"); });
  engine_.m_reportUrl = server.Url("/log/log");
  struct Case {
    const char* what;
    const char* type;
    std::optional<sysinfo::OsVersion> version;  // nothing: this system's own answer
    std::optional<bool> wiredAdapter;           // nothing: this machine's adapters
    std::string osName;
    std::string macAddr;
  } cases[] = {
      {"stand-in Windows 8 with a wired adapter", "launch_start", sysinfo::OsVersion{6, 2, 0}, true,
       "Windows8OrGreater", "02:0A:0B:0C:0D:0E"},
      {"no wired adapter: empty mac_addr", "web_load", sysinfo::OsVersion{10, 0, 0}, false, "Windows10OrGreater", ""},
      {"this machine as it is", "download_start", std::nullopt, std::nullopt, "", GetMacAddr()},
      {"an event type with a space", "close launch", std::nullopt, false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    sysinfo::SetVersionForTesting(c.version);
    if (c.wiredAdapter) UseAdapters(*c.wiredAdapter);
    else sysinfo::SetNetClassFolderForTesting("");
    const std::size_t before = server.Requests().size();

    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine_.ReportEvent(c.type);
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string err = testing::internal::GetCapturedStderr();

    // The call returns after the server has answered, so the request is there without waiting.
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + 1);
    const auto& r = requests.back();
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.target, "/log/log");
    EXPECT_EQ(r.headers.count("content-type") ? r.headers.at("content-type") : "", "application/x-www-form-urlencoded");
    EXPECT_EQ(r.headers.count("content-length") ? r.headers.at("content-length") : "", std::to_string(r.body.size()));
    ExpectBody(r.body, c.type, c.osName, c.macAddr);
    // No write callback: the server's answer goes to standard output; the key goes nowhere.
    EXPECT_NE(out.find("report-accepted-5521"), std::string::npos) << out;
    EXPECT_EQ((out + err).find(kKey), std::string::npos);
  }
  const std::string closing = server.Requests().back().body;
  EXPECT_EQ(closing.substr(0, 18), "type=close launch&");
  EXPECT_EQ(closing[10], ' ') << "the space goes out unencoded as the eleventh character";
  EXPECT_NE(closing.find("&mac_addr=&udid="), std::string::npos);
}

TEST_F(ReportTest, EachReportHasItsOwnIdentifierAndTheSignatureFollowsOnlyIt) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text(""); });
  engine_.m_reportUrl = server.Url("/log/log");
  const std::string mac = GetMacAddr();
  // The same type twice, then others: every signature is md5(udid + key), whatever the type.
  const char* types[] = {"game_start", "game_start", "decode_start", "decode_end", "download_end"};
  for (const char* type : types) engine_.ReportEvent(type);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size(types));
  std::set<std::string> udids, signs;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Signed s = ExpectBody(requests[i].body, types[i], "", mac);
    udids.insert(s.udid);
    signs.insert(s.sign);
  }
  EXPECT_EQ(udids.size(), std::size(types));
  EXPECT_EQ(signs.size(), std::size(types));
}

TEST_F(ReportTest, SigningKeyIsResourceString157) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text(""); });
  engine_.m_reportUrl = server.Url("/log/log");
  const std::string mac = GetMacAddr();
  struct Case {
    const char* what;
    std::string key;
    bool sent;
  } cases[] = {
      {"a deployment's own key", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFfGgHh", true},
      {"empty (missing)", "", false},
      {"too short", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFfGgH", false},
      {"too long", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFfGgHhJ", false},
      {"not only letters and digits", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFf-gHh", false},
      {"a blank at the end", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFfGgH ", false},
      {"32 characters, not all ASCII", "Q7w2E9r4T1y6U3i8O5p0AaSsDdFfGgH\xc3\xa9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string copy = *dir_ / "keyed.exe";
    test::MakeLauncherCopy(copy, {{157, c.key}});
    res::UseModuleFile(copy);
    const std::size_t before = server.Requests().size();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    engine_.ReportEvent("launch_start");
    const std::string output = testing::internal::GetCapturedStdout() + testing::internal::GetCapturedStderr();
    const auto requests = server.Requests();
    ASSERT_EQ(requests.size(), before + (c.sent ? 1 : 0));
    if (c.sent) ExpectBody(requests.back().body, "launch_start", "", mac, c.key);
    if (!c.key.empty()) {
      EXPECT_EQ(output.find(c.key), std::string::npos) << "the key is never printed";
    }
  }
}

TEST_F(ReportTest, AnOverlongBodyIsCutAt1023Bytes) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text(""); });
  engine_.m_reportUrl = server.Url("/log/log");
  const std::string type(1100, 'x');
  engine_.ReportEvent(type);
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, "type=" + type.substr(0, 1018));
}

TEST_F(ReportTest, AFailingServerChangesNothingForTheCaller) {
  HttpResponse hangUp;
  hangUp.closeWithoutReply = true;
  HttpResponse stall = HttpServer::Text("late");
  stall.delayBeforeReply = 1200ms;
  struct Case {
    const char* what;
    std::optional<HttpResponse> answer;  // nothing: no server at all
    std::chrono::milliseconds atLeast{0};
  } cases[] = {
      {"nobody listens", std::nullopt},
      {"hangs up without answering", hangUp},
      {"answers 500", HttpServer::Text("internal error", 500)},
      {"stalls, then answers", stall, 1200ms},
  };
  HttpServer healthy([](const test::HttpRequest&) { return HttpServer::Text(""); });
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ClosedPort closed;
    std::unique_ptr<HttpServer> failing;
    if (c.answer) failing = std::make_unique<HttpServer>([&](const test::HttpRequest&) { return *c.answer; });
    engine_.m_reportUrl = failing ? failing->Url("/log/log") : closed.Url("/log/log");

    testing::internal::CaptureStdout();
    const auto start = std::chrono::steady_clock::now();
    engine_.ReportEvent("launch_start");
    const auto took = std::chrono::steady_clock::now() - start;
    testing::internal::GetCapturedStdout();

    // The report blocks while the server stalls and returns once libcurl gives up or is answered.
    EXPECT_GE(took, c.atLeast);
    EXPECT_LT(took, c.atLeast + 5s);
    if (failing) {
      ASSERT_EQ(failing->Requests().size(), 1u);
      ExpectBody(failing->Requests()[0].body, "launch_start", "", GetMacAddr());
    }
    // The next report, like the next start-up step, goes on as usual.
    const std::size_t before = healthy.Requests().size();
    engine_.m_reportUrl = healthy.Url("/log/log");
    engine_.ReportEvent("web_load");
    EXPECT_EQ(healthy.Requests().size(), before + 1);
  }
}

// A report to a server that stalls gives up by itself at the stall or connect limit of the
// launcher's resources (2 s and 1 s here, against the shipped 60 s and 30 s), and the next
// report goes out as usual.
TEST_F(ReportTest, AReportGivesUpOnAStalledServerAtItsLimit) {
  test::MakeLauncherCopy(*dir_ / "limited.exe", {{170, "2"}, {171, "1"}});
  res::UseModuleFile(*dir_ / "limited.exe");
  ExpectReportsToSilentServersEnd("close launch", "the configured limit, not the shipped one");
}

// A report never holds its caller for long: with string 173 at 1 s, a report to a server that
// stalls ends after about a second, well before the stall (60 s) and connect (30 s) limits that
// the shipped strings 170 and 171 still set.
TEST_F(ReportTest, AReportEndsWithinItsOwnLimit) {
  test::MakeLauncherCopy(*dir_ / "report-limited.exe", {{173, "1"}});
  res::UseModuleFile(*dir_ / "report-limited.exe");
  ASSERT_EQ(LoadTransferLimits().stallSeconds, 60);
  ExpectReportsToSilentServersEnd("web_load", "the report's own limit, not the stall or connect limit");
}

// Resource string 173 read like 170 and 171, within 1..60 seconds.
TEST_F(ReportTest, ReportLimitIsResourceString173) {
  EXPECT_EQ(res::LoadString(173), u"5") << "the built launcher carries the string";
  EXPECT_EQ(LoadReportSeconds(), 5);
  struct Case {
    const char* what;
    std::optional<std::string> text;  // nothing: the string is not there
    long seconds;
  } cases[] = {
      {"a deployment's own", "12", 12},
      {"the least", "1", 1},
      {"the most", "60", 60},
      {"missing", std::nullopt, 5},
      {"zero would switch the limit off", "0", 5},
      {"above the most", "61", 5},
      {"not a number", "5s", 5},
      {"a blank before", " 5", 5},
      {"negative", "-5", 5},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string file = *dir_ / "report-limit.exe";
    test::WriteFile(file, "program");
    res::Bundle bundle;
    if (c.text) bundle.Set(res::kStringType, 173, *c.text);
    std::string error;
    ASSERT_TRUE(bundle.WriteTo(file, error)) << error;
    res::UseModuleFile(file);
    EXPECT_EQ(LoadReportSeconds(), c.seconds);
    // The other limits keep their own strings.
    EXPECT_EQ(LoadTransferLimits().stallSeconds, 60);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("resource string 173 is not a number of seconds from 1 to 60; using 5\n"), std::string::npos)
      << err;
}

TEST_F(ReportTest, TransferLimitsAreResourceStrings170And171) {
  struct Case {
    const char* what;
    std::optional<std::string> stall, connect;  // nothing: the string is not there
    long stallSeconds, connectSeconds;
  } cases[] = {
      {"as built", "60", "30", 60, 30},
      {"a deployment's own", "5", "12", 5, 12},
      {"the extremes", "1", "86400", 1, 86400},
      {"missing", std::nullopt, std::nullopt, 60, 30},
      {"zero would switch the limit off", "0", "0", 60, 30},
      {"too large", "86401", "999999999999999999999", 60, 30},
      {"not a number", "1m", " 5", 60, 30},
      {"negative", "-5", "+5", 60, 30},
  };
  testing::internal::CaptureStderr();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A small stand-in for the launcher file, with only these strings in its block.
    const std::string file = *dir_ / "limits.exe";
    test::WriteFile(file, "program");
    res::Bundle bundle;
    if (c.stall) bundle.Set(res::kStringType, 170, *c.stall);
    if (c.connect) bundle.Set(res::kStringType, 171, *c.connect);
    std::string error;
    ASSERT_TRUE(bundle.WriteTo(file, error)) << error;
    res::UseModuleFile(file);
    const TransferLimits limits = LoadTransferLimits();
    EXPECT_EQ(limits.stallSeconds, c.stallSeconds);
    EXPECT_EQ(limits.connectSeconds, c.connectSeconds);
  }
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("resource string 170 is not a number of seconds from 1 to 86400; using 60"), std::string::npos)
      << err;
  EXPECT_NE(err.find("resource string 171 is not a number of seconds from 1 to 86400; using 30"), std::string::npos)
      << err;
}

// A crypto library that refuses MD5 (FIPS-only) leaves no signature: no report goes out, rather
// than one with an empty "sign=". It is said once; reports go out again once MD5 is back.
TEST_F(ReportTest, WithoutMd5NoReportIsSent) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text(""); });
  engine_.m_reportUrl = server.Url("/log/log");
  ASSERT_EQ(EVP_set_default_properties(nullptr, "fips=yes"), 1);
  const std::string refused = Md5Hex("udid");
  testing::internal::CaptureStderr();
  engine_.ReportEvent("launch_start");
  engine_.ReportEvent("close launch");
  const std::string said = testing::internal::GetCapturedStderr();
  EVP_set_default_properties(nullptr, "");
  ASSERT_EQ(refused, "") << "this crypto library gives MD5 even when asked for FIPS only";
  EXPECT_TRUE(server.Requests().empty());
  EXPECT_EQ(said, "event reports are not sent: the crypto library refuses MD5, which signs them\n");

  testing::internal::CaptureStdout();
  engine_.ReportEvent("web_load");
  testing::internal::GetCapturedStdout();
  ASSERT_EQ(server.Requests().size(), 1u);
  ExpectBody(server.Requests()[0].body, "web_load", "", GetMacAddr());
}

TEST_F(ReportTest, HttpsServerWithASelfSignedCertificateIsRefused) {
  test::TlsServer tls;
  engine_.m_reportUrl = tls.Url("/log/log");
  engine_.ReportEvent("launch_start");
  ASSERT_TRUE(tls.WaitForConnections(1));
  EXPECT_FALSE(tls.Connections()[0].handshakeDone);
  EXPECT_EQ(tls.Connections()[0].request, "");

  // The same server with its certificate trusted does take the request: the refusal above is
  // the certificate check, not a broken server.
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
  ASSERT_TRUE(curl);
  std::string pem = tls.CertificatePem();
  curl_blob trusted{pem.data(), pem.size(), CURL_BLOB_COPY};
  curl_easy_setopt(curl.get(), CURLOPT_URL, tls.Url("/log/log").c_str());
  curl_easy_setopt(curl.get(), CURLOPT_CAINFO_BLOB, &trusted);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, "type=probe");
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  EXPECT_EQ(curl_easy_perform(curl.get()), CURLE_OK);
  ASSERT_TRUE(tls.WaitForConnections(2));
  EXPECT_TRUE(tls.Connections()[1].handshakeDone);
  EXPECT_TRUE(tls.Connections()[1].request.starts_with("POST /log/log HTTP/1.1\r\n")) << tls.Connections()[1].request;
}

TEST_F(ReportTest, ReportsFromSeveralThreadsAtOnce) {
  HttpServer server([](const test::HttpRequest&) { return HttpServer::Text(""); });
  engine_.m_reportUrl = server.Url("/log/log");
  constexpr int kThreads = 4, kEach = 5;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) engine_.ReportEvent(t % 2 ? "web_load" : "download_start");
    });
  }
  for (auto& t : threads) t.join();
  const auto requests = server.Requests();
  ASSERT_EQ(requests.size(), std::size_t{kThreads * kEach});
  const std::string mac = GetMacAddr();
  std::set<std::string> udids;
  for (const auto& r : requests) {
    const bool web = r.body.starts_with("type=web_load&");
    udids.insert(ExpectBody(r.body, web ? "web_load" : "download_start", "", mac).udid);
  }
  EXPECT_EQ(udids.size(), requests.size());
}

}  // namespace
}  // namespace cvn
