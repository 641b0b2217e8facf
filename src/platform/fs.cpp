/*
 * Turns drive-letter paths into host paths through paths::ToHost and runs the matching POSIX call,
 * failing when a path has no host form; CopyFile streams the source through a 1 MiB buffer into a
 * target opened by file::OpenForWriting.
 */
#include "platform/fs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <vector>

#include "platform/file.h"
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
  // A path with no host form is reported as ENOENT, so callers read errno as for a missing folder.
  if (!host) {
    errno = ENOENT;
    return false;
  }
  return file::CreateFolders(*host);
}

bool SetCurrentFolder(std::u16string_view path) {
  const auto host = paths::ToHost(path);
  return host && ::chdir(host->c_str()) == 0;
}

std::optional<std::u16string> GetCurrentFolder() {
  std::vector<char> buf(PATH_MAX);
  if (::getcwd(buf.data(), buf.size()) == nullptr) return std::nullopt;
  return paths::FromHost(buf.data());
}

bool CopyFile(const std::string& src, std::u16string_view to, bool failIfExists) {
  const auto dst = paths::ToHost(to);
  if (!dst) return false;
  UniqueFd in = file::OpenForReading(src);
  struct stat st {};
  if (!in || ::fstat(in.get(), &st) != 0) return false;
  UniqueFd out =
      file::OpenForWriting(*dst, failIfExists ? file::Create::kNew : file::Create::kTruncate, st.st_mode & 07777);
  if (!out) return false;
  std::vector<char> buf(1 << 20);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n == 0) break;
    // An interrupted read is retried; any other read error ends the copy.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || !file::WriteAll(out.get(), std::string_view(buf.data(), static_cast<std::size_t>(n)))) {
      ok = false;
      break;
    }
  }
  // Creation took the umask off and a truncated existing file keeps its old mode, so the source's
  // bits are set exactly here; fchmod and Close still run after a failed copy because ok is tested
  // last.
  ok = ::fchmod(out.get(), st.st_mode & 07777) == 0 && ok;
  ok = out.Close() && ok;
  if (!ok) ::unlink(dst->c_str());
  return ok;
}

bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists) {
  const auto src = paths::ToHost(from);
  return src && CopyFile(*src, to, failIfExists);
}

std::string ModuleHostPath() {
  std::vector<char> buf(PATH_MAX + 1);
  // At most PATH_MAX bytes are read and readlink adds no terminator, so n bounds the string; a
  // failure gives an empty path.
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), PATH_MAX);
  if (n <= 0) return {};
  return std::string(buf.data(), static_cast<std::size_t>(n));
}

std::optional<std::u16string> ModuleFileName() { return paths::FromHost(ModuleHostPath()); }

}  // namespace cvn::fs
