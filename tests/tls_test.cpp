// HTTPS for the configuration, the reports and the package: a server whose certificate nobody
// vouches for is refused; the same server with a certificate from a test CA is accepted once the
// program's own environment trusts that CA. Nothing in the launcher changes for that: the test
// runs it in a private mount namespace where the CA bundle libcurl reads has the test CA added.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "net/Md5.h"
#include "support/launcher_fixture.h"
#include "support/tls_server.h"

namespace cvn {
namespace {

namespace fsys = std::filesystem;
using namespace std::chrono_literals;

// How a program runs: as it is, or trusting the test CA as well as the system's.
enum class Trust { kSystem, kSystemAndTestCa };

std::string ProbePath() { return CVN_BUILD_DIR "/cvn-net-probe"; }

class TlsTest : public test::LauncherTest {
 protected:
  static void SetUpTestSuite() {
    // The CA bundle file libcurl reads, and a copy of it with the test CA appended.
    const auto r = test::RunProcess({ProbePath(), "cainfo"});
    caFile_ = r.out.substr(0, r.out.find('\n'));
    bundles_ = std::make_unique<test::TempDir>("tls-ca");
    if (!caFile_.empty() && fsys::is_regular_file(caFile_)) {
      test::WriteFile(*bundles_ / "with-test-ca.crt", test::ReadFile(caFile_) + "\n" + test::TlsServer::TestCaPem());
    }
    // A private mount namespace: as root directly, otherwise inside a user namespace of our own.
    for (std::vector<std::string> prefix : {std::vector<std::string>{"/usr/bin/unshare", "-m"},
                                            std::vector<std::string>{"/usr/bin/unshare", "-r", "-m"}}) {
      prefix.insert(prefix.end(), {"/bin/true"});
      if (test::RunProcess(prefix).exitCode == 0) {
        prefix.pop_back();
        unshare_ = prefix;
        break;
      }
    }
  }
  static void TearDownTestSuite() { bundles_.reset(); }

  TlsTest() : LauncherTest("tls-home") {}  // the launcher needs a display; it ends before opening a window

  void SetUp() override {
    LauncherTest::SetUp();
    if (caFile_.empty() || !fsys::is_regular_file(caFile_)) GTEST_SKIP() << "libcurl names no CA bundle file to extend";
  }

  // Runs argv; with kSystemAndTestCa in a private mount namespace where the CA bundle file is
  // the copy with the test CA. Skips the test where this machine allows no such namespace.
  test::ProcessResult Run(Trust trust, std::vector<std::string> argv, test::ProcessOptions options = {}) {
    if (trust == Trust::kSystemAndTestCa) {
      if (unshare_.empty()) {
        ADD_FAILURE() << "no private mount namespace here: skip this case first (SkipWithoutNamespaces)";
        return {};
      }
      std::vector<std::string> wrapped = TrustingTestCa();
      wrapped.insert(wrapped.end(), argv.begin(), argv.end());
      argv = std::move(wrapped);
    }
    return test::RunProcess(argv, options);
  }

  // The program that runs a command in a private mount namespace where the CA bundle file is the
  // copy with the test CA (empty where no such namespace can be made).
  static std::vector<std::string> TrustingTestCa() {
    if (unshare_.empty()) return {};
    std::vector<std::string> wrapper = unshare_;
    wrapper.insert(wrapper.end(), {"/bin/sh", "-c", R"(mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh",
                                   *bundles_ / "with-test-ca.crt", caFile_});
    return wrapper;
  }

  // A case that needs the test CA trusted needs a private mount namespace: where none can be
  // made, the rest of the test is skipped with the reason (the cases before it still count).
  static bool SkipWithoutNamespaces(Trust trust) { return trust == Trust::kSystemAndTestCa && unshare_.empty(); }

  static inline std::string caFile_;
  static inline std::unique_ptr<test::TempDir> bundles_;
  static inline std::vector<std::string> unshare_;
};

const char* Name(Trust t) { return t == Trust::kSystem ? "the system's trust" : "the test CA trusted too"; }

constexpr const char* kNoNamespaces =
    "private mount namespaces are not allowed here (unshare -m and unshare -r -m fail), so the cases that "
    "trust the test CA in the program's own environment cannot run";

struct TlsCase {
  bool issuedByTestCa;
  Trust trust;
  bool accepted;
};
const TlsCase kCases[] = {
    {false, Trust::kSystem, false},           // self-signed
    {true, Trust::kSystem, false},            // the test CA is trusted nowhere by default
    {false, Trust::kSystemAndTestCa, false},  // self-signed, even with the test CA trusted
    {true, Trust::kSystemAndTestCa, true},
};

// The configuration: a refused certificate ends the start-up like any failed transfer. An
// accepted one delivers the reply, which here has a malformed packageSha256 so the launcher ends
// before its window (showing that the reply came through).
TEST_F(TlsTest, ConfigurationFromAnHttpsServer) {
  const std::string reply =
      test::ConfigJson({.gamePath = "https://127.0.0.1:1/g.7z", .packageName = "g.7z", .packageSha256 = "over-tls"});
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(std::string(c.issuedByTestCa ? "test CA" : "self-signed") + ", " + Name(c.trust));
    if (SkipWithoutNamespaces(c.trust)) GTEST_SKIP() << kNoNamespaces;
    test::TlsServer server({c.issuedByTestCa, reply});
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", {{155, server.Url(test::Publisher::kConfigPath)}});
    fsys::remove_all(Home("Games"));
    const auto r = Run(c.trust, {exe}, Options(exe));
    EXPECT_EQ(r.exitCode, 1) << r.err;

    const auto lines = test::LogFileLines(test::LogFiles(LogFolder()).at(0));
    const std::string expected = c.accepted ? "cfg check err:packageSha256 is not 64 hexadecimal digits"
                                            : "cfg check err:SSL peer certificate or SSH remote key was not OK";
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().complete);
    EXPECT_EQ(lines.back().message, expected) << lines.back().text;
    ASSERT_TRUE(server.WaitForConnections(1));
    const auto conn = server.Connections()[0];
    EXPECT_EQ(conn.handshakeDone, c.accepted);
    EXPECT_EQ(conn.request.starts_with("GET /package/vexa/PCDownloadCfg.json HTTP/1.1\r\n"), c.accepted)
        << conn.request;
  }
}

// A report to a refused server is not sent; to an accepted one it arrives signed.
TEST_F(TlsTest, ReportToAnHttpsServer) {
  const std::string module = home_ / "cvn_lx.exe";
  test::MakeLauncherCopy(module);
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(std::string(c.issuedByTestCa ? "test CA" : "self-signed") + ", " + Name(c.trust));
    if (SkipWithoutNamespaces(c.trust)) GTEST_SKIP() << kNoNamespaces;
    test::TlsServer server({c.issuedByTestCa, ""});
    const auto r = Run(c.trust, {ProbePath(), module, "report", server.Url("/log/log"), "launch_start"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    ASSERT_TRUE(server.WaitForConnections(1));
    const auto conn = server.Connections()[0];
    EXPECT_EQ(conn.handshakeDone, c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(conn.request, "");
      continue;
    }
    EXPECT_TRUE(conn.request.starts_with("POST /log/log HTTP/1.1\r\n")) << conn.request;
    std::smatch m;
    static const std::regex kSigned(R"(\r\n\r\ntype=launch_start&.*&udid=(\{[0-9A-F-]{36}\})&.*&sign=([0-9a-f]{32})$)");
    ASSERT_TRUE(std::regex_search(conn.request, m, kSigned)) << conn.request;
    EXPECT_EQ(m[2], Md5Hex(m[1].str() + CVN_REPORT_KEY));
  }
}

// Reports one after the other go out on one connection to a report server that keeps it open:
// one handshake, and every request as it always was (its own identifier and signature), in order.
TEST_F(TlsTest, ReportsShareOneConnection) {
  if (SkipWithoutNamespaces(Trust::kSystemAndTestCa)) GTEST_SKIP() << kNoNamespaces;
  const std::string module = home_ / "cvn_lx.exe";
  test::MakeLauncherCopy(module);
  test::TlsServer server({.issuedByTestCa = true, .body = "report-accepted", .keepAlive = true});
  const std::vector<std::string> types = {"launch_start", "web_load", "web_load", "download_start", "close launch"};
  std::vector<std::string> argv = {ProbePath(), module, "report", server.Url("/log/log")};
  argv.insert(argv.end(), types.begin(), types.end());
  const auto r = Run(Trust::kSystemAndTestCa, argv);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // libcurl's default handling puts each answer on standard output.
  std::string answers;
  for (std::size_t i = 0; i < types.size(); ++i) answers += "report-accepted";
  EXPECT_EQ(r.out, answers);

  // The connection ends with the probe; every report is on it, so there is no other.
  ASSERT_TRUE(server.WaitForConnections(1));
  const auto connections = server.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].handshakeDone);
  const auto& requests = connections[0].requests;
  ASSERT_EQ(requests.size(), types.size());
  std::set<std::string> udids;
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i]);
    EXPECT_TRUE(requests[i].starts_with("POST /log/log HTTP/1.1\r\n")) << requests[i];
    // Field by field as the report tests check them; the event types here need no escaping.
    const std::regex body(
        "\r\n\r\ntype=" + types[i] +
        R"(&device_model=d&os_ver=o&os_name=[A-Za-z0-9]*&mac_addr=[0-9A-F:]*&udid=(\{[0-9A-F-]{36}\}))"
        R"(&app_ver=1\.0\.0&network=wifi&platform_tag=flash_launch&sign=([0-9a-f]{32})$)");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(requests[i], m, body)) << requests[i];
    EXPECT_EQ(m[2], Md5Hex(m[1].str() + CVN_REPORT_KEY));
    udids.insert(m[1]);
  }
  EXPECT_EQ(udids.size(), types.size());
}

// The report warm-up (string 175), seen by an HTTPS report server in whole launcher runs: the
// configuration comes from the plain publisher, the game is installed (so the start's reports
// are "launch_start" and "close launch", both from the main thread), the window is closed as soon
// as it shows.
class ReportWarmUpTest : public TlsTest {
 protected:
  void SetUp() override {
    TlsTest::SetUp();
    if (IsSkipped()) return;
    if (SkipWithoutNamespaces(Trust::kSystemAndTestCa)) GTEST_SKIP() << kNoNamespaces;
    test::WriteFile(Game("cvn.exe"), "the game");
  }

  // A launcher run reporting to `server` with these strings besides the fixture's own.
  test::LauncherResult RunReportingTo(const test::TlsServer& server, std::map<int, std::string> strings) {
    strings.emplace(154, server.Url(test::Publisher::kReportPath));
    const std::string exe = PlaceLauncher("Downloads/cvn_lx.exe", std::move(strings));
    return RunThrough(TrustingTestCa(), exe);
  }

  // The warm-up's request as it goes out: a HEAD of the report address with libcurl's own fields.
  static std::string WarmUpRequest(const test::TlsServer& server) {
    return "HEAD /log/log HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n";
  }

  // Checks that `requests` are the start's reports in order, each as the reports always were (head
  // and body field by field, a signature that matches its own identifier).
  static void ExpectTheStartsReports(const std::vector<std::string>& requests) {
    const std::vector<std::string> types = {"launch_start", "close launch"};
    ASSERT_EQ(requests.size(), types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
      SCOPED_TRACE(types[i]);
      const std::regex report(
          "POST /log/log HTTP/1\\.1\r\nHost: 127\\.0\\.0\\.1:[0-9]+\r\nAccept: \\*/\\*\r\n"
          "Content-Length: [0-9]+\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n"
          "type=" +
          types[i] +
          R"(&device_model=d&os_ver=o&os_name=[A-Za-z0-9]*&mac_addr=[0-9A-F:]*&udid=(\{[0-9A-F-]{36}\}))"
          R"(&app_ver=1\.0\.0&network=wifi&platform_tag=flash_launch&sign=([0-9a-f]{32}))");
      std::smatch m;
      ASSERT_TRUE(std::regex_match(requests[i], m, report)) << requests[i];
      EXPECT_EQ(m[2], Md5Hex(m[1].str() + CVN_REPORT_KEY));
    }
  }
};

// With the warm-up on, its HEAD opens the connection, and "launch_start" and the later report go
// out on it: one connection, one TLS handshake, the reports unchanged and in their order.
TEST_F(ReportWarmUpTest, TheStartsReportsGoOutOnTheWarmUpsConnection) {
  test::TlsServer server({.issuedByTestCa = true, .body = "report-accepted", .keepAlive = true, .idleLimit = 60s});
  const auto r = RunReportingTo(server, {{175, "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.windowShown);
  // The reports' answers on standard output as before, and nothing of the warm-up's.
  EXPECT_EQ(r.out, "report-acceptedreport-accepted");
  EXPECT_EQ(r.err.find("175"), std::string::npos) << r.err;

  ASSERT_TRUE(server.WaitForConnections(1));
  const auto connections = server.Connections();
  ASSERT_EQ(connections.size(), 1u);
  EXPECT_TRUE(connections[0].handshakeDone);
  const auto& requests = connections[0].requests;
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0], WarmUpRequest(server));
  ExpectTheStartsReports(std::vector<std::string>(requests.begin() + 1, requests.end()));
  EXPECT_TRUE(Logged("LOG_INFO cfg check end"));
}

// Without the warm-up (string 175 missing, empty, "0", or anything but "1", which is said on
// standard error), the report server sees the start's reports and nothing else.
TEST_F(ReportWarmUpTest, OffTheReportServerSeesOnlyTheReports) {
  struct Case {
    std::optional<std::string> value;
    std::string err;
  };
  const Case cases[] = {
      {std::nullopt, ""},
      {"", ""},
      {"0", ""},
      {"on", "resource string 175 is not 0 or 1; the report warm-up stays off\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value ? "string 175 \"" + *c.value + "\"" : "no string 175");
    test::TlsServer server({.issuedByTestCa = true, .body = "", .keepAlive = true, .idleLimit = 60s});
    std::map<int, std::string> strings;
    if (c.value) strings.emplace(175, *c.value);
    const auto r = RunReportingTo(server, strings);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_TRUE(r.windowShown);
    // (Standard error also holds the toolkit's own warnings, which carry the process id.)
    EXPECT_EQ(r.err.find("string 175") != std::string::npos, !c.err.empty()) << r.err;
    if (!c.err.empty()) {
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
    ASSERT_TRUE(server.WaitForConnections(1));
    const auto connections = server.Connections();
    ASSERT_EQ(connections.size(), 1u);
    ExpectTheStartsReports(connections[0].requests);
  }
}

// A report server that takes the warm-up's request and never answers it: the warm-up gives up at
// the report limit (string 173, 5 s as shipped) and closes its connection, and the start goes on with its reports
// on a connection of their own, every one of them delivered.
TEST_F(ReportWarmUpTest, AWarmUpLeftUnansweredEndsAtTheReportLimitAndTheReportsGoOn) {
  test::TlsServer server(
      {.issuedByTestCa = true, .body = "", .keepAlive = true, .idleLimit = 60s, .answerHead = false});
  const auto r = RunReportingTo(server, {{175, "1"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(r.windowShown);
  EXPECT_EQ(r.err.find("175"), std::string::npos) << r.err;
  // The server serves one connection at a time and would hold the warm-up's for 60 s: the
  // reports' connection was served only because the launcher closed the warm-up's first.
  ASSERT_TRUE(server.WaitForConnections(2));
  const auto connections = server.Connections();
  ASSERT_EQ(connections.size(), 2u);
  EXPECT_EQ(connections[0].requests, std::vector<std::string>{WarmUpRequest(server)});
  ExpectTheStartsReports(connections[1].requests);
}

// The package from a refused server fails the download (60: the peer's certificate); from an
// accepted one it arrives whole.
TEST_F(TlsTest, PackageFromAnHttpsServer) {
  const std::string module = home_ / "cvn_lx.exe";
  test::MakeLauncherCopy(module);
  std::string package(300'000, '\0');
  for (std::size_t i = 0; i < package.size(); ++i) package[i] = static_cast<char>((i * 7919) >> 3);
  for (const TlsCase& c : kCases) {
    SCOPED_TRACE(std::string(c.issuedByTestCa ? "test CA" : "self-signed") + ", " + Name(c.trust));
    if (SkipWithoutNamespaces(c.trust)) GTEST_SKIP() << kNoNamespaces;
    test::TlsServer server({c.issuedByTestCa, package});
    const std::string file = home_ / "game.7z";
    const auto r = Run(c.trust, {ProbePath(), module, "download", server.Url("/game.7z"), file});
    EXPECT_EQ(r.out, c.accepted ? "download CURLcode:0\n" : "download CURLcode:60\n") << r.err;
    EXPECT_TRUE(test::ReadFile(file) == (c.accepted ? package : ""))
        << "package file of " << test::ReadFile(file).size() << " bytes";
    ASSERT_TRUE(server.WaitForConnections(1));
    EXPECT_EQ(server.Connections()[0].handshakeDone, c.accepted);
  }
}

}  // namespace
}  // namespace cvn
