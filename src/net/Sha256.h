// SHA-256 (FIPS 180-4) over bytes given piece by piece: the package's check.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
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

// The check of a file against its SHA-256: fed the file's bytes in order from the first, it says
// whether they are the expected ones. A download's file sink feeds it the bytes it writes at the
// next place the digest needs; bytes written elsewhere are read back from the file later.
class Sha256Validator {
 public:
  // `expected`: 64 hexadecimal digits, either case.
  explicit Sha256Validator(std::string_view expected);

  // From the file's first byte again.
  void Reset();
  // The next bytes of the file.
  void Update(std::string_view bytes);
  // How many bytes of the file it has been fed: where the next ones go.
  std::uint64_t fed() const { return fed_; }
  // The digest of what it was fed (64 lowercase hexadecimal digits; empty when the crypto library
  // refuses the digest), and whether that is the expected one.
  std::string Digest() const { return digest_.Hex(); }
  bool Valid() const { return Digest() == expected_; }
  const std::string& expected() const { return expected_; }

 private:
  std::string expected_;  // lowercase
  Sha256 digest_;
  std::uint64_t fed_ = 0;
};

}  // namespace cvn
