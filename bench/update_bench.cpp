// Updates by pieces and patches against their peers, in bytes fetched, on a tree pair of our
// own generator (bench/update_trees.h) with a real software tree as its base:
//   - the update from the previous release (patches): against `zstd -19 --long=31 --patch-from`
//     of release 1's tar to release 2's tar (goal <= 1.25x);
//   - the same update with no patch in the store (pieces, the installed files as seed): against
//     `casync make` + `casync extract --seed=<installed tree>` from a local nginx, counting the
//     bytes nginx sent (goal <= 1.0x);
//   - the repair of 3 damaged files of the install: against those files' compressed size
//     (zstd -19 each; goal <= 1.5x);
//   - the repair check on a warm cache (the stamps read, one lstat per file): its time, which a
//     start without it does not spend (goal <= 50 ms).
//   - the wall time of the update over a slow route (bench/delay_proxy.h in front of nginx: 100 ms
//     round trip, 2 MB/s per connection), through the launcher's own transfer (many ranges a
//     request, up to four connections): against `casync extract --seed` over the same route
//     (goal <= 0.2x), and the full package downloaded in parts over the same route (printed).
// Each row is a Row.
//
//   update_bench [--files N] [--asset-mb M] [--seed S] [--level L] [--runs R]
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "Publish.h"
#include "core/install/Release.h"
#include "core/update/Apply.h"
#include "core/update/HttpSource.h"
#include "core/update/Installed.h"
#include "core/update/Update.h"
#include "core/update/Zstd.h"
#include "delay_proxy.h"
#include "load_watch.h"
#include "local_nginx.h"
#include "net/DownloadEngine.h"
#include "net/PackageDownload.h"
#include "platform/file.h"
#include "platform/process.h"
#include "update_trees.h"

namespace cvn::bench {
namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  TreeShape shape;
  int level = 19;
  int runs = 9;
};

// One line of the result: ours against the peer's figure, and the goal on their ratio (or, with
// no peer, on our figure itself).
struct Row {
  std::string measure, peer, unit;
  double ours = 0, theirs = 0, goal = 0;
  bool timing = false;
  bool printed = false;  // no goal: shown beside the others
  bool Met() const { return printed || (theirs > 0 ? ours <= goal * theirs : ours <= goal); }
};

void Run(const std::vector<std::string>& argv, const fs::path& folder = {}) {
  const process::RunResult r = process::RunToEnd(argv, folder.string());
  if (!r.started || r.exitCode != 0) throw std::runtime_error(argv[0] + ": " + r.why);
}

std::uint64_t SizeOf(const fs::path& p) { return fs::file_size(p); }

// Every file's digest below a folder (links: their target), the launcher's record left out.
std::map<std::string, std::string> Digests(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(root).string();
    if (it->is_symlink()) {
      out[rel] = "link:" + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file() && rel != kReleaseRecord) {
      out[rel] = update::FileSha256(it->path().string()).value_or("?");
    }
  }
  return out;
}

publish::Result Publish(const Options& o, const fs::path& folder, const fs::path& store, const std::string& v) {
  publish::Options p;
  p.folder = folder.string();
  p.store = store.string();
  p.version = v;
  p.baseUrl = "http://127.0.0.1/store";
  p.level = o.level;
  const auto start = Clock::now();
  publish::Result r = publish::PublishRelease(p);
  if (!r.error.empty()) throw std::runtime_error("cvn-publish: " + r.error);
  std::printf("published release %s in %.1f s: package %.1f MB, new pieces %.1f MB, patches %.1f MB\n", v.c_str(),
              std::chrono::duration<double>(Clock::now() - start).count(), r.manifest.package.size / 1e6,
              r.newPieceBytes / 1e6, r.patchBytes / 1e6);
  return r;
}

// A game folder holding release 1 as an update leaves it: its files, record and stamps.
update::Stamps Install(const fs::path& tree, const fs::path& game, const publish::Result& r) {
  fs::remove_all(game);
  fs::remove_all(StagingFolder(game.string()));
  fs::copy(tree, game, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  if (!WriteRecord(game.string(), update::RecordOf(r.manifest))) throw std::runtime_error("cannot write the record");
  return update::TakeStamps(game.string(), r.manifest, r.manifestSha256);
}

struct Fetched {
  std::uint64_t manifest = 0, ranges = 0;
  std::size_t requests = 0;
  update::Road road = update::Road::kNothing;
};

// PrepareUpdate, the move-in, the new stamps; the game folder must then be release `target`.
Fetched Update(const fs::path& game, const fs::path& store, const publish::Result& target,
               const publish::Result& installed, update::Stamps& stamps, bool usePatches) {
  update::FolderSource source(store.string());
  update::UpdateRequest request{game.string(),         target.manifestName,
                                target.manifestSha256, {&installed.manifest, &stamps},
                                {usePatches, false},   {}};
  const update::UpdateOutcome out = update::PrepareUpdate(source, request);
  if (!out.error.empty()) throw std::runtime_error("update: " + out.error);
  MoveInStagedRelease(game.string(), update::RecordOf(*out.manifest));
  stamps = update::TakeStamps(game.string(), *out.manifest, target.manifestSha256);
  const std::uint64_t manifest = out.manifestBytes.size();
  return {manifest, out.fetched.bytes - manifest, out.fetched.requests, out.plan.road};
}

void ExpectSame(const fs::path& got, const fs::path& want, const char* what) {
  if (Digests(got) != Digests(want))
    throw std::runtime_error(std::string(what) + ": the result differs from release 2");
}

// `zstd -19 --long=31 --patch-from` of release 1's tar to release 2's tar.
std::uint64_t ZstdPatchPeer(const fs::path& dir) {
  for (const char* v : {"v1", "v2"}) {
    Run({"tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-cf",
         (dir / (std::string(v) + ".tar")).string(), "-C", (dir / v).string(), "."});
  }
  const auto start = Clock::now();
  Run({"zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + (dir / "v1.tar").string(), (dir / "v2.tar").string(),
       "-o", (dir / "v2.tar.patch.zst").string()});
  std::printf("zstd --patch-from took %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  return SizeOf(dir / "v2.tar.patch.zst");
}

// Bytes and requests nginx answered, from its access log ("combined": the body size follows the
// status).
std::pair<std::uint64_t, std::size_t> ServedBytes(const fs::path& log) {
  std::ifstream in(log);
  std::uint64_t bytes = 0;
  std::size_t requests = 0;
  for (std::string line; std::getline(in, line);) {
    const std::size_t quote = line.find("\" ", line.find("HTTP/"));
    if (quote == std::string::npos) continue;
    std::istringstream rest(line.substr(quote + 2));
    int status = 0;
    std::uint64_t body = 0;
    if (rest >> status >> body) {
      bytes += body;
      ++requests;
    }
  }
  return {bytes, requests};
}

// casync's store of release 2 served by nginx; `casync extract --seed=<release 1>`.
std::pair<std::uint64_t, std::size_t> CasyncPeer(const fs::path& dir, const fs::path& seed) {
  const fs::path www = dir / "www", home = dir / "nginx";
  fs::create_directories(www);
  Run({"casync", "make", "--store=" + (www / "v2.castr").string(), (www / "v2.caidx").string(), (dir / "v2").string()});
  const fs::path log = home / "access.log";
  std::pair<std::uint64_t, std::size_t> served;
  {
    Nginx nginx(home, www, "", "    access_log " + log.string() + " combined;\n");
    const std::string base = "http://127.0.0.1:" + std::to_string(nginx.port());
    const auto start = Clock::now();
    Run({"casync", "extract", "--store=" + base + "/v2.castr", "--seed=" + seed.string(), base + "/v2.caidx",
         (dir / "casync-out").string()});
    std::printf("casync extract took %.1f s\n", std::chrono::duration<double>(Clock::now() - start).count());
  }
  served = ServedBytes(log);
  ExpectSame(dir / "casync-out", dir / "v2", "casync");
  return served;
}

// Three of the install's larger files, damaged three ways: gone, edited in place, cut short.
// Gives their compressed size (zstd -19, each alone).
std::uint64_t Damage(const fs::path& game) {
  std::vector<std::pair<std::uintmax_t, fs::path>> files;
  for (auto it = fs::recursive_directory_iterator(game / "base"); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_regular_file() && !it->is_symlink()) files.emplace_back(it->file_size(), it->path());
  }
  std::sort(files.rbegin(), files.rend());
  if (files.size() < 3) throw std::runtime_error("too few files to damage");
  std::uint64_t compressed = 0;
  for (int i = 0; i < 3; ++i) {
    const fs::path& p = files[static_cast<std::size_t>(i)].second;
    const auto bytes = file::ReadFile(p.string());
    compressed += update::CompressFrame(*bytes, 19).size();
    if (i == 0) fs::remove(p);
    if (i == 1) {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(static_cast<std::streamoff>(bytes->size() / 2));
      f.write(std::string(100, 'x').data(), 100);
    }
    if (i == 2) fs::resize_file(p, bytes->size() / 2);
  }
  return compressed;
}

// The warm start's check: the stamps file read, one lstat per file. Median of `runs`, after one
// run that warms the cache.
double WarmCheckMs(const fs::path& game, const fs::path& stampsFile, const update::Stamps& stamps,
                   const std::string& manifestSha, int runs) {
  if (!file::WriteReplacing(stampsFile.string(), update::StampsText(stamps))) throw std::runtime_error("stamps");
  std::vector<double> ms;
  for (int i = 0; i <= runs; ++i) {
    const auto start = Clock::now();
    const auto text = file::ReadFile(stampsFile.string());
    const auto parsed = text ? update::ParseStamps(*text) : std::nullopt;
    const bool hold = parsed && update::StampsHold(game.string(), *parsed, manifestSha);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!hold) throw std::runtime_error("the stamps of an intact install do not hold");
    if (i > 0) ms.push_back(took);
  }
  return Median(ms);
}

double Seconds(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The update from release 1 over a slow route: ours through the launcher's transfer, casync with
// the installed tree as seed, and the package in parts, each through its own proxy (cold
// connections), all from one nginx serving the store and casync's store.
std::vector<Row> MeasureRoute(const fs::path& dir, const fs::path& store, const publish::Result& r1,
                              const publish::Result& r2) {
  const fs::path www = dir / "www", game = dir / "game";
  fs::create_directory_symlink(store, www / "store");
  Nginx nginx(dir / "nginx-route", www);
  LinkShape shape;
  shape.delay = std::chrono::milliseconds(50);
  shape.bytesPerSecond = 2'000'000;
  const auto base = [](const DelayProxy& p) { return "http://127.0.0.1:" + std::to_string(p.port()); };
  DownloadEngine::Instance();

  update::Stamps stamps = Install(dir / "v1", game, r1);
  double ours = 0;
  {
    DelayProxy proxy(nginx.port(), shape);
    update::HttpSource source(base(proxy) + "/store/");
    update::UpdateRequest request{game.string(), r2.manifestName, r2.manifestSha256, {&r1.manifest, &stamps}, {}, {}};
    request.apply.batching = update::HttpSource::Batches();
    const auto start = Clock::now();
    const update::UpdateOutcome out = update::PrepareUpdate(source, request);
    if (!out.error.empty()) throw std::runtime_error("update over the route: " + out.error);
    MoveInStagedRelease(game.string(), update::RecordOf(*out.manifest));
    ours = Seconds(start);
    std::printf("ours over %s: road %s, %.1f MB in %zu requests, %.1f s\n", shape.Describe().c_str(),
                update::RoadName(out.plan.road), static_cast<double>(out.fetched.bytes) / 1e6, out.fetched.requests,
                ours);
  }
  ExpectSame(game, dir / "v2", "the update over the route");
  double casync = 0;
  {
    DelayProxy proxy(nginx.port(), shape);
    const auto start = Clock::now();
    Run({"casync", "extract", "--store=" + base(proxy) + "/v2.castr", "--seed=" + (dir / "v1").string(),
         base(proxy) + "/v2.caidx", (dir / "casync-route").string()});
    casync = Seconds(start);
  }
  ExpectSame(dir / "casync-route", dir / "v2", "casync over the route");
  double package = 0;
  {
    DelayProxy proxy(nginx.port(), shape);
    const auto start = Clock::now();
    PackageRequest request;
    request.url = base(proxy) + "/store/" + r2.manifest.package.name;
    request.path = (dir / "package.7z").string();
    request.sha256 = r2.manifest.package.sha256;
    const PackageResult got = DownloadPackageFile(request);
    package = Seconds(start);
    if (got.code != CURLE_OK) throw std::runtime_error("the package over the route: " + TransferErrorText(got.code));
  }
  return {{"wall time of the update, 100 ms round trip, 2 MB/s", "casync extract --seed, same route", "s", ours, casync,
           0.2, true},
          {"the same update", "the full package in parts, same route", "s", ours, package, 0, true, true}};
}

std::vector<Row> Measure(const Options& o, const fs::path& dir) {
  const TreePair pair = MakeTreePair(o.shape, dir);
  std::printf(
      "tree pair: %zu real files (%.1f MB) and a %.1f MB asset; release 2: %zu edited in place, %zu by an "
      "insertion, %zu deleted, %zu added\n",
      pair.baseFiles, pair.baseBytes / 1e6, o.shape.assetBytes / 1e6, pair.edited, pair.inserted, pair.deleted,
      pair.added);
  const fs::path store = dir / "store", game = dir / "game";
  const publish::Result r1 = Publish(o, dir / "v1", store, "1");
  const publish::Result r2 = Publish(o, dir / "v2", store, "2");
  std::vector<Row> rows;

  update::Stamps stamps = Install(dir / "v1", game, r1);
  const Fetched patched = Update(game, store, r2, r1, stamps, true);
  ExpectSame(game, dir / "v2", "the patch road");
  const std::uint64_t zstd = ZstdPatchPeer(dir);
  std::printf("ours: road %s, manifest %llu bytes, %zu requests\n", update::RoadName(patched.road),
              static_cast<unsigned long long>(patched.manifest), patched.requests);
  rows.push_back({"bytes fetched, update from the previous release", "zstd -19 --long=31 --patch-from (tar)", "bytes",
                  double(patched.manifest + patched.ranges), double(zstd), 1.25});

  stamps = Install(dir / "v1", game, r1);
  const Fetched pieces = Update(game, store, r2, r1, stamps, false);
  ExpectSame(game, dir / "v2", "the pieces road");
  const auto [casync, casyncRequests] = CasyncPeer(dir, dir / "v1");
  std::printf("ours: road %s, %zu requests; casync: %zu requests\n", update::RoadName(pieces.road), pieces.requests,
              casyncRequests);
  rows.push_back({"bytes fetched, update with no patch in the store", "casync extract --seed=<installed tree>", "bytes",
                  double(pieces.manifest + pieces.ranges), double(casync), 1.0});

  const std::uint64_t compressed = Damage(game);
  const Fetched repaired = Update(game, store, r2, r2, stamps, true);
  ExpectSame(game, dir / "v2", "the repair");
  rows.push_back({"bytes fetched, repair of 3 damaged files", "those files compressed (zstd -19)", "bytes",
                  double(repaired.ranges), double(compressed), 1.5});

  const double ms = WarmCheckMs(game, dir / "stamps", stamps, r2.manifestSha256, o.runs);
  rows.push_back({"start-up cost of the repair check, warm cache", "a start without it", "ms", ms, 0, 50, true});
  for (Row& r : MeasureRoute(dir, store, r1, r2)) rows.push_back(std::move(r));
  return rows;
}

int Report(const std::vector<Row>& rows, LoadWatch& load) {
  std::printf("\n%-52s %14s %14s %8s  %s\n", "measure", "ours", "peer", "ratio", "goal");
  bool bytesMissed = false, timeMissed = false;
  for (const Row& r : rows) {
    const std::string goal = r.printed ? "printed: " + r.peer
                             : r.theirs > 0
                                 ? "<= " + std::to_string(r.goal).substr(0, 4) + " x " + r.peer
                                 : "<= " + std::to_string(int(r.goal)) + " " + r.unit + " more than " + r.peer;
    std::printf(r.timing ? "%-52s %14.2f %14.2f %8.3f  %s: %s\n" : "%-52s %14.0f %14.0f %8.3f  %s: %s\n",
                r.measure.c_str(), r.ours, r.theirs, r.theirs > 0 ? r.ours / r.theirs : 0.0, goal.c_str(),
                r.Met() ? "met" : "MISSED");
    if (!r.Met()) (r.timing ? timeMissed : bytesMissed) = true;
  }
  if (bytesMissed) std::printf("FAIL: a bytes goal was missed\n");
  const int timing = load.Judge(timeMissed, "a wall-time goal was missed");
  return bytesMissed ? 1 : timing;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string key = argv[i];
    const unsigned long long value = std::strtoull(argv[i + 1], nullptr, 10);
    if (key == "--files") {
      o.shape.files = value;
    } else if (key == "--asset-mb") {
      o.shape.assetBytes = value << 20;
    } else if (key == "--seed") {
      o.shape.seed = value;
    } else if (key == "--level") {
      o.level = static_cast<int>(value);
    } else if (key == "--runs") {
      o.runs = static_cast<int>(value);
    } else {
      return false;
    }
  }
  return argc % 2 == 1;
}

}  // namespace
}  // namespace cvn::bench

int main(int argc, char** argv) {
  cvn::bench::Options options;
  if (!cvn::bench::ParseArgs(argc, argv, options)) {
    std::fprintf(stderr, "usage: update_bench [--files N] [--asset-mb M] [--seed S] [--level L] [--runs R]\n");
    return 2;
  }
  try {
    cvn::bench::LoadWatch load;
    cvn::bench::TempDir dir("cvn-update-bench");
    const auto rows = cvn::bench::Measure(options, dir.path());
    return cvn::bench::Report(rows, load);
  } catch (const std::exception& e) {
    std::printf("FAIL: %s\n", e.what());
    return 1;
  }
}
