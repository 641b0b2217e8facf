#include "core/config/ConfigFetch.h"

#include <charconv>
#include <string_view>

#include "net/DownloadEngine.h"
#include "net/Minisign.h"
#include "net/Transfer.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace cvn {
namespace {

// The most a signature file may be: minisign's are about 300 bytes.
constexpr std::size_t kMaxSignature = 4096;
// Where the highest accepted signature timestamp of each publisher key is kept (value name: the
// key id as minisign prints it; data: the timestamp in decimal), so that an older signed
// configuration replayed later is refused. Beside the browser-emulation value, in the machine's
// hive; the uninstaller leaves it, so a reinstall cannot be rolled back either.
constexpr std::u16string_view kAcceptedTimestampsKey = u"SOFTWARE\\vexa\\cvn\\SignedConfig";

FetchedConfig Refused(std::string why) {
  FetchedConfig out;
  out.error = std::move(why);
  return out;
}

// The last path segment of an address: the file name a signature's "file:" must name.
std::string FileNameOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::optional<std::uint64_t> LastAcceptedTimestamp(const std::string& keyId) {
  const auto value = reg::GetValue(reg::Root::kLocalMachine, kAcceptedTimestampsKey, text::Widen(keyId));
  const auto stored = value ? reg::AsString(*value) : std::nullopt;
  if (!stored) return std::nullopt;
  const std::string digits = text::Narrow(*stored);
  std::uint64_t timestamp = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), timestamp);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return timestamp;
}

// After every check of the configuration passed. A failed write only weakens the replay check of
// later starts; this start goes on.
void KeepAcceptedTimestamp(const AcceptedSignature& accepted) {
  const auto last = LastAcceptedTimestamp(accepted.keyId);
  if (last && *last >= accepted.timestamp) return;
  if (reg::KeyExists(reg::Root::kLocalMachine, kAcceptedTimestampsKey) ||
      reg::CreateKey(reg::Root::kLocalMachine, kAcceptedTimestampsKey)) {
    reg::SetValue(reg::Root::kLocalMachine, kAcceptedTimestampsKey, text::Widen(accepted.keyId),
                  reg::StringValue(text::Widen(std::to_string(accepted.timestamp))));
  }
}

// The highest timestamp accepted before with the signature's key must be no newer than its own.
bool NotReplayed(const AcceptedSignature& accepted, std::string& error) {
  // Equal is accepted: every start fetches the same configuration until the next release.
  if (const auto last = LastAcceptedTimestamp(accepted.keyId); last && *last > accepted.timestamp) {
    error = "the signature's timestamp " + std::to_string(accepted.timestamp) + " is older than the last accepted " +
            std::to_string(*last);
    return false;
  }
  return true;
}

// A reply with an HTTP status other than a success is still taken when its body is a good
// configuration, as it always was. When the body is refused, that status is the cause ("HTTP
// 404": the server's error page is neither signed nor a configuration), whichever check of the
// body refused it; for a success, the check's own reason.
std::string BodyRefusal(long status, std::string reason) {
  return status >= 200 && status <= 299 ? std::move(reason) : "HTTP " + std::to_string(status);
}

}  // namespace

std::optional<minisign::PublicKey> ReadPublisherKey(const std::string& text, std::string& error) {
  auto key = minisign::ParsePublicKey(text);
  if (!key.value) error = "the publisher key (string 172) is " + key.error;
  return key.value;
}

std::optional<AcceptedSignature> CheckConfigSignature(const std::string& url, const minisign::PublicKey& key,
                                                      std::string_view body, std::string& error) {
  TextReply signatureText;
  const CURLcode rc = FetchText(url + ".minisig", kMaxSignature, signatureText);
  if (rc == CURLE_WRITE_ERROR && signatureText.tooLong) {
    error = "the signature is longer than " + std::to_string(kMaxSignature) + " bytes";
  } else if (rc != CURLE_OK) {
    error = "the signature fetch failed: " + TransferErrorText(rc);
  } else if (signatureText.status != 200) {
    error = "no signature (HTTP " + std::to_string(signatureText.status) + ")";
  }
  if (!error.empty()) return std::nullopt;

  const auto signature = minisign::ParseSignature(signatureText.body);
  if (!signature.value) {
    error = "the signature is malformed: " + signature.error;
    return std::nullopt;
  }
  const minisign::Verdict verdict = minisign::Verify(key, *signature.value, body, FileNameOf(url));
  if (!verdict.ok) {
    error = verdict.reason;
    return std::nullopt;
  }
  return AcceptedSignature{minisign::KeyIdText(key.keyId), verdict.timestamp};
}

FetchedConfig FetchConfig(const std::string& url, const std::string& publisherKey) {
  TextReply body;
  const CURLcode rc = FetchText(url, kMaxConfigReply, body);
  if (rc == CURLE_WRITE_ERROR && body.tooLong) return Refused(BodyRefusal(body.status, std::string(kConfigTooLong)));
  if (rc != CURLE_OK) return Refused(TransferErrorText(rc));

  // With a publisher key, nothing of the body is read before its signature is checked.
  FetchedConfig out;
  if (!publisherKey.empty()) {
    std::string why;
    const auto key = ReadPublisherKey(publisherKey, why);
    if (!key) return Refused(why);
    out.signature = CheckConfigSignature(url, *key, body.body, why);
    if (out.signature && !NotReplayed(*out.signature, why)) out.signature.reset();
    if (!out.signature) return Refused(BodyRefusal(body.status, why));
  }
  // The body is outside input: anything but an object with the three string members, or a
  // package name that would leave "./cvn/", ends the start-up like a failed transfer.
  ConfigReply reply = ParseDownloadConfig(body.body);
  if (!reply.config) return Refused(BodyRefusal(body.status, reply.error));
  if (out.signature) {
    // The signature vouches for the package only through its digest.
    if (reply.config->packageSha256.empty()) {
      return Refused(BodyRefusal(body.status, std::string(kSignedWithoutDigest)));
    }
    KeepAcceptedTimestamp(*out.signature);
  }
  out.config = std::move(reply.config);
  return out;
}

}  // namespace cvn
