// The deployment output (build/deploy): the launcher and the uninstaller inside it stripped of
// their debug information, which stays beside them in .debug files that debuggers find by the
// programs' debug links and build-ids; the resources still read and edit with cvn-res.
#include <elf.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/resources.h"
#include "support/fixtures.h"

namespace cvn {
namespace {

using test::RunProcess;

const std::string kDeploy = CVN_BUILD_DIR "/deploy";

// The sections of a 64-bit ELF file (the programs we build), by name. Resource blocks appended
// after the ELF data are not sections and do not disturb this.
struct Elf {
  std::string bytes;
  std::map<std::string, std::string_view> sections;  // name -> contents (empty for NOBITS)

  explicit Elf(std::string file) : bytes(std::move(file)) {
    if (bytes.size() < sizeof(Elf64_Ehdr) || std::memcmp(bytes.data(), ELFMAG, SELFMAG) != 0 ||
        bytes[EI_CLASS] != ELFCLASS64) {
      throw std::runtime_error("not a 64-bit ELF file");
    }
    Elf64_Ehdr eh;
    std::memcpy(&eh, bytes.data(), sizeof eh);
    auto header = [&](std::size_t i) {
      const std::size_t at = eh.e_shoff + i * sizeof(Elf64_Shdr);
      if (at + sizeof(Elf64_Shdr) > bytes.size()) throw std::runtime_error("section table past the end");
      Elf64_Shdr sh;
      std::memcpy(&sh, bytes.data() + at, sizeof sh);
      return sh;
    };
    auto contents = [&](const Elf64_Shdr& sh) {
      if (sh.sh_type == SHT_NOBITS) return std::string_view();
      if (sh.sh_offset + sh.sh_size > bytes.size()) throw std::runtime_error("section past the end");
      return std::string_view(bytes).substr(sh.sh_offset, sh.sh_size);
    };
    const std::string_view names = contents(header(eh.e_shstrndx));
    for (std::size_t i = 1; i < eh.e_shnum; ++i) {
      const Elf64_Shdr sh = header(i);
      sections[std::string(names.substr(sh.sh_name).substr(0, names.substr(sh.sh_name).find('\0')))] = contents(sh);
    }
  }
  static Elf Read(const std::string& path) { return Elf(test::ReadFile(path)); }

  bool Has(const std::string& name) const { return sections.contains(name); }
  std::vector<std::string> DebugSections() const {
    std::vector<std::string> out;
    for (const auto& [name, data] : sections) {
      if (name.starts_with(".debug_") || name.starts_with(".zdebug_") || name == ".symtab") out.push_back(name);
    }
    return out;
  }
  // The GNU build-id note's bytes, or "" without one.
  std::string BuildId() const {
    const auto it = sections.find(".note.gnu.build-id");
    if (it == sections.end() || it->second.size() < sizeof(Elf64_Nhdr)) return "";
    Elf64_Nhdr nh;
    std::memcpy(&nh, it->second.data(), sizeof nh);
    const std::size_t desc = sizeof nh + ((nh.n_namesz + 3) & ~3u);
    if (nh.n_type != NT_GNU_BUILD_ID || desc + nh.n_descsz > it->second.size()) return "";
    return std::string(it->second.substr(desc, nh.n_descsz));
  }
};

std::string Hex(std::string_view bytes) {
  std::string out;
  for (unsigned char c : bytes) out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
  return out;
}

test::ProcessResult Tool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{test::ResToolPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

// Every shipped program file: the two in deploy/ and the uninstaller as the launcher carries it.
TEST(Deployment, ShippedProgramsCarryNoDebugInformationOrSymbolTable) {
  test::TempDir dir("deploy");
  const std::string embedded = dir / "embedded-uninst.exe";
  const auto extract = Tool({"extract", kDeploy + "/cvn_lx.exe", "EXE", "162", embedded});
  ASSERT_EQ(extract.exitCode, 0) << extract.err;
  for (const std::string& file : {kDeploy + "/cvn_lx.exe", kDeploy + "/uninst.exe", embedded}) {
    SCOPED_TRACE(file);
    const Elf elf = Elf::Read(file);
    EXPECT_EQ(elf.DebugSections(), std::vector<std::string>{});
    EXPECT_TRUE(elf.Has(".text"));
    EXPECT_TRUE(elf.Has(".gnu_debuglink"));
    EXPECT_NE(elf.BuildId(), "");
  }
  // The launcher carries the stripped uninstaller, not the one of the plain build.
  EXPECT_EQ(test::ReadFile(embedded), test::ReadFile(kDeploy + "/uninst.exe"));
  // The plain build keeps its debug information (the files tests and debuggers use), so the
  // check above is not vacuous.
  EXPECT_TRUE(Elf::Read(test::LauncherPath()).Has(".debug_info"));
}

// The deployed launcher has the plain build's resources; cvn-res reads and edits them and the
// edited file still runs.
TEST(Deployment, ResourcesReadAndEditWithTheTool) {
  std::string error;
  const auto plain = res::Bundle::ReadFrom(test::LauncherPath(), error);
  ASSERT_TRUE(plain) << error;
  const auto list = Tool({"list", kDeploy + "/cvn_lx.exe"});
  ASSERT_EQ(list.exitCode, 0) << list.err;
  for (const res::Entry& e : plain->entries()) {
    SCOPED_TRACE(e.type + " " + std::to_string(e.id));
    const std::string row = std::to_string(e.id) + "\t" + e.type + "\t";
    ASSERT_NE(list.out.find(row), std::string::npos) << list.out;
    if (e.type == res::kStringType) {
      EXPECT_EQ(Tool({"get", kDeploy + "/cvn_lx.exe", std::to_string(e.id)}).out, e.data + "\n");
    } else if (e.type != "EXE") {
      EXPECT_NE(list.out.find(row + std::to_string(e.data.size()) + "\n"), std::string::npos) << list.out;
    }
  }
  EXPECT_EQ(Tool({"get", kDeploy + "/uninst.exe", "104"}).out,
            "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\cvn_lx\n");

  test::TempDir dir("deploy");
  const std::string copy = dir / "cvn_lx.exe";
  std::filesystem::copy_file(kDeploy + "/cvn_lx.exe", copy);
  const auto set =
      Tool({"set", copy, "148=https://portal.example/corvaneol/index.php ", "157=0123456789abcdefABCDEFghijklmnop"});
  ASSERT_EQ(set.exitCode, 0) << set.err;
  EXPECT_EQ(Tool({"get", copy, "148"}).out, "https://portal.example/corvaneol/index.php \n");
  EXPECT_EQ(Tool({"get", copy, "157"}).out, "0123456789abcdefABCDEFghijklmnop\n");
  // Still the same stripped program in front of its new block, and it runs.
  EXPECT_EQ(Elf::Read(copy).BuildId(), Elf::Read(kDeploy + "/cvn_lx.exe").BuildId());
  test::ProcessOptions noDisplay;
  noDisplay.env["DISPLAY"] = std::nullopt;
  const auto run = RunProcess({copy}, noDisplay);
  EXPECT_EQ(run.exitCode, 2) << run.err;
  EXPECT_NE(run.err.find("no X display"), std::string::npos) << run.err;
}

// Each program's .debug file belongs to it: the same build-id as the stripped file and the
// unstripped link output, the debug link naming the file beside it with the CRC of its bytes,
// and the debug information itself inside.
TEST(Deployment, DebugFilesMatchTheirPrograms) {
  struct Case {
    std::string name, linked;
  };
  for (const Case& c :
       {Case{"cvn_lx.exe", CVN_BUILD_DIR "/prog/cvn_lx_prog"}, Case{"uninst.exe", CVN_BUILD_DIR "/prog/uninst_prog"}}) {
    SCOPED_TRACE(c.name);
    const Elf shipped = Elf::Read(kDeploy + "/" + c.name);
    const Elf debug = Elf::Read(kDeploy + "/" + c.name + ".debug");
    const std::string id = Elf::Read(c.linked).BuildId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(Hex(shipped.BuildId()), Hex(id));
    EXPECT_EQ(Hex(debug.BuildId()), Hex(id));
    for (const char* s : {".debug_info", ".debug_line", ".symtab"}) EXPECT_TRUE(debug.Has(s)) << s;

    // .gnu_debuglink: the file name, zero-padded to 4 bytes, then the CRC-32 of the debug file.
    const std::string_view link = shipped.sections.at(".gnu_debuglink");
    const std::string linkName(link.substr(0, link.find('\0')));
    EXPECT_EQ(linkName, c.name + ".debug");
    const std::size_t crcAt = (linkName.size() + 4) & ~std::size_t{3};
    ASSERT_EQ(link.size(), crcAt + 4);
    std::uint32_t crc = 0;
    std::memcpy(&crc, link.data() + crcAt, 4);
    const std::string debugBytes = test::ReadFile(kDeploy + "/" + c.name + ".debug");
    EXPECT_EQ(crc, ::crc32(0, reinterpret_cast<const Bytef*>(debugBytes.data()), static_cast<uInt>(debugBytes.size())));
  }
}

}  // namespace
}  // namespace cvn
