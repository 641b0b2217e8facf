// Shell link bytes: the reader takes any bytes without reading past them; what it reads, written
// again, reads back the same.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/shelllink.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::shelllink;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto link = Read(bytes, &error);
  if (!link) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  const auto encoded = Encode({link->target, link->workingFolder}, {});
  if (!encoded) {
    if (!link->target.empty() && link->workingFolder.size() <= 0xFFFF) __builtin_trap();
    return 0;
  }
  const auto again = Read(*encoded, &error);
  if (!again || again->target != link->target || again->workingFolder != link->workingFolder) __builtin_trap();
  return 0;
}
