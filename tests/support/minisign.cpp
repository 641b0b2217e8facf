/*
 * Drives the minisign binary through RunProcess. MakeMinisignKey generates an unencrypted key pair
 * and reads the key id and base64 line back from the .pub file. MinisignSign signs a file and
 * returns the text of the .minisig the tool wrote. A tool failure is a non-fatal test failure, and
 * the function still returns what it read.
 */
#include "support/minisign.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "support/fixtures.h"

namespace cvn::test {

std::string MinisignPath() {
  // Only these two fixed paths are checked; PATH is not searched.
  for (const char* path : {"/usr/bin/minisign", "/usr/local/bin/minisign"}) {
    if (std::filesystem::exists(path)) return path;
  }
  return {};
}

MinisignKey MakeMinisignKey(const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  MinisignKey key{{}, folder + "/" + name + ".pub", folder + "/" + name + ".key", {}};
  // -G generates, -f allows overwriting existing key files, -W leaves the secret key without a
  // password.
  const auto r = RunProcess({MinisignPath(), "-G", "-f", "-W", "-p", key.publicKeyFile, "-s", key.secretKeyFile});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const std::string pub = ReadFile(key.publicKeyFile);
  // Line 1 is the untrusted comment, line 2 the key.
  const std::size_t start = pub.find('\n') + 1;
  const std::string idMark = "minisign public key ";
  const std::size_t id = pub.find(idMark);
  EXPECT_NE(id, std::string::npos) << pub;
  if (id != std::string::npos) key.keyId = pub.substr(id + idMark.size(), start - 1 - id - idMark.size());
  key.publicKeyLine = pub.substr(start, pub.find('\n', start) - start);
  return key;
}

std::string MinisignSign(const MinisignKey& key, const std::string& file, bool legacy,
                         const std::string& trustedComment) {
  // The tool writes the signature next to the file as `file`.minisig, which is read back below.
  std::vector<std::string> argv{MinisignPath(), "-S", "-s", key.secretKeyFile, "-m", file};
  if (legacy) argv.push_back("-l");
  if (!trustedComment.empty()) argv.insert(argv.end(), {"-t", trustedComment});
  const auto r = RunProcess(argv);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  return ReadFile(file + ".minisig");
}

}  // namespace cvn::test
