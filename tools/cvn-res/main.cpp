// cvn-res: reads and edits the resources inside a built launcher or uninstaller file.
//
//   cvn-res get FILE ID                  prints string ID
//   cvn-res set FILE ID=TEXT [ID=TEXT..] rewrites strings in place
//   cvn-res list FILE                    lists every resource: id, type, size
//   cvn-res extract FILE TYPE ID OUT     writes one resource's bytes to OUT
//   cvn-res attach FILE MANIFEST         adds the resources a manifest names (build step)
//   cvn-res check FILE                   judges a launcher's deployment strings
//
// A manifest has one resource a line: "string ID TEXT" (TEXT runs to the end of the line,
// blanks included) or "file TYPE ID PATH".
//
// `set` refuses (exit 2, nothing written) a text `check` would refuse and a string the launcher
// does not read, saying why; `--force` among its arguments writes them anyway (tests set odd
// values on purpose). `check` prints one line per problem and exits 1 when there is any.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "core/deploy/DeployStrings.h"
#include "platform/file.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace {

int Usage() {
  std::cerr << "usage: cvn-res get FILE ID\n"
               "       cvn-res set [--force] FILE ID=TEXT [ID=TEXT...]\n"
               "       cvn-res list FILE\n"
               "       cvn-res extract FILE TYPE ID OUT\n"
               "       cvn-res attach FILE MANIFEST\n"
               "       cvn-res check FILE\n";
  return 2;
}

bool ParseId(const std::string& s, std::uint32_t& id) {
  if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos) return false;
  id = static_cast<std::uint32_t>(std::stoul(s));
  return true;
}

int Fail(const std::string& message) {
  std::cerr << "cvn-res: " << message << "\n";
  return 1;
}

// The resources of FILE. Every command but "attach" (which gives a plain program its first
// block) needs a block to be there.
std::optional<cvn::res::Bundle> Read(const std::string& file, bool blockNeeded = true) {
  std::string error;
  auto bundle = cvn::res::Bundle::ReadFrom(file, error);
  if (!bundle) {
    Fail(error);
  } else if (blockNeeded && !bundle->hasBlock()) {
    Fail(file + " has no resource block (not a built launcher or uninstaller, or the file was cut short)");
    bundle.reset();
  }
  return bundle;
}

int Write(const cvn::res::Bundle& bundle, const std::string& file) {
  std::string error;
  return bundle.WriteTo(file, error) ? 0 : Fail(error);
}

// Why a file named as an input cannot be read: only regular files are (a FIFO would wait for a
// writer for ever, a folder reads as nothing).
std::string CannotRead(const std::string& path) {
  if (errno == EISDIR) return path + " is a folder, not a file";
  if (errno == EINVAL) return path + " is not a regular file";
  return "cannot read " + path + ": " + std::strerror(errno);
}

// `set`'s arguments after the command: "--force" anywhere, the file first of the others, then
// ID=TEXT pairs. Exit code 2 for a malformed line or a refused text, 1 for a file problem.
int Set(std::vector<std::string> args) {
  const auto force = std::find(args.begin(), args.end(), "--force");
  const bool forced = force != args.end();
  if (forced) args.erase(force);
  if (args.size() < 2) return Usage();
  const std::string file = args[0];
  std::vector<std::pair<std::uint32_t, std::string>> strings;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const auto eq = args[i].find('=');
    std::uint32_t id = 0;
    if (eq == std::string::npos || !ParseId(args[i].substr(0, eq), id)) return Usage();
    strings.emplace_back(id, args[i].substr(eq + 1));
  }
  if (!forced) {
    for (const auto& [id, text] : strings) {
      if (const std::string why = cvn::deploy::CheckString(id, text); !why.empty()) {
        std::cerr << "cvn-res: string " << id << ": " << why << "; nothing written (--force writes it anyway)\n";
        return 2;
      }
    }
  }
  auto bundle = Read(file);
  if (!bundle) return 1;
  for (auto& [id, text] : strings) bundle->Set(cvn::res::kStringType, id, std::move(text));
  return Write(*bundle, file);
}

int Check(const std::string& file) {
  const auto bundle = Read(file);
  if (!bundle) return 1;
  const std::vector<std::string> problems = cvn::deploy::CheckLauncherStrings(*bundle);
  for (const std::string& line : problems) std::cout << line << "\n";
  return problems.empty() ? 0 : 1;
}

int Attach(const std::string& file, const std::string& manifest) {
  auto bundle = Read(file, false);
  if (!bundle) return 1;
  const auto text = cvn::file::ReadFile(manifest);
  if (!text) return Fail(CannotRead(manifest));
  std::istringstream in(*text);
  std::string line;
  int lineNo = 0;
  while (std::getline(in, line)) {
    ++lineNo;
    if (line.empty() || line[0] == '#') continue;
    const std::string where = manifest + ":" + std::to_string(lineNo) + ": ";
    std::uint32_t id = 0;
    if (line.starts_with("string ")) {
      const auto sp = line.find(' ', 7);
      if (sp == std::string::npos || !ParseId(line.substr(7, sp - 7), id)) return Fail(where + "bad string line");
      bundle->Set(cvn::res::kStringType, id, line.substr(sp + 1));
    } else if (line.starts_with("file ")) {
      std::istringstream ss(line.substr(5));
      std::string type, idText, path;
      ss >> type >> idText;
      std::getline(ss >> std::ws, path);
      if (type.empty() || !ParseId(idText, id) || path.empty()) return Fail(where + "bad file line");
      auto data = cvn::file::ReadFile(path);
      if (!data) return Fail(where + CannotRead(path));
      bundle->Set(type, id, std::move(*data));
    } else {
      return Fail(where + "unknown line");
    }
  }
  return Write(*bundle, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return Usage();
  const std::string cmd = argv[1];
  const std::string file = argv[2];
  std::uint32_t id = 0;
  if (cmd == "get" && argc == 4) {
    if (!ParseId(argv[3], id)) return Usage();
    auto bundle = Read(file);
    if (!bundle) return 1;
    const std::string* s = bundle->Find(cvn::res::kStringType, id);
    if (!s) return Fail("no string " + std::string(argv[3]) + " in " + file);
    std::cout << *s << "\n";
    return 0;
  }
  if (cmd == "set") return Set(std::vector<std::string>(argv + 2, argv + argc));
  if (cmd == "list" && argc == 3) {
    auto bundle = Read(file);
    if (!bundle) return 1;
    for (const auto& e : bundle->entries()) std::cout << e.id << "\t" << e.type << "\t" << e.data.size() << "\n";
    return 0;
  }
  if (cmd == "extract" && argc == 6) {
    if (!ParseId(argv[4], id)) return Usage();
    auto bundle = Read(file);
    if (!bundle) return 1;
    const std::string* data = bundle->Find(argv[3], id);
    if (!data) return Fail("no resource " + std::string(argv[3]) + " " + argv[4]);
    if (!cvn::file::WriteReplacing(argv[5], *data))
      return Fail(std::string("cannot write ") + argv[5] + ": " + std::strerror(errno));
    return 0;
  }
  if (cmd == "attach" && argc == 4) return Attach(file, argv[3]);
  if (cmd == "check" && argc == 3) return Check(file);
  return Usage();
}
