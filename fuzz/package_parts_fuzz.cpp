// The record of a package's parts, read back from the player's disk where anything may have
// happened to it: a record is read only when it is one the launcher could have written, and a
// record read is written back to the same text and read again to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "net/PackageParts.h"

namespace {

[[noreturn]] void Fault(const char* what) {
  std::fprintf(stderr, "fault: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto record = cvn::ParsePackageParts(text);
  if (!record) return 0;
  if (cvn::FormatPackageParts(*record) != text) Fault("a record read is not the text it was read from");
  if (record->parts.empty() || record->parts.size() > cvn::kMaxPackageParts) Fault("parts out of count");
  std::uint64_t at = record->parts.front().begin;
  for (const cvn::PackagePart& part : record->parts) {
    if (part.begin != at || part.begin >= part.end || part.done < part.begin || part.done > part.end) {
      Fault("parts that do not follow each other");
    }
    at = part.end;
  }
  if (at != record->size || record->Present() > record->size) Fault("parts that do not end at the size");
  return 0;
}
