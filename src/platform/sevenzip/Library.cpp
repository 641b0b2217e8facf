// Loading 7-Zip's library: check the file, dlopen it, find its entries.
#include <dlfcn.h>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/paths.h"
#include "platform/sevenzip/SevenZip.h"
#include "platform/text.h"
#include "platform/unique_fd.h"

namespace cvn::sevenzip {
namespace {

#if defined(__x86_64__)
constexpr std::uint16_t kMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr std::uint16_t kMachine = EM_AARCH64;
#else
#error "add this machine's ELF e_machine value"
#endif

// 7-Zip's library is a few megabytes; anything far larger is not it.
constexpr std::uint64_t kMaxLibrarySize = std::uint64_t{256} << 20;

bool ReadExact(int fd, void* data, std::size_t size, std::uint64_t offset) {
  auto* p = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    size -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Whether [offset, offset + length) lies within a file of `size` bytes, without overflow.
bool Within(std::uint64_t offset, std::uint64_t length, std::uint64_t size) {
  return offset <= size && length <= size - offset;
}

// The dynamic loader maps a library's segments straight from the file; a segment reaching past
// the end of a truncated file makes the first touch of that page raise SIGBUS, which kills the
// process. So the file must be a shared object for this machine whose headers and every
// segment lie within the file. Returns an empty text when it is, else why not.
std::string CheckSharedObject(const std::string& hostPath) {
  UniqueFd fd(::open(hostPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::strerror(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::strerror(errno);
  if (!S_ISREG(st.st_mode)) return "not a file";
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size < sizeof(Elf64_Ehdr) || size > kMaxLibrarySize) return "implausible size " + std::to_string(size);

  Elf64_Ehdr eh{};
  if (!ReadExact(fd.get(), &eh, sizeof eh, 0)) return "cannot read the file header";
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0) return "not an ELF file";
  if (eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_ident[EI_DATA] != ELFDATA2LSB || eh.e_machine != kMachine) {
    return "built for another machine";
  }
  if (eh.e_type != ET_DYN) return "not a shared object";
  if (eh.e_phentsize != sizeof(Elf64_Phdr) || eh.e_phnum == 0 ||
      !Within(eh.e_phoff, std::uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), size)) {
    return "damaged program headers";
  }
  if (eh.e_shoff != 0 && !Within(eh.e_shoff, std::uint64_t{eh.e_shnum} * eh.e_shentsize, size)) {
    return "truncated (section headers past the end)";
  }
  std::vector<Elf64_Phdr> ph(eh.e_phnum);
  if (!ReadExact(fd.get(), ph.data(), ph.size() * sizeof(Elf64_Phdr), eh.e_phoff)) return "cannot read program headers";
  bool hasLoad = false, hasDynamic = false;
  for (const auto& p : ph) {
    if (p.p_type == PT_NULL) continue;
    if (!Within(p.p_offset, p.p_filesz, size)) return "truncated (a segment reaches past the end)";
    if (p.p_type == PT_LOAD) {
      hasLoad = true;
      if (p.p_filesz > p.p_memsz) return "damaged segment";
    }
    if (p.p_type == PT_DYNAMIC) hasDynamic = true;
  }
  if (!hasLoad || !hasDynamic) return "not a loadable shared object";
  return {};
}

template <typename Fn>
Fn Entry(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

void Library::Closer::operator()(void* handle) const { ::dlclose(handle); }

Library::Library(std::u16string_view path) {
  const std::string shown = text::Narrow(path);
  const auto host = paths::ToHost(path);
  if (!host) throw ArchiveError("cannot load the 7-Zip library " + shown + ": invalid path");
  if (std::string why = CheckSharedObject(*host); !why.empty()) {
    throw ArchiveError("cannot load the 7-Zip library " + shown + ": " + why);
  }
  // The library resolves calls to its own helpers through the dynamic loader: DEEPBIND keeps a
  // same-named symbol of the program (SysFreeString, ...) from taking their place. The
  // sanitizers' run-time refuses DEEPBIND, and their programs export no such names.
#ifdef CVN_SANITIZER_BUILD
  constexpr int kFlags = RTLD_NOW | RTLD_LOCAL;
#else
  constexpr int kFlags = RTLD_NOW | RTLD_LOCAL | RTLD_DEEPBIND;
#endif
  handle_.reset(::dlopen(host->c_str(), kFlags));
  if (!handle_) {
    const char* err = ::dlerror();
    throw ArchiveError("cannot load the 7-Zip library " + shown + ": " + (err != nullptr ? err : "unknown error"));
  }
  createObject_ = Entry<abi::CreateObjectFn>(handle_.get(), "CreateObject");
  if (createObject_ == nullptr) {
    throw ArchiveError("the 7-Zip library " + shown + " has no entry CreateObject");
  }
  sysAllocString_ = Entry<abi::SysAllocStringFn>(handle_.get(), "SysAllocString");
  sysFreeString_ = Entry<abi::SysFreeStringFn>(handle_.get(), "SysFreeString");
  variantClear_ = Entry<abi::VariantClearFn>(handle_.get(), "VariantClear");
  if (sysAllocString_ == nullptr || sysFreeString_ == nullptr || variantClear_ == nullptr) {
    throw ArchiveError("the 7-Zip library " + shown + " lacks its text and variant functions");
  }
}

Library::~Library() = default;

}  // namespace cvn::sevenzip
