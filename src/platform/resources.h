// Resources carried inside an executable file.
//
// A program file may end with a resource block: typed, numbered blobs (strings, pictures,
// embedded files) followed by a fixed-size trailer that says where the block begins. The block
// opens with a directory (each piece's type, id, place, size and checksum), whose own checksum
// and size are in the trailer. Copying the file copies its resources; stripping the block leaves
// the plain program. Strings are the type "STRING", stored as UTF-8.
//
// Each piece carries its own checksum so that the running program checks only what it reads:
// the directory and the strings when the module is first used, a picture or an embedded file
// when it is first asked for (megabytes the launcher need not read on every start).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::res {

inline constexpr std::string_view kStringType = "STRING";

struct Entry {
  std::string type;
  std::uint32_t id = 0;
  std::string data;
};

class Bundle {
 public:
  // Reads the resource block of a file, every piece checked. A file without one gives an empty
  // bundle that says so (hasBlock() false); a damaged block, or a file that cannot be read (a
  // folder, a FIFO: never waited on), gives nothing and a message in `error`.
  static std::optional<Bundle> ReadFrom(const std::string& hostPath, std::string& error);

  // The same from a whole file's bytes, touching nothing else (for tools and fuzzers).
  static std::optional<Bundle> FromImage(std::string_view image, std::string& error);

  // Replaces the resource block of a file with this bundle (the program part stays as it is).
  // Goes through a temporary file under a random name and a rename, keeping the file's
  // permission bits. Refuses a file that is read-only, that is not a regular file, or that is a
  // symbolic link (the rename would put a plain file in the link's place and leave the file it
  // points to as it was; the message names that file, so it can be edited itself).
  bool WriteTo(const std::string& hostPath, std::string& error) const;

  // `program` followed by this bundle's block and its trailer: a whole program file.
  std::string Image(std::string_view program) const;

  const std::string* Find(std::string_view type, std::uint32_t id) const;
  void Set(std::string_view type, std::uint32_t id, std::string data);
  const std::vector<Entry>& entries() const { return entries_; }
  // Whether the file read had a resource block at all.
  bool hasBlock() const { return hasBlock_; }

  // The block (directory and data) and the size of its directory.
  std::string Serialize(std::size_t& directorySize) const;

 private:
  // The bundle a block holds, every piece checked against its checksum, or nothing and why in
  // `error`. The directory is the first `directorySize` bytes; `directoryCrc` its checksum.
  static std::optional<Bundle> Parse(std::string_view block, std::size_t directorySize, std::uint32_t directoryCrc,
                                     std::string& error);

  std::vector<Entry> entries_;
  bool hasBlock_ = false;
};

// The resources of the running program ("the module"). On first use the directory and every
// string are read from the program file and checked; a program whose directory or strings are
// damaged has no resources and says so on stderr once. Any other piece is read and checked when
// first asked for: a damaged one is reported to the handler below (or, without one, on stderr)
// and is never handed out.
//
// Points the module at another file (tests and tools). Not for use while other threads read.
void UseModuleFile(const std::string& hostPath);
// Why the module's resources are unusable (damaged, unreadable, or no block at all), or empty.
// Also names a piece found damaged since.
std::string ModuleProblem();
// Called, on the thread that asked for it, when a piece of the module is found damaged as it is
// first read; `problem` reads like ModuleProblem(). A program that cannot go on without its
// resources ends here. Set once, before the module is used by more than one thread.
using DamagedPieceHandler = void (*)(const std::string& problem);
void OnDamagedPiece(DamagedPieceHandler handler);

// LoadString's contract: the text of string `id`, as a buffer of `units` UTF-16 units holds it
// (at most units - 1 survive). Empty when the string does not exist.
std::u16string LoadString(std::uint32_t id, std::size_t units = 100);
// The same text in UTF-8, as stored: for every user that is no UTF-16 interface.
std::string LoadText(std::uint32_t id, std::size_t units = 100);
// A typed resource of the module, or nothing.
const std::string* FindResource(std::string_view type, std::uint32_t id);

}  // namespace cvn::res
