// Extraction speed of our kit against 7-Zip's own tool on the same archive.
//
//   sevenzip_bench [--size-mb N] [--runs N] [--keep DIR] [--check RATIO]
//
// Generates a game-like tree of about N MB (large and small files, data that compresses and
// data that does not), packs it once with `7z a` as a solid LZMA2 archive, then extracts it
// alternately with the kit and with `7z x`, several runs each, and prints the median wall
// times. Both outputs are compared byte for byte. With --check, exits 1 when the kit's median
// is more than RATIO times 7z's.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"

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

void WriteData(const fs::path& path, std::size_t size, bool compressible, std::uint64_t seed) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  XorShift rng{seed * 0x9E3779B97F4A7C15ull + 1};
  std::vector<char> buf(1 << 20);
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
      for (std::size_t i = 0; i + 8 <= n; i += 8) {
        const std::uint64_t v = rng.Next();
        std::copy_n(reinterpret_cast<const char*>(&v), 8, buf.data() + i);
      }
    }
    out.write(buf.data(), static_cast<std::streamsize>(n));
    size -= n;
  }
}

// "prefix<i>ext", built by appending (GCC 12 warns wrongly about `"text" + std::string` at -O2).
std::string Numbered(std::string prefix, int i, const char* ext) {
  prefix += std::to_string(i);
  prefix += ext;
  return prefix;
}

// About sizeMb megabytes: a third in a few large files, a third in medium files, the rest in
// many small ones; half of it compresses.
void MakeTree(const fs::path& root, std::size_t sizeMb) {
  const std::size_t total = sizeMb << 20;
  std::uint64_t seed = 1;
  std::size_t made = 0;
  for (int i = 0; made < total / 3; ++i, made += 40 << 20) {
    WriteData(root / "big" / Numbered("pack", i, ".pak"), 40 << 20, i % 2 == 0, seed++);
  }
  for (int i = 0; made < 2 * total / 3; ++i, made += 1 << 20) {
    WriteData(root / "medium" / std::to_string(i % 10) / Numbered("m", i, ".dat"), 1 << 20, i % 2 == 0, seed++);
  }
  for (int i = 0; made < total; ++i, made += 16 << 10) {
    WriteData(root / "small" / std::to_string(i % 50) / Numbered("s", i, ".txt"), 16 << 10, i % 3 != 0, seed++);
  }
}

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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

int Run(const std::string& command) {
  const int rc = std::system(command.c_str());
  if (rc != 0) std::cerr << "failed (" << rc << "): " << command << "\n";
  return rc;
}

}  // namespace

int Main(int argc, char** argv) {
  std::size_t sizeMb = 300;
  int runs = 3;
  double checkRatio = 0;
  std::string keep;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--size-mb") sizeMb = std::stoul(argv[i + 1]);
    else if (arg == "--runs") runs = std::stoi(argv[i + 1]);
    else if (arg == "--keep") keep = argv[i + 1];
    else if (arg == "--check") checkRatio = std::stod(argv[i + 1]);
  }
  const fs::path work = keep.empty() ? fs::temp_directory_path() / "cvn-sevenzip-bench" : fs::path(keep);
  const fs::path src = work / "src", archive = work / "package.7z", ours = work / "ours", theirs = work / "theirs";
  fs::create_directories(work);
  if (!fs::exists(archive)) {
    std::cout << "making a " << sizeMb << " MB tree and packing it (once)..." << std::endl;
    fs::remove_all(src);
    MakeTree(src, sizeMb);
    if (Run("cd '" + src.string() + "' && 7z a -bd -ms=on -m0=lzma2 -mx=3 '" + archive.string() + "' '*' > /dev/null") != 0) {
      return 2;
    }
  }
  std::cout << "archive: " << fs::file_size(archive) / (1 << 20) << " MB" << std::endl;

  fs::copy_file(CVN_7Z_LIBRARY, work / "7za.dll", fs::copy_options::overwrite_existing);
  cvn::sevenzip::Library library(cvn::paths::FromHost((work / "7za.dll").string()).value());
  cvn::sevenzip::Extractor extractor(library);

  std::vector<double> oursTimes, theirTimes;
  for (int r = 0; r < runs; ++r) {
    fs::remove_all(ours);
    fs::remove_all(theirs);
    Run("sync");
    auto t0 = Clock::now();
    extractor.Extract(cvn::paths::FromHost(archive.string()).value(), cvn::paths::FromHost(ours.string()).value());
    oursTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    Run("sync");
    t0 = Clock::now();
    if (Run("7z x -bd -y '-o" + theirs.string() + "' '" + archive.string() + "' > /dev/null") != 0) return 2;
    theirTimes.push_back(std::chrono::duration<double>(Clock::now() - t0).count());
    std::printf("run %d: kit %.2f s, 7z x %.2f s\n", r + 1, oursTimes.back(), theirTimes.back());
  }
  if (!SameTree(theirs, ours)) {
    std::cerr << "the kit's output differs from 7z x's\n";
    return 2;
  }
  const double a = Median(oursTimes), b = Median(theirTimes);
  std::printf("median: kit %.2f s, 7z x %.2f s, ratio %.3f\n", a, b, a / b);
  if (keep.empty()) fs::remove_all(work);
  return checkRatio > 0 && a > b * checkRatio ? 1 : 0;
}

int main(int argc, char** argv) {
  try {
    return Main(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << "sevenzip_bench: " << e.what() << "\n";
    return 2;
  }
}
