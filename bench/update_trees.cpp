/*
 * Builds the benchmark's two release folders. Real files from the shape's roots are copied into v1
 * under "base", next to an asset that mixes random blocks with the tree's own text. v1 is then
 * copied whole to v2, and only v2 is edited. One generator, seeded from the shape, makes every
 * draw in a fixed order, so moving or adding any gen() call changes the trees a given seed
 * produces.
 */
#include "update_trees.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <random>
#include <set>
#include <stdexcept>

namespace cvn::bench {
namespace {

namespace fs = std::filesystem;

std::string Read(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

void Write(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

// Each draw fills 8 bytes, low byte first, and the last draw is cut short. For example, n = 10
// takes two draws and uses only 2 bytes of the second.
std::string Random(std::mt19937_64& gen, std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    const std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// The real files: regular, readable, at most 1 MiB, in name order, up to the count.
std::vector<fs::path> BaseFiles(const TreeShape& shape) {
  std::vector<fs::path> files;
  for (const std::string& root : shape.roots) {
    std::vector<fs::path> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_regular_file(ec) && !it->is_symlink(ec) && it->file_size(ec) <= (1u << 20))
        found.push_back(it->path());
    }
    std::sort(found.begin(), found.end());
    for (const auto& f : found) {
      // Roots are walked in order and the count caps the total, so later roots only fill what
      // earlier ones left.
      if (files.size() < shape.files) files.push_back(f);
    }
  }
  return files;
}

// A packed-asset file: blocks of 64 KiB, alternately bytes that do not compress (compressed
// textures) and runs of the tree's own text (scripts, tables).
std::string Asset(std::uint64_t size, const std::string& text, std::mt19937_64& gen) {
  std::string asset;
  asset.reserve(size);
  std::size_t at = 0;
  while (asset.size() < size) {
    const std::size_t n = std::min<std::uint64_t>(64 * 1024, size - asset.size());
    // A block is random when the draw is odd, or when the text is shorter than the block.
    if ((gen() & 1) != 0 || text.size() < n) {
      asset += Random(gen, n);
    } else {
      // The start moves by a random step and wraps so that at + n never passes the text's end.
      // With text 100000 and n 65536, at stays in 0..34464.
      at = (at + gen() % text.size()) % (text.size() - n + 1);
      asset.append(text, at, n);
    }
  }
  return asset;
}

}  // namespace

TreePair MakeTreePair(const TreeShape& shape, const fs::path& out) {
  TreePair pair;
  std::mt19937_64 gen(shape.seed);
  const fs::path v1 = out / "v1", v2 = out / "v2";
  std::vector<std::string> names;
  std::string text;
  for (const fs::path& f : BaseFiles(shape)) {
    const std::string bytes = Read(f);
    // The absolute path is kept under "base": /usr/lib/python3/x.py becomes
    // base/usr/lib/python3/x.py.
    const std::string name = "base" + f.string();
    Write(v1 / name, bytes);
    names.push_back(name);
    pair.baseBytes += bytes.size();
    // Text is gathered until it reaches 8 MiB; the file that crosses that size is appended whole.
    if (text.size() < (8u << 20)) text += bytes;
  }
  pair.baseFiles = names.size();
  const std::string asset = Asset(shape.assetBytes, text, gen);
  Write(v1 / "data/assets.pak", asset);
  fs::copy(v1, v2, fs::copy_options::recursive);

  std::vector<std::size_t> order(names.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), gen);
  // With 6000 names, the first 180 of the shuffled order are changed and the next 60 deleted.
  const std::size_t changed = names.size() * 3 / 100, dropped = names.size() / 100;
  for (std::size_t k = 0; k < changed + dropped && k < order.size(); ++k) {
    const fs::path p = v2 / names[order[k]];
    if (k >= changed) {
      fs::remove(p);
      ++pair.deleted;
      continue;
    }
    std::string bytes = Read(p);
    const std::size_t at = bytes.empty() ? 0 : gen() % bytes.size();
    // Even k overwrites up to 16 bytes, fewer near the end; odd k inserts 200 bytes. An empty file
    // gets a zero-length overwrite yet still counts as edited.
    if (k % 2 == 0) {
      const std::string patch = Random(gen, std::min<std::size_t>(16, bytes.size() - at));
      bytes.replace(at, patch.size(), patch);
      ++pair.edited;
    } else {
      bytes.insert(at, Random(gen, 200));
      ++pair.inserted;
    }
    Write(p, bytes);
  }
  for (int i = 0; i < 20; ++i) Write(v2 / ("data/added/file" + std::to_string(i) + ".bin"), Random(gen, 256 * 1024));
  pair.added = 20;
  std::string changedAsset = asset;
  for (int i = 0; i < 12; ++i) {
    // Blocks may overlap one another.
    const std::size_t at = gen() % (changedAsset.size() - 4096);
    changedAsset.replace(at, 4096, Random(gen, 4096));
  }
  // This insertion comes after the block changes, so it shifts the second half, changed blocks
  // included.
  changedAsset.insert(changedAsset.size() / 2, Random(gen, 1u << 20));
  Write(v2 / "data/assets.pak", changedAsset);
  return pair;
}

}  // namespace cvn::bench
