// Helpers for tests of the extraction kit and the install worker: 7z archives made with 7-Zip's
// own command-line tool, crafted variants of them, and whole folder trees compared byte by byte.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "support/fixtures.h"

namespace cvn::test {

inline constexpr const char* kSevenZipTool = "/usr/bin/7z";

// Runs `7z args...` in `cwd`; fails the test when 7z reports an error.
inline ProcessResult SevenZip(const std::vector<std::string>& args, const std::string& cwd, bool expectOk = true) {
  std::vector<std::string> argv{kSevenZipTool};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcessOptions options;
  options.cwd = cwd;
  options.timeout = std::chrono::minutes(5);
  ProcessResult r = RunProcess(argv, options);
  if (expectOk) {
    EXPECT_EQ(r.exitCode, 0) << "7z failed:\n" << r.out << r.err;
  }
  return r;
}

// Bytes that do not compress.
inline std::string RandomBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

// Text that compresses well but is not trivial.
inline std::string TextBytes(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  static constexpr const char* kWords[] = {"corvane ", "vexa ", "launcher ", "package ",
                                           "7z ",      "\n",    "solid ",    "block "};
  std::string s;
  s.reserve(n + 16);
  while (s.size() < n) s += kWords[gen() % 8];
  s.resize(n);
  return s;
}

// A small game-like tree: nested folders, an empty folder, an empty file, non-ASCII names
// (one outside the Basic Multilingual Plane), an executable and data that does and does not
// compress.
inline void MakeSampleTree(const std::string& root) {
  namespace fs = std::filesystem;
  WriteFile(root + "/cvn.exe", RandomBytes(300'000, 1) + TextBytes(200'000, 2));
  fs::permissions(root + "/cvn.exe", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  WriteFile(root + "/data/level1.pak", RandomBytes(1'500'000, 3));
  WriteFile(root + "/data/text/readme.txt", TextBytes(2'000'000, 4));
  WriteFile(root + "/data/text/empty.txt", "");
  WriteFile(root + "/名字/文件 😀.txt", "unicode name\n");
  WriteFile(root + "/space name.cfg", "a = 1\r\n");
  fs::create_directories(root + "/saves/empty-folder");
}

// Every file and folder below root (links not followed): relative name -> content, "<dir>" for
// folders, "<link>" for links.
inline std::map<std::string, std::string> TreeOf(const std::string& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (it->is_symlink()) {
      tree[rel] = "<link>";
    } else if (it->is_directory()) {
      tree[rel] = "<dir>";
    } else {
      tree[rel] = ReadFile(it->path().string());
    }
  }
  return tree;
}

// Names only, for readable failure messages.
inline std::vector<std::string> NamesOf(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> names;
  for (const auto& [name, content] : tree) names.push_back(name + " (" + std::to_string(content.size()) + ")");
  return names;
}

inline std::uint32_t Crc32(const std::string& data, std::size_t offset, std::size_t size) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = offset; i < offset + size; ++i) {
    crc ^= static_cast<unsigned char>(data[i]);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

inline std::uint64_t Le64(const std::string& d, std::size_t at) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(d[at + static_cast<std::size_t>(i)]);
  return v;
}

inline void PutLe32(std::string& d, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) d[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites bytes inside the uncompressed header of a 7z archive (made with -mhc=off) and fixes
// the header checksums, so the library takes the result as intact. `from` and `to` have the
// same length; every occurrence is replaced.
inline std::string PatchHeader(std::string archive, const std::string& from, const std::string& to) {
  EXPECT_EQ(from.size(), to.size());
  const std::size_t headerAt = 32 + static_cast<std::size_t>(Le64(archive, 12));
  const std::size_t headerSize = static_cast<std::size_t>(Le64(archive, 20));
  std::string header = archive.substr(headerAt, headerSize);
  std::size_t count = 0;
  for (std::size_t pos = header.find(from); pos != std::string::npos; pos = header.find(from, pos + to.size())) {
    header.replace(pos, from.size(), to);
    ++count;
  }
  EXPECT_GT(count, 0u) << "pattern not in the archive header";
  archive.replace(headerAt, headerSize, header);
  PutLe32(archive, 28, Crc32(archive, headerAt, headerSize));
  PutLe32(archive, 8, Crc32(archive, 12, 20));
  return archive;
}

// UTF-16LE bytes of an ASCII text: how the 7z header stores names.
inline std::string Utf16Le(const std::string& ascii) {
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}

}  // namespace cvn::test
