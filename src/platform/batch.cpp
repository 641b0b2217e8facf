#include "platform/batch.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <optional>
#include <thread>

#include "platform/paths.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::batch {
namespace {

constexpr int kMaxDepth = 128;  // deeper folders are left alone rather than exhausting descriptors

char Lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 0x20) : c; }

bool EqualNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

bool EndsWithNoCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && EqualNoCase(s.substr(s.size() - suffix.size()), suffix);
}

// ---- lines and words -------------------------------------------------------------------------

// Replaces %0..%9, %userprofile% and %%; nothing when the line uses anything else.
std::optional<std::string> ExpandVariables(std::string_view line, const Options& options) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '%') {
      out += line[i];
      continue;
    }
    if (i + 1 >= line.size()) return std::nullopt;
    const char next = line[i + 1];
    if (next == '%') {
      out += '%';
      ++i;
    } else if (next >= '0' && next <= '9') {
      const std::size_t n = static_cast<std::size_t>(next - '0');
      if (n == 0) {
        out += text::Narrow(options.arg0);
      } else if (n <= options.args.size()) {
        out += text::Narrow(options.args[n - 1]);
      }
      ++i;
    } else {
      const std::size_t close = line.find('%', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      if (!EqualNoCase(line.substr(i + 1, close - i - 1), "userprofile")) return std::nullopt;
      out += text::Narrow(paths::FromHost(paths::HomeFolder()));
      i = close;
    }
  }
  return out;
}

struct Words {
  std::string command;
  std::vector<char> switches;  // lower-case letters; 0 for a switch we do not know
  std::vector<std::string> switchTexts;
  std::vector<std::string> names;
};

// Splits a command line into its command, switches and names; nothing when it holds a
// redirection or command separator.
std::optional<Words> SplitWords(std::string_view line) {
  std::vector<std::string> tokens;
  std::string current;
  bool inQuotes = false, inToken = false;
  for (char c : line) {
    if (c == '"') {
      inQuotes = !inQuotes;
      inToken = true;
    } else if (!inQuotes && (c == ' ' || c == '\t')) {
      if (inToken) tokens.push_back(std::move(current));
      current.clear();
      inToken = false;
    } else if (!inQuotes && (c == '&' || c == '|' || c == '<' || c == '>' || c == '(' || c == ')')) {
      return std::nullopt;
    } else {
      current += c;
      inToken = true;
    }
  }
  if (inQuotes) return std::nullopt;
  if (inToken) tokens.push_back(std::move(current));
  if (tokens.empty()) return std::nullopt;
  Words w;
  w.command = tokens[0];
  for (auto& c : w.command) c = Lower(c);
  for (std::size_t i = 1; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    if (t.size() >= 2 && t[0] == '/') {
      // "/F/S/Q" is three switches.
      std::size_t p = 0;
      while (p < t.size()) {
        const std::size_t q = t.find('/', p + 1);
        const std::string one = t.substr(p + 1, q == std::string::npos ? std::string::npos : q - p - 1);
        w.switchTexts.push_back(one);
        w.switches.push_back(one.size() == 1 ? Lower(one[0]) : 0);
        p = q == std::string::npos ? t.size() : q;
      }
    } else {
      w.names.push_back(t);
    }
  }
  return w;
}

// ---- folders ---------------------------------------------------------------------------------

UniqueFd OpenFolderAt(int parent, const std::string& name) {
  return UniqueFd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

std::vector<std::string> ListFolder(int fd) {
  std::vector<std::string> names;
  const int copy = ::dup(fd);
  if (copy < 0) return names;
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    ::close(copy);
    return names;
  }
  ::rewinddir(dir.get());
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  return names;
}

enum class Kind { kMissing, kFolder, kOther };

Kind KindAt(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return Kind::kMissing;
  return S_ISDIR(st.st_mode) ? Kind::kFolder : Kind::kOther;
}

// cmd's /F: without it a read-only file stays.
void DeleteFileAt(int dir, const std::string& name, bool force) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
  if (!force && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return;
  ::unlinkat(dir, name.c_str(), 0);
}

// Deletes the files (not the folders) of a folder, and with `recursive` those of its sub-folders.
void DeleteFilesIn(int dir, bool recursive, bool force, int depth) {
  for (const auto& name : ListFolder(dir)) {
    if (KindAt(dir, name) == Kind::kFolder) {
      if (!recursive || depth >= kMaxDepth) continue;
      if (UniqueFd sub = OpenFolderAt(dir, name)) DeleteFilesIn(sub.get(), true, force, depth + 1);
    } else {
      DeleteFileAt(dir, name, force);
    }
  }
}

// Deletes the files called `name` in the sub-folders of `dir`, at any depth.
void DeleteNamedInSubFolders(int dir, std::string_view name, bool force, int depth) {
  if (depth >= kMaxDepth) return;
  for (const auto& entry : ListFolder(dir)) {
    if (KindAt(dir, entry) != Kind::kFolder) continue;
    UniqueFd sub = OpenFolderAt(dir, entry);
    if (!sub) continue;
    for (const auto& inner : ListFolder(sub.get())) {
      if (EqualNoCase(inner, name) && KindAt(sub.get(), inner) == Kind::kOther) DeleteFileAt(sub.get(), inner, force);
    }
    DeleteNamedInSubFolders(sub.get(), name, force, depth + 1);
  }
}

// Removes a folder with everything in it; links inside are removed, not followed.
void RemoveTree(int parent, const std::string& name, int depth) {
  if (depth >= kMaxDepth) return;
  if (UniqueFd dir = OpenFolderAt(parent, name)) {
    for (const auto& entry : ListFolder(dir.get())) {
      if (KindAt(dir.get(), entry) == Kind::kFolder) {
        RemoveTree(dir.get(), entry, depth + 1);
      } else {
        ::unlinkat(dir.get(), entry.c_str(), 0);
      }
    }
  }
  ::unlinkat(parent, name.c_str(), AT_REMOVEDIR);
}

// The entries of a folder whose names equal `name` ignoring case (an exact match first).
std::vector<std::string> Matching(int dir, std::string_view name) {
  std::vector<std::string> out;
  for (auto& entry : ListFolder(dir)) {
    if (entry == name) {
      out.insert(out.begin(), entry);
    } else if (EqualNoCase(entry, name)) {
      out.push_back(entry);
    }
  }
  return out;
}

// ---- names -----------------------------------------------------------------------------------

// Where a name leads: the folder that holds it (opened without following links) and the last
// name; `shortcutOnly` when it is the desktop shortcut outside the working folder.
struct Place {
  UniqueFd folder;
  std::string name;
  bool shortcutOnly = false;
};

bool IsAbsolute(std::string_view s) {
  return (!s.empty() && (s[0] == '\\' || s[0] == '/')) ||
         (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')));
}

std::optional<std::vector<std::string>> RelativeNames(std::string_view s) {
  std::vector<std::string> names;
  std::size_t i = 0;
  while (i <= s.size()) {
    std::size_t j = s.find_first_of("\\/", i);
    if (j == std::string_view::npos) j = s.size();
    const std::string_view n = s.substr(i, j - i);
    if (n == "..") return std::nullopt;
    if (!n.empty() && n != ".") names.emplace_back(n);
    i = j + 1;
  }
  if (names.empty()) return std::nullopt;
  return names;
}

std::optional<std::string> Inside(const std::string& host, const std::string& folder) {
  if (host.size() > folder.size() && host.starts_with(folder) && host[folder.size()] == '/') {
    return host.substr(folder.size() + 1);
  }
  return std::nullopt;
}

std::optional<Place> Locate(std::string_view written, const Options& options, bool allowShortcut) {
  if (written.find_first_of("*?") != std::string_view::npos || written.empty()) return std::nullopt;
  std::string relative(written);
  if (IsAbsolute(written)) {
    const auto host = paths::ToHost(text::Widen(written));
    if (!host) return std::nullopt;
    std::optional<std::string> rest = Inside(*host, options.folder);
    if (!rest) {
      char resolved[PATH_MAX];
      if (::realpath(options.folder.c_str(), resolved) != nullptr) rest = Inside(*host, resolved);
    }
    if (rest) {
      relative = *rest;
    } else {
      if (!allowShortcut || !EndsWithNoCase(*host, ".lnk")) return std::nullopt;
      const std::size_t slash = host->rfind('/');
      Place p;
      p.folder = UniqueFd(::open(slash == 0 ? "/" : host->substr(0, slash).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      p.name = host->substr(slash + 1);
      p.shortcutOnly = true;
      if (!p.folder) return std::nullopt;
      return p;
    }
  }
  const auto names = RelativeNames(relative);
  if (!names) return std::nullopt;
  UniqueFd dir(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  for (std::size_t i = 0; dir && i + 1 < names->size(); ++i) dir = OpenFolderAt(dir.get(), (*names)[i]);
  if (!dir) return std::nullopt;
  return Place{std::move(dir), names->back(), false};
}

// ---- commands --------------------------------------------------------------------------------

bool SwitchesAllowed(const Words& w, std::string_view allowed) {
  for (char s : w.switches) {
    if (s == 0 || allowed.find(s) == std::string_view::npos) return false;
  }
  return true;
}

bool Has(const Words& w, char s) {
  for (char c : w.switches) {
    if (c == s) return true;
  }
  return false;
}

void Del(const Words& w, const Options& options) {
  if (!SwitchesAllowed(w, "fsq") || w.names.empty()) return;
  const bool force = Has(w, 'f'), recursive = Has(w, 's'), quiet = Has(w, 'q');
  for (const auto& written : w.names) {
    auto place = Locate(written, options, true);
    if (!place) continue;
    const int dir = place->folder.get();
    if (place->shortcutOnly) {
      if (KindAt(dir, place->name) == Kind::kOther) DeleteFileAt(dir, place->name, force);
      continue;
    }
    bool namedFolder = false;
    for (const auto& entry : Matching(dir, place->name)) {
      if (KindAt(dir, entry) == Kind::kFolder) {
        namedFolder = true;
        if (!quiet) continue;  // cmd would ask "Are you sure (Y/N)?"
        if (UniqueFd sub = OpenFolderAt(dir, entry)) DeleteFilesIn(sub.get(), recursive, force, 1);
      } else {
        DeleteFileAt(dir, entry, force);
      }
    }
    if (recursive && !namedFolder) DeleteNamedInSubFolders(dir, place->name, force, 1);
  }
}

void Rd(const Words& w, const Options& options) {
  if (!SwitchesAllowed(w, "sq") || w.names.empty()) return;
  const bool tree = Has(w, 's'), quiet = Has(w, 'q');
  if (tree && !quiet) return;  // cmd would ask
  for (const auto& written : w.names) {
    auto place = Locate(written, options, false);
    if (!place) continue;
    const int dir = place->folder.get();
    for (const auto& entry : Matching(dir, place->name)) {
      struct stat st {};
      if (::fstatat(dir, entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link to a folder goes by itself; what it points to stays.
        struct stat target {};
        if (::fstatat(dir, entry.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) ::unlinkat(dir, entry.c_str(), 0);
      } else if (S_ISDIR(st.st_mode)) {
        if (tree) {
          RemoveTree(dir, entry, 1);
        } else {
          ::unlinkat(dir, entry.c_str(), AT_REMOVEDIR);
        }
      }
      break;  // one folder per name
    }
  }
}

void Timeout(const Words& w, const Options& options) {
  bool seenT = false;
  for (const auto& sw : w.switchTexts) {
    if (EqualNoCase(sw, "t")) {
      seenT = true;
    } else if (!EqualNoCase(sw, "nobreak")) {
      return;
    }
  }
  if (!seenT || w.names.size() != 1) return;
  const std::string& n = w.names[0];
  if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos) return;  // 0..99999
  const std::chrono::seconds delay(std::stol(n));
  if (options.wait) {
    options.wait(delay);
  } else {
    std::this_thread::sleep_for(delay);
  }
}

void RunLine(std::string_view raw, const Options& options) {
  const auto expanded = ExpandVariables(raw, options);
  if (!expanded) return;
  std::string_view line = *expanded;
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && line.front() == '@') line.remove_prefix(1);
  const auto words = SplitWords(line);
  if (!words) return;
  if (words->command == "echo") return;
  if (words->command == "timeout") return Timeout(*words, options);
  if (words->command == "del") return Del(*words, options);
  if (words->command == "rd") return Rd(*words, options);
}

}  // namespace

void Run(std::string_view text, const Options& options) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    RunLine(line, options);
    pos = end + 1;
  }
}

bool WriteBatchFile(std::u16string_view path, std::string_view bytes) {
  const auto host = paths::ToHost(path);
  if (!host) return false;
  const int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(host->c_str(), flags, 0644));
  if (!fd && errno == ELOOP && ::unlink(host->c_str()) == 0) fd = UniqueFd(::open(host->c_str(), flags | O_EXCL, 0644));
  if (!fd) return false;
  for (std::size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return fd.Close();
}

}  // namespace cvn::batch
