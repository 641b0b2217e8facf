// Signed release files in minisign's format: the publisher's public key, the ".minisig" file
// beside a signed file, and its check against the signed bytes. Pure: nothing but the given
// bytes is read, nothing is written. The Ed25519 and BLAKE2b-512 work is OpenSSL's.
//
// A public key is the base64 line of the ".pub" file that `minisign -G` writes: 42 bytes, the
// algorithm "Ed", an 8-byte key id and the 32-byte Ed25519 key.
//
// A signature file is four lines:
//   untrusted comment: <anything>
//   <base64 of 74 bytes: the algorithm "Ed" or "ED", the signer's key id, the 64-byte signature>
//   trusted comment: <text>
//   <base64 of the 64-byte global signature>
// "Ed" signs the file's bytes, "ED" (minisign's default) the BLAKE2b-512 digest of them. The
// global signature signs the 64 signature bytes followed by the trusted comment's text, so the
// comment cannot be changed or moved to another signature. Lines may end in LF or CR LF.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId keyId{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 digest of the file
  KeyId keyId{};
  std::array<std::uint8_t, 64> signature{};
  std::string trustedComment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> globalSignature{};
};

// A parse result: the value, or why there is none.
template <class T>
struct Parsed {
  std::optional<T> value;
  std::string error;
};

// The key from its base64 line; blanks around it are ignored.
Parsed<PublicKey> ParsePublicKey(std::string_view base64Line);
// A signature file's text (at most a few KiB in practice; any bytes are safe).
Parsed<Signature> ParseSignature(std::string_view text);

// The fields of a trusted comment that a check looks at. Fields are separated by tabs, as
// minisign writes them ("timestamp:1700000000\tfile:name\thashed").
struct TrustedFields {
  std::optional<std::uint64_t> timestamp;  // "timestamp:N", N decimal
  std::vector<std::string> files;          // every "file:NAME"
  std::string error;                       // a malformed or repeated timestamp
};
TrustedFields ParseTrustedComment(std::string_view comment);

// A key id as minisign prints it: the 8 bytes as one little-endian number in uppercase
// hexadecimal, without leading zeros ("F964B07D04B01042").
std::string KeyIdText(const KeyId& id);

struct Verdict {
  bool ok = false;
  std::string reason;           // why not, when not ok
  std::uint64_t timestamp = 0;  // the trusted comment's timestamp, when ok
};

// Checks `signature` against `key` and the signed bytes `body`, in this order: the key id, the
// signature over the body, the global signature over the trusted comment, a timestamp in the
// comment, and that every "file:" in it names `fileName`. The first failed check gives the
// reason.
Verdict Verify(const PublicKey& key, const Signature& signature, std::string_view body, std::string_view fileName);

}  // namespace cvn::minisign
