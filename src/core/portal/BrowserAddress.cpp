/*
 * Two pure checks on web addresses: BrowserAddress screens a new-window address and gives it back
 * with only its scheme lowered, and WebOrigin reduces an address to its scheme, host and a port
 * other than the scheme's own. Both cut the authority at the first '/', '?', '#' or '\\' and drop
 * user information up to the last '@'.
 */
#include "core/portal/BrowserAddress.h"

#include <charconv>

namespace cvn {
namespace {

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<std::string> BrowserAddress(std::string_view address) {
  if (address.empty() || address.size() > kBrowserAddressMax) return std::nullopt;
  for (const char c : address) {
    if (c <= ' ' || c > '~') return std::nullopt;  // also every byte of UTF-8 above ASCII
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme;
  for (const char c : address.substr(0, colon)) scheme += Lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  const std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  // The authority (user information, host, port) runs to the path, query or fragment: it must
  // name a host.
  const std::string_view authority = rest.substr(2, rest.find_first_of("/?#\\", 2) - 2);
  // Without an '@', rfind gives npos and npos + 1 wraps to 0, so the whole authority is the host
  // part; "user@:80" leaves ":80" and is refused.
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.empty() || host.starts_with(':')) return std::nullopt;
  return scheme + ":" + std::string(rest);
}

std::optional<std::string> WebOrigin(std::string_view address) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; };
  while (!address.empty() && blank(address.front())) address.remove_prefix(1);
  while (!address.empty() && blank(address.back())) address.remove_suffix(1);
  for (const char c : address) {
    if (c <= ' ' || c > '~') return std::nullopt;
  }
  const std::size_t colon = address.find(':');
  if (colon == std::string_view::npos || address.substr(colon + 1, 2) != "//") return std::nullopt;
  std::string scheme;
  for (const char c : address.substr(0, colon)) scheme += Lower(c);
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = address.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#\\"));
  authority.remove_prefix(authority.rfind('@') + 1);
  // An IPv6 host is bracketed; any other host holds no colon.
  const std::size_t hostEnd = authority.starts_with('[') ? authority.find(']') + 1 : authority.find(':');
  if (hostEnd == 0) return std::nullopt;  // a '[' without its ']'
  const std::string_view host = authority.substr(0, hostEnd);
  // After a bracketed host whatever follows must start with ':', so "[::1]x" is refused.
  std::string_view port = hostEnd < authority.size() ? authority.substr(hostEnd) : std::string_view();
  if (host.empty() || (!port.empty() && !port.starts_with(':'))) return std::nullopt;
  if (!port.empty()) port.remove_prefix(1);
  unsigned number = 0;
  if (!port.empty()) {
    // from_chars takes no sign or blank, so "+80" fails; "host:" leaves an empty port, which
    // counts as none.
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
    if (ec != std::errc() || end != port.data() + port.size() || number > 65535) return std::nullopt;
  }
  std::string origin = scheme + "://";
  for (const char c : host) origin += Lower(c);
  const unsigned own = scheme == "http" ? 80 : 443;
  if (!port.empty() && number != own) origin += ":" + std::to_string(number);
  return origin;
}

}  // namespace cvn
