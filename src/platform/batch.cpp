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

#include "platform/file.h"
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
      out += text::Narrow(paths::FromHost(paths::HomeFolder()).value_or(u"C:\\"));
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
  for (std::size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (c == '^' && !inQuotes) {
      // The next character is plain; a caret ending the line would continue it on the next.
      if (++i == line.size()) return std::nullopt;
      current += line[i];
      inToken = true;
    } else if (c == '"') {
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
        w.switches.push_back(one.size() == 1 ? Lower(one[0]) : '\0');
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

// An open folder and its POSIX path (for the dry run's list).
struct Folder {
  UniqueFd fd;
  std::string path;
  int get() const { return fd.get(); }
  explicit operator bool() const { return static_cast<bool>(fd); }
  Folder Sub(const std::string& name) const { return Folder{OpenFolderAt(fd.get(), name), path + "/" + name}; }
};

// Carries out, or in a dry run lists, each deletion. Everything else is the same for both.
class Deleter {
 public:
  explicit Deleter(std::vector<std::string>* plan) : plan_(plan) {}

  bool dryRun() const { return plan_ != nullptr; }

  void RemoveFile(const Folder& dir, const std::string& name) {
    if (plan_ != nullptr) {
      plan_->push_back(dir.path + "/" + name);
    } else {
      ::unlinkat(dir.get(), name.c_str(), 0);
    }
  }
  // Removes an empty folder. In a dry run `empty` says whether it would be empty by then.
  void RemoveFolder(const Folder& dir, const std::string& name, bool empty) {
    if (plan_ != nullptr) {
      if (empty) plan_->push_back(dir.path + "/" + name);
    } else {
      ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR);
    }
  }

 private:
  std::vector<std::string>* plan_;
};

// cmd's /F: without it a read-only file stays.
void DeleteFileAt(Deleter& d, const Folder& dir, const std::string& name, bool force) {
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
  if (!force && !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0) return;
  d.RemoveFile(dir, name);
}

// Deletes the files (not the folders) of a folder, and with `recursive` those of its sub-folders.
void DeleteFilesIn(Deleter& d, const Folder& dir, bool recursive, bool force, int depth) {
  for (const auto& name : ListFolder(dir.get())) {
    if (KindAt(dir.get(), name) == Kind::kFolder) {
      if (!recursive || depth >= kMaxDepth) continue;
      if (const Folder sub = dir.Sub(name)) DeleteFilesIn(d, sub, true, force, depth + 1);
    } else {
      DeleteFileAt(d, dir, name, force);
    }
  }
}

// Deletes the files called `name` in the sub-folders of `dir`, at any depth.
void DeleteNamedInSubFolders(Deleter& d, const Folder& dir, std::string_view name, bool force, int depth) {
  if (depth >= kMaxDepth) return;
  for (const auto& entry : ListFolder(dir.get())) {
    if (KindAt(dir.get(), entry) != Kind::kFolder) continue;
    const Folder sub = dir.Sub(entry);
    if (!sub) continue;
    for (const auto& inner : ListFolder(sub.get())) {
      if (EqualNoCase(inner, name) && KindAt(sub.get(), inner) == Kind::kOther) DeleteFileAt(d, sub, inner, force);
    }
    DeleteNamedInSubFolders(d, sub, name, force, depth + 1);
  }
}

// Removes a folder with everything in it; links inside are removed, not followed. In a dry run,
// says whether the folder would be gone.
bool RemoveTree(Deleter& d, const Folder& parent, const std::string& name, int depth) {
  if (depth >= kMaxDepth) return false;
  bool emptied = true;
  if (const Folder dir = parent.Sub(name)) {
    for (const auto& entry : ListFolder(dir.get())) {
      if (KindAt(dir.get(), entry) == Kind::kFolder) {
        emptied = RemoveTree(d, dir, entry, depth + 1) && emptied;
      } else {
        d.RemoveFile(dir, entry);
      }
    }
  }
  d.RemoveFolder(parent, name, emptied);
  return emptied;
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
// name; `outsideOnly` when it is one of the few names allowed outside the working folder (the
// desktop shortcut, the game folder's release record and update journal, its staging folder),
// which stands for that one entry only.
struct Place {
  Folder folder;
  std::string name;
  bool outsideOnly = false;
};

// What a command may name outside the working folder: del one file, rd one folder.
enum class Outside { kFile, kFolder };

// The last names allowed outside the working folder: the desktop shortcut and desktop entries;
// the launcher's update keeps its record and journal in the game folder and stages beside it in
// "<game folder>.staging". The uninstaller names them by absolute paths.
bool AllowedOutside(std::string_view lastName, Outside what) {
  if (what == Outside::kFolder) return lastName.size() > 8 && EndsWithNoCase(lastName, ".staging");
  return EndsWithNoCase(lastName, ".lnk") || (lastName.size() > 8 && EndsWithNoCase(lastName, ".desktop")) ||
         EqualNoCase(lastName, ".cvn-release.json") || EqualNoCase(lastName, ".cvn-update.json");
}

bool IsAbsolute(std::string_view s) {
  return (!s.empty() && (s[0] == '\\' || s[0] == '/')) ||
         (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')));
}

std::optional<std::string> Inside(const std::string& host, const std::string& folder) {
  if (host.size() > folder.size() && host.starts_with(folder) && host[folder.size()] == '/') {
    return host.substr(folder.size() + 1);
  }
  return std::nullopt;
}

std::optional<Place> Locate(std::string_view written, const Options& options, Outside outside) {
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
      const std::size_t slash = host->rfind('/');
      if (slash == std::string::npos || !AllowedOutside(std::string_view(*host).substr(slash + 1), outside))
        return std::nullopt;
      const std::string folder = slash == 0 ? "/" : host->substr(0, slash);
      Place p;
      p.folder = Folder{UniqueFd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), slash == 0 ? "" : folder};
      p.name = host->substr(slash + 1);
      p.outsideOnly = true;
      if (!p.folder) return std::nullopt;
      return p;
    }
  }
  std::vector<std::string> names;
  if (paths::SplitInside(relative, names) != paths::Inside::kYes || names.empty()) return std::nullopt;
  Folder dir{UniqueFd(::open(options.folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)), options.folder};
  for (std::size_t i = 0; dir && i + 1 < names.size(); ++i) dir = dir.Sub(names[i]);
  if (!dir) return std::nullopt;
  return Place{std::move(dir), names.back(), false};
}

// ---- commands --------------------------------------------------------------------------------

bool Has(const Command& c, char s) { return c.switches.find(s) != std::string::npos; }

void Del(const Command& c, const Options& options, Deleter& d) {
  const bool force = Has(c, 'f'), recursive = Has(c, 's'), quiet = Has(c, 'q');
  for (const auto& written : c.names) {
    auto place = Locate(written, options, Outside::kFile);
    if (!place) continue;
    const Folder& dir = place->folder;
    if (place->outsideOnly) {
      if (KindAt(dir.get(), place->name) == Kind::kOther) DeleteFileAt(d, dir, place->name, force);
      continue;
    }
    bool namedFolder = false;
    for (const auto& entry : Matching(dir.get(), place->name)) {
      if (KindAt(dir.get(), entry) == Kind::kFolder) {
        namedFolder = true;
        if (!quiet) continue;  // cmd would ask "Are you sure (Y/N)?"
        if (const Folder sub = dir.Sub(entry)) DeleteFilesIn(d, sub, recursive, force, 1);
      } else {
        DeleteFileAt(d, dir, entry, force);
      }
    }
    if (recursive && !namedFolder) DeleteNamedInSubFolders(d, dir, place->name, force, 1);
  }
}

void Rd(const Command& c, const Options& options, Deleter& d) {
  const bool tree = Has(c, 's');
  for (const auto& written : c.names) {
    // Outside the working folder only a staging folder, which goes as any folder named here.
    auto place = Locate(written, options, Outside::kFolder);
    if (!place) continue;
    const Folder& dir = place->folder;
    for (const auto& entry : Matching(dir.get(), place->name)) {
      struct stat st {};
      if (::fstatat(dir.get(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISLNK(st.st_mode)) {
        // A link to a folder goes by itself; what it points to stays.
        struct stat target {};
        if (::fstatat(dir.get(), entry.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) d.RemoveFile(dir, entry);
      } else if (S_ISDIR(st.st_mode)) {
        if (tree) {
          RemoveTree(d, dir, entry, 1);
        } else {
          const Folder sub = dir.Sub(entry);
          d.RemoveFolder(dir, entry, sub && ListFolder(sub.get()).empty());
        }
      }
      break;  // one folder per name
    }
  }
}

// The command of one line, or nothing when the interpreter skips it.
std::optional<Command> ParseLine(std::string_view raw, const Options& options) {
  const auto expanded = ExpandVariables(raw, options);
  if (!expanded) return std::nullopt;
  std::string_view line = *expanded;
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  if (!line.empty() && line.front() == '@') line.remove_prefix(1);
  const auto words = SplitWords(line);
  if (!words) return std::nullopt;
  Command c;
  c.names = words->names;
  for (char sw : words->switches) c.switches += sw;
  const auto allowed = [&](std::string_view set) {
    for (char sw : words->switches) {
      if (sw == 0 || set.find(sw) == std::string_view::npos) return false;
    }
    return true;
  };
  if (words->command == "del") {
    if (!allowed("fsq") || c.names.empty()) return std::nullopt;
    c.kind = Command::Kind::kDel;
    return c;
  }
  if (words->command == "rd") {
    if (!allowed("sq") || c.names.empty()) return std::nullopt;
    if (Has(c, 's') && !Has(c, 'q')) return std::nullopt;  // cmd would ask
    c.kind = Command::Kind::kRd;
    return c;
  }
  if (words->command == "timeout") {
    bool seenT = false;
    for (const auto& sw : words->switchTexts) {
      if (EqualNoCase(sw, "t")) {
        seenT = true;
      } else if (!EqualNoCase(sw, "nobreak")) {
        return std::nullopt;
      }
    }
    if (!seenT || c.names.size() != 1) return std::nullopt;
    const std::string& n = c.names[0];
    if (n.empty() || n.size() > 5 || n.find_first_not_of("0123456789") != std::string::npos)
      return std::nullopt;  // 0..99999
    c.kind = Command::Kind::kTimeout;
    c.delay = std::chrono::seconds(std::stol(n));
    c.switches.clear();
    c.names.clear();
    return c;
  }
  return std::nullopt;  // "echo" and everything unknown
}

void Execute(std::string_view text, const Options& options, Deleter& d) {
  for (const Command& c : Parse(text, options)) {
    switch (c.kind) {
      case Command::Kind::kTimeout:
        if (d.dryRun()) break;
        if (options.wait) {
          options.wait(c.delay);
        } else {
          std::this_thread::sleep_for(c.delay);
        }
        break;
      case Command::Kind::kDel: Del(c, options, d); break;
      case Command::Kind::kRd: Rd(c, options, d); break;
    }
  }
}

}  // namespace

std::vector<Command> Parse(std::string_view text, const Options& options) {
  std::vector<Command> out;
  std::size_t pos = 0, number = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++number;
    if (auto c = ParseLine(line, options)) {
      c->line = number;
      out.push_back(std::move(*c));
    }
    pos = end + 1;
  }
  return out;
}

void Run(std::string_view text, const Options& options) {
  Deleter d(nullptr);
  Execute(text, options, d);
}

std::vector<std::string> DryRun(std::string_view text, const Options& options) {
  std::vector<std::string> plan;
  Deleter d(&plan);
  Execute(text, options, d);
  return plan;
}

bool WriteBatchFile(std::u16string_view path, std::string_view bytes) {
  const auto host = paths::ToHost(path);
  return host && file::WriteReplacing(*host, bytes, {.mode = 0644});
}

}  // namespace cvn::batch
