/*
 * Turns a parts record into its text and back, and names the two files kept beside a package file.
 * Parsing accepts only text exactly as FormatPackageParts writes it, so a damaged record gives
 * nothing rather than a wrong one.
 */
#include "net/PackageParts.h"

#include <charconv>

#include "net/Md5.h"

namespace cvn {

namespace {

constexpr std::string_view kFirstLine = "cvn package parts 1\n";

// Takes a decimal number (no sign, no leading zeros but for 0 itself) followed by `after` from
// the front of `text`.
bool TakeNumber(std::string_view& text, char after, std::uint64_t& value) {
  // A zero is accepted only as the whole number: "0 " passes, "07 " fails. For an unsigned value
  // from_chars takes no sign and reports an overflow as an error, and the number must be followed
  // by `after`, not by the end of the text.
  if (text.empty() || (text.front() == '0' && text.size() > 1 && text[1] != after)) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end == text.data() || end == text.data() + text.size() || *end != after) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()) + 1);
  return true;
}

}  // namespace

// Subtracts the bytes each part still lacks from the size: size 100 with parts [40,70) done 55 and
// [70,100) done 70 lacks 15 + 30, so 55 are present. It needs done ≤ end in every part, which
// parsing checks.
std::uint64_t PackageParts::Present() const {
  std::uint64_t missing = 0;
  for (const PackagePart& part : parts) missing += part.end - part.done;
  return size - missing;
}

std::string FormatPackageParts(const PackageParts& record) {
  std::string text(kFirstLine);
  text += std::to_string(record.size) + " " + record.sha256 + "\n";
  for (const PackagePart& part : record.parts) {
    text += std::to_string(part.begin) + " " + std::to_string(part.end) + " " + std::to_string(part.done) + "\n";
  }
  return text;
}

std::optional<PackageParts> ParsePackageParts(std::string_view text) {
  if (!text.starts_with(kFirstLine)) return std::nullopt;
  text.remove_prefix(kFirstLine.size());
  PackageParts record;
  if (!TakeNumber(text, ' ', record.size) || text.size() < 65 || text[64] != '\n') return std::nullopt;
  record.sha256 = std::string(text.substr(0, 64));
  // Upper-case digits are refused, so a parsed digest is lowercase, as the record is written.
  if (!IsHexDigits(record.sha256, 64) || record.sha256.find_first_of("ABCDEF") != std::string::npos) {
    return std::nullopt;
  }
  text.remove_prefix(65);
  while (!text.empty()) {
    PackagePart part;
    // The count is checked before a line is read, so a 17th part refuses the whole record.
    if (record.parts.size() == kMaxPackageParts || !TakeNumber(text, ' ', part.begin) ||
        !TakeNumber(text, ' ', part.end) || !TakeNumber(text, '\n', part.done)) {
      return std::nullopt;
    }
    // The first part may begin anywhere, since bytes before it count as present; every later part
    // must begin where the one before ended.
    const bool touches = record.parts.empty() || record.parts.back().end == part.begin;
    if (!touches || part.begin >= part.end || part.done < part.begin || part.done > part.end) return std::nullopt;
    record.parts.push_back(part);
  }
  // A record with no parts is refused too.
  if (record.parts.empty() || record.parts.back().end != record.size) return std::nullopt;
  return record;
}

std::string PackagePartsPath(const std::string& packageFile) { return packageFile + ".parts"; }

std::string PartialMarkPath(const std::string& packageFile) { return packageFile + ".partial"; }

std::string PartialMarkText(std::string_view sha256) { return "cvn partial package 1\n" + std::string(sha256) + "\n"; }

}  // namespace cvn
