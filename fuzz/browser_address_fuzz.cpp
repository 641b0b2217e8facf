// Addresses of the portal page's new windows: whatever the page hands over, either nothing
// reaches the desktop or a web address does, for the desktop's browser.
// - the result starts with "http://" or "https://", names a host, and holds printable ASCII only;
// - it is the input itself, only the scheme's letters put in lower case;
// - it is the same for the input with its scheme in any case, and stays as it is when given again.
// The origin of whatever the page hands over (the game start's check) is nothing, or an origin
// of printable ASCII in lower case, starting "http://" or "https://", that is its own origin.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/portal/BrowserAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  if (const std::optional<std::string> origin = cvn::WebOrigin(input)) {
    if (!origin->starts_with("http://") && !origin->starts_with("https://")) __builtin_trap();
    for (const char c : *origin) {
      if (c <= ' ' || c > '~' || (c >= 'A' && c <= 'Z')) __builtin_trap();
    }
    if (cvn::WebOrigin(*origin) != origin) __builtin_trap();
  }
  const std::optional<std::string> out = cvn::BrowserAddress(input);
  if (!out) return 0;
  const std::string& a = *out;
  const std::size_t schemeEnd = a.starts_with("http://") ? 4 : a.starts_with("https://") ? 5 : 0;
  if (schemeEnd == 0) __builtin_trap();
  if (a.size() <= schemeEnd + 3 || std::string_view("/?#\\").find(a[schemeEnd + 3]) != std::string_view::npos) {
    __builtin_trap();  // a host follows
  }
  for (const char c : a) {
    if (c <= ' ' || c > '~') __builtin_trap();
  }
  if (a.size() != input.size() || a.substr(schemeEnd) != input.substr(schemeEnd)) __builtin_trap();
  for (std::size_t i = 0; i < schemeEnd; ++i) {
    if ((input[i] | 0x20) != a[i]) __builtin_trap();
  }
  if (cvn::BrowserAddress(a) != out) __builtin_trap();
  return 0;
}
