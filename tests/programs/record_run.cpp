// A stand-in program for tests (the game the launcher starts, the desktop's web browser): it
// appends one record of how it was started to the file named by CVN_TEST_RECORD and ends.
//
// A record, in one write (so records of programs running side by side never mix):
//   "run\n"
//   "cwd <length>:<bytes>\n"
//   "arg <length>:<bytes>\n"        once per argument, argv[0] first
//   "fds <n>\n"                     open descriptors besides 0, 1 and 2
//   "sigblk <hex>\n" "sigign <hex>\n"   from /proc/self/status
//   "end\n"
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string Field(const char* name, const std::string& value) {
  return std::string(name) + " " + std::to_string(value.size()) + ":" + value + "\n";
}

std::string StatusLine(const char* key) {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (f == nullptr) return "?";
  char line[512];
  std::string value = "?";
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, key, std::strlen(key)) == 0) {
      value = line + std::strlen(key);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
      while (!value.empty() && (value.back() == '\n' || value.back() == ' ')) value.pop_back();
    }
  }
  std::fclose(f);
  return value;
}

int OtherDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int n = 0;
  while (const dirent* e = ::readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    if (e->d_name[0] != '.' && fd > 2 && fd != ::dirfd(dir)) ++n;
  }
  ::closedir(dir);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const char* file = std::getenv("CVN_TEST_RECORD");
  if (file == nullptr) return 2;
  std::string record = "run\n";
  char cwd[4096];
  record += Field("cwd", ::getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
  for (int i = 0; i < argc; ++i) record += Field("arg", argv[i]);
  record += "fds " + std::to_string(OtherDescriptors()) + "\n";
  record += "sigblk " + StatusLine("SigBlk:") + "\n";
  record += "sigign " + StatusLine("SigIgn:") + "\n";
  record += "end\n";
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return 3;
  const bool ok = ::write(fd, record.data(), record.size()) == static_cast<ssize_t>(record.size());
  ::close(fd);
  return ok ? 0 : 4;
}
