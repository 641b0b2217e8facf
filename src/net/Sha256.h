// SHA-256 (FIPS 180-4) over bytes given piece by piece: the package's check.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <string>
#include <string_view>

namespace cvn {

class Sha256 {
 public:
  Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(std::string_view bytes);
  // Starts over, as if nothing had been given.
  void Reset();
  // The digest of everything given so far as 64 lowercase hexadecimal digits; more may be given
  // afterwards. Empty when the crypto library refuses the digest.
  std::string Hex() const;

 private:
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
  bool ok_ = false;
};

}  // namespace cvn
