// MD5 digests (RFC 1321) as text, for the signature of event reports.
#pragma once

#include <string>
#include <string_view>

namespace cvn {

// The MD5 digest of `data` as 32 lowercase hexadecimal digits, first byte first, high nibble
// first. Empty when the crypto library refuses the digest (an MD5-less FIPS configuration).
std::string Md5Hex(std::string_view data);

}  // namespace cvn
