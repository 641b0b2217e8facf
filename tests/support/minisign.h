// Signatures made by the real minisign tool (Debian package minisign), so that tests check the
// launcher against what a publisher's own tool writes.
#pragma once

#include <string>

namespace cvn::test {

// The tool's path, or empty when it is not installed.
std::string MinisignPath();

struct MinisignKey {
  std::string publicKeyLine;  // the base64 line of the .pub file (resource string 172)
  std::string publicKeyFile;
  std::string secretKeyFile;  // not encrypted
  std::string keyId;          // as the tool prints it (uppercase hexadecimal, no leading zeros)
};

// A fresh key pair in `folder` (created), named `name`.pub and `name`.key.
MinisignKey MakeMinisignKey(const std::string& folder, const std::string& name = "publisher");

// Signs `file` with `key` into `file`.minisig and gives that file's text: minisign's default
// (prehashed, "ED") or with `legacy` its "Ed" form; `trustedComment` replaces the tool's own
// ("timestamp:N\tfile:NAME[\thashed]") when not empty.
std::string MinisignSign(const MinisignKey& key, const std::string& file, bool legacy = false,
                         const std::string& trustedComment = "");

}  // namespace cvn::test
