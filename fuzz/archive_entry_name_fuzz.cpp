// Archive entry names: whatever name an archive carries, an accepted one stays below the output
// folder, name by name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/sevenzip/EntryName.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& name) {
  std::fprintf(stderr, "fault: %s: \"%s\"\n", what, name.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string name(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> segments;
  const std::string why = cvn::sevenzip::SplitEntryName(name, segments);
  if (!why.empty()) return 0;

  // Every name is one plain folder or file name the file system takes as it stands.
  for (const std::string& s : segments) {
    if (s.empty() || s == "." || s == "..") Fault("a segment that is no name", name);
    if (s.find_first_of(std::string("/\\\0", 3)) != std::string::npos) Fault("a separator or NUL in a segment", name);
  }
  // Joined below a folder, the path stays below it.
  std::filesystem::path joined = "/out";
  for (const std::string& s : segments) joined /= s;
  const std::string normal = joined.lexically_normal().string();
  if (!segments.empty() && normal.rfind("/out/", 0) != 0) Fault("leaves the folder", name);
  return 0;
}
