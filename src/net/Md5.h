// Digests as text: MD5 (RFC 1321) for the signature of event reports, and the hexadecimal
// helpers shared with the package's SHA-256 check.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cvn {

// The MD5 digest of `data` as 32 lowercase hexadecimal digits, first byte first, high nibble
// first. Empty when the crypto library refuses the digest (an MD5-less FIPS configuration).
std::string Md5Hex(std::string_view data);

// Bytes as lowercase hexadecimal digits, first byte first, high nibble first.
std::string LowerHex(const unsigned char* bytes, std::size_t length);

// Whether `text` is exactly `digits` hexadecimal digits (either case).
bool IsHexDigits(std::string_view text, std::size_t digits);

}  // namespace cvn
