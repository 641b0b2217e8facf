#include "platform/registry.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <utility>

#include "platform/desktop.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::reg {
namespace {

constexpr std::string_view kHeader = "Windows Registry Editor Version 5.00";
constexpr std::u16string_view kShellFoldersKey = u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// ---- names -----------------------------------------------------------------------------------

// Windows compares registry names by their upper-case form.
std::u16string Fold(std::u16string_view s) {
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

bool EqualNoCase(std::u16string_view a, std::u16string_view b) { return a.size() == b.size() && Fold(a) == Fold(b); }

// Line ends and other control characters would break the file's line structure.
bool HasControl(std::u16string_view s) {
  for (char16_t c : s) {
    if (c < 0x20) return true;
  }
  return false;
}

// The names of a sub-key path, or nothing when one of them is empty.
std::optional<std::vector<std::u16string>> SplitPath(std::u16string_view path) {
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

std::u16string Join(const std::vector<std::u16string>& names, std::size_t count) {
  std::u16string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += u'\\';
    out += names[i];
  }
  return out;
}

// ---- the hive in memory ----------------------------------------------------------------------

struct Key {
  std::u16string path;                                   // as first created, below the root
  std::vector<std::pair<std::u16string, Value>> values;  // in the order they were first set

  Value* Find(std::u16string_view name) {
    for (auto& [n, v] : values) {
      if (EqualNoCase(n, name)) return &v;
    }
    return nullptr;
  }
};

struct Hive {
  std::map<std::u16string, Key> keys;  // by folded path; the root is "" and always present

  Hive() { keys[u""]; }

  Key* Find(std::u16string_view path) {
    const auto it = keys.find(Fold(path));
    return it == keys.end() ? nullptr : &it->second;
  }
  // Adds the key and its missing parents; existing keys keep their spelling.
  Key& Add(const std::vector<std::u16string>& names) {
    Key* key = &keys[u""];
    for (std::size_t n = 1; n <= names.size(); ++n) {
      const std::u16string path = Join(names, n);
      auto [it, added] = keys.try_emplace(Fold(path));
      if (added) it->second.path = path;
      key = &it->second;
    }
    return *key;
  }
  // Keys below `folded` sort together right after its prefix "folded\" (other keys such as
  // "folded x" may sort between `folded` and its sub-keys).
  bool HasSubKeys(const std::u16string& folded) const {
    const std::u16string prefix = folded + u'\\';
    const auto it = keys.lower_bound(prefix);
    return it != keys.end() && it->first.starts_with(prefix);
  }
};

// ---- file format -----------------------------------------------------------------------------

std::string Utf16Bytes(std::u16string_view s) {
  std::string out;
  out.reserve(s.size() * 2 + 2);
  for (char16_t c : s) {
    out += static_cast<char>(c & 0xFF);
    out += static_cast<char>(c >> 8);
  }
  return out;
}

std::u16string FromUtf16Bytes(std::string_view bytes) {
  std::u16string out;
  for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
    out += static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) | (static_cast<unsigned char>(bytes[i + 1]) << 8));
  }
  return out;
}

std::string Quote(std::u16string_view s) {
  std::string out = "\"";
  for (char c : text::Narrow(s)) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + '"';
}

// A REG_SZ that can be written as "text": one terminating zero, no other zero or control
// character, and text that survives the trip through UTF-8.
std::optional<std::u16string> PlainText(const Value& v) {
  if (v.type != kSz || v.data.size() < 2 || v.data.size() % 2 != 0) return std::nullopt;
  std::u16string s = FromUtf16Bytes(v.data);
  if (s.back() != 0) return std::nullopt;
  s.pop_back();
  for (char16_t c : s) {
    if (c < 0x20) return std::nullopt;
  }
  if (text::Widen(text::Narrow(s)) != s) return std::nullopt;
  return s;
}

std::string FormatValue(std::u16string_view name, const Value& v) {
  std::string line = name.empty() ? "@" : Quote(name);
  line += '=';
  if (auto s = PlainText(v)) return line + Quote(*s);
  if (v.type == kDword && v.data.size() == 4) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "dword:%08x", static_cast<unsigned>(*AsDword(v)));
    return line + buf;
  }
  char prefix[32];
  if (v.type == kBinary) {
    std::snprintf(prefix, sizeof prefix, "hex:");
  } else {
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

std::string Serialize(Root root, const Hive& hive) {
  std::string out(kHeader);
  out += "\r\n\r\n";
  const std::string rootName = text::Narrow(RootName(root));
  for (const auto& [folded, key] : hive.keys) {
    if (folded.empty() && key.values.empty()) continue;
    // Appended piece by piece: the same line built from temporaries trips GCC 12's false
    // -Wrestrict at -O3 (GCC bug 105329).
    out += '[';
    out += rootName;
    if (!key.path.empty()) {
      out += '\\';
      out += text::Narrow(key.path);
    }
    out += "]\r\n";
    for (const auto& [name, value] : key.values) out += FormatValue(name, value) + "\r\n";
    out += "\r\n";
  }
  return out;
}

struct ParseError {
  std::size_t line;
  std::string reason;
};

class Parser {
 public:
  Parser(Root root, std::string_view textUtf8) : root_(root), text_(textUtf8) {}

  // Fills `hive`; on failure says where and why.
  std::optional<ParseError> Run(Hive& hive) {
    bool sawHeader = false;
    Key* current = nullptr;
    while (NextLogicalLine()) {
      std::string_view s = Trim(line_);
      if (s.empty() || s.front() == ';') continue;
      if (!sawHeader) {
        if (s != kHeader) return Fail("the first line is not \"" + std::string(kHeader) + "\"");
        sawHeader = true;
        continue;
      }
      if (s.front() == '[') {
        if (s.back() != ']') return Fail("a key line does not end with ']'");
        auto names = KeyNames(s.substr(1, s.size() - 2));
        if (!names) return Fail("a key of another root, a deleted key or an empty key name");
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
      if (Value* old = current->Find(name)) {
        *old = std::move(*value);
      } else {
        current->values.emplace_back(std::move(name), std::move(*value));
      }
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
      pos_ = end + 1;
      ++nextLineNumber_;
      if (!part.empty() && part.back() == '\r') part.remove_suffix(1);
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
    if (wide.size() < rootName.size() || !EqualNoCase(std::u16string_view(wide).substr(0, rootName.size()), rootName)) {
      return std::nullopt;
    }
    std::u16string_view rest = std::u16string_view(wide).substr(rootName.size());
    if (rest.empty()) return std::vector<std::u16string>{};
    if (rest.front() != u'\\') return std::nullopt;
    return SplitPath(rest.substr(1));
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
      if (!Trim(s).empty()) return std::nullopt;
      return StringValue(*text);
    }
    if (s.starts_with("dword:")) {
      s = Trim(s.substr(6));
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

// ---- reports ---------------------------------------------------------------------------------

std::mutex g_reportMutex;
ReportSink g_sink = nullptr;
std::deque<std::string> g_pending;  // reports no sink has taken yet

void Report(std::string message) {
  std::lock_guard lock(g_reportMutex);
  if (g_sink != nullptr && g_pending.empty() && g_sink(message)) return;
  std::fprintf(stderr, "%s\n", message.c_str());
  g_pending.push_back(std::move(message));
  while (g_pending.size() > 8) g_pending.pop_front();
}

// ---- files and transactions ------------------------------------------------------------------

std::string RegistryFolder() { return paths::HomeFolder() + "/.local/share/corvane/registry"; }

bool CreateFolders(const std::string& path) {
  for (std::size_t pos = 1; pos <= path.size(); ++pos) {
    if (pos == path.size() || path[pos] == '/') {
      if (::mkdir(path.substr(0, pos).c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
  }
  return true;
}

std::optional<std::string> ReadWhole(const std::string& path, bool& missing) {
  missing = false;
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) {
    missing = errno == ENOENT;
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Writes the whole text to "<path>.tmp", flushes it to the disk and renames it over `path`.
bool WriteReplacing(const std::string& path, std::string_view bytes) {
  const std::string tmp = path + ".tmp";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ::unlink(tmp.c_str());
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd.get()) != 0 || !fd.Close() || ::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return false;
  }
  const std::string folder = path.substr(0, path.rfind('/'));
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir) ::fsync(dir.get());
  return true;
}

// Runs `work` on the hive of `root` under the hive's lock; `work` returns its result and sets
// `changed` when the hive must be written back. A hive that cannot be written makes the call
// fail (`failed` is returned instead).
template <typename Result, typename Work>
Result Transaction(Root root, Result failed, Work work) {
  const std::string folder = RegistryFolder();
  if (!CreateFolders(folder)) return failed;
  const std::string path = HivePath(root);
  UniqueFd lock(::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock) return failed;
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed;
  }
  Hive hive;
  bool missing = false;
  const auto bytes = ReadWhole(path, missing);
  if (!bytes && !missing) return failed;
  if (bytes) {
    const std::optional<ParseError> error = Parser(root, DecodeFile(*bytes)).Run(hive);
    if (error) {
      hive = Hive();
      const std::string aside = path + ".damaged";
      const bool kept = ::rename(path.c_str(), aside.c_str()) == 0;
      const bool replaced = WriteReplacing(path, Serialize(root, hive));
      Report("registry: the hive file " + path + " is damaged (line " + std::to_string(error->line) + ": " +
             error->reason + "); " + (replaced ? "it was replaced by an empty hive" : "an empty hive is used") +
             (kept ? ", the damaged file is kept as " + aside : ""));
    }
  }
  bool changed = false;
  Result result = work(hive, changed);
  if (changed && !WriteReplacing(path, Serialize(root, hive))) return failed;
  return result;
}

std::optional<std::u16string> DesktopAnswer(Root root, std::u16string_view subKey, std::u16string_view name) {
  if (root != Root::kCurrentUser || !EqualNoCase(subKey, kShellFoldersKey) || !EqualNoCase(name, u"Desktop")) {
    return std::nullopt;
  }
  return desktop::DesktopFolder();
}

}  // namespace

Value StringValue(std::u16string_view text, std::uint32_t type) {
  Value v{type, Utf16Bytes(text)};
  v.data.append(2, '\0');
  return v;
}

Value DwordValue(std::uint32_t number) {
  Value v{kDword, std::string(4, '\0')};
  for (int i = 0; i < 4; ++i) v.data[i] = static_cast<char>((number >> (8 * i)) & 0xFF);
  return v;
}

std::optional<std::u16string> AsString(const Value& value) {
  if (value.type != kSz && value.type != kExpandSz) return std::nullopt;
  std::u16string s = FromUtf16Bytes(value.data);
  if (const auto zero = s.find(u'\0'); zero != std::u16string::npos) s.resize(zero);
  return s;
}

std::optional<std::uint32_t> AsDword(const Value& value) {
  if (value.type != kDword || value.data.size() != 4) return std::nullopt;
  std::uint32_t n = 0;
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
  return u"HKEY_CURRENT_USER";
}

std::string HivePath(Root root) { return RegistryFolder() + "/" + text::Narrow(RootName(root)) + ".reg"; }

bool KeyExists(Root root, std::u16string_view subKey) {
  if (!SplitPath(subKey)) return false;
  return Transaction(root, false, [&](Hive& hive, bool&) { return hive.Find(subKey) != nullptr; });
}

bool CreateKey(Root root, std::u16string_view subKey) {
  const auto names = SplitPath(subKey);
  if (!names) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    if (hive.Find(subKey) == nullptr) {
      hive.Add(*names);
      changed = true;
    }
    return true;
  });
}

bool SetValue(Root root, std::u16string_view subKey, std::u16string_view name, const Value& value) {
  if (!SplitPath(subKey) || HasControl(name)) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    Key* key = hive.Find(subKey);
    if (key == nullptr) return false;
    if (Value* old = key->Find(name)) {
      changed = !(*old == value);
      *old = value;
    } else {
      key->values.emplace_back(name, value);
      changed = true;
    }
    return true;
  });
}

std::optional<Value> GetValue(Root root, std::u16string_view subKey, std::u16string_view name) {
  if (!SplitPath(subKey)) return std::nullopt;
  auto stored = Transaction(root, std::optional<Value>(), [&](Hive& hive, bool&) -> std::optional<Value> {
    Key* key = hive.Find(subKey);
    if (key == nullptr) return std::nullopt;
    if (Value* v = key->Find(name)) return *v;
    return std::nullopt;
  });
  if (stored) return stored;
  if (auto desktop = DesktopAnswer(root, subKey, name)) return StringValue(*desktop);
  return std::nullopt;
}

bool DeleteValue(Root root, std::u16string_view subKey, std::u16string_view name) {
  if (!SplitPath(subKey)) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    Key* key = hive.Find(subKey);
    if (key == nullptr) return false;
    for (auto it = key->values.begin(); it != key->values.end(); ++it) {
      if (EqualNoCase(it->first, name)) {
        key->values.erase(it);
        changed = true;
        return true;
      }
    }
    return false;
  });
}

bool DeleteKey(Root root, std::u16string_view subKey) {
  const auto names = SplitPath(subKey);
  if (!names || names->empty()) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    const std::u16string folded = Fold(subKey);
    if (!hive.keys.contains(folded) || hive.HasSubKeys(folded)) return false;
    hive.keys.erase(folded);
    changed = true;
    return true;
  });
}

std::vector<std::u16string> ValueNames(Root root, std::u16string_view subKey) {
  if (!SplitPath(subKey)) return {};
  return Transaction(root, std::vector<std::u16string>(), [&](Hive& hive, bool&) {
    std::vector<std::u16string> out;
    if (Key* key = hive.Find(subKey)) {
      for (const auto& [name, value] : key->values) out.push_back(name);
    }
    return out;
  });
}

std::vector<std::u16string> SubKeyNames(Root root, std::u16string_view subKey) {
  if (!SplitPath(subKey)) return {};
  return Transaction(root, std::vector<std::u16string>(), [&](Hive& hive, bool&) {
    std::vector<std::u16string> out;
    const std::u16string folded = Fold(subKey);
    if (!hive.keys.contains(folded)) return out;
    const std::u16string prefix = folded.empty() ? folded : folded + u'\\';
    for (auto it = hive.keys.lower_bound(prefix); it != hive.keys.end() && it->first.starts_with(prefix); ++it) {
      const std::u16string_view rest = std::u16string_view(it->second.path).substr(prefix.size());
      if (!rest.empty() && rest.find(u'\\') == std::u16string_view::npos) out.emplace_back(rest);
    }
    return out;
  });
}

void SetReportSink(ReportSink sink) {
  std::lock_guard lock(g_reportMutex);
  g_sink = sink;
  while (g_sink != nullptr && !g_pending.empty() && g_sink(g_pending.front())) g_pending.pop_front();
}

std::u16string ExpandEnvironmentStrings(std::u16string_view in) {
  std::u16string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t open = in.find(u'%', i);
    const std::size_t close = open == std::u16string_view::npos ? open : in.find(u'%', open + 1);
    if (close == std::u16string_view::npos) {
      out += in.substr(i);
      break;
    }
    out += in.substr(i, open - i);
    const std::u16string_view name = in.substr(open + 1, close - open - 1);
    std::optional<std::u16string> value;
    if (EqualNoCase(name, u"USERPROFILE")) {
      value = paths::FromHost(paths::HomeFolder());
    } else if (!name.empty()) {
      if (const char* env = std::getenv(text::Narrow(name).c_str())) value = text::Widen(env);
    }
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      out += in.substr(open, close - open);  // unknown: the text stays, its closing % may open the next
      i = close;
    }
  }
  return out;
}

}  // namespace cvn::reg
