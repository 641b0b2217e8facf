/*
 * Keeps registry keys and values for each root in a hive file under the home folder. Each public
 * call splits the key path, then runs a lambda on the parsed hive inside Transaction, under an
 * exclusive flock on a separate lock file. Only a lambda that sets changed makes the hive be
 * written back. A damaged hive is moved aside and replaced by an empty one, and the event goes to
 * the report sink or standard error. When no value is stored, GetValue answers the shell folders'
 * Desktop value from the desktop folder.
 */
#include "platform/registry.h"

#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <utility>

#include "platform/desktop.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/registry_hive.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::reg {
namespace {

constexpr std::u16string_view kShellFoldersKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";

// ---- reports ---------------------------------------------------------------------------------

std::mutex g_reportMutex;
// Set by SetReportSink and read only under g_reportMutex; a sink returns false when it does not
// take a message.
ReportSink g_sink = nullptr;
std::deque<std::string> g_pending;  // reports no sink has taken yet

// A message goes straight to the sink only while nothing is pending, so reports keep their order.
// Otherwise it is printed to standard error and queued; only the newest eight are kept, so a ninth
// drops the oldest.
void Report(std::string message) {
  std::lock_guard lock(g_reportMutex);
  if (g_sink != nullptr && g_pending.empty() && g_sink(message)) return;
  std::fprintf(stderr, "%s\n", message.c_str());
  g_pending.push_back(std::move(message));
  while (g_pending.size() > 8) g_pending.pop_front();
}

// ---- files and transactions ------------------------------------------------------------------

std::string RegistryFolder() { return paths::HomeFolder() + "/.local/share/corvane/registry"; }

// The hive's lock file, shared by every process. A link planted at its name is removed rather
// than followed: the folder is the user's own and only ever holds our files.
UniqueFd OpenLock(const std::string& path) {
  // When the open fails with ELOOP or EINVAL, the name is unlinked and opened once more; any other
  // result, success or failure, is returned at once.
  for (int attempt = 0; attempt < 2; ++attempt) {
    UniqueFd fd = file::OpenForWriting(path, file::Create::kAppend, 0600);
    if (fd || (errno != ELOOP && errno != EINVAL)) return fd;
    ::unlink(path.c_str());
  }
  return UniqueFd();
}

// Runs `work` on the hive of `root` under the hive's lock; `work` returns its result and sets
// `changed` when the hive must be written back. A hive that cannot be written makes the call
// fail (`failed` is returned instead).
template <typename Result, typename Work>
Result Transaction(Root root, Result failed, Work work) {
  // Without the folder neither a hive nor a lock can exist, so the call fails before anything is
  // touched.
  if (!file::CreateFolders(RegistryFolder(), 0700)) return failed;
  const std::string path = HivePath(root);
  UniqueFd lock = OpenLock(path + ".lock");
  if (!lock) return failed;
  // The exclusive lock waits for every other holder and is kept for the rest of the function,
  // across reading, work and writing back.
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return failed;
  }
  const file::ReplaceOptions replace{.mode = 0600, .sync = true};
  Hive hive;
  const std::optional<std::string> bytes = file::ReadFile(path);
  // A missing file means an empty hive; any other read error fails the call, so a hive that could
  // not be read is never overwritten.
  if (!bytes && errno != ENOENT) return failed;
  if (bytes) {
    std::string why;
    if (auto parsed = ParseHive(root, *bytes, &why)) {
      hive = std::move(*parsed);
    } else {
      // The damaged file is renamed before the empty hive takes its name, so its bytes survive;
      // the report says which of the two steps worked.
      const std::string aside = path + ".damaged";
      const bool kept = ::rename(path.c_str(), aside.c_str()) == 0;
      const bool replaced = file::WriteReplacing(path, SerializeHive(root, hive), replace);
      Report("registry: the hive file " + path + " is damaged (" + why + "); " +
             (replaced ? "it was replaced by an empty hive" : "an empty hive is used") +
             (kept ? ", the damaged file is kept as " + aside : ""));
    }
  }
  bool changed = false;
  Result result = work(hive, changed);
  // A failed write fails the whole call, even though work has already produced its result.
  if (changed && !file::WriteReplacing(path, SerializeHive(root, hive), replace)) return failed;
  return result;
}

// Answers only the current user's User Shell Folders Desktop value, and is asked only after the
// hive held no stored value, so a stored value wins.
std::optional<std::u16string> DesktopAnswer(Root root, std::u16string_view subKey, std::u16string_view name) {
  if (root != Root::kCurrentUser || !EqualNoCase(subKey, kShellFoldersKey) || !EqualNoCase(name, u"Desktop")) {
    return std::nullopt;
  }
  return desktop::DesktopFolder();
}

}  // namespace

std::string HivePath(Root root) { return RegistryFolder() + "/" + text::Narrow(RootName(root)) + ".reg"; }

bool KeyExists(Root root, std::u16string_view subKey) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return false;
  // Read-only: changed is never set, so the hive is not rewritten.
  return Transaction(root, false, [&](Hive& hive, bool&) { return hive.Find(*names) != nullptr; });
}

bool CreateKey(Root root, std::u16string_view subKey) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    // Creating a key that already exists succeeds without a write.
    if (hive.Find(*names) == nullptr) {
      hive.Add(*names);
      changed = true;
    }
    return true;
  });
}

bool SetValue(Root root, std::u16string_view subKey, std::u16string_view name, const Value& value) {
  const auto names = SplitKeyPath(subKey);
  // A value name holding a control character is refused before the hive is locked.
  if (!names || HasControl(name)) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    Hive::Key* key = hive.Find(*names);
    // The key is never created here, so a missing key fails the call; changed takes what
    // Key::SetValue returns.
    if (key == nullptr) return false;
    changed = key->SetValue(name, value);
    return true;
  });
}

std::optional<Value> GetValue(Root root, std::u16string_view subKey, std::u16string_view name) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return std::nullopt;
  auto stored = Transaction(root, std::optional<Value>(), [&](Hive& hive, bool&) -> std::optional<Value> {
    Hive::Key* key = hive.Find(*names);
    if (key == nullptr) return std::nullopt;
    if (Value* v = key->FindValue(name)) return *v;
    return std::nullopt;
  });
  // A failed transaction also gives nullopt, so the desktop fallback applies then too.
  if (stored) return stored;
  if (auto desktop = DesktopAnswer(root, subKey, name)) return StringValue(*desktop);
  return std::nullopt;
}

bool DeleteValue(Root root, std::u16string_view subKey, std::u16string_view name) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    Hive::Key* key = hive.Find(*names);
    // A missing key or value gives false and writes nothing.
    changed = key != nullptr && key->DeleteValue(name);
    return changed;
  });
}

bool DeleteKey(Root root, std::u16string_view subKey) {
  const auto names = SplitKeyPath(subKey);
  // An empty path names the root itself, which cannot be deleted.
  if (!names || names->empty()) return false;
  return Transaction(root, false, [&](Hive& hive, bool& changed) {
    Hive::Key* key = hive.Find(*names);
    changed = key != nullptr && hive.Remove(*key);
    return changed;
  });
}

std::vector<std::u16string> ValueNames(Root root, std::u16string_view subKey) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return {};
  return Transaction(root, std::vector<std::u16string>(), [&](Hive& hive, bool&) {
    std::vector<std::u16string> out;
    if (Hive::Key* key = hive.Find(*names)) {
      for (const auto& [name, value] : key->values) out.push_back(name);
    }
    return out;
  });
}

std::vector<std::u16string> SubKeyNames(Root root, std::u16string_view subKey) {
  const auto names = SplitKeyPath(subKey);
  if (!names) return {};
  return Transaction(root, std::vector<std::u16string>(), [&](Hive& hive, bool&) {
    std::vector<std::u16string> out;
    if (Hive::Key* key = hive.Find(*names)) {
      // The map is keyed by folded names; what is listed is each subkey's own name field.
      for (const auto& [folded, sub] : key->subKeys) out.push_back(sub->name);
    }
    return out;
  });
}

void SetReportSink(ReportSink sink) {
  std::lock_guard lock(g_reportMutex);
  // Setting a sink flushes pending reports oldest first and stops at the first one the sink
  // refuses; a null sink leaves them queued.
  g_sink = sink;
  while (g_sink != nullptr && !g_pending.empty() && g_sink(g_pending.front())) g_pending.pop_front();
}

std::u16string ExpandEnvironmentStrings(std::u16string_view in) {
  std::u16string out;
  std::size_t i = 0;
  while (i < in.size()) {
    const std::size_t open = in.find(u'%', i);
    const std::size_t close = open == std::u16string_view::npos ? open : in.find(u'%', open + 1);
    // A lone % with no closing one leaves the rest of the text unchanged.
    if (close == std::u16string_view::npos) {
      out += in.substr(i);
      break;
    }
    out += in.substr(i, open - i);
    const std::u16string_view name = in.substr(open + 1, close - open - 1);
    std::optional<std::u16string> value;
    // USERPROFILE is answered with the drive-letter form of the home folder, not read from the
    // environment.
    if (EqualNoCase(name, u"USERPROFILE")) {
      value = paths::FromHost(paths::HomeFolder());
    } else if (!name.empty()) {
      // Other names are looked up in this process's environment, narrowed, and the value is
      // widened back.
      if (const char* env = std::getenv(text::Narrow(name).c_str())) value = text::Widen(env);
    }
    if (value) {
      out += *value;
      i = close + 1;
    } else {
      // Example: "%X%%HOME%" with X unset keeps "%X". The empty name between the next two % keeps
      // "%". Then %HOME% expands, giving "%X%" followed by the home value.
      out += in.substr(open, close - open);  // unknown: the text stays, its closing % may open the next
      i = close;
    }
  }
  return out;
}

}  // namespace cvn::reg
