// The minisign key and signature reader and the signature check, on any bytes a server (or a
// deployment) could hand them: each answers with a value or a reason, a value read back from its
// own rendering is the same value, and a check never passes for bytes the key did not sign.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/Minisign.h"

namespace {

[[noreturn]] void Fault(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fault: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

std::uint32_t Byte(std::string_view bytes, std::size_t i) { return static_cast<unsigned char>(bytes[i]); }

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t g = (Byte(bytes, i) << 16) | (Byte(bytes, i + 1) << 8) | Byte(bytes, i + 2);
    for (int k = 18; k >= 0; k -= 6) out += kAlphabet[(g >> k) & 63];
  }
  if (bytes.size() - i == 1) {
    const std::uint32_t g = Byte(bytes, i) << 16;
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += "==";
  } else if (bytes.size() - i == 2) {
    const std::uint32_t g = (Byte(bytes, i) << 16) | (Byte(bytes, i + 1) << 8);
    out += kAlphabet[(g >> 18) & 63];
    out += kAlphabet[(g >> 12) & 63];
    out += kAlphabet[(g >> 6) & 63];
    out += '=';
  }
  return out;
}

// A signature file as the tool writes it, from a read signature.
std::string Render(const cvn::minisign::Signature& s) {
  std::string head = s.prehashed ? "ED" : "Ed";
  head.append(s.keyId.begin(), s.keyId.end());
  head.append(s.signature.begin(), s.signature.end());
  return "untrusted comment: again\n" + Base64(head) + "\ntrusted comment: " + s.trustedComment + "\n" +
         Base64(std::string(s.globalSignature.begin(), s.globalSignature.end())) + "\n";
}

// A key that signed nothing in the seeds: its secret half was thrown away when it was made.
constexpr std::string_view kKeyLine = "RWToMOgY5XlOFQcfAhsSXTcMfiRIzqzj/jDUgZQFLvFFk4WMnekzzsKH";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  const auto key = cvn::minisign::ParsePublicKey(text);
  if (key.value.has_value() == !key.error.empty()) Fault("a key with a reason, or no key and no reason", key.error);
  if (key.value) {
    const std::string id = cvn::minisign::KeyIdText(key.value->keyId);
    if (id.empty() || id.size() > 16 || (id.size() > 1 && id[0] == '0')) Fault("key id text malformed", id);
  }

  const auto fields = cvn::minisign::ParseTrustedComment(text);
  if (fields.error.empty() && fields.timestamp && text.find("timestamp:") == std::string_view::npos) {
    Fault("a timestamp from nowhere");
  }

  const auto parsed = cvn::minisign::ParseSignature(text);
  if (parsed.value.has_value() == !parsed.error.empty()) Fault("a signature with a reason, or neither", parsed.error);
  if (!parsed.value) return 0;
  const cvn::minisign::Signature& s = *parsed.value;
  if (s.trustedComment.find('\n') != std::string::npos) Fault("a line end in the trusted comment");
  const auto again = cvn::minisign::ParseSignature(Render(s));
  if (!again.value) Fault("own rendering refused", again.error);
  if (again.value->prehashed != s.prehashed || again.value->keyId != s.keyId || again.value->signature != s.signature ||
      again.value->trustedComment != s.trustedComment || again.value->globalSignature != s.globalSignature) {
    Fault("the signature changed on a second reading");
  }

  // Checked with a key that signed none of it, against the file itself and against nothing: never
  // taken, always with a reason.
  static const auto stranger = cvn::minisign::ParsePublicKey(kKeyLine);
  if (!stranger.value) Fault("the fixed key is refused", stranger.error);
  for (const std::string_view body : {text, std::string_view{}}) {
    auto forged = s;
    forged.keyId = stranger.value->keyId;  // past the key id, into the signature checks
    const auto verdict = cvn::minisign::Verify(*stranger.value, forged, body, "PCDownloadCfg.json");
    if (verdict.ok) Fault("a forged signature passed");
    if (verdict.reason.empty()) Fault("refused without a reason");
  }
  return 0;
}
