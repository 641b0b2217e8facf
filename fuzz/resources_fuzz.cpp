// Resource blocks: any file image either is refused with a reason or gives a bundle that,
// attached to another program, reads back with the same entries.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/resources.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cvn::res::Bundle;
  const std::string_view image(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto bundle = Bundle::FromImage(image, error);
  if (!bundle) {
    if (error.empty()) __builtin_trap();
    return 0;
  }
  if (!bundle->hasBlock()) {
    if (!bundle->entries().empty()) __builtin_trap();
    return 0;
  }
  const auto again = Bundle::FromImage(bundle->Image("another program"), error);
  if (!again || !again->hasBlock() || again->entries().size() != bundle->entries().size()) __builtin_trap();
  for (std::size_t i = 0; i < bundle->entries().size(); ++i) {
    const auto& a = bundle->entries()[i];
    const auto& b = again->entries()[i];
    if (a.type != b.type || a.id != b.id || a.data != b.data) __builtin_trap();
  }
  return 0;
}
