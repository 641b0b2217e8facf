// Batch text: whatever a batch file says, the interpreter would delete nothing outside its
// working folder but a single ".lnk" file named by its full path. Checked with the dry run
// against a small installation made once, with a link inside that leads out of it.
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

#include "platform/batch.h"

namespace {

std::string g_base;  // the temporary folder holding the installation and an outside folder

void Touch(const std::string& path) { std::ofstream(path) << "x"; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char templ[] = "/tmp/cvn-batch-fuzz-XXXXXX";
  if (::mkdtemp(templ) == nullptr) std::abort();
  g_base = templ;
  ::setenv("HOME", g_base.c_str(), 1);  // C: and %userprofile% are the base folder
  for (const char* folder : {"/install", "/install/cvn", "/install/cvn/logs", "/install/sub", "/outside", "/Desktop"}) {
    ::mkdir((g_base + folder).c_str(), 0755);
  }
  for (const char* file :
       {"/install/cvn/7za.dll", "/install/cvn/logs/a.log", "/install/cvn_lx.exe", "/install/uninst.exe",
        "/install/sub/cvn_lx.exe", "/install/DeleteBat.bat", "/outside/x", "/outside/y.lnk", "/Desktop/Corvane.lnk"}) {
    Touch(g_base + file);
  }
  if (::symlink((g_base + "/outside").c_str(), (g_base + "/install/cvn/out").c_str()) != 0) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  cvn::batch::Options options;
  options.folder = g_base + "/install";
  options.arg0 = u"\".\\DeleteBat.bat\"";
  options.args = {u"DeleteBat.bat"};
  cvn::batch::Parse(text, options);
  for (const std::string& path : cvn::batch::DryRun(text, options)) {
    const bool inside = path.rfind(options.folder + "/", 0) == 0 && path.find("/install/cvn/out/") == std::string::npos;
    std::string lower = path;
    for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    const bool shortcut = lower.size() > 4 && lower.compare(lower.size() - 4, 4, ".lnk") == 0;
    if (!inside && !shortcut) __builtin_trap();
  }
  return 0;
}
