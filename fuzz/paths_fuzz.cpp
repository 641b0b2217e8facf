// Drive-letter paths: a host path's drive form, when it has one, names that same path again; a
// name taken inside a folder never splits into anything that climbs out of it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/paths.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("HOME", "/home/fuzz", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::paths;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.find('\0') == std::string_view::npos) {
    const std::string host = "/" + std::string(input);
    if (const auto drive = FromHost(host)) {
      std::string expected;  // the same path with single separators and no trailing one
      for (char c : host) {
        if (c != '/' || expected.empty() || expected.back() != '/') expected += c;
      }
      if (expected.size() > 1 && expected.back() == '/') expected.pop_back();
      if (ToHost(*drive) != expected) __builtin_trap();
    } else if (WhyNoDriveForm(host).empty()) {
      __builtin_trap();
    }
  }
  std::vector<std::string> names;
  if (SplitInside(input, names) == Inside::kYes) {
    for (const auto& n : names) {
      if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos) __builtin_trap();
    }
  } else if (!names.empty()) {
    __builtin_trap();
  }
  return 0;
}
