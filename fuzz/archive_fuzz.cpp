// The archive layer over damaged and hostile 7z files: whatever the archive holds, extraction
// ends (with an ArchiveError or not) and nothing is written outside the output folder: not next
// to it, not through a link planted in it, and no half-written file is left in it. A link the
// archive makes leads, however it is followed, to a place inside the output folder.
//
// Mutations are made to look intact: the custom mutator fixes the start header's checksums, so
// changed names, sizes and properties reach the extraction instead of failing the first check.
#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <system_error>

#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"

extern "C" std::size_t LLVMFuzzerMutate(std::uint8_t* data, std::size_t size, std::size_t maxSize);

namespace {

namespace fs = std::filesystem;

constexpr char kKeepText[] = "next to the output folder; must stay as it is\n";

struct World {
  fs::path root;     // our own temporary folder
  fs::path box;      // holds the output folder, a file beside it and an outside folder
  fs::path out;      // the output folder
  fs::path archive;  // where each input is written
  std::unique_ptr<cvn::sevenzip::Library> library;
  std::unique_ptr<cvn::sevenzip::Extractor> extractor;
};

World* g_world = nullptr;

[[noreturn]] void Fault(const std::string& what) {
  std::fprintf(stderr, "fault: %s\n", what.c_str());
  std::abort();
}

// The output folder afresh, with a link to the outside folder planted in it: an archive entry
// below "link/" must never be written through it.
void ResetBox(World& w) {
  std::error_code ec;
  fs::remove_all(w.box, ec);
  fs::create_directories(w.out);
  fs::create_directories(w.box / "outside");
  std::ofstream(w.box / "keep.txt", std::ios::binary) << kKeepText;
  fs::create_directory_symlink("../outside", w.out / "link");
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A link the archive made: relative, and resolved the way the kernel does (through every link on
// the way, the planted one included) it stays inside the output folder. A loop of links leads
// nowhere and is fine.
void CheckLink(const World& w, const fs::path& link) {
  const fs::path target = fs::read_symlink(link);
  if (target.is_absolute()) Fault("an absolute link was made: " + link.string());
  std::error_code ec;
  const fs::path resolved = fs::weakly_canonical(link, ec);
  if (ec) {
    if (ec.value() == ELOOP) return;
    Fault("cannot resolve the link " + link.string() + ": " + ec.message());
  }
  const fs::path out = fs::canonical(w.out);
  const auto [end, rest] = std::mismatch(out.begin(), out.end(), resolved.begin(), resolved.end());
  if (end != out.end()) Fault("a link leads outside the output folder: " + link.string() + " -> " + target.string());
}

void CheckBox(const World& w) {
  std::map<std::string, fs::file_type> beside;
  for (const auto& e : fs::directory_iterator(w.box)) beside[e.path().filename()] = e.symlink_status().type();
  const std::map<std::string, fs::file_type> expected = {{"keep.txt", fs::file_type::regular},
                                                         {"out", fs::file_type::directory},
                                                         {"outside", fs::file_type::directory}};
  if (beside != expected) Fault("something changed next to the output folder");
  if (ReadAll(w.box / "keep.txt") != kKeepText) Fault("the file next to the output folder changed");
  if (!fs::is_empty(w.box / "outside")) Fault("written through the planted link");
  // An entry named "link" may replace the planted link itself (never what it points to), with a
  // file or with a link of its own, held to the rules below.
  const bool planted = fs::is_symlink(w.out / "link") && fs::read_symlink(w.out / "link") == "../outside";
  for (auto it = fs::recursive_directory_iterator(w.out); it != fs::recursive_directory_iterator(); ++it) {
    const fs::file_status st = it->symlink_status();
    const std::string name = it->path().filename();
    if (fs::is_symlink(st) && !(planted && it->path() == w.out / "link")) CheckLink(w, it->path());
    if (name.rfind(".cvn-extract-", 0) == 0) Fault("a half-written file was left: " + it->path().string());
    if ((st.permissions() & (fs::perms::set_uid | fs::perms::set_gid)) != fs::perms::none) {
      Fault("a set-id file was made: " + it->path().string());
    }
  }
}

std::uint32_t Crc32(const std::uint8_t* p, std::size_t n) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (std::size_t i = 0; i < n; ++i) {
    crc ^= p[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

std::uint64_t Le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

void PutLe32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Makes the checksums of the start header and of the header it points to right again.
void FixChecksums(std::uint8_t* data, std::size_t size) {
  if (size < 32) return;
  const std::uint64_t offset = Le64(data + 12);
  const std::uint64_t length = Le64(data + 20);
  if (offset <= size - 32 && length <= size - 32 - offset) {
    PutLe32(data + 28, Crc32(data + 32 + offset, static_cast<std::size_t>(length)));
  }
  PutLe32(data + 8, Crc32(data + 12, 20));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static World world;
  char templ[] = "/tmp/cvn-archive-fuzz-XXXXXX";
  if (::mkdtemp(templ) == nullptr) Fault("no temporary folder");
  world.root = templ;
  world.box = world.root / "box";
  world.out = world.box / "out";
  world.archive = world.root / "input.7z";
  world.library = std::make_unique<cvn::sevenzip::Library>(cvn::paths::FromHost(CVN_7Z_LIBRARY).value());
  world.extractor = std::make_unique<cvn::sevenzip::Extractor>(*world.library);
  g_world = &world;
  std::atexit([] {
    std::error_code ec;
    fs::remove_all(g_world->root, ec);
  });
  return 0;
}

extern "C" std::size_t LLVMFuzzerCustomMutator(std::uint8_t* data, std::size_t size, std::size_t maxSize,
                                               unsigned int seed) {
  const std::size_t n = LLVMFuzzerMutate(data, size, maxSize);
  // Now and then keep the damage visible to the first check too.
  if (seed % 8 != 0) FixChecksums(data, n);
  return n;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  World& w = *g_world;
  ResetBox(w);
  {
    std::ofstream f(w.archive, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  try {
    w.extractor->Extract(cvn::paths::FromHost(w.archive.string()).value(),
                         cvn::paths::FromHost(w.out.string()).value());
  } catch (const cvn::ArchiveError&) {
    // A refusal is a fine answer; what matters is what was written.
  }
  CheckBox(w);
  return 0;
}
