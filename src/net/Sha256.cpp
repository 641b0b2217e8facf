/*
 * Computes SHA-256 through OpenSSL's EVP interface with a sticky ok_ flag: a failed setup or
 * update clears it until Reset, and Hex then returns empty instead of a wrong digest.
 * Sha256Validator counts the bytes it feeds and compares the hex result with its lowercased
 * expected value.
 */
#include "net/Sha256.h"

#include "net/Md5.h"
#include "platform/text.h"

namespace cvn {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) { Reset(); }

void Sha256::Reset() { ok_ = ctx_ && EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) == 1; }

void Sha256::Update(std::string_view bytes) {
  if (ok_ && !bytes.empty()) ok_ = EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) == 1;
}

std::string Sha256::Hex() const {
  if (!ok_) return {};
  // Finishing consumes the state: a copy is finished, the running state goes on.
  std::unique_ptr<EVP_MD_CTX, Free> copy(EVP_MD_CTX_new());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), ctx_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), digest, &length) != 1 || length != 32) {
    return {};
  }
  return LowerHex(digest, length);
}

Sha256Validator::Sha256Validator(std::string_view expected) : expected_(text::AsciiLower(std::string(expected))) {}

void Sha256Validator::Reset() {
  digest_.Reset();
  // The count restarts along with the digest, so fed() again points at the file's first byte.
  fed_ = 0;
}

void Sha256Validator::Update(std::string_view bytes) {
  digest_.Update(bytes);
  fed_ += bytes.size();
}

}  // namespace cvn
