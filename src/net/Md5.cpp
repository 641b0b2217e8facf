/*
 * Renders digests as text: MD5 through OpenSSL's one-shot EVP_Digest, lowercase hexadecimal
 * encoding, and a strict hexadecimal-digit check.
 */
#include "net/Md5.h"

#include <openssl/evp.h>

namespace cvn {

std::string Md5Hex(std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // A digest of any length but 16 bytes also counts as a refusal, so a non-empty result is always
  // 32 digits.
  if (EVP_Digest(data.data(), data.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16) return {};
  return LowerHex(digest, length);
}

std::string LowerHex(const unsigned char* bytes, std::size_t length) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * length);
  for (std::size_t i = 0; i < length; ++i) {
    text += kHex[bytes[i] >> 4];
    text += kHex[bytes[i] & 0x0F];
  }
  return text;
}

bool IsHexDigits(std::string_view text, std::size_t digits) {
  return text.size() == digits && text.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

}  // namespace cvn
