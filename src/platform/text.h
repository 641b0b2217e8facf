// Text conversions. The launcher keeps Windows' habit of UTF-16 "wide" text for names, paths
// and resource strings, and narrow text for logs, configuration values and libcurl. On Linux
// the narrow code page of every thread is UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvn::text {

// UTF-8 -> UTF-16. Malformed bytes become U+FFFD.
std::u16string Widen(std::string_view narrow);
// UTF-16 -> UTF-8. A lone surrogate becomes U+FFFD.
std::string Narrow(std::u16string_view wide);

// Copies text the way a fixed buffer of `units` UTF-16 units would hold it: at most units - 1
// survive, and a character outside the Basic Multilingual Plane is kept whole or not at all.
std::u16string FitBuffer(std::u16string_view wide, std::size_t units);

// ASCII letters A-Z in lower case, every other byte as it is (hex digits, names).
std::string AsciiLower(std::string_view text);

// UTF-8 text as a buffer of `units` UTF-16 units would hold it, kept in UTF-8: the same as
// Narrow(FitBuffer(Widen(utf8), units)) without the round trip.
std::string FitUnits(std::string_view utf8, std::size_t units);

// The same cut for narrow text: at most bytes - 1 bytes, never ending inside a UTF-8 sequence.
std::string FitBuffer(std::string_view narrow, std::size_t bytes);

}  // namespace cvn::text
