/*
 * Builds what launcher tests stand on: JSON for a game configuration, a loopback port nothing
 * listens on, and a Publisher that answers every request from one HttpServer. Publisher dispatches
 * by target to the config reply, the report reply, routes added per path, or else the package
 * handler. Its settings sit under one mutex shared with the server's worker threads. Holds and the
 * gate park a worker on gateChanged_ until the test releases it, and the destructor releases them
 * all so the server can stop. LauncherTest joins an X display, a temporary home and the publisher,
 * placing launcher copies whose resource strings carry the publisher's URLs and running them with
 * HOME and DISPLAY set.
 */
#include "support/launcher_fixture.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

namespace cvn::test {
namespace {

// A JSON string literal of `text` (the configurations tests serve need only these escapes).
std::string Quoted(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Only quotes and backslashes are escaped, so C"d becomes "C\"d" and every other character is
    // copied as is.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

// path, gamePath and packageName are always written, even when empty, and the other four only when
// non-empty, e.g. {"path":"p","gamePath":"g","packageName":"n"}.
std::string ConfigJson(const GameConfig& c) {
  std::string json = "{\"path\":" + Quoted(c.path) + ",\"gamePath\":" + Quoted(c.gamePath) +
                     ",\"packageName\":" + Quoted(c.packageName);
  if (!c.packageSha256.empty()) json += ",\"packageSha256\":" + Quoted(c.packageSha256);
  if (!c.version.empty()) json += ",\"version\":" + Quoted(c.version);
  if (!c.manifest.empty()) json += ",\"manifest\":" + Quoted(c.manifest);
  if (!c.manifestSha256.empty()) json += ",\"manifestSha256\":" + Quoted(c.manifestSha256);
  return json + "}";
}

// The socket is bound but never listens, so connecting to the port is refused while the object
// keeps that port number taken.
ClosedPort::ClosedPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd_ >= 0) ::close(fd_);
    throw std::runtime_error("cannot bind a port on 127.0.0.1");
  }
  port_ = ntohs(addr.sin_port);
}

ClosedPort::~ClosedPort() { ::close(fd_); }

std::string ClosedPort::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// By default the config path answers with ConfigJson's default configuration and reports get an
// empty 200.
Publisher::Publisher()
    : config_(HttpServer::Text(ConfigJson())),
      report_(HttpServer::Text("")),
      server_([this](const HttpRequest& request) { return Answer(request); }) {}

// Every parked worker must be let go here, or the server's destructor would wait on it forever.
Publisher::~Publisher() {
  OpenGate();
  ReleaseConfig();
  EndHoldingReports();
}

// Answer returns a copy per request, so a change applies from the next request on.
void Publisher::SetConfigReply(HttpResponse reply) {
  std::lock_guard lock(mutex_);
  config_ = std::move(reply);
}

void Publisher::SetReportReply(HttpResponse reply) {
  std::lock_guard lock(mutex_);
  report_ = std::move(reply);
}

void Publisher::ServePackage(Handler handler) {
  std::lock_guard lock(mutex_);
  package_ = std::move(handler);
}

void Publisher::ServePackageFile(std::string bytes, bool honourRanges) {
  ServePackage([bytes = std::move(bytes), honourRanges](const HttpRequest& request) {
    return HttpServer::File(request, bytes, honourRanges);
  });
}

// A route matches the exact target, query included, and runs without the lock, bypassing the gate.
void Publisher::Route(const std::string& path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_[path] = std::move(handler);
}

void Publisher::ShutGate() {
  std::lock_guard lock(mutex_);
  gateShut_ = true;
}

void Publisher::OpenGate() {
  {
    std::lock_guard lock(mutex_);
    gateShut_ = false;
  }
  gateChanged_.notify_all();
}

void Publisher::HoldConfig() {
  std::lock_guard lock(mutex_);
  configHeld_ = true;
}

void Publisher::ReleaseConfig() {
  {
    std::lock_guard lock(mutex_);
    configHeld_ = false;
  }
  gateChanged_.notify_all();
}

// Only one report type is held at a time, and a later call replaces both the type and the
// callback.
void Publisher::HoldReports(const std::string& type, std::function<void()> onArrival) {
  std::lock_guard lock(mutex_);
  heldReportType_ = type;
  onHeldReport_ = std::move(onArrival);
}

// One release frees every report held so far: two reports held at counter 0 both wait for 1.
void Publisher::ReleaseReports() {
  {
    std::lock_guard lock(mutex_);
    ++reportReleases_;
  }
  gateChanged_.notify_all();
}

// Clearing the type also stops later reports from being held.
void Publisher::EndHoldingReports() {
  {
    std::lock_guard lock(mutex_);
    heldReportType_.clear();
    ++reportReleases_;
  }
  gateChanged_.notify_all();
}

// reportsHeld_ never goes down, so n counts every held arrival since the start.
bool Publisher::WaitForHeldReports(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return gateChanged_.wait_for(lock, timeout, [&] { return reportsHeld_ >= n; });
}

// atGate_ counts the requests waiting right now.
bool Publisher::WaitAtGate(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return gateChanged_.wait_for(lock, timeout, [&] { return atGate_ >= n; });
}

std::vector<HttpRequest> Publisher::Requests(const std::string& path) const {
  std::vector<HttpRequest> out;
  for (auto& r : server_.Requests()) {
    if (r.target == path) out.push_back(std::move(r));
  }
  return out;
}

// The type is the first &-separated field of the body, so "type=crash&x=1" gives "crash", and a
// field without "type=" is kept whole.
std::vector<std::string> Publisher::ReportTypes() const {
  std::vector<std::string> types;
  for (const HttpRequest& r : Reports()) {
    const std::string field = r.body.substr(0, r.body.find('&'));
    types.push_back(field.starts_with("type=") ? field.substr(5) : field);
  }
  return types;
}

// Runs on the server's thread for the request.
HttpResponse Publisher::Answer(const HttpRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.target == kConfigPath) {
    gateChanged_.wait(lock, [&] { return !configHeld_; });
    return config_;
  }
  if (request.target == kReportPath) {
    // The body must start with "type=T&", so a report carrying only its type field is not held.
    if (!heldReportType_.empty() && request.body.starts_with("type=" + heldReportType_ + "&")) {
      // The callback is copied and run without the lock so it may call Publisher methods such as
      // ReleaseReports.
      if (const std::function<void()> onArrival = onHeldReport_) {
        lock.unlock();
        onArrival();
        lock.lock();
      }
      const std::size_t release = reportReleases_ + 1;
      ++reportsHeld_;
      gateChanged_.notify_all();
      gateChanged_.wait(lock, [&] { return reportReleases_ >= release; });
    }
    return report_;
  }
  if (const auto route = routes_.find(request.target); route != routes_.end()) {
    const Handler handler = route->second;
    lock.unlock();
    return handler(request);
  }
  // The gate only holds requests that reach the package handler.
  if (gateShut_) {
    ++atGate_;
    gateChanged_.notify_all();
    gateChanged_.wait(lock, [&] { return !gateShut_; });
    --atGate_;
  }
  // The handler is copied under the lock, so ServePackage from the test thread cannot swap it
  // mid-call.
  const Handler handler = package_;
  lock.unlock();
  return handler ? handler(request) : HttpServer::Text("not found", 404);
}

LauncherTest::LauncherTest(const std::string& tag, XServer::Options display) : x_(display), home_(tag) {}

void LauncherTest::SetUp() { ASSERT_TRUE(x_.ok()) << x_.error(); }

std::string LauncherTest::Home(const std::string& rel) const { return rel.empty() ? home_.path() : home_ / rel; }
std::string LauncherTest::Install(const std::string& rel) const {
  return Home("Games/vexa/cvn") + (rel.empty() ? "" : "/" + rel);
}
std::string LauncherTest::Game(const std::string& rel) const {
  return Home("Games/vexa/game") + (rel.empty() ? "" : "/" + rel);
}

// Ids 155 and 154 get the publisher's config and report URLs and 148 a blank page, so a copy talks
// only to this test's server.
std::map<int, std::string> LauncherTest::DefaultStrings() const {
  return {{155, publisher_.Url(Publisher::kConfigPath)},
          {154, publisher_.Url(Publisher::kReportPath)},
          {148, "about:blank"},
          {kPausesString, pauses_}};
}

std::string LauncherTest::PlaceLauncher(const std::string& where, std::map<int, std::string> strings) {
  strings.merge(DefaultStrings());  // keeps the test's own values
  MakeLauncherCopy(Home(where), strings);
  return Home(where);
}

ProcessOptions LauncherTest::Options(const std::string& exe,
                                     std::map<std::string, std::optional<std::string>> env) const {
  ProcessOptions options;
  options.cwd = std::filesystem::path(exe).parent_path();
  // emplace keeps any HOME or DISPLAY the test gave, including a nullopt that removes it.
  env.emplace("HOME", home_.path());
  env.emplace("DISPLAY", x_.display());
  options.env = std::move(env);
  options.timeout = std::chrono::seconds(120);
  return options;
}

LauncherResult LauncherTest::Run(const std::string& exe, std::map<std::string, std::optional<std::string>> env) {
  return RunLauncherClosingItsWindow({exe}, Options(exe, std::move(env)), x_);
}

LauncherResult LauncherTest::RunThrough(const std::vector<std::string>& wrapper, const std::string& exe) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(exe);
  return RunLauncherClosingItsWindow(argv, Options(exe), x_);
}

std::vector<std::string> LauncherTest::LogWithLevels() const { return LogRecordsWithLevels(LogFolder()); }

// A record must equal a whole logged line to match.
bool LauncherTest::Logged(const std::string& record) const {
  const auto log = LogWithLevels();
  return std::find(log.begin(), log.end(), record) != log.end();
}

XClient& LauncherTest::Client() {
  // The client is created on first use and then reused.
  if (!client_) client_ = std::make_unique<XClient>(x_.display());
  return *client_;
}

std::optional<unsigned long> LauncherTest::WaitForLauncherWindow(std::chrono::milliseconds timeout) {
  return Client().WaitForWindow(kLauncherTitle, timeout);
}

}  // namespace cvn::test
