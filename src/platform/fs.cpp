#include "platform/fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/paths.h"
#include "platform/unique_fd.h"

namespace cvn::fs {

std::optional<FileAttributes> GetAttributes(std::u16string_view path) {
  const auto host = paths::ToHost(path);
  struct stat st {};
  if (!host || ::stat(host->c_str(), &st) != 0) return std::nullopt;
  return FileAttributes{S_ISDIR(st.st_mode)};
}

bool CreateFolderTree(std::u16string_view path) {
  const auto host = paths::ToHost(path);
  if (!host) return false;
  for (std::size_t pos = 1; pos <= host->size(); ++pos) {
    if (pos == host->size() || (*host)[pos] == '/') {
      const std::string part = host->substr(0, pos);
      if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return false;
    }
  }
  struct stat st {};
  return ::stat(host->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool SetCurrentFolder(std::u16string_view path) {
  const auto host = paths::ToHost(path);
  return host && ::chdir(host->c_str()) == 0;
}

std::u16string GetCurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return {};
  return paths::FromHost(buf.data());
}

bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
  const auto src = paths::ToHost(from);
  const auto dst = paths::ToHost(to);
  if (!src || !dst) return false;
  UniqueFd in(::open(src->c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (failIfExists ? O_EXCL : O_TRUNC);
  UniqueFd out(::open(dst->c_str(), flags, st.st_mode & 07777));
  if (!out) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(out.get(), buf.data() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
  ok = out.Close() && ok;
  if (!ok) ::unlink(dst->c_str());
  return ok;
}

std::string ModuleHostPath() {
  std::vector<char> buf(PATH_MAX + 1);
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::u16string ModuleFileName() { return paths::FromHost(ModuleHostPath()); }

}  // namespace cvn::fs
