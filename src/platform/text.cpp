/*
 * Converts between UTF-8 and UTF-16 and cuts text to what a fixed-size buffer would hold.
 * DecodeUtf8 and AppendUtf8 are shared by Widen, Narrow and FitUnits, and the surrogate tests by
 * Narrow and the UTF-16 FitBuffer. Malformed input is never an error: it becomes U+FFFD, one byte
 * or unit at a time.
 */
#include "platform/text.h"

namespace cvn::text {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Expects c up to 0x10FFFF; e.g. U+20AC becomes E2 82 AC.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Decodes one code point at `i`, advancing it; malformed input yields U+FFFD and one byte.
char32_t DecodeUtf8(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // Lead bytes 110xxxxx, 1110xxxx and 11110xxx give 2, 3 and 4; a continuation byte or F8..FF
  // gives 0.
  int len = b0 < 0x80 ? 1 : (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xE ? 3 : (b0 >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return kReplacement;
  }
  // 0x7F >> len keeps the lead byte's payload: 0x1F, 0x0F and 0x07 for lengths 2, 3 and 4.
  char32_t c = len == 1 ? b0 : b0 & (0x7F >> len);
  for (int k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms (C0 80 decodes to 0, below 0x80), values past U+10FFFF and surrogates are
  // rejected; only one byte is consumed, so the following bytes are decoded afresh.
  if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kReplacement;
  }
  i += len;
  return c;
}

bool IsHigh(char16_t u) { return u >= 0xD800 && u <= 0xDBFF; }
bool IsLow(char16_t u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::u16string Widen(std::string_view narrow) {
  std::u16string out;
  out.reserve(narrow.size());
  for (std::size_t i = 0; i < narrow.size();) {
    const char32_t c = DecodeUtf8(narrow, i);
    if (c < 0x10000) {
      out += static_cast<char16_t>(c);
    } else {
      // U+1F600: 0xF600 splits into 0xD83D and 0xDE00.
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    }
  }
  return out;
}

std::string Narrow(std::u16string_view wide) {
  std::string out;
  out.reserve(wide.size());
  for (std::size_t i = 0; i < wide.size(); ++i) {
    const char16_t u = wide[i];
    // Only a high unit directly followed by a low one forms a pair; either half alone takes the
    // branch below.
    if (IsHigh(u) && i + 1 < wide.size() && IsLow(wide[i + 1])) {
      AppendUtf8(out, 0x10000 + ((char32_t(u) - 0xD800) << 10) + (char32_t(wide[i + 1]) - 0xDC00));
      ++i;
    } else if (IsHigh(u) || IsLow(u)) {
      AppendUtf8(out, kReplacement);
    } else {
      AppendUtf8(out, u);
    }
  }
  return out;
}

std::u16string FitBuffer(std::u16string_view wide, std::size_t units) {
  if (units == 0) return {};
  // One unit is left for the terminator.
  std::size_t n = std::min(wide.size(), units - 1);
  // For units 3 and "a" plus a surrogate pair: n = 2 would split the pair, so n becomes 1 and only
  // "a" remains.
  if (n < wide.size() && n > 0 && IsHigh(wide[n - 1]) && IsLow(wide[n])) --n;
  return std::u16string(wide.substr(0, n));
}

std::string AsciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string FitUnits(std::string_view utf8, std::size_t units) {
  std::string out;
  if (units == 0) return out;
  std::size_t used = 0;
  for (std::size_t i = 0; i < utf8.size();) {
    const char32_t c = DecodeUtf8(utf8, i);
    // Counts as UTF-16 would: for units 3 and "a" plus U+1F600, the emoji brings the total to 3,
    // over 2, so the result is "a".
    used += c < 0x10000 ? 1 : 2;
    if (used > units - 1) break;
    AppendUtf8(out, c);
  }
  return out;
}

std::string FitBuffer(std::string_view narrow, std::size_t bytes) {
  if (bytes == 0) return {};
  std::size_t n = std::min(narrow.size(), bytes - 1);
  if (n < narrow.size()) {
    while (n > 0 && (static_cast<unsigned char>(narrow[n]) & 0xC0) == 0x80) --n;
  }
  return std::string(narrow.substr(0, n));
}

}  // namespace cvn::text
