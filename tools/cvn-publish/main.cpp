// cvn-publish: makes a release of the game for updates by pieces and patches, and checks a
// deployment as a launcher file meets it.
//
//   cvn-publish release FOLDER STORE --version V --url BASE_URL [options]
//   cvn-publish check FILE
//
// See Usage() below, and README.md ("Updates").
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "Check.h"
#include "Publish.h"

namespace {

// The same text serves two cases: --help prints it on standard output and exits 0, and every usage
// error prints it on standard error through Usage() and exits 2.
constexpr const char* kUsage = R"(usage: cvn-publish release FOLDER STORE --version V --url BASE_URL [options]
       cvn-publish check FILE
       cvn-publish --help

Makes release V of the game folder FOLDER in the store folder STORE, which a plain static web
server then serves at BASE_URL (nginx, any CDN: no server code). STORE receives:
  game-<V>.7z            the 7z package, as the launcher installs it without updates by pieces
  release-<V>.manifest   the release manifest: every file's path, size, mode, link target and
                         SHA-256, its pieces and the patches from earlier releases (zstd JSON)
  packs/<sha256>.pack    the pieces no earlier release in STORE had (content-defined, FastCDC,
                         16/64/256 KiB, each a zstd frame)
  patches/<sha256>.patch zstd patches (the old file as reference) from the newest earlier
                         releases in STORE to this one
  store.json             the releases in STORE, oldest first
Releases build on each other from STORE alone: the old game folders are never needed again.

On success it prints the configuration members of this release as one JSON object on standard
output: "version", "gamePath", "packageName", "packageSha256", "manifest" (the manifest's
address) and "manifestSha256". Merge them into the download configuration and sign it as usual.

options:
  --patches N   patch from the N newest earlier releases (default 2; 0: none)
  --keep N      keep the N newest releases in STORE, this one included (default 4); older
                manifests and packages go, and so do packs and patches no kept release names
  --level L     zstd level of pieces, patches and the manifest (1 to 19, default 19)
  --7z PROGRAM  the 7z program that makes the package (default: 7z from PATH)

exit codes: 0 published, 1 failed (the reason on standard error), 2 wrong usage

cvn-publish check FILE
Checks what the launcher file FILE meets on your servers, asking them as that launcher does: its
strings (155, the configuration's address; 172, the publisher key; 170 and 171, the transfer
limits) read as the launcher reads them, the configuration fetched and its signature (the address
followed by ".minisig") checked against the key, the members read, then the package ("gamePath")
asked for as a first download begins and, with range requests, its first and last bytes. Prints
one line per step, "ok" or the cause in plain words; where the launcher logs a cause itself
("cfg check err:..."), the line says it in the same words:
  launcher file    the strings that say where and with which key
  configuration    its fetch: HTTP status, an HTML page instead of a configuration
  signature        missing, by another key, the configuration edited after signing, ...
  members          "path", "gamePath", "packageName" as the launcher reads them
  digest member    "packageSha256" given
  version member   "version" given
  launcher member  only with the member "launcher": as the launcher reads it, and its file there
  package head     the package's reply: HTTP status
  package size     the length the server announces
  7z archive       the package begins as a 7z archive does
  ranges           the server keeps to range requests (a cut download continues, a large package
                   comes over several connections) and says "Accept-Ranges: bytes"
A step that needs what a failed one gives says "not checked". Nothing is written (the launcher's
check against replayed old signatures is the player's and is not made here), and the whole
package is not downloaded: its digest is not checked.

exit codes: 0 every step ok, 1 any problem, 2 wrong usage
)";

// Returns exit code 2 after printing, so any malformed command line can end with `return
// Usage();`.
int Usage() {
  std::cerr << kUsage;
  return 2;
}

// Accepts only one to six decimal digits, so std::stoul cannot overflow and no sign, blank or "0x"
// gets through. For example, "20" with max 19 sets value to 20 but returns false, and "1000000"
// fails on its length. value is written before the range test, so a caller must ignore it when
// this returns false.
bool Count(const std::string& text, std::size_t max, std::size_t& value) {
  if (text.empty() || text.size() > 6 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoul(text);
  return value <= max;
}

}  // namespace

// Dispatches on the exact shape of the arguments: "--help" or "-h" alone, "check FILE" with
// exactly two arguments, or "release FOLDER STORE" followed by option pairs.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    std::cout << kUsage;
    return 0;
  }
  if (args.size() == 2 && args[0] == "check") {
    // Every check line is printed, even after a failed step; ok only records whether all of them
    // passed, and any failure gives exit 1.
    bool ok = true;
    for (const cvn::publish::CheckLine& line : cvn::publish::CheckDeployment(args[1])) {
      std::cout << cvn::publish::FormatCheckLine(line) << "\n";
      ok = ok && line.ok;
    }
    return ok ? 0 : 1;
  }
  if (args.size() < 3 || args[0] != "release") return Usage();
  cvn::publish::Options options;
  options.folder = args[1];
  options.store = args[2];
  // Options are read as key/value pairs starting at index 3. A trailing key with no value is wrong
  // usage: for "release A B --keep" the size is 4, i is 3, and 4 >= 4 returns Usage().
  for (std::size_t i = 3; i < args.size(); i += 2) {
    if (i + 1 >= args.size()) return Usage();
    const std::string& key = args[i];
    const std::string& value = args[i + 1];
    std::size_t n = 0;
    // If a key is repeated, the later value overwrites the earlier one. An unknown key, or a count
    // that Count rejects, falls through to the final else and gives exit 2.
    if (key == "--version") {
      options.version = value;
    } else if (key == "--url") {
      options.baseUrl = value;
    } else if (key == "--patches" && Count(value, 64, n)) {
      options.patchFrom = n;
    } else if (key == "--keep" && Count(value, 100000, n) && n >= 1) {
      options.keep = n;
    } else if (key == "--level" && Count(value, 19, n) && n >= 1) {
      options.level = static_cast<int>(n);
    } else if (key == "--7z") {
      options.sevenZip = value;
    } else {
      return Usage();
    }
  }
  // --version and --url have no defaults, so both must be given. Their content is not checked
  // here; PublishRelease receives them as they are.
  if (options.version.empty() || options.baseUrl.empty()) return Usage();
  const cvn::publish::Result result = cvn::publish::PublishRelease(options);
  // A non-empty error is the only sign of failure: the reason goes to standard error with the
  // tool's prefix, and nothing goes to standard output.
  if (!result.error.empty()) {
    std::cerr << "cvn-publish: " << result.error << "\n";
    return 1;
  }
  // On success only the members JSON object is written to standard output, so it can be piped
  // straight into the configuration merge.
  std::cout << result.members << "\n";
  return 0;
}
