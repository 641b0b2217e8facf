// Shell link (".lnk") files in the published Shell Link binary format, as the Windows shell
// writes them for a shortcut to a local file: a header, link information with the target's
// local path, and the working folder among the string data.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cvn::shelllink {

struct Link {
  std::u16string_view target;         // drive-letter path of the target file
  std::u16string_view workingFolder;  // drive-letter path; empty: none
};

// What the header says about the target, taken from the file when the link is made.
struct TargetInfo {
  bool known = false;  // false: the target could not be looked at; everything below is zero
  bool folder = false;
  bool readOnly = false;
  std::uint64_t created = 0, accessed = 0, written = 0;  // FILETIME: 100 ns since 1601 (UTC)
  std::uint32_t size = 0;                                // low 32 bits of the size
  std::uint32_t volumeSerial = 0;
};

// The bytes of a link file (touches no file). Nothing when the working folder is longer than
// the format's 65,535 characters or the target is empty.
std::optional<std::string> Encode(const Link& link, const TargetInfo& info);

// A link file read back. Paths come from the Unicode copies when the file has them, else from
// the ANSI ones (each byte one character).
struct Parsed {
  std::u16string target;         // local base path followed by the common path suffix
  std::u16string workingFolder;  // empty when the file has none
  std::u16string arguments;
  std::uint32_t flags = 0;
  std::uint32_t fileAttributes = 0;
  std::uint32_t fileSize = 0;
  std::uint32_t showCommand = 0;
};

// Reads link bytes; nothing when they are not a well-formed link file, with why in `error`.
// Every size and offset is checked against the bytes, so any input is safe to give.
std::optional<Parsed> Read(std::string_view bytes, std::string* error = nullptr);

// Writes the link to `linkPath` (drive-letter form), replacing a file of that name, whole or not
// at all (a link at that name is replaced, never followed). The target's attributes, times and
// size are taken from the file when it exists. True when the whole file was written.
bool Save(std::u16string_view linkPath, const Link& link);

}  // namespace cvn::shelllink
