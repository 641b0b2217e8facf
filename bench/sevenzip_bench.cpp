// Extraction speed of our kit against 7-Zip's own tool, and against the library's own limit.
//
//   sevenzip_bench [--size-mb N] [--small-files N] [--runs N] [--keep DIR] [--only NAME] [--check RATIO]
//                  [--profile kit|7z|test]
//
// Makes three archives once, each packed with `7z a` as one solid block:
//   solid  a game-like tree of about N MB (default 300): large, medium and small files, half of
//          the data compressible, LZMA2;
//   bcj2   about 2N/3 MB of executable code (this machine's own programs and libraries) through
//          the BCJ2 filter, then LZMA2, as installers pack executables;
//   small  N small files (default 20,000, 200 bytes to 8 KiB of text) in 200 folders, LZMA2.
// Each run extracts every archive three ways, in rotating order: with the kit, with `7z x`,
// and with the library alone in test mode (the same decoding, nothing written: the limit no
// extractor can beat). Prints each run with the kit's ratios to `7z x` (below 1 is faster)
// and to the limit, the medians, the median of those per-run ratios, and processor times.
// The kit's output must equal 7z's byte for byte (exit 2 otherwise, or on any failure). With
// --check, exits 1 when the kit's median per-run ratio to 7z is above RATIO on any archive
// and the machine was not busy (load_watch.h: on a busy one, a warning). --profile runs only one of the three ways,
// once per archive, for a profiler.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "load_watch.h"
#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/unique_fd.h"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

struct XorShift {
  std::uint64_t s;
  std::uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
};

// ---- The three archives' contents -------------------------------------------------------------

void WriteData(const fs::path& path, std::size_t size, bool compressible, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  XorShift rng{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<char> buf(std::min<std::size_t>(size, 1 << 20));
  static const char* kWords[] = {"corvane ", "vexa ", "texture ", "mesh ", "sound ", "level ", "\n", "script "};
  while (size > 0) {
    const std::size_t n = std::min(size, buf.size());
    if (compressible) {
      std::size_t i = 0;
      while (i < n) {
        const char* w = kWords[rng.Next() % 8];
        for (; *w != 0 && i < n; ++w) buf[i++] = *w;
      }
    } else {
      for (std::size_t i = 0; i < n; i += 8) {
        const std::uint64_t v = rng.Next();
        std::copy_n(reinterpret_cast<const char*>(&v), std::min<std::size_t>(8, n - i), buf.data() + i);
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// "prefix<i>ext", built by appending (GCC 12 warns wrongly about `"text" + std::string` at -O3,
// GCC bug 105329).
std::string Numbered(std::string prefix, int i, const char* ext) {
  prefix += std::to_string(i);
  prefix += ext;
  return prefix;
}

// About sizeMb megabytes: a third in a few large files, a third in medium files, the rest in
// many small ones; half of it compresses.
void MakeGameTree(const fs::path& root, std::size_t sizeMb) {
  const std::size_t total = sizeMb << 20;
  std::uint64_t seed = 1;
  std::size_t made = 0;
  const std::size_t big = std::min<std::size_t>(40 << 20, std::max<std::size_t>(total / 6, 1));
  for (int i = 0; made < total / 3; ++i, made += big) {
    WriteData(root / "big" / Numbered("pack", i, ".pak"), big, i % 2 == 0, seed++);
  }
  for (int i = 0; made < 2 * total / 3; ++i, made += 1 << 20) {
    WriteData(root / "medium" / std::to_string(i % 10) / Numbered("m", i, ".dat"), 1 << 20, i % 2 == 0, seed++);
  }
  for (int i = 0; made < total; ++i, made += 16 << 10) {
    WriteData(root / "small" / std::to_string(i % 50) / Numbered("s", i, ".txt"), 16 << 10, i % 3 != 0, seed++);
  }
}

// About sizeMb megabytes of this machine's own executable code (programs and shared libraries,
// taken in name order), as a game's executables and libraries would be.
void MakeExecutables(const fs::path& root, std::size_t sizeMb) {
  std::vector<fs::path> elf;
  for (const char* dir : {"/usr/lib/x86_64-linux-gnu", "/usr/lib/aarch64-linux-gnu", "/usr/bin", "/usr/lib"}) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      if (!e.is_regular_file(ec) || e.is_symlink(ec) || e.file_size(ec) < (64 << 10)) continue;
      std::ifstream in(e.path(), std::ios::binary);
      char magic[4] = {};
      if (in.read(magic, 4) && std::memcmp(magic,
                                           "\x7f"
                                           "ELF",
                                           4) == 0)
        elf.push_back(e.path());
    }
  }
  std::sort(elf.begin(), elf.end());
  if (elf.empty()) throw std::runtime_error("no executables found on this machine for the BCJ2 archive");
  const std::uintmax_t total = std::uintmax_t{sizeMb} << 20;
  std::uintmax_t made = 0;
  for (std::size_t i = 0; made < total; ++i) {
    const fs::path& from = elf[i % elf.size()];
    const std::uintmax_t size = std::min<std::uintmax_t>(fs::file_size(from), total - made);
    // A second round gets other names (the content repeats beyond the dictionary's reach).
    const fs::path to =
        root / (i < elf.size() ? "bin" : Numbered("bin", static_cast<int>(i / elf.size()), "")) / from.filename();
    fs::create_directories(to.parent_path());
    std::ifstream in(from, std::ios::binary);
    std::ofstream out(to, std::ios::binary | std::ios::trunc);
    std::vector<char> buf(static_cast<std::size_t>(size));
    in.read(buf.data(), static_cast<std::streamsize>(size));
    out.write(buf.data(), in.gcount());
    made += size;
  }
}

// `count` small text files, 200 bytes to 8 KiB, a hundred to a folder.
void MakeSmallFiles(const fs::path& root, int count) {
  XorShift rng{12345};
  for (int i = 0; i < count; ++i) {
    const std::size_t size = 200 + rng.Next() % (8 * 1024 - 200);
    WriteData(root / Numbered("d", i / 100, "") / Numbered("f", i, ".cfg"), size, true,
              static_cast<std::uint64_t>(i) + 7);
  }
}

// ---- Comparing outputs ----------------------------------------------------------------------

bool SameFile(const fs::path& a, const fs::path& b) {
  if (fs::file_size(a) != fs::file_size(b)) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  std::vector<char> ba(1 << 20), bb(1 << 20);
  while (fa && fb) {
    fa.read(ba.data(), static_cast<std::streamsize>(ba.size()));
    fb.read(bb.data(), static_cast<std::streamsize>(bb.size()));
    if (fa.gcount() != fb.gcount() || !std::equal(ba.begin(), ba.begin() + fa.gcount(), bb.begin())) return false;
  }
  return true;
}

bool SameTree(const fs::path& a, const fs::path& b) {
  std::size_t count = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    const fs::path other = b / fs::relative(e.path(), a);
    if (e.is_directory() ? !fs::is_directory(other) : !fs::is_regular_file(other) || !SameFile(e.path(), other)) {
      std::cerr << "differs: " << other << "\n";
      return false;
    }
    ++count;
  }
  std::size_t countB = 0;
  for ([[maybe_unused]] const auto& e : fs::recursive_directory_iterator(b)) ++countB;
  return count == countB;
}

// ---- Timing -------------------------------------------------------------------------------------

using cvn::bench::Median;

double CpuSeconds(const rusage& u) {
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Time {
  double wall = 0;
  double cpu = 0;  // user + system, all threads
};

// Runs `fn` in this process and times it.
Time TimeHere(const std::function<void()>& fn) {
  rusage u0{}, u1{};
  ::getrusage(RUSAGE_SELF, &u0);
  const auto t0 = Clock::now();
  fn();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  ::getrusage(RUSAGE_SELF, &u1);
  return {wall, CpuSeconds(u1) - CpuSeconds(u0)};
}

// Runs a program (found on PATH) with its output discarded and times it; throws when it fails.
Time TimeProgram(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  const auto t0 = Clock::now();
  pid_t pid = 0;
  const int e = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (e != 0) throw std::runtime_error("cannot start " + args[0] + ": " + std::strerror(e));
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::string line;
    for (const auto& a : args) line += a + " ";
    throw std::runtime_error("failed (status " + std::to_string(status) + "): " + line);
  }
  return {wall, CpuSeconds(usage)};
}

// ---- The limit: the library decoding alone -------------------------------------------------------

namespace abi = cvn::sevenzip::abi;

// The small objects the library needs to test an archive. They live on the stack of TestOnly,
// so their reference counts need not free anything.
struct Unknown {
  std::atomic<std::uint32_t> refs{1};
};

class InStream final : public abi::IInStream {
 public:
  InStream(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  abi::HRESULT QueryInterface(const abi::Guid* iid, void** out) override {
    if (*iid == abi::kIidUnknown || *iid == abi::kIidSequentialInStream || *iid == abi::kIidInStream) {
      *out = static_cast<abi::IInStream*>(this);
      AddRef();
      return abi::kOk;
    }
    *out = nullptr;
    return abi::kNoInterface;
  }
  std::uint32_t AddRef() override { return ++u_.refs; }
  std::uint32_t Release() override { return --u_.refs; }
  abi::HRESULT Read(void* data, std::uint32_t size, std::uint32_t* processed) override {
    const ssize_t n = pos_ >= size_ ? 0 : ::pread(fd_, data, size, static_cast<off_t>(pos_));
    if (n < 0) return abi::kFail;
    pos_ += static_cast<std::uint64_t>(n);
    if (processed != nullptr) *processed = static_cast<std::uint32_t>(n);
    return abi::kOk;
  }
  abi::HRESULT Seek(std::int64_t offset, std::uint32_t origin, std::uint64_t* newPosition) override {
    const std::int64_t base = origin == 0   ? 0
                              : origin == 1 ? static_cast<std::int64_t>(pos_)
                                            : static_cast<std::int64_t>(size_);
    if (base + offset < 0) return abi::kInvalidArg;
    pos_ = static_cast<std::uint64_t>(base + offset);
    if (newPosition != nullptr) *newPosition = pos_;
    return abi::kOk;
  }

 private:
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  Unknown u_;
};

class OpenCallback final : public abi::IArchiveOpenCallback {
 public:
  abi::HRESULT QueryInterface(const abi::Guid* iid, void** out) override {
    if (*iid == abi::kIidUnknown || *iid == abi::kIidArchiveOpenCallback) {
      *out = this;
      AddRef();
      return abi::kOk;
    }
    *out = nullptr;
    return abi::kNoInterface;
  }
  std::uint32_t AddRef() override { return ++u_.refs; }
  std::uint32_t Release() override { return --u_.refs; }
  abi::HRESULT SetTotal(const std::uint64_t*, const std::uint64_t*) override { return abi::kOk; }
  abi::HRESULT SetCompleted(const std::uint64_t*, const std::uint64_t*) override { return abi::kOk; }

 private:
  Unknown u_;
};

// Hands out no streams: the library decodes and checks every entry and writes nothing.
class TestCallback final : public abi::IArchiveExtractCallback {
 public:
  abi::HRESULT QueryInterface(const abi::Guid* iid, void** out) override {
    if (*iid == abi::kIidUnknown || *iid == abi::kIidProgress || *iid == abi::kIidArchiveExtractCallback) {
      *out = this;
      AddRef();
      return abi::kOk;
    }
    *out = nullptr;
    return abi::kNoInterface;
  }
  std::uint32_t AddRef() override { return ++u_.refs; }
  std::uint32_t Release() override { return --u_.refs; }
  abi::HRESULT SetTotal(std::uint64_t) override { return abi::kOk; }
  abi::HRESULT SetCompleted(const std::uint64_t*) override { return abi::kOk; }
  abi::HRESULT GetStream(std::uint32_t, abi::ISequentialOutStream** out, std::int32_t) override {
    *out = nullptr;
    return abi::kOk;
  }
  abi::HRESULT PrepareOperation(std::int32_t) override { return abi::kOk; }
  abi::HRESULT SetOperationResult(std::int32_t result) override {
    if (result != abi::kResultOk) ++failed;
    return abi::kOk;
  }
  int failed = 0;

 private:
  Unknown u_;
};

// Tests the archive with the library, with as many decoding threads as the kit asks for.
CVN_CALLS_LIBRARY_OBJECTS void TestOnly(const cvn::sevenzip::Library& lib, const fs::path& archivePath) {
  cvn::UniqueFd fd(::open(archivePath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) throw std::runtime_error("cannot open " + archivePath.string());
  InStream in(fd.get(), fs::file_size(archivePath));
  OpenCallback openCallback;
  abi::IInArchive* archive = nullptr;
  if (lib.CreateObject()(&abi::kClsid7z, &abi::kIidInArchive, reinterpret_cast<void**>(&archive)) != abi::kOk ||
      !archive) {
    throw std::runtime_error("no 7z handler");
  }
  abi::ISetProperties* props = nullptr;
  if (archive->QueryInterface(&abi::kIidSetProperties, reinterpret_cast<void**>(&props)) == abi::kOk && props) {
    const wchar_t* names[] = {L"mt"};
    abi::PropVariant value{};
    value.vt = abi::kVtUi4;
    value.ulVal = std::max(1u, std::thread::hardware_concurrency());
    props->SetProperties(names, &value, 1);
    props->Release();
  }
  const std::uint64_t maxCheckStart = 0;
  TestCallback callback;
  const bool ok = archive->Open(&in, &maxCheckStart, &openCallback) == abi::kOk &&
                  archive->Extract(nullptr, 0xFFFFFFFFu, 1, &callback) == abi::kOk && callback.failed == 0;
  archive->Close();
  archive->Release();
  if (!ok) throw std::runtime_error("testing " + archivePath.string() + " failed");
}

// ---- The benchmark ---------------------------------------------------------------------------

struct Archive {
  std::string name;
  std::string describe;
  std::function<void(const fs::path&)> make;
  std::vector<std::string> packOptions;
  fs::path path;
  std::vector<Time> ours, theirs, limit;
  std::vector<double> toTheirs, toLimit;  // per run: the kit's time / 7z x's, / the decoding's
};

void Pack(const Archive& a, const fs::path& src) {
  std::vector<std::string> args{"7z", "a", "-bd", "-ms=on", "-mx=3"};
  args.insert(args.end(), a.packOptions.begin(), a.packOptions.end());
  args.push_back(a.path.string());
  // `7z a` adds what it is given relative to the current folder: give it the tree's top names.
  const fs::path here = fs::current_path();
  fs::current_path(src);
  for (const auto& e : fs::directory_iterator(src)) args.push_back(e.path().filename().string());
  try {
    TimeProgram(args);
  } catch (...) {
    fs::current_path(here);
    throw;
  }
  fs::current_path(here);
}

std::string Figures(const std::vector<Time>& t) {
  std::vector<double> wall, cpu;
  for (const auto& x : t) {
    wall.push_back(x.wall);
    cpu.push_back(x.cpu);
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %6.3f s, min %6.3f s, cpu %6.3f s", Median(wall),
                *std::min_element(wall.begin(), wall.end()), Median(cpu));
  return buf;
}

}  // namespace

int Main(int argc, char** argv) {
  std::size_t sizeMb = 300;
  int smallFiles = 20000;
  int runs = 3;
  double checkRatio = 0;
  std::string keep, only, profile;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mb") sizeMb = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    else if (arg == "--small-files") smallFiles = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--runs") runs = std::max(1, std::stoi(argv[i + 1]));
    else if (arg == "--keep") keep = argv[i + 1];
    else if (arg == "--only") only = argv[i + 1];
    else if (arg == "--check") checkRatio = std::stod(argv[i + 1]);
    else if (arg == "--profile") profile = argv[i + 1];
    else throw std::invalid_argument("unknown option " + arg);
  }
  // A folder of our own unless asked to keep one: several runs may share this machine.
  fs::path work;
  if (keep.empty()) {
    std::string pattern = (fs::temp_directory_path() / "cvn-sevenzip-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    work = pattern;
  } else {
    work = fs::absolute(keep);
    fs::create_directories(work);
  }
  struct Cleanup {
    fs::path dir;
    ~Cleanup() {
      std::error_code ec;
      if (!dir.empty()) fs::remove_all(dir, ec);
    }
  } cleanup{keep.empty() ? work : fs::path()};

  const std::size_t exeMb = std::max<std::size_t>(1, sizeMb * 2 / 3);
  std::vector<Archive> archives{
      {"solid",
       std::to_string(sizeMb) + " MB game-like tree, LZMA2",
       [&](const fs::path& d) { MakeGameTree(d, sizeMb); },
       {"-m0=lzma2"},
       {},
       {},
       {},
       {},
       {},
       {}},
      {"bcj2",
       std::to_string(exeMb) + " MB of executables, BCJ2 + LZMA2",
       [&](const fs::path& d) { MakeExecutables(d, exeMb); },
       {"-mf=BCJ2", "-m0=lzma2"},
       {},
       {},
       {},
       {},
       {},
       {}},
      {"small",
       std::to_string(smallFiles) + " small files, LZMA2",
       [&](const fs::path& d) { MakeSmallFiles(d, smallFiles); },
       {"-m0=lzma2"},
       {},
       {},
       {},
       {},
       {},
       {}},
  };
  if (!only.empty()) {
    std::erase_if(archives, [&](const Archive& a) { return a.name != only; });
    if (archives.empty()) throw std::invalid_argument("--only takes solid, bcj2 or small");
  }
  for (auto& a : archives) {
    // The sizes are in the name, so a kept folder never reuses an archive of other sizes.
    a.path = work / (a.name + "-" + (a.name == "small" ? std::to_string(smallFiles) : std::to_string(sizeMb)) + ".7z");
    if (fs::exists(a.path)) continue;
    std::cout << "making the " << a.name << " archive (" << a.describe << ")..." << std::endl;
    const fs::path src = work / "src";
    fs::remove_all(src);
    a.make(src);
    Pack(a, src);
    fs::remove_all(src);
  }

  fs::copy_file(CVN_7Z_LIBRARY, work / "7za.dll", fs::copy_options::overwrite_existing);
  cvn::sevenzip::Library library(cvn::paths::FromHost((work / "7za.dll").string()).value());
  cvn::sevenzip::Extractor extractor(library);
  const fs::path ours = work / "ours", theirs = work / "theirs";

  if (!profile.empty()) {
    for (auto& a : archives) {
      fs::remove_all(ours);
      ::sync();
      Time t;
      if (profile == "kit") {
        t = TimeHere([&] {
          extractor.Extract(cvn::paths::FromHost(a.path.string()).value(), cvn::paths::FromHost(ours.string()).value());
        });
      } else if (profile == "7z") {
        t = TimeProgram({"7z", "x", "-bd", "-y", "-o" + ours.string(), a.path.string()});
      } else {
        t = TimeHere([&] { TestOnly(library, a.path); });
      }
      std::printf("%s %s: %.3f s, cpu %.3f s\n", profile.c_str(), a.name.c_str(), t.wall, t.cpu);
    }
    fs::remove_all(ours);
    return 0;
  }
  std::printf("%u processors; %d run(s); times are wall clock, cpu is user + system of all threads\n",
              std::thread::hardware_concurrency(), runs);
  cvn::bench::LoadWatch load;
  for (int r = 0; r < runs; ++r) {
    for (auto& a : archives) {
      fs::remove_all(ours);
      fs::remove_all(theirs);
      // Rotate who goes first, so none always meets the others' write-back.
      for (int k = 0; k < 3; ++k) {
        ::sync();
        switch ((k + r) % 3) {
          case 0:
            a.ours.push_back(TimeHere([&] {
              extractor.Extract(cvn::paths::FromHost(a.path.string()).value(),
                                cvn::paths::FromHost(ours.string()).value());
            }));
            break;
          case 1:
            a.theirs.push_back(TimeProgram({"7z", "x", "-bd", "-y", "-o" + theirs.string(), a.path.string()}));
            break;
          default: a.limit.push_back(TimeHere([&] { TestOnly(library, a.path); })); break;
        }
        load.Sample();
      }
      a.toTheirs.push_back(a.ours.back().wall / a.theirs.back().wall);
      a.toLimit.push_back(a.ours.back().wall / a.limit.back().wall);
      std::printf(
          "run %d %-5s: kit %6.3f s, 7z x %6.3f s, decode only %6.3f s; kit / 7z x %.3f, kit / decode only %.3f\n",
          r + 1, a.name.c_str(), a.ours.back().wall, a.theirs.back().wall, a.limit.back().wall, a.toTheirs.back(),
          a.toLimit.back());
      std::fflush(stdout);
      if (r + 1 == runs && !SameTree(theirs, ours)) {
        std::cerr << "the kit's output of the " << a.name << " archive differs from 7z x's\n";
        return 2;
      }
    }
  }
  std::string slow;
  for (auto& a : archives) {
    const double toTheirs = Median(a.toTheirs), toLimit = Median(a.toLimit);
    std::printf("%s: %s (%lld MB archive)\n", a.name.c_str(), a.describe.c_str(),
                static_cast<long long>(fs::file_size(a.path) >> 20));
    std::printf("  kit          %s\n", Figures(a.ours).c_str());
    std::printf("  7z x         %s\n", Figures(a.theirs).c_str());
    std::printf("  decode only  %s\n", Figures(a.limit).c_str());
    std::printf(
        "  median of the per-run ratios: kit / 7z x %.3f (goal <= 0.95), kit / decode only %.3f (goal <= 1.05); "
        "outputs identical\n",
        toTheirs, toLimit);
    if (checkRatio > 0 && toTheirs > checkRatio) {
      char missed[96];
      std::snprintf(missed, sizeof missed, "%s%s: kit / 7z x %.3f is above %.2f", slow.empty() ? "" : "; ",
                    a.name.c_str(), toTheirs, checkRatio);
      slow += missed;
    }
  }
  fs::remove_all(ours);
  fs::remove_all(theirs);
  return checkRatio > 0 ? load.Judge(!slow.empty(), slow.c_str()) : 0;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "sevenzip_bench: " << e.what() << "\n";
    return 2;
  }
}
