// Which addresses of the portal page's new windows go to the desktop's web browser. Pure.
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

}  // namespace cvn
