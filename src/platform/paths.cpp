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
  const std::u16string current = FromHost(CurrentHostFolder());
  Split out{current[0], {}};
  const bool hasDrive = path.size() >= 2 && path[1] == u':' &&
                        ((path[0] >= u'a' && path[0] <= u'z') || (path[0] >= u'A' && path[0] <= u'Z'));
  if (hasDrive) {
    out.drive = static_cast<char16_t>(path[0] & ~0x20);
    path.remove_prefix(2);
    // "C:name" is relative to the current folder of that drive: only the current one is known.
    if (!path.empty() && !IsSep(path[0]) && out.drive == current[0]) AppendNames(out.names, current.substr(3));
  } else if (path.empty() || !IsSep(path[0])) {
    AppendNames(out.names, current.substr(3));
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

std::u16string FromHost(std::string_view hostPath) {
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
  std::u16string out = rest ? u"C:" : u"Z:";
  std::u16string tail = text::Widen(rest ? *rest : hostPath);
  for (auto& c : tail) {
    if (c == u'/') c = u'\\';
  }
  while (tail.size() > 1 && tail.back() == u'\\') tail.pop_back();
  if (tail.empty() || tail[0] != u'\\') tail.insert(tail.begin(), u'\\');
  return out + tail;
}

std::u16string_view FileNamePart(std::u16string_view path) {
  const auto pos = path.find_last_of(u"\\/");
  return pos == std::u16string_view::npos ? path : path.substr(pos + 1);
}

}  // namespace cvn::paths
