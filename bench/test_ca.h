// What the benchmarks with an HTTPS report host share: a test CA made for the run (openssl's
// tool) with a certificate for 127.0.0.1, and the way to have only the benchmark's own processes
// trust it. libcurl reads the CA bundle file it was built with and no environment variable, so a
// process trusts the test CA when it runs in a private mount namespace where that file is a copy
// with the test CA added. Nothing outside the namespace changes.
#pragma once

#include <curl/curl.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "load_watch.h"

extern char** environ;

namespace cvn::bench {

// Runs argv (PATH searched) with this environment and returns its exit status (-1: no normal
// exit). `quiet`: its standard output and error go to /dev/null.
inline int RunProgram(const std::vector<std::string>& args, bool quiet = false) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (quiet) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
  }
  pid_t pid = 0;
  const int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(e));
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline void MustRun(const std::vector<std::string>& args) {
  if (RunProgram(args, true) != 0) throw std::runtime_error(args[0] + " " + args[1] + " failed");
}

inline std::string ReadAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The CA bundle file libcurl reads when a handle names none.
inline std::string CurlCaFile() {
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  const std::unique_ptr<CURL, Cleanup> curl(curl_easy_init());
  const char* path = nullptr;
  if (curl) curl_easy_getinfo(curl.get(), CURLINFO_CAINFO, &path);
  return path != nullptr ? path : "";
}

// In `dir`: a test CA (ca.crt, ca.key) and a certificate it issues for 127.0.0.1 (server.crt,
// server.key), P-256 keys; and bundle.crt, libcurl's CA bundle with the test CA added. Returns
// libcurl's CA bundle file.
inline std::string MakeTestCertificates(const std::filesystem::path& dir) {
  const std::string caFile = CurlCaFile();
  if (caFile.empty() || !std::filesystem::is_regular_file(caFile)) {
    throw std::runtime_error("libcurl names no CA bundle file to extend");
  }
  const std::string d = dir.string() + "/";
  MustRun({"openssl",
           "req",
           "-x509",
           "-newkey",
           "ec",
           "-pkeyopt",
           "ec_paramgen_curve:prime256v1",
           "-nodes",
           "-keyout",
           d + "ca.key",
           "-out",
           d + "ca.crt",
           "-days",
           "2",
           "-subj",
           "/CN=Corvane benchmark test CA",
           "-addext",
           "basicConstraints=critical,CA:TRUE",
           "-addext",
           "keyUsage=critical,keyCertSign,cRLSign"});
  MustRun({"openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
           d + "server.key", "-out", d + "server.csr", "-subj", "/CN=127.0.0.1"});
  std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n"
                                       "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n";
  MustRun({"openssl", "x509", "-req", "-in", d + "server.csr", "-CA", d + "ca.crt", "-CAkey", d + "ca.key",
           "-set_serial", "1", "-days", "2", "-out", d + "server.crt", "-extfile", d + "server.ext"});
  std::ofstream(dir / "bundle.crt") << ReadAll(caFile) << '\n' << ReadAll(dir / "ca.crt");
  return caFile;
}

// The command prefix that runs a program in a private mount namespace: as root a mount namespace
// is enough; otherwise one inside a user namespace of our own. Empty where neither can be made.
inline std::vector<std::string> PrivateMountNamespace() {
  for (const std::vector<std::string>& prefix :
       {std::vector<std::string>{"/usr/bin/unshare", "-m"}, std::vector<std::string>{"/usr/bin/unshare", "-r", "-m"}}) {
    std::vector<std::string> probe = prefix;
    probe.push_back("/bin/true");
    if (RunProgram(probe, true) == 0) return prefix;
  }
  return {};
}

// The command prefix that runs a program trusting the test CA: in a private mount namespace
// (`prefix`, from PrivateMountNamespace) where `caFile` is `bundle`.
inline std::vector<std::string> TrustingTestCa(std::vector<std::string> prefix, const std::string& bundle,
                                               const std::string& caFile) {
  prefix.insert(prefix.end(),
                {"/bin/sh", "-c", R"(mount --bind "$1" "$2" && shift 2 && exec "$@")", "sh", bundle, caFile});
  return prefix;
}

// libcurl's debug callback: keeps the TLS version from its informational text ("SSL connection
// using TLSv1.3 / ...") in the std::string at `out`.
inline int NoteTlsVersion(CURL*, curl_infotype type, char* data, std::size_t size, void* out) {
  constexpr std::string_view kSaid = "SSL connection using ";
  const std::string_view text(data, size);
  if (type == CURLINFO_TEXT && text.starts_with(kSaid)) {
    const std::string_view rest = text.substr(kSaid.size());
    *static_cast<std::string*>(out) = rest.substr(0, rest.find_first_of(" \n"));
  }
  return 0;
}

// The round trip over an open TLS connection to `url`: HEAD requests on one handle, the median
// of the ones after the first; and the TLS version it took. `caFile`, when given, is the only CA
// trusted; otherwise libcurl's bundle (the test CA's copy in a private namespace).
struct TlsRoundTrip {
  double ms = 0;
  std::string version;
};
inline TlsRoundTrip MeasureTlsRoundTrip(const std::string& url, const std::string& caFile = {}) {
  struct Cleanup {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
  };
  const std::unique_ptr<CURL, Cleanup> curl(curl_easy_init());
  if (!curl) throw std::runtime_error("curl_easy_init failed");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  if (!caFile.empty()) curl_easy_setopt(curl.get(), CURLOPT_CAINFO, caFile.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_NOBODY, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 20L);
  std::string version;
  curl_easy_setopt(curl.get(), CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(curl.get(), CURLOPT_DEBUGDATA, &version);
  curl_easy_setopt(curl.get(), CURLOPT_DEBUGFUNCTION, &NoteTlsVersion);
  std::vector<double> times;
  for (int i = 0; i < 6; ++i) {
    const CURLcode code = curl_easy_perform(curl.get());
    if (code != CURLE_OK) throw std::runtime_error("round trip probe: " + std::string(curl_easy_strerror(code)));
    curl_off_t us = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_TOTAL_TIME_T, &us);
    if (i > 0) times.push_back(static_cast<double>(us) / 1000.0);
  }
  return {Median(times), version.empty() ? "an unknown TLS version" : version};
}

}  // namespace cvn::bench
