// The minisign key and signature reader and the check of a signed file, against malformed input
// and against what the real minisign tool writes.
#include "net/Minisign.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/fixtures.h"
#include "support/minisign.h"

namespace cvn {
namespace {

// A well-formed signature file from the tool (key id 4210B0047DB064F9 as minisign prints it
// reversed: F964B07D04B01042), taken apart to be broken line by line.
const std::string kUntrusted = "untrusted comment: signature from minisign secret key";
// The cases expect ParseSignature to read this second line as base64 of 74 bytes. Its leading
// characters carry the algorithm, which the "another algorithm" case breaks by changing the third
// character.
const std::string kSigLine =
    "RURCELAEfbBk+R3j9odzEK2jxCcXtpK5JMRRZMDL3gIgbHYvyXf8JTVT/RiipyeE7pndbam/slH26S59c8OiQD4ZTpkrKDyIKQk=";
// The trusted comment's fields are separated by tabs. A parsed signature must give back the text
// after "trusted comment: " unchanged, tabs included.
const std::string kTrusted = "trusted comment: timestamp:1797194913\tfile:PCDownloadCfg.json\thashed";
// The global signature must decode to exactly 64 bytes. Changing it, or the trusted comment, makes
// Verify report the trusted comment's signature, not the file's.
const std::string kGlobal = "8I9g8ZaU6a1eAskZC8rSSgmrBcj0ArzG/eDqgklPC5NGliWZRik0+5f0zG+jsHWz2dTAWJVl13vLzC7xDsO0Dw==";
// The public key line of the key that made the signature. It must decode to 42 bytes and give the
// same key id as the signature.
const std::string kKeyLine = "RWRCELAEfbBk+Z6w5g7OS9RDmx5ASMpCvS3xF7d/7Rb4ab0JTYW+dg7l";

// Every line gets `end` after it, the last one included. Callers append text after the result to
// test a missing final line end, a fifth line or a stray NUL byte.
std::string Lines(const std::vector<std::string>& lines, const std::string& end = "\n") {
  std::string text;
  for (const auto& l : lines) text += l + end;
  return text;
}

// Each case pairs a text with the exact error ParseSignature must give. An empty error means the
// text must be read, and its fields are then checked against the tool's values.
TEST(MinisignTest, SignatureFilesAreReadOrRefusedWithTheirReason) {
  std::string otherAlgorithm = kSigLine;
  otherAlgorithm[2] = 'B';  // "RU..." -> "RUB...": first bytes no longer "ED"
  std::string nonCanonical = kGlobal;
  nonCanonical[nonCanonical.size() - 3] = 'x';  // bits past the 64th byte set
  struct Case {
    const char* what;
    std::string text;
    std::string error;  // empty: read
  } cases[] = {
      {"as the tool writes it", Lines({kUntrusted, kSigLine, kTrusted, kGlobal}), ""},
      {"with CR LF line ends", Lines({kUntrusted, kSigLine, kTrusted, kGlobal}, "\r\n"), ""},
      {"with CR CR LF line ends", Lines({kUntrusted, kSigLine, kTrusted, kGlobal}, "\r\r\n"), ""},
      {"without the last line end", Lines({kUntrusted, kSigLine, kTrusted}) + kGlobal, ""},
      {"with empty lines after it", Lines({kUntrusted, kSigLine, kTrusted, kGlobal, "", ""}), ""},
      {"empty", "", "fewer than four lines"},
      {"an HTML page", "<html><h1>404 Not Found</h1></html>", "fewer than four lines"},
      {"three lines", Lines({kUntrusted, kSigLine, kTrusted}), "fewer than four lines"},
      {"a fifth line", Lines({kUntrusted, kSigLine, kTrusted, kGlobal, "more"}), "more than four lines"},
      {"no untrusted comment", Lines({"comment: x", kSigLine, kTrusted, kGlobal}),
       "line 1 is not an untrusted comment"},
      {"signature not base64", Lines({kUntrusted, "RU*" + kSigLine.substr(3), kTrusted, kGlobal}),
       "line 2 is not base64 of 74 bytes"},
      {"signature short", Lines({kUntrusted, kSigLine.substr(4), kTrusted, kGlobal}),
       "line 2 is not base64 of 74 bytes"},
      {"signature with a blank", Lines({kUntrusted, " " + kSigLine, kTrusted, kGlobal}),
       "line 2 is not base64 of 74 bytes"},
      {"no trusted comment", Lines({kUntrusted, kSigLine, "timestamp:1", kGlobal}), "line 3 is not a trusted comment"},
      {"global signature short", Lines({kUntrusted, kSigLine, kTrusted, kGlobal.substr(4)}),
       "line 4 is not base64 of 64 bytes"},
      {"global signature not canonical", Lines({kUntrusted, kSigLine, kTrusted, nonCanonical}),
       "line 4 is not base64 of 64 bytes"},
      {"padding inside", Lines({kUntrusted, kSigLine, kTrusted, "=" + kGlobal.substr(1)}),
       "line 4 is not base64 of 64 bytes"},
      {"another algorithm", Lines({kUntrusted, otherAlgorithm, kTrusted, kGlobal}),
       "the algorithm is neither Ed nor ED"},
      {"a NUL byte", Lines({kUntrusted, kSigLine, kTrusted}) + std::string("\0", 1) + kGlobal,
       "line 4 is not base64 of 64 bytes"},
  };
  // SCOPED_TRACE names the failing case, since all cases run in one loop.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = minisign::ParseSignature(c.text);
    EXPECT_EQ(parsed.error, c.error);
    // A value and an error never come together: there is a value exactly when the error is empty.
    EXPECT_EQ(parsed.value.has_value(), c.error.empty());
    if (parsed.value) {
      // Every accepted case carries the same unchanged signature line, so each must come out
      // prehashed with the same key id and comment.
      EXPECT_TRUE(parsed.value->prehashed);
      EXPECT_EQ(minisign::KeyIdText(parsed.value->keyId), "F964B07D04B01042");
      EXPECT_EQ(parsed.value->trustedComment, "timestamp:1797194913\tfile:PCDownloadCfg.json\thashed");
    }
  }
}

// The key line alone parses even with surrounding blanks and a line end. The whole .pub file, with
// its comment line in front, does not.
TEST(MinisignTest, PublicKeysAreReadOrRefusedWithTheirReason) {
  std::string notEd = kKeyLine;
  notEd[1] = 'X';
  struct Case {
    const char* what;
    std::string line;
    std::string error;
  } cases[] = {
      {"the .pub line", kKeyLine, ""},
      {"with blanks and a line end around it", "  " + kKeyLine + "\r\n", ""},
      {"empty", "", "not base64 of 42 bytes"},
      {"the whole .pub file", "untrusted comment: minisign public key F964B07D04B01042\n" + kKeyLine,
       "not base64 of 42 bytes"},
      {"cut", kKeyLine.substr(0, 55), "not base64 of 42 bytes"},
      {"a signature line", kSigLine, "not base64 of 42 bytes"},
      {"another algorithm", notEd, "not an Ed25519 key (algorithm is not Ed)"},
  };
  // Key ids print as the tool prints them, without leading zeros.
  EXPECT_EQ(minisign::KeyIdText({0xCF, 0x3A, 0x3B, 0x24, 0xAC, 0x28, 0xF6, 0x0B}), "BF628AC243B3ACF");
  // An empty id prints as "0" rather than as an empty string.
  EXPECT_EQ(minisign::KeyIdText({}), "0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = minisign::ParsePublicKey(c.line);
    EXPECT_EQ(parsed.error, c.error);
    // ASSERT stops this test at the first case whose outcome is the wrong kind, before its fields
    // are looked at.
    ASSERT_EQ(parsed.value.has_value(), c.error.empty());
    if (parsed.value) {
      EXPECT_EQ(minisign::KeyIdText(parsed.value->keyId), "F964B07D04B01042");
    }
  }
}

// Splitting is on tabs only, so a blank stays inside a field: "a b.json" is one name and
// "timestamp:12 file:x" is a bad number. Unknown fields such as "hashed" are skipped. The
// timestamp must fit an unsigned 64-bit value: 18446744073709551615 is read and one more is
// refused.
TEST(MinisignTest, TrustedCommentFieldsAreTabSeparated) {
  struct Case {
    std::string comment;
    // nullopt means the comment has no timestamp field; 0 is a real timestamp and is kept apart
    // from that.
    std::optional<std::uint64_t> timestamp;
    std::vector<std::string> files;
    std::string error;
  } cases[] = {
      {"timestamp:1797194913\tfile:PCDownloadCfg.json\thashed", 1797194913, {"PCDownloadCfg.json"}, ""},
      {"timestamp:0", 0, {}, ""},
      {"timestamp:18446744073709551615", 18446744073709551615ull, {}, ""},
      {"file:a b.json\tfile:c", std::nullopt, {"a b.json", "c"}, ""},
      {"released by the build bot", std::nullopt, {}, ""},
      {"timestamp:18446744073709551616", std::nullopt, {}, "the trusted comment's timestamp is not a number"},
      {"timestamp:", std::nullopt, {}, "the trusted comment's timestamp is not a number"},
      {"timestamp:-5", std::nullopt, {}, "the trusted comment's timestamp is not a number"},
      {"timestamp:12 file:x", std::nullopt, {}, "the trusted comment's timestamp is not a number"},
      {"timestamp:1\ttimestamp:2", std::nullopt, {}, "the trusted comment has more than one timestamp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comment);
    const auto fields = minisign::ParseTrustedComment(c.comment);
    EXPECT_EQ(fields.error, c.error);
    // On an expected error, the timestamp and file fields are not compared.
    if (c.error.empty()) {
      EXPECT_EQ(fields.timestamp, c.timestamp);
      EXPECT_EQ(fields.files, c.files);
    }
  }
}

// The tool's own signatures, both forms, pass; each change to the file, the comment or a
// signature is caught by its own check.
TEST(MinisignTest, TheToolsSignaturesPassAndEachChangeIsCaught) {
  // The test runs the real minisign tool, so without it the test is skipped rather than failed.
  if (test::MinisignPath().empty()) GTEST_SKIP() << "minisign is not installed (scripts/install-deps.sh installs it)";
  test::TempDir dir("minisign");
  // A second key makes signatures that must be refused, either by their key id or, with the id
  // replaced, by the signature check.
  const auto key = test::MakeMinisignKey(dir.path(), "publisher");
  const auto other = test::MakeMinisignKey(dir.path(), "other");
  const auto publisher = minisign::ParsePublicKey(key.publicKeyLine).value.value();
  const std::string file = dir / "PCDownloadCfg.json";
  const std::string body = "{\"path\":\"p\",\"gamePath\":\"g\",\"packageName\":\"x.7z\"}\n";
  test::WriteFile(file, body);

  // The tool writes two forms: legacy signs the file's bytes, prehashed signs a hash of them. Each
  // form must pass and catch each change.
  for (const bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "Ed (legacy)" : "ED (prehashed)");
    const auto signature = minisign::ParseSignature(test::MinisignSign(key, file, legacy)).value.value();
    EXPECT_EQ(signature.prehashed, !legacy);
    const auto good = minisign::Verify(publisher, signature, body, "PCDownloadCfg.json");
    EXPECT_TRUE(good.ok) << good.reason;
    EXPECT_EQ(good.reason, "");

    std::string changed = body;
    // Flipping one bit of one byte, or appending a blank, must be reported as a file mismatch
    // rather than a comment mismatch.
    changed[3] ^= 1;
    EXPECT_EQ(minisign::Verify(publisher, signature, changed, "PCDownloadCfg.json").reason,
              "the signature does not match the configuration");
    EXPECT_EQ(minisign::Verify(publisher, signature, body + " ", "PCDownloadCfg.json").reason,
              "the signature does not match the configuration");
    auto comment = signature;
    // One digit of the timestamp is toggled, so the comment still parses but is no longer what the
    // global signature covers.
    comment.trustedComment[10] = comment.trustedComment[10] == '1' ? '2' : '1';
    EXPECT_EQ(minisign::Verify(publisher, comment, body, "PCDownloadCfg.json").reason,
              "the trusted comment's signature does not match");
    auto global = signature;
    global.globalSignature[7] ^= 0x40;
    EXPECT_EQ(minisign::Verify(publisher, global, body, "PCDownloadCfg.json").reason,
              "the trusted comment's signature does not match");
    auto swapped = signature;  // the signature of the other form, the rest as it was
    // Claiming the other form makes Verify check the body the wrong way, so the failure shows as a
    // file mismatch.
    swapped.prehashed = legacy;
    EXPECT_EQ(minisign::Verify(publisher, swapped, body, "PCDownloadCfg.json").reason,
              "the signature does not match the configuration");
    // The name passed in must match a file field of the comment, so a correctly signed body
    // offered under another name is refused.
    EXPECT_EQ(minisign::Verify(publisher, signature, body, "Other.json").reason,
              "the trusted comment names the file \"PCDownloadCfg.json\", not \"Other.json\"");

    const auto foreign = minisign::ParseSignature(test::MinisignSign(other, file, legacy)).value.value();
    // The key id is compared first, so a foreign signature is refused with both ids in the reason,
    // printed as the tool prints them.
    EXPECT_EQ(minisign::Verify(publisher, foreign, body, "PCDownloadCfg.json").reason,
              "the signature's key id " + other.keyId + " is not the publisher key's " + key.keyId);
    // The other key's id put on its signature: the signature itself still fails.
    auto disguised = foreign;
    // A key id can be copied freely; putting the publisher's id on the signature only moves the
    // failure to the signature check.
    disguised.keyId = publisher.keyId;
    EXPECT_EQ(minisign::Verify(publisher, disguised, body, "PCDownloadCfg.json").reason,
              "the signature does not match the configuration");
  }

  // This comment is signed correctly but has only a file field. Verify still refuses it because a
  // timestamp is required.
  const auto noTime =
      minisign::ParseSignature(test::MinisignSign(key, file, false, "file:PCDownloadCfg.json")).value.value();
  EXPECT_EQ(minisign::Verify(publisher, noTime, body, "PCDownloadCfg.json").reason,
            "the trusted comment has no timestamp");
  const auto own = minisign::ParseSignature(test::MinisignSign(key, file, false, "timestamp:42")).value.value();
  const auto ownVerdict = minisign::Verify(publisher, own, body, "PCDownloadCfg.json");
  EXPECT_TRUE(ownVerdict.ok) << ownVerdict.reason;
  // On success, Verify hands back the comment's timestamp, here the 42 from the custom comment.
  EXPECT_EQ(ownVerdict.timestamp, 42u);
}

}  // namespace
}  // namespace cvn
