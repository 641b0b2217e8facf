// Which addresses of the portal page's new windows go to the desktop's web browser, and the
// origin of a web address (who may start the game). Pure.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace cvn {

// The address to hand to the desktop's default handler for a new window the page asked for, or
// nothing when it must not go there. Only web addresses pass: "http://" or "https://" (scheme in
// any case, given back in lower case, so the desktop picks its browser for it) followed by a
// host, with nothing but printable ASCII anywhere (the web view hands over addresses percent-
// encoded, so a blank, a control character or a byte above 0x7E means someone else made it).
// Everything else (mail, data, file and custom schemes, drive paths such as C:\x.exe read as
// scheme "c:", about:blank, an empty or over-long address) gives nothing.
std::optional<std::string> BrowserAddress(std::string_view address);

// Longer addresses are not handed over (the limit of the browser control the portal was made for).
inline constexpr std::size_t kBrowserAddressMax = 2083;

// The origin of a web address as a browser writes it ("http://host", "https://host:8443"): the
// scheme and host in lower case, the port only when it is not the scheme's own (80, 443), user
// information, path, query and fragment left out. Blanks around the address do not count (the
// portal address is stored with one at its end). Nothing for any other scheme, an address without
// a host or with a port that is no port number, anything but printable ASCII, or "null" (the
// origin of a page that has none of its own).
std::optional<std::string> WebOrigin(std::string_view address);

}  // namespace cvn
