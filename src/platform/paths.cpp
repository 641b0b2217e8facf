#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "platform/text.h"

namespace cvn::paths {
namespace {

bool IsSep(char16_t c) { return c == u'\\' || c == u'/'; }

std::string TrimTrailingSlashes(std::string s) {
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string CurrentHostFolder() {
  std::string buf(PATH_MAX, '\0');
  if (::getcwd(buf.data(), buf.size()) == nullptr) return "/";
  buf.resize(std::char_traits<char>::length(buf.c_str()));
  return buf;
}

// Splits the names of a path (without its drive or root) and resolves "." and "..".
void AppendNames(std::vector<std::u16string>& names, std::u16string_view rest) {
  std::size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    std::size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    if (j > i) {
      std::u16string_view name = rest.substr(i, j - i);
      if (name == u"..") {
        if (!names.empty()) names.pop_back();
      } else if (name != u".") {
        names.emplace_back(name);
      }
    }
    i = j;
  }
}

// Splits a drive-letter path into its drive letter (upper case) and the names below the root.
struct Split {
  char16_t drive;
  std::vector<std::u16string> names;
};

std::optional<Split> Resolve(std::u16string_view path) {
  if (path.size() >= 2 && IsSep(path[0]) && IsSep(path[1])) return std::nullopt;  // network path
  const bool hasDrive = path.size() >= 2 && path[1] == u':' &&
                        ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
  Split out{u'C', {}};
  if (hasDrive) {
    out.drive = static_cast<char16_t>(path[0] & ~0x20);
    path.remove_prefix(2);
  }
  if (!hasDrive || (!path.empty() && !IsSep(path[0]))) {
    // Relative to the current folder (or to the current drive's root): a current folder without
    // an exact drive-letter form leaves such a path without a meaning.
    const auto current = FromHost(CurrentHostFolder());
    if (!current) return std::nullopt;
    if (!hasDrive) out.drive = (*current)[0];
    const bool relative = !path.empty() && !IsSep(path[0]);
    // "C:name" is relative to the current folder of that drive: only the current one is known.
    if ((relative || (!hasDrive && path.empty())) && out.drive == (*current)[0])
      AppendNames(out.names, current->substr(3));
  }
  AppendNames(out.names, path);
  return out;
}

}  // namespace

std::string HomeFolder() {
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return TrimTrailingSlashes(home);
  }
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return TrimTrailingSlashes(pw->pw_dir);
  }
  return "/";
}

std::optional<std::string> ToHost(std::u16string_view path) {
  const auto split = Resolve(path);
  if (!split) return std::nullopt;
  std::string host;
  if (split->drive == u'C') {
    host = HomeFolder();
    if (host == "/") host.clear();
  } else if (split->drive != u'Z') {
    return std::nullopt;
  }
  for (const auto& name : split->names) {
    host += '/';
    host += text::Narrow(name);
  }
  return host.empty() ? "/" : host;
}

std::optional<std::string> ToHost(std::string_view narrowPath) { return ToHost(text::Widen(narrowPath)); }

namespace {

// The part of an absolute host path that its drive-letter form spells out: what lies below the
// home folder (drive C:, which stands for the home folder whatever its own name), or the whole
// path (drive Z:).
struct Carried {
  bool home = false;
  std::string_view rest;
};

Carried CarriedPart(std::string_view hostPath) {
  auto under = [&](const std::string& root) -> std::optional<std::string_view> {
    if (root.empty() || root == "/") return std::nullopt;
    if (hostPath == root) return std::string_view{};
    if (hostPath.size() > root.size() && hostPath.starts_with(root) && hostPath[root.size()] == '/') {
      return hostPath.substr(root.size());
    }
    return std::nullopt;
  };
  const std::string home = HomeFolder();
  std::optional<std::string_view> rest = under(home);
  if (!rest) {
    // /proc/self/exe and getcwd() give resolved names: compare with the resolved home too.
    char resolved[PATH_MAX];
    if (::realpath(home.c_str(), resolved) != nullptr) rest = under(resolved);
  }
  return rest ? Carried{true, *rest} : Carried{false, hostPath};
}

std::string WhyNamesHaveNoDriveForm(std::string_view names) {
  std::size_t i = 0;
  while (i < names.size()) {
    std::size_t j = names.find('/', i);
    if (j == std::string_view::npos) j = names.size();
    const std::string_view name = names.substr(i, j - i);
    i = j + 1;
    if (name.empty()) continue;
    if (name == "." || name == "..") return "a name is \"" + std::string(name) + "\"";
    for (char c : name) {
      if (c == '\\') return "the name \"" + std::string(name) + "\" holds a backslash";
      if (static_cast<unsigned char>(c) < 0x20) return "a name holds a control character";
    }
    if (text::Narrow(text::Widen(name)) != name) return "a name is not UTF-8 text";
  }
  return {};
}

}  // namespace

std::string WhyNoDriveForm(std::string_view hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return "it is not an absolute path";
  return WhyNamesHaveNoDriveForm(CarriedPart(hostPath).rest);
}

std::optional<std::u16string> FromHost(std::string_view hostPath) {
  if (hostPath.empty() || hostPath[0] != '/') return std::nullopt;
  const Carried carried = CarriedPart(hostPath);
  if (!WhyNamesHaveNoDriveForm(carried.rest).empty()) return std::nullopt;
  std::u16string out = carried.home ? u"C:" : u"Z:";
  // One separator between names, none at the end; the root alone is "C:\".
  for (char16_t c : text::Widen(carried.rest)) {
    if (c != u'/') {
      out += c;
    } else if (out.back() != u'\\') {
      out += u'\\';
    }
  }
  if (out.size() > 3 && out.back() == u'\\') out.pop_back();
  if (out.size() == 2) out += u'\\';
  return out;
}

Inside SplitInside(std::string_view name, std::vector<std::string>& names) {
  names.clear();
  if (name.find('\0') != std::string_view::npos) return Inside::kNul;
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return Inside::kAbsolute;
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) {
    return Inside::kDriveLetter;
  }
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = name.size();
    const std::string_view part = name.substr(i, j - i);
    if (part == "..") {
      names.clear();
      return Inside::kParent;
    }
    if (!part.empty() && part != ".") names.emplace_back(part);
    i = j + 1;
  }
  return Inside::kYes;
}

std::u16string_view FileNamePart(std::u16string_view path) {
  const auto pos = path.find_last_of(u"\\/");
  return pos == std::u16string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace cvn::paths
