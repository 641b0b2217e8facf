// Registry hive text: any bytes either fail to parse or give a hive whose written text parses
// again to the same text (writing is a fixed point after one round).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry_hive.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cvn::reg;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const Root root = size > 0 && (data[0] & 1) ? Root::kLocalMachine : Root::kCurrentUser;
  std::string error;
  auto hive = ParseHive(root, bytes, &error);
  if (!hive) {
    if (error.rfind("line ", 0) != 0) __builtin_trap();  // every refusal says where
    return 0;
  }
  const std::string text = SerializeHive(root, *hive);
  auto again = ParseHive(root, text, &error);
  if (!again) __builtin_trap();
  if (SerializeHive(root, *again) != text) __builtin_trap();
  return 0;
}
