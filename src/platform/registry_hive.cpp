/*
 * Converts a registry hive between its in-memory tree and the export-format text. ParseHive turns
 * the file bytes into UTF-8, then Parser reads logical lines: the header, then "[ROOT\path]"
 * sections that Hive::Add creates or reuses, then value lines set on the current section's key.
 * SerializeHive walks the tree depth first with an explicit stack and writes keys in folded-name
 * order, with FormatValue choosing quoted text, dword or hex form for each value. Keys live in a
 * deque so the parent pointers and sub-key maps stay valid as keys are added, and every lookup
 * goes through FoldName, so names match case-insensitively but keep their first spelling.
 */
#include "platform/registry_hive.h"

#include <glib.h>

#include <cstdio>

#include "platform/text.h"

namespace cvn::reg {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";

// ---- file format -----------------------------------------------------------------------------

std::string Utf16Bytes(std::u16string_view s) {
  std::string out;
  // Each unit is written low byte first, so u"A" becomes 41 00; the two extra bytes leave room for
  // the zero StringValue appends.
  out.reserve(s.size() * 2 + 2);
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::u16string FromUtf16Bytes(std::string_view bytes) {
  std::u16string out;
  // A trailing odd byte is dropped: five bytes give two units.
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out +=
        static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  // Only backslash and quote are escaped, which are exactly the two escapes ReadQuoted undoes.
  for (char c : text::Narrow(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// A REG_SZ that can be written as "text": one terminating zero, no other zero or control
// character, and text that survives the trip through UTF-8.
std::optional<std::u16string> PlainText(const Value& v) {
  // Only kSz qualifies, so REG_EXPAND_SZ and any odd-length or empty data fall through to hex(N)
  // form.
  if (v.type != kSz || v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
  std::u16string s = FromUtf16Bytes(v.data);
  // A missing terminator or an embedded zero (caught below as a control character) also sends the
  // value to hex form.
  if (s.back() != 0) return std::nullopt;
  s.pop_back();
  for (char16_t c : s) {
    if (c < 0x20) return std::nullopt;
  }
  // Text that Narrow and Widen do not give back unchanged is written as hex instead, so reading
  // the file returns the same bytes.
  if (text::Widen(text::Narrow(s)) != s) return std::nullopt;
  return s;
}

std::string FormatValue(std::u16string_view name, const Value& v) {
  // "@" stands for the default value, whose name is empty.
  std::string line = name.empty() ? "@" : Quote(name);
  line += '=';
  if (auto s = PlainText(v)) return line + Quote(*s);
  // Both checks match AsDword's own, so dereferencing it is safe here; 42 is written as
  // "dword:0000002a".
  if (v.type == kDword && v.data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(*AsDword(v)));
    return line + buf;
  }
  char prefix[32];
  if (v.type == kBinary) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
    // The type number is written in hex: kQword gives "hex(b):", and a REG_SZ that PlainText
    // refused gives "hex(1):".
    std::snprintf(prefix, sizeof prefix, "hex(%x):", static_cast<unsigned>(v.type));
  }
  line += prefix;
  // Long byte lists are wrapped the way regedit wraps them: a backslash ends a continued line.
  std::size_t width = line.size();
  for (std::size_t i = 0; i < v.data.size(); ++i) {
    char byte[4];
    std::snprintf(byte, sizeof byte, "%02x", static_cast<unsigned char>(v.data[i]));
    line += byte;
    width += 2;
    // No comma follows the last byte, so a value never ends with a continuation backslash.
    if (i + 1 < v.data.size()) {
      line += ',';
      ++width;
      if (width >= 76) {
        line += "\\\r\n  ";
        width = 2;
      }
    }
  }
  return line;
}

struct ParseError {
  // The first physical line of the logical line that failed.
  std::size_t line;
  std::string reason;
};

class Parser {
 public:
  // `text_` is a view, so the text must outlive Run; ParseHive keeps it in a local.
  Parser(Root root, std::string_view textUtf8) : root_(root), text_(textUtf8) {}

  // Fills `hive`; on failure says where and why.
  std::optional<ParseError> Run(Hive& hive) {
    bool sawHeader = false;
    Hive::Key* current = nullptr;
    while (NextLogicalLine()) {
      std::string_view s = Trim(line_);
      // Blank and ';' comment lines are skipped everywhere, even before the header.
      if (s.empty() || s.front() == ';') continue;
      if (!sawHeader) {
        if (s != kHeader) return Fail("the first line is not \"" + std::string(kHeader) + "\"");
        sawHeader = true;
        continue;
      }
      if (s.front() == '[') {
        if (s.back() != ']') return Fail("a key line does not end with ']'");
        // A regedit delete section "[-ROOT\...]" fails here because it does not begin with the
        // root name.
        auto names = KeyNames(s.substr(1, s.size() - 2));
        if (!names) return Fail("a key of another root, a deleted key or an empty key name");
        // Add reuses an existing key, so a repeated section adds its values to the same key.
        current = &hive.Add(*names);
        continue;
      }
      if (current == nullptr) return Fail("a value before the first key");
      std::u16string name;
      if (s.front() == '@') {
        s.remove_prefix(1);
      } else if (auto quoted = ReadQuoted(s)) {
        name = *quoted;
      } else {
        return Fail("a value name is neither @ nor a quoted text");
      }
      s = TrimLeft(s);
      if (s.empty() || s.front() != '=') return Fail("'=' expected after the value name");
      s = TrimLeft(s.substr(1));
      auto value = ReadData(s);
      if (!value) return Fail("the value data cannot be read");
      // A repeated name in a section replaces the earlier value: the later line wins.
      current->SetValue(name, std::move(*value));
    }
    if (!sawHeader) return ParseError{1, "the file is empty"};
    return std::nullopt;
  }

 private:
  static std::string_view TrimLeft(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    return s;
  }
  static std::string_view Trim(std::string_view s) {
    s = TrimLeft(s);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
    return s;
  }

  // One line, with continuation lines (a trailing backslash) joined to it.
  bool NextLogicalLine() {
    if (pos_ >= text_.size()) return false;
    line_.clear();
    lineNumber_ = nextLineNumber_;
    for (;;) {
      std::size_t end = text_.find('\n', pos_);
      if (end == std::string_view::npos) end = text_.size();
      std::string_view part = text_.substr(pos_, end - pos_);
      // With no final newline, pos_ goes one past the end, which the check at the top then ends.
      pos_ = end + 1;
      ++nextLineNumber_;
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
      // Continuation parts lose their leading indentation, as regedit indents wrapped lines.
      if (!line_.empty()) part = TrimLeft(part);
      const std::string_view trimmed = Trim(part);
      if (!trimmed.empty() && trimmed.back() == '\\' && trimmed.front() != '[' && pos_ < text_.size()) {
        line_ += trimmed.substr(0, trimmed.size() - 1);
        continue;
      }
      line_ += part;
      return true;
    }
  }

  std::optional<ParseError> Fail(std::string reason) const { return ParseError{lineNumber_, std::move(reason)}; }

  std::optional<std::vector<std::u16string>> KeyNames(std::string_view full) const {
    const std::u16string wide = text::Widen(full);
    const std::u16string_view rootName = RootName(root_);
    // The root name matches case-insensitively; "HKEY_CURRENT_USERX" passes this check but fails
    // the backslash check below.
    if (wide.size() < rootName.size() || !EqualNoCase(std::u16string_view(wide).substr(0, rootName.size()), rootName)) {
      return std::nullopt;
    }
    std::u16string_view rest = std::u16string_view(wide).substr(rootName.size());
    // The bare root name is the root key itself, an empty name list.
    if (rest.empty()) return std::vector<std::u16string>{};
    if (rest.front() != u'\\') return std::nullopt;
    return SplitKeyPath(rest.substr(1));
  }

  // A double-quoted text with \\ and \" escapes; moves `s` past it.
  static std::optional<std::u16string> ReadQuoted(std::string_view& s) {
    if (s.empty() || s.front() != '"') return std::nullopt;
    std::string out;
    for (std::size_t i = 1; i < s.size(); ++i) {
      if (s[i] == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
        out += s[++i];
      } else if (s[i] == '"') {
        s.remove_prefix(i + 1);
        return text::Widen(out);
      } else {
        out += s[i];
      }
    }
    return std::nullopt;
  }

  static int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  static std::optional<Value> ReadData(std::string_view s) {
    if (auto text = ReadQuoted(s)) {
      // Anything but whitespace after the closing quote fails; quoted data always becomes REG_SZ.
      if (!Trim(s).empty()) return std::nullopt;
      return StringValue(*text);
    }
    if (s.starts_with("dword:")) {
      s = Trim(s.substr(6));
      // At most eight hex digits, so the shifts below cannot overflow; "dword:2a" reads as 42.
      if (s.empty() || s.size() > 8) return std::nullopt;
      std::uint32_t n = 0;
      for (char c : s) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        n = n << 4 | static_cast<std::uint32_t>(d);
      }
      return DwordValue(n);
    }
    Value v;
    if (s.starts_with("hex:")) {
      v.type = kBinary;
      s.remove_prefix(4);
    } else if (s.starts_with("hex(")) {
      s.remove_prefix(4);
      const std::size_t close = s.find("):");
      // An empty type number or one longer than eight hex digits is refused.
      if (close == 0 || close == std::string_view::npos || close > 8) return std::nullopt;
      std::uint32_t type = 0;
      for (char c : s.substr(0, close)) {
        const int d = HexDigit(c);
        if (d < 0) return std::nullopt;
        type = type << 4 | static_cast<std::uint32_t>(d);
      }
      v.type = type;
      s.remove_prefix(close + 2);
    } else {
      return std::nullopt;
    }
    s = Trim(s);
    // Bytes are exactly two hex digits separated by commas; "1,2" fails and a trailing comma
    // fails, while "hex:" with no bytes gives an empty value of that type.
    while (!s.empty()) {
      s = TrimLeft(s);
      if (s.size() < 2) return std::nullopt;
      const int hi = HexDigit(s[0]), lo = HexDigit(s[1]);
      if (hi < 0 || lo < 0) return std::nullopt;
      v.data += static_cast<char>(hi << 4 | lo);
      s = TrimLeft(s.substr(2));
      if (!s.empty()) {
        if (s.front() != ',') return std::nullopt;
        s.remove_prefix(1);
        if (Trim(s).empty()) return std::nullopt;
      }
    }
    return v;
  }

  Root root_;
  std::string_view text_;
  std::size_t pos_ = 0;
  std::string line_;
  std::size_t lineNumber_ = 0;
  std::size_t nextLineNumber_ = 1;
};

// The file's text as UTF-8: regedit writes UTF-16LE with a byte-order mark.
std::string DecodeFile(std::string_view bytes) {
  if (bytes.starts_with("\xFF\xFE")) return text::Narrow(FromUtf16Bytes(bytes.substr(2)));
  if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
  return std::string(bytes);
}

}  // namespace

// ---- names and values ------------------------------------------------------------------------

// Windows compares registry names by their upper-case form.
std::u16string FoldName(std::u16string_view s) {
  std::u16string out(s);
  for (auto& c : out) {
    if (c < 0x80) {
      if (c >= u'a' && c <= u'z') c = static_cast<char16_t>(c - 0x20);
    } else if (c < 0xD800 || c > 0xDFFF) {
      const gunichar up = g_unichar_toupper(c);
      if (up <= 0xFFFF) c = static_cast<char16_t>(up);
    }
  }
  return out;
}

bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  // Folding keeps the length, so differing sizes settle the answer without folding.
  return a.size() == b.size() && FoldName(a) == FoldName(b);
}

bool HasControl(std::u16string_view s) {
  for (char16_t c : s) {
    if (c < 0x20) return true;
  }
  return false;
}

// "A\B" gives {"A","B"}, while "A\" and "A\\B" give nothing; an empty path is the root.
std::optional<std::vector<std::u16string>> SplitKeyPath(std::u16string_view path) {
  std::vector<std::u16string> names;
  if (path.empty()) return names;
  std::size_t i = 0;
  for (;;) {
    const std::size_t j = path.find(u'\\', i);
    const std::u16string_view name = path.substr(i, j == std::u16string_view::npos ? std::u16string_view::npos : j - i);
    if (name.empty() || HasControl(name)) return std::nullopt;
    names.emplace_back(name);
    if (j == std::u16string_view::npos) break;
    i = j + 1;
  }
  return names;
}

Value StringValue(std::u16string_view text, std::uint32_t type) {
  Value v{type, Utf16Bytes(text)};
  // u"ab" becomes 61 00 62 00 00 00.
  v.data.append(2, '\0');
  return v;
}

Value DwordValue(std::uint32_t number) {
  Value v{kDword, std::string(4, '\0')};
  // Little-endian: 0x2a becomes 2a 00 00 00.
  for (int i = 0; i < 4; ++i) v.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return v;
}

std::optional<std::u16string> AsString(const Value& value) {
  if (value.type != kSz && value.type != kExpandSz) return std::nullopt;
  std::u16string s = FromUtf16Bytes(value.data);
  // FromUtf16Bytes drops any odd trailing byte; text stops at the first zero, and without one the
  // whole data is the text.
  if (const auto zero = s.find(u'\0'); zero != std::u16string::npos) s.resize(zero);
  return s;
}

std::optional<std::uint32_t> AsDword(const Value& value) {
  if (value.type != kDword || value.data.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
  // Bytes are read from the last to the first, undoing DwordValue's order.
  for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(value.data[i]);
  return n;
}

std::u16string_view RootName(Root root) {
  switch (root) {
    case Root::kClassesRoot: return u"HKEY_CLASSES_ROOT";
    case Root::kCurrentUser: return u"HKEY_CURRENT_USER";
    case Root::kLocalMachine: return u"HKEY_LOCAL_MACHINE";
    case Root::kUsers: return u"HKEY_USERS";
  }
  // Reached only with a value outside the enumeration.
  return u"HKEY_CURRENT_USER";
}

// ---- the hive --------------------------------------------------------------------------------

Value* Hive::Key::FindValue(std::u16string_view name) {
  // The pointer is into `values` and is good only until a later SetValue appends or a DeleteValue
  // erases.
  const auto it = valueIndex.find(FoldName(name));
  return it == valueIndex.end() ? nullptr : &values[it->second].second;
}

bool Hive::Key::SetValue(std::u16string_view name, Value value) {
  // The new pair's position is recorded before it is appended; for an existing name only the value
  // is replaced, and the stored spelling stays.
  const auto [it, added] = valueIndex.try_emplace(FoldName(name), values.size());
  if (added) {
    values.emplace_back(std::u16string(name), std::move(value));
    return true;
  }
  Value& old = values[it->second].second;
  // An equal value reports no change, so callers can skip rewriting the hive.
  if (old == value) return false;
  old = std::move(value);
  return true;
}

bool Hive::Key::DeleteValue(std::u16string_view name) {
  const auto it = valueIndex.find(FoldName(name));
  if (it == valueIndex.end()) return false;
  const std::size_t gone = it->second;
  // Erasing keeps the order of the remaining values, and every index past the erased position
  // moves down by one.
  values.erase(values.begin() + static_cast<std::ptrdiff_t>(gone));
  valueIndex.erase(it);
  for (auto& [folded, position] : valueIndex) {
    if (position > gone) --position;
  }
  return true;
}

// The root is the deque's first key, with no name and no parent.
Hive::Hive() : root_(&keys_.emplace_back()) {}

Hive::Key* Hive::Find(const std::vector<std::u16string>& names) {
  Key* key = root_;
  // An empty name list finds the root.
  for (const auto& name : names) {
    const auto it = key->subKeys.find(FoldName(name));
    if (it == key->subKeys.end()) return nullptr;
    key = it->second;
  }
  return key;
}

Hive::Key& Hive::Add(const std::vector<std::u16string>& names) {
  Key* key = root_;
  for (const auto& name : names) {
    auto [it, added] = key->subKeys.try_emplace(FoldName(name), nullptr);
    if (added) {
      // A deque's emplace_back keeps the address of every existing key, so stored Key pointers
      // stay valid.
      Key& child = keys_.emplace_back();
      child.name = name;
      child.parent = key;
      it->second = &child;
    }
    key = it->second;
  }
  return *key;
}

bool Hive::Remove(Key& key) {
  // A removed key has no parent afterwards, so removing it again returns false; its storage stays
  // in `keys_`.
  if (key.parent == nullptr || !key.subKeys.empty()) return false;
  key.parent->subKeys.erase(FoldName(key.name));
  key.parent = nullptr;
  key.values.clear();
  key.valueIndex.clear();
  return true;
}

std::u16string Hive::PathOf(const Key& key) {
  std::vector<const Key*> chain;
  // The walk stops before the root, so the root's path is empty.
  for (const Key* k = &key; k != nullptr && k->parent != nullptr; k = k->parent) chain.push_back(k);
  std::u16string path;
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    if (!path.empty()) path += u'\\';
    path += (*it)->name;
  }
  return path;
}

// ---- text ------------------------------------------------------------------------------------

std::optional<Hive> ParseHive(Root root, std::string_view bytes, std::string* error) {
  Hive hive;
  const std::string text = DecodeFile(bytes);
  // The hive is filled in place and is dropped when parsing fails.
  if (const std::optional<ParseError> failed = Parser(root, text).Run(hive)) {
    if (error != nullptr) *error = "line " + std::to_string(failed->line) + ": " + failed->reason;
    return std::nullopt;
  }
  return hive;
}

std::string SerializeHive(Root root, const Hive& hive) {
  std::string out(kHeader);
  out += "\r\n\r\n";
  // Depth first, without recursion (a hive may be deeper than the stack); `path` is the
  // section name of the key on top of the stack.
  std::string path = text::Narrow(RootName(root));
  struct Frame {
    const Hive::Key* key;
    std::map<std::u16string, Hive::Key*>::const_iterator next;
    std::size_t pathLength;  // `path` before this key's name was added
  };
  std::vector<Frame> stack;
  stack.push_back({&hive.root(), hive.root().subKeys.begin(), path.size()});
  const auto write = [&](const Hive::Key& key) {
    const bool isRoot = key.parent == nullptr;
    // The root is written only when it has values; another key is written when it has values or no
    // sub-keys. A hive holding only an empty A\B writes just "[ROOT\A\B]".
    if (!key.values.empty() || (key.subKeys.empty() && !isRoot)) {
      out += '[';
      out += path;
      out += "]\r\n";
      for (const auto& [name, value] : key.values) {
        out += FormatValue(name, value);
        out += "\r\n";
      }
      out += "\r\n";
    }
  };
  write(hive.root());
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.key->subKeys.end()) {
      // Cuts `path` back to before this key's name; the root frame restores the bare root name.
      path.resize(top.pathLength);
      stack.pop_back();
      continue;
    }
    // The iterator is advanced before push_back, and `top` is not used afterwards, because
    // push_back may move the frames.
    const Hive::Key* child = (top.next++)->second;
    const std::size_t before = path.size();
    path += '\\';
    path += text::Narrow(child->name);
    write(*child);
    stack.push_back({child, child->subKeys.begin(), before});
  }
  return out;
}

}  // namespace cvn::reg
