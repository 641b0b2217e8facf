/*
 * Opens files and addresses for the program on this platform. ShellOpen accepts only the "open"
 * verb or an empty one. A ".bat" file is read whole and run by batch::Run in a detached grandchild
 * process. A "scheme:rest" text goes straight to GIO's default handler, and any other name becomes
 * a host path, then a file URI, then goes the same way. RaiseToRealtimePriority stands apart: it
 * asks for the highest FIFO priority, else the strongest nice value.
 */
#include "platform/shell.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <optional>
#include <vector>

#include "platform/batch.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cvn::shell {
namespace {

// Only A–Z are folded, so "OPEN" matches "open" but letters outside ASCII must match exactly.
bool EqualNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char16_t c) { return c >= u'A' && c <= u'Z' ? static_cast<char16_t>(c + 0x20) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool IsAbsolute(std::u16string_view s) {
  // A leading slash or backslash, or ':' as the second character ("C:x"), counts as absolute, and
  // HostPath then ignores the folder.
  return (!s.empty() && (s[0] == u'\\' || s[0] == u'/')) || (s.size() >= 2 && s[1] == u':');
}

// "scheme:rest" with a scheme of two or more characters (one letter before ':' is a drive).
bool IsUri(std::u16string_view s) {
  const std::size_t colon = s.find(u':');
  // colon < 2 rejects ":x" and a drive such as "C:\x". Traced: "ms-settings:x" passes ('m' alpha,
  // then letters and '-'); "1ab:x" fails at its first character.
  if (colon == std::u16string_view::npos || colon < 2) return false;
  for (std::size_t i = 0; i < colon; ++i) {
    const char16_t c = s[i];
    const bool alpha = (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
    if (!alpha && (i == 0 || !((c >= u'0' && c <= u'9') || c == u'+' || c == u'-' || c == u'.'))) return false;
  }
  return true;
}

std::optional<std::string> HostPath(std::u16string_view file, std::u16string_view folder) {
  if (folder.empty() || IsAbsolute(file)) return paths::ToHost(file);
  return paths::ToHost(std::u16string(folder) + u"\\" + std::u16string(file));
}

// Splits on spaces and tabs outside quotes. Quotes toggle quoting and stay in the token, so `a "b
// c" d` gives `a`, `"b c"`, `d`, and a lone `""` still yields the token `""`.
std::vector<std::u16string> SplitParameters(std::u16string_view s) {
  std::vector<std::u16string> out;
  std::u16string current;
  bool quoted = false, inToken = false;
  for (char16_t c : s) {
    if (c == u'"') {
      quoted = !quoted;
      inToken = true;
      current += c;  // cmd keeps the quotes in %1
    } else if (!quoted && (c == u' ' || c == u'\t')) {
      if (inToken) out.push_back(std::move(current));
      current.clear();
      inToken = false;
    } else {
      current += c;
      inToken = true;
    }
  }
  if (inToken) out.push_back(std::move(current));
  return out;
}

// Runs in the detached grandchild: never returns.
[[noreturn]] void RunDetached(const std::string& textBytes, const batch::Options& options) {
  ::setpriority(PRIO_PROCESS, 0, 0);
  const int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    // A descriptor of 0–2 means a standard descriptor was closed and /dev/null now fills it, so it
    // must stay open.
    if (null > 2) ::close(null);
  }
  ::close_range(3, ~0U, 0);
  // No one waits on this process, so a failure here never reaches StartBatch's result.
  if (::chdir(options.folder.c_str()) != 0) ::_exit(1);
  batch::Run(textBytes, options);
  ::_exit(0);
}

bool StartBatch(std::u16string_view file, std::u16string_view parameters, std::u16string_view folder) {
  std::optional<std::string> folderHost;
  if (folder.empty()) {
    std::vector<char> buf(PATH_MAX);
    if (::getcwd(buf.data(), buf.size()) != nullptr) folderHost = std::string(buf.data());
  } else {
    folderHost = paths::ToHost(folder);
  }
  const auto fileHost = HostPath(file, folder);
  if (!folderHost || !fileHost) return false;
  // A regular file only: something else under the batch file's name (a FIFO) is never waited on.
  const std::optional<std::string> content = file::ReadFile(*fileHost);
  if (!content) return false;

  batch::Options options;
  options.folder = *folderHost;
  // Appended piece by piece: `u"\"" + std::u16string(...)` trips GCC 12's false -Wrestrict at -O3 (GCC bug 105329).
  options.arg0 = u'"';
  options.arg0 += file;
  options.arg0 += u'"';
  options.args = SplitParameters(parameters);
  const std::string& textBytes = *content;

  // The file is read and the options built before forking, so the children only use data already
  // prepared.
  const pid_t child = ::fork();
  if (child < 0) return false;
  if (child == 0) {
    // A new session without a controlling terminal; the second fork makes the runner an orphan
    // that init reaps, so the caller waits only for this short-lived middle process.
    ::setsid();
    const pid_t runner = ::fork();
    if (runner == 0) RunDetached(textBytes, options);
    ::_exit(runner < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  // True once the middle process has forked the runner and exited 0. How the batch itself ends is
  // never reported.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

bool ShellOpen(std::u16string_view verb, std::u16string_view file, std::u16string_view parameters,
               std::u16string_view folder, int show) {
  static_cast<void>(show);
  // An empty verb is taken as "open".
  if (!verb.empty() && !EqualNoCase(verb, u"open")) return false;
  // size > 4 keeps a bare ".bat" from counting as a batch file.
  if (file.size() > 4 && EqualNoCase(file.substr(file.size() - 4), u".bat"))
    return StartBatch(file, parameters, folder);
  if (IsUri(file)) return OpenUri(text::Narrow(file));
  const auto host = HostPath(file, folder);
  if (!host) return false;
  gchar* uri = g_filename_to_uri(host->c_str(), nullptr, nullptr);
  if (uri == nullptr) return false;
  const bool ok = OpenUri(uri);
  g_free(uri);
  return ok;
}

bool OpenUri(std::string_view uri, std::string* whyNot) {
  const std::string address(uri);
  GError* error = nullptr;
  const bool ok = g_app_info_launch_default_for_uri(address.c_str(), nullptr, &error) != FALSE;
  // The message is copied before g_error_free releases it.
  if (!ok && whyNot != nullptr) *whyNot = error != nullptr ? error->message : "no reason given";
  if (error != nullptr) g_error_free(error);
  return ok;
}

void RaiseToRealtimePriority() {
  sched_param param{};
  param.sched_priority = ::sched_get_priority_max(SCHED_FIFO);
  // SCHED_RESET_ON_FORK keeps children, the batch runner among them, from inheriting FIFO. When
  // the call fails, the nice value -20 is tried, and its result is ignored.
  if (::sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &param) != 0) ::setpriority(PRIO_PROCESS, 0, -20);
}

}  // namespace cvn::shell
