// Event reports over HTTPS on a slow route: the launcher's report path, whose report handles
// share their connections, TLS sessions and host addresses, against a fresh connection for
// every report (a handle of its own each time, with the same options otherwise).
//
//   report_bench [--runs N] [--reports N] [--delays MS,MS...] [--cap-mb-per-s N] [--check]
//
// nginx answers every POST with 204 over TLS, with a certificate issued by a test CA made for
// this run (openssl's tool). The CA is trusted by this benchmark's processes only: libcurl reads
// the CA bundle file it was built with and no environment variable, so the benchmark runs itself
// again in a private mount namespace where that file is a copy with the test CA added. Nothing
// outside the namespace changes. nginx keeps no TLS sessions for resumption, so the first report
// of a sequence pays a full handshake on either road.
//
// For each one-way delay (default 0 and 50 ms) and each of no cap and the cap (default 20 MB/s
// per connection), both roads go through a DelayProxy (delay_proxy.h) and send a sequence of
// --reports reports (default 5) in turn, --runs times (default 5), taking turns to go first;
// the proxy drops its connections before each sequence, so each starts cold. Prints each pair,
// the measured round trip beside the set one, the first report's time and the median of the
// later ones (what the window waits per "web_load" after the first) for each road, and the
// median per-pair ratio fresh / shared of the later reports. A report that does not arrive, or
// a shared sequence that needs more than one connection, exits 2. With --check, exits 1 when a
// later shared report takes more than 1.2 measured round trips at a delay above 0 on a machine
// that was not busy (load_watch.h). Where no private mount namespace can be made, exits 77.
//
// The proxy does not delay the TCP handshake (connect() to it completes at once), so a fresh
// connection here costs one round trip less than on a real route of that delay.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "delay_proxy.h"
#include "load_watch.h"
#include "local_nginx.h"
#include "net/DownloadEngine.h"
#include "platform/resources.h"
#include "test_ca.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using cvn::bench::Median;

namespace {

constexpr char kInnerDir[] = "CVN_REPORT_BENCH_DIR";  // set in the run inside the namespace
constexpr double kLaterGoalRoundTrips = 1.2;
constexpr int kSkipped = 77;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct CurlCleanup {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
using Curl = std::unique_ptr<CURL, CurlCleanup>;

// The first run: makes the certificates and the extended bundle, then runs this program again
// in a private mount namespace where libcurl's CA file is that bundle, and returns its status.
int Outer(char** argv) {
  const cvn::bench::TempDir work("cvn-report-bench");
  const std::string caFile = cvn::bench::MakeTestCertificates(work.path());
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  ::setenv(kInnerDir, work.path().c_str(), 1);
  const std::vector<std::string> prefix = cvn::bench::PrivateMountNamespace();
  if (prefix.empty()) {
    // Without one, the test CA cannot be trusted by us alone: skipped (ctest's skip code).
    std::fprintf(stderr,
                 "report_bench: no private mount namespace can be made here (unshare -m, unshare -r -m): skipped\n");
    return kSkipped;
  }
  std::vector<std::string> args = cvn::bench::TrustingTestCa(prefix, (work.path() / "bundle.crt").string(), caFile);
  args.push_back(self);
  for (char** a = argv + 1; *a != nullptr; ++a) args.push_back(*a);
  return cvn::bench::RunProgram(args);
}

// A report on a handle of its own (so a connection and TLS session of its own), with the report
// path's options otherwise and a body of the same size. Throws unless the server answered 204.
// Returns the time from the TCP connection made to the TLS connection ready, in ms: the TLS
// handshake's round trip and the client's own work for it (reading the CA bundle, verifying).
double FreshReport(const std::string& url, const std::string& body) {
  const Curl curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_POST, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  cvn::SetTransferLimits(curl.get());
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, cvn::LoadReportSeconds());
  const CURLcode code = curl_easy_perform(curl.get());
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  if (code != CURLE_OK || status != 204) {
    throw std::runtime_error("a fresh-connection report failed: " + std::string(curl_easy_strerror(code)) +
                             ", status " + std::to_string(status));
  }
  curl_off_t connected = 0, tlsReady = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(curl.get(), CURLINFO_APPCONNECT_TIME_T, &tlsReady);
  return static_cast<double>(tlsReady - connected) / 1000.0;
}

struct Sequence {
  double first = 0;  // ms
  double later = 0;  // ms, median of the reports after the first
};

Sequence Summarise(const std::vector<double>& times) {
  return {times.front(), Median(std::vector<double>(times.begin() + 1, times.end()))};
}

struct Options {
  int runs = 5;
  int reports = 5;
  std::vector<int> delaysMs{0, 50};
  double capMbPerS = 20;
  bool check = false;
};

int Inner(const Options& o, const fs::path& dir) {
  // The launcher's identity files and anything else under HOME stay in our folder.
  fs::create_directories(dir / "home");
  ::setenv("HOME", (dir / "home").c_str(), 1);
  // The report path's signing key and limits come from the launcher's resources.
  cvn::res::UseModuleFile(CVN_BUILD_DIR "/cvn_lx.exe");
  if (const std::string problem = cvn::res::ModuleProblem(); !problem.empty()) {
    throw std::runtime_error("the launcher's resources (" CVN_BUILD_DIR "/cvn_lx.exe): " + problem);
  }
  const fs::path log = dir / "access.log";
  fs::create_directories(dir / "www");
  const std::string d = dir.string() + "/";
  const cvn::bench::Nginx server(dir / "nginx", dir / "www", " ssl",
                                 "    ssl_certificate " + d + "server.crt;\n    ssl_certificate_key " + d +
                                     "server.key;\n" +
                                     "    ssl_session_cache off;\n    ssl_session_tickets off;\n"
                                     "    keepalive_timeout 300s;\n    access_log " +
                                     log.string() + ";\n" + "    location / { return 204; }\n");
  cvn::DownloadEngine& engine = cvn::DownloadEngine::Instance();
  // A body as long as a report's: the same form with values of the same lengths.
  const std::string body =
      "type=web_load&device_model=d&os_ver=o&os_name=Linux&mac_addr=00-00-00-00-00-00&udid=" + std::string(32, '0') +
      "&app_ver=1.0.0&network=wifi&platform_tag=flash_launch&sign=" + std::string(32, '0');
  std::printf(
      "reports over HTTPS to nginx on 127.0.0.1:%d (test CA trusted in this process's namespace only), "
      "%d sequence(s) of %d reports each way per setting\n",
      server.port(), o.runs, o.reports);
  std::printf(
      "the proxy does not delay the TCP handshake: a fresh connection costs one round trip less here than on "
      "a real route\n");

  cvn::bench::LoadWatch load;
  std::string missed;
  struct Row {
    std::string shape;
    double rtt, freshFirst, freshLater, sharedFirst, sharedLater, ratio;
  };
  std::vector<Row> rows;
  for (const int delayMs : o.delaysMs) {
    for (const bool capped : {false, true}) {
      cvn::bench::LinkShape shape;
      shape.delay = std::chrono::milliseconds(delayMs);
      if (capped) shape.bytesPerSecond = static_cast<std::uint64_t>(o.capMbPerS * 1e6);
      cvn::bench::DelayProxy proxy(server.port(), shape, std::chrono::minutes(30));
      const std::string url = "https://127.0.0.1:" + std::to_string(proxy.port()) + "/report";
      const double rtt = cvn::bench::MeasureTlsRoundTrip(url).ms;
      std::printf("\n-- %s: round trip set %d ms, measured %.1f ms\n", shape.Describe().c_str(), 2 * delayMs, rtt);
      engine.m_reportUrl = url;
      std::vector<Sequence> fresh, shared;
      std::vector<double> ratios, tlsSetup;
      for (int r = 0; r < o.runs; ++r) {
        Sequence f, s;
        for (int k = 0; k < 2; ++k) {
          proxy.DropConnections();
          const std::size_t arrived = cvn::bench::ReportPostsAnswered(log), accepted = proxy.Accepted();
          std::vector<double> times;
          const bool ours = (k == 0) == (r % 2 == 0);
          for (int i = 0; i < o.reports; ++i) {
            const auto t0 = Clock::now();
            if (ours) engine.ReportEvent("web_load");
            else tlsSetup.push_back(FreshReport(url, body));
            times.push_back(Ms(Clock::now() - t0));
          }
          // nginx logs a request just after answering it: wait a moment for the last line.
          const auto deadline = Clock::now() + std::chrono::seconds(10);
          while (cvn::bench::ReportPostsAnswered(log) - arrived < static_cast<std::size_t>(o.reports) &&
                 Clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (cvn::bench::ReportPostsAnswered(log) - arrived != static_cast<std::size_t>(o.reports)) {
            throw std::runtime_error(std::string(ours ? "the launcher's" : "the fresh-connection") +
                                     " sequence lost reports; the server's log:\n" + cvn::bench::ReadAll(log));
          }
          if (ours && proxy.Accepted() - accepted != 1) {
            throw std::runtime_error("the launcher's " + std::to_string(o.reports) + " reports needed " +
                                     std::to_string(proxy.Accepted() - accepted) + " connections, not 1");
          }
          (ours ? s : f) = Summarise(times);
          load.Sample();
        }
        fresh.push_back(f);
        shared.push_back(s);
        ratios.push_back(f.later / s.later);
        std::printf(
            "run %d: fresh first %.1f ms, later %.1f ms; shared first %.1f ms, later %.1f ms (1 connection); "
            "later fresh/shared %.2f\n",
            r + 1, f.first, f.later, s.first, s.later, ratios.back());
        std::fflush(stdout);
      }
      auto med = [](const std::vector<Sequence>& v, double Sequence::*m) {
        std::vector<double> x;
        for (const auto& s : v) x.push_back(s.*m);
        return Median(x);
      };
      Row row{shape.Describe(),
              rtt,
              med(fresh, &Sequence::first),
              med(fresh, &Sequence::later),
              med(shared, &Sequence::first),
              med(shared, &Sequence::later),
              Median(ratios)};
      // In round trips only where there is a delay: on loopback the round trip is noise.
      auto trips = [&](double ms) {
        char text[48] = "";
        if (delayMs > 0) std::snprintf(text, sizeof text, " (%.2f round trips)", ms / rtt);
        return std::string(text);
      };
      std::printf("fresh connection per report: first %.1f ms, later %.1f ms%s; TLS set-up %.1f ms (median)\n",
                  row.freshFirst, row.freshLater, trips(row.freshLater).c_str(), Median(tlsSetup));
      std::printf("shared (the launcher):       first %.1f ms, later %.1f ms%s\n", row.sharedFirst, row.sharedLater,
                  trips(row.sharedLater).c_str());
      std::printf("later reports fresh/shared, median of the %d pairs: %.2f\n", o.runs, row.ratio);
      if (delayMs > 0 && row.sharedLater > kLaterGoalRoundTrips * rtt && missed.empty()) {
        char text[160];
        std::snprintf(text, sizeof text, "a later shared report took %.1f ms at %s, above %.1f round trips of %.1f ms",
                      row.sharedLater, row.shape.c_str(), kLaterGoalRoundTrips, rtt);
        missed = text;
      }
      rows.push_back(row);
    }
  }
  std::printf("\n%-42s %9s %11s %11s %11s %11s %7s\n", "setting", "rtt ms", "fresh 1st", "fresh later", "shared 1st",
              "shared later", "ratio");
  for (const auto& r : rows) {
    std::printf("%-42s %9.1f %11.1f %11.1f %11.1f %11.1f %7.2f\n", r.shape.c_str(), r.rtt, r.freshFirst, r.freshLater,
                r.sharedFirst, r.sharedLater, r.ratio);
  }
  if (!o.check) return 0;
  return load.Judge(!missed.empty(), missed.c_str());
}

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--check") o.check = true;
    else if (arg == "--runs" && hasValue) o.runs = std::max(1, std::stoi(argv[++i]));
    else if (arg == "--reports" && hasValue) o.reports = std::max(2, std::stoi(argv[++i]));
    else if (arg == "--cap-mb-per-s" && hasValue) o.capMbPerS = std::stod(argv[++i]);
    else if (arg == "--delays" && hasValue) {
      o.delaysMs.clear();
      std::stringstream list(argv[++i]);
      for (std::string item; std::getline(list, item, ',');) o.delaysMs.push_back(std::stoi(item));
    } else {
      throw std::invalid_argument("unknown option " + arg);
    }
  }
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options options = Parse(argc, argv);
    const char* inner = std::getenv(kInnerDir);
    return inner == nullptr ? Outer(argv) : Inner(options, inner);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "report_bench: %s\n", e.what());
    return 2;
  }
}
