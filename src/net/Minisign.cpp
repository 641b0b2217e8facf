/*
 * Parses minisign public keys and signature files and checks a signature against the signed bytes.
 * Both parsers decode their base64 lines through DecodeExactly, so each byte string has exactly
 * one accepted text. Verify runs its checks in order and stops at the first failure. OpenSSL
 * objects are held in unique_ptrs with custom deleters, so they are freed on every return path.
 */
#include "net/Minisign.h"

#include <openssl/evp.h>

#include <charconv>
#include <cstring>
#include <memory>

namespace cvn::minisign {
namespace {

// Both prefixes end in a space, so a line such as "untrusted comment:x" is refused, and the
// trusted text starts after that space.
constexpr std::string_view kUntrustedPrefix = "untrusted comment: ";
constexpr std::string_view kTrustedPrefix = "trusted comment: ";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, nothing else in it; the decoded bytes must be exactly
// `size` long. (OpenSSL's EVP_DecodeBlock pads its output with zero bytes and skips blanks,
// which would let two texts decode alike.)
template <std::size_t N>
bool DecodeExactly(std::string_view text, std::array<std::uint8_t, N>& out) {
  // Four characters per started group of three bytes: 42 bytes take 56 characters, 74 take 100 and
  // 64 take 88.
  constexpr std::size_t kChars = (N + 2) / 3 * 4;
  if (text.size() != kChars) return false;
  // Padding characters in the last group: 0 for 42 bytes, 1 for 74 (74 % 3 is 2), 2 for 64 (64 % 3
  // is 1).
  constexpr std::size_t kPad = (3 - N % 3) % 3;
  std::size_t o = 0;
  for (std::size_t i = 0; i < kChars; i += 4) {
    std::uint32_t group = 0;
    for (std::size_t j = 0; j < 4; ++j) {
      const char c = text[i + j];
      const bool padPlace = i + 4 == kChars && j >= 4 - kPad;
      if (padPlace) {
        if (c != '=') return false;
        group <<= 6;
        continue;
      }
      const int v = Base64Value(c);
      if (v < 0) return false;
      group = (group << 6) | static_cast<std::uint32_t>(v);
    }
    // Each group yields three bytes, high first; in the last group of a padded length the surplus
    // bytes (two for 64 bytes) hold only leftover bits, so they are checked instead of written.
    for (int k = 2; k >= 0; --k) {
      const auto byte = static_cast<std::uint8_t>(group >> (8 * k));
      if (o < N) {
        out[o++] = byte;
      } else if (byte != 0) {
        return false;  // bits beyond the bytes must be zero: one text per byte string
      }
    }
  }
  return true;
}

// Splits off the next line (without its LF and any CRs before it, as the tool trims a line it
// reads); false at the end of the text. A comment cannot end in a CR, so a signature read back
// from its own rendering is the same signature.
bool NextLine(std::string_view& rest, std::string_view& line) {
  // A text ending in LF gives no empty last line: "a\nb\n" yields "a" and "b", then false.
  if (rest.empty()) return false;
  const std::size_t lf = rest.find('\n');
  line = rest.substr(0, lf);
  rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return true;
}

struct FreeKey {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeContext {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// Whether `signature` is `key`'s Ed25519 signature of `message`.
bool Ed25519Verify(const std::array<std::uint8_t, 32>& key, const std::array<std::uint8_t, 64>& signature,
                   const std::uint8_t* message, std::size_t size) {
  // Both objects are owned by unique_ptrs and freed on every return below; a null from either
  // allocation is caught at the next check.
  const std::unique_ptr<EVP_PKEY, FreeKey> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  const std::unique_ptr<EVP_MD_CTX, FreeContext> ctx(EVP_MD_CTX_new());
  if (!pkey || !ctx) return false;
  // Ed25519 hashes inside the signature scheme: no digest is named.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message, size) == 1;
}

std::optional<std::array<std::uint8_t, 64>> Blake2b512(std::string_view bytes) {
  std::array<std::uint8_t, 64> digest{};
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_blake2b512(), nullptr) != 1 ||
      length != digest.size()) {
    return std::nullopt;
  }
  return digest;
}

template <class T>
Parsed<T> Refused(std::string why) {
  return Parsed<T>{std::nullopt, std::move(why)};
}

Verdict Failed(std::string why) { return Verdict{false, std::move(why), 0}; }

}  // namespace

Parsed<PublicKey> ParsePublicKey(std::string_view line) {
  // Only space, tab, CR and LF are trimmed from either end; any other character left in the line
  // makes the decode fail.
  while (!line.empty() &&
         (line.front() == ' ' || line.front() == '\t' || line.front() == '\r' || line.front() == '\n')) {
    line.remove_prefix(1);
  }
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r' || line.back() == '\n')) {
    line.remove_suffix(1);
  }
  // 42 bytes: the two algorithm bytes, the key id at offset 2 and the 32-byte key at offset 10.
  std::array<std::uint8_t, 42> bytes{};
  if (!DecodeExactly(line, bytes)) return Refused<PublicKey>("not base64 of 42 bytes");
  if (bytes[0] != 'E' || bytes[1] != 'd') return Refused<PublicKey>("not an Ed25519 key (algorithm is not Ed)");
  PublicKey key;
  std::memcpy(key.keyId.data(), bytes.data() + 2, key.keyId.size());
  std::memcpy(key.key.data(), bytes.data() + 10, key.key.size());
  return Parsed<PublicKey>{key, {}};
}

Parsed<Signature> ParseSignature(std::string_view text) {
  std::string_view rest = text;
  std::string_view lines[4];
  for (auto& line : lines) {
    if (!NextLine(rest, line)) return Refused<Signature>("fewer than four lines");
  }
  std::string_view extra;
  // Lines after the fourth are tolerated only when empty, so trailing blank lines, and CR-only
  // lines that NextLine trims to empty, pass.
  while (NextLine(rest, extra)) {
    if (!extra.empty()) return Refused<Signature>("more than four lines");
  }
  if (!lines[0].starts_with(kUntrustedPrefix)) return Refused<Signature>("line 1 is not an untrusted comment");
  std::array<std::uint8_t, 74> sig{};
  if (!DecodeExactly(lines[1], sig)) return Refused<Signature>("line 2 is not base64 of 74 bytes");
  if (!lines[2].starts_with(kTrustedPrefix)) return Refused<Signature>("line 3 is not a trusted comment");
  Signature out;
  if (!DecodeExactly(lines[3], out.globalSignature)) return Refused<Signature>("line 4 is not base64 of 64 bytes");
  if (sig[0] == 'E' && sig[1] == 'd') {
    out.prehashed = false;
  } else if (sig[0] == 'E' && sig[1] == 'D') {
    out.prehashed = true;
  } else {
    return Refused<Signature>("the algorithm is neither Ed nor ED");
  }
  std::memcpy(out.keyId.data(), sig.data() + 2, out.keyId.size());
  std::memcpy(out.signature.data(), sig.data() + 10, out.signature.size());
  out.trustedComment = std::string(lines[2].substr(kTrustedPrefix.size()));
  return Parsed<Signature>{std::move(out), {}};
}

TrustedFields ParseTrustedComment(std::string_view comment) {
  TrustedFields fields;
  std::size_t pos = 0;
  // The condition admits pos == size, so an empty comment, or one ending in a tab, still gives one
  // empty last field; the loop ends through the break below.
  while (pos <= comment.size()) {
    const std::size_t tab = comment.find('\t', pos);
    const std::string_view field =
        comment.substr(pos, tab == std::string_view::npos ? std::string_view::npos : tab - pos);
    if (field.starts_with("timestamp:")) {
      const std::string_view digits = field.substr(10);
      std::uint64_t value = 0;
      const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
      // Rejects an empty number, a leading sign, trailing text or a value beyond uint64:
      // "timestamp:12x" fails because from_chars stops before the x.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || digits.front() == '+') {
        fields.error = "the trusted comment's timestamp is not a number";
        return fields;
      }
      if (fields.timestamp) {
        fields.error = "the trusted comment has more than one timestamp";
        return fields;
      }
      fields.timestamp = value;
    } else if (field.starts_with("file:")) {
      fields.files.emplace_back(field.substr(5));
    }
    if (tab == std::string_view::npos) break;
    pos = tab + 1;
  }
  return fields;
}

std::string KeyIdText(const KeyId& id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Walks the bytes from last to first, so the little-endian number's high byte is printed first:
  // an id starting 42 10 followed by six zero bytes gives 0000000000001042, cut to 1042.
  for (std::size_t i = id.size(); i-- > 0;) {
    text += kHex[id[i] >> 4];
    text += kHex[id[i] & 15];
  }
  // As the tool prints a 64-bit number: no leading zeros.
  const std::size_t first = text.find_first_not_of('0');
  return first == std::string::npos ? "0" : text.substr(first);
}

Verdict Verify(const PublicKey& key, const Signature& signature, std::string_view body, std::string_view fileName) {
  // A key-id mismatch is reported before any cryptography runs, and the reason names both ids in
  // minisign's printed form.
  if (signature.keyId != key.keyId) {
    return Failed("the signature's key id " + KeyIdText(signature.keyId) + " is not the publisher key's " +
                  KeyIdText(key.keyId));
  }
  bool bodySigned = false;
  // For "ED" the verified message is the 64-byte digest of the body; a digest the library refuses
  // counts as a bad signature.
  if (signature.prehashed) {
    const auto digest = Blake2b512(body);
    bodySigned = digest && Ed25519Verify(key.key, signature.signature, digest->data(), digest->size());
  } else {
    bodySigned =
        Ed25519Verify(key.key, signature.signature, reinterpret_cast<const std::uint8_t*>(body.data()), body.size());
  }
  if (!bodySigned) return Failed("the signature does not match the configuration");

  std::string signedComment(signature.signature.begin(), signature.signature.end());
  signedComment += signature.trustedComment;
  if (!Ed25519Verify(key.key, signature.globalSignature, reinterpret_cast<const std::uint8_t*>(signedComment.data()),
                     signedComment.size())) {
    return Failed("the trusted comment's signature does not match");
  }

  // Fields are read only after the global signature has passed, so every field judged below is
  // signed text.
  const TrustedFields fields = ParseTrustedComment(signature.trustedComment);
  if (!fields.error.empty()) return Failed(fields.error);
  if (!fields.timestamp) return Failed("the trusted comment has no timestamp");
  // A comment with no file field passes this step; every file field present must equal fileName
  // byte for byte.
  for (const std::string& file : fields.files) {
    if (file != fileName) {
      return Failed("the trusted comment names the file \"" + file + "\", not \"" + std::string(fileName) + "\"");
    }
  }
  return Verdict{true, {}, *fields.timestamp};
}

}  // namespace cvn::minisign
