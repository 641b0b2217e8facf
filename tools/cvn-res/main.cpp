// cvn-res: reads and edits the resources inside a built launcher or uninstaller file.
//
//   cvn-res get FILE ID                  prints string ID
//   cvn-res set FILE ID=TEXT [ID=TEXT..] rewrites strings in place
//   cvn-res list FILE                    lists every resource: id, type, size
//   cvn-res extract FILE TYPE ID OUT     writes one resource's bytes to OUT
//   cvn-res attach FILE MANIFEST         adds the resources a manifest names (build step)
//
// A manifest has one resource a line: "string ID TEXT" (TEXT runs to the end of the line,
// blanks included) or "file TYPE ID PATH".
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "platform/resources.h"
#include "platform/text.h"

namespace {

int Usage() {
  std::cerr << "usage: cvn-res get FILE ID\n"
               "       cvn-res set FILE ID=TEXT [ID=TEXT...]\n"
               "       cvn-res list FILE\n"
               "       cvn-res extract FILE TYPE ID OUT\n"
               "       cvn-res attach FILE MANIFEST\n";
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

std::optional<cvn::res::Bundle> Read(const std::string& file) {
  std::string error;
  auto bundle = cvn::res::Bundle::ReadFrom(file, error);
  if (!bundle) Fail(error);
  return bundle;
}

int Write(const cvn::res::Bundle& bundle, const std::string& file) {
  std::string error;
  return bundle.WriteTo(file, error) ? 0 : Fail(error);
}

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return static_cast<bool>(in) || in.eof();
}

int Attach(const std::string& file, const std::string& manifest) {
  auto bundle = Read(file);
  if (!bundle) return 1;
  std::ifstream in(manifest);
  if (!in) return Fail("cannot read " + manifest);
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
      std::string data;
      if (type.empty() || !ParseId(idText, id) || path.empty()) return Fail(where + "bad file line");
      if (!ReadFile(path, data)) return Fail(where + "cannot read " + path);
      bundle->Set(type, id, std::move(data));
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
  if (cmd == "set" && argc >= 4) {
    auto bundle = Read(file);
    if (!bundle) return 1;
    for (int i = 3; i < argc; ++i) {
      const std::string arg = argv[i];
      const auto eq = arg.find('=');
      if (eq == std::string::npos || !ParseId(arg.substr(0, eq), id)) return Usage();
      bundle->Set(cvn::res::kStringType, id, arg.substr(eq + 1));
    }
    return Write(*bundle, file);
  }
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
    std::ofstream out(argv[5], std::ios::binary | std::ios::trunc);
    out.write(data->data(), static_cast<std::streamsize>(data->size()));
    return out.good() ? 0 : Fail(std::string("cannot write ") + argv[5]);
  }
  if (cmd == "attach" && argc == 4) return Attach(file, argv[3]);
  return Usage();
}
