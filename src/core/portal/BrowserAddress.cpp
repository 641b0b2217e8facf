#include "core/portal/BrowserAddress.h"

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
  const std::string_view host = authority.substr(authority.rfind('@') + 1);
  if (host.empty() || host.starts_with(':')) return std::nullopt;
  return scheme + ":" + std::string(rest);
}

}  // namespace cvn
