// The download configuration as the start-up takes it: fetched from the resource server and,
// when the launcher carries the publisher's key, trusted only with the publisher's signature
// beside it, no older than the newest one accepted before; then read. A value, or the reason the
// configuration is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config/DownloadConfig.h"
#include "net/Minisign.h"

namespace cvn {

// A signature that vouched for the configuration: the publisher key's id (as minisign prints it)
// and the timestamp of its trusted comment.
struct AcceptedSignature {
  std::string keyId;
  std::uint64_t timestamp = 0;
};

struct FetchedConfig {
  std::optional<DownloadConfig> config;        // set when the configuration is taken
  std::optional<AcceptedSignature> signature;  // with a publisher key: the signature that vouched for it
  std::string error;                           // otherwise why not, for "cfg check err:"
};

// Why a signed configuration without "packageSha256" is refused.
inline constexpr std::string_view kSignedWithoutDigest = "the signed configuration has no packageSha256";

// The publisher key from string 172's text (the base64 line of minisign's ".pub" file), or
// nothing and why in `error`, as "cfg check err:" says it.
std::optional<minisign::PublicKey> ReadPublisherKey(const std::string& text, std::string& error);

// FetchConfig's signature check without the replay check (nothing of the registry is read or
// written): `url` + ".minisig" fetched through the engine's shared handle (at most 4096 bytes,
// HTTP 200) and checked by minisign's rules against `key`, the configuration `body` and the
// configuration's file name. The signature, or nothing and why in `error` (the text FetchConfig
// gives for "cfg check err:" when the configuration came with a success status).
std::optional<AcceptedSignature> CheckConfigSignature(const std::string& url, const minisign::PublicKey& key,
                                                      std::string_view body, std::string& error);

// Main thread, once at start-up, through the engine's shared handle. Fetches `url` (at most
// kMaxConfigReply bytes). With a `publisherKey` (the base64 line of minisign's ".pub" file),
// nothing of the body is read before its signature is checked: `url` + ".minisig" is fetched with
// the same limits (at most 4096 bytes, HTTP 200), checked by minisign's rules against the key and
// the configuration's file name, and its timestamp must be no older than the newest one accepted
// with this key, which the registry keeps (HKEY_LOCAL_MACHINE "SOFTWARE\vexa\cvn\SignedConfig",
// value: the key id); the configuration must then name the package's SHA-256, and the new
// timestamp is kept. Then the body is read (ParseDownloadConfig). A body refused by any of its
// checks that came with an HTTP status other than a success is refused as "HTTP <status>": the
// server's error page is neither signed nor a configuration.
FetchedConfig FetchConfig(const std::string& url, const std::string& publisherKey);

}  // namespace cvn
