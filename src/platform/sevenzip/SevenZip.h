// The extraction kit: our own small layer over 7-Zip's library.
//
//   Library   loads the library file from a path and finds its entries;
//   Extractor extracts a 7z archive into a folder with that library.
//
// Every failure throws cvn::ArchiveError with a message. Paths are drive-letter or relative
// paths (see platform/paths.h). Any thread may use the kit; one Extractor::Extract at a time per
// Extractor.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sevenzip/ArchiveError.h"
#include "platform/sevenzip/abi.h"

namespace cvn::sevenzip {

class Library {
 public:
  // Loads the library file. The file is checked to be a complete shared object for this
  // machine before the dynamic loader sees it: a truncated or foreign file is refused with an
  // ArchiveError instead of crashing the process. Also throws when an entry is missing.
  explicit Library(std::u16string_view path);
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  abi::CreateObjectFn CreateObject() const { return createObject_; }
  abi::SysAllocStringFn SysAllocString() const { return sysAllocString_; }
  abi::SysFreeStringFn SysFreeString() const { return sysFreeString_; }
  abi::VariantClearFn VariantClear() const { return variantClear_; }

 private:
  struct Closer {
    void operator()(void* handle) const;
  };
  std::unique_ptr<void, Closer> handle_;
  abi::CreateObjectFn createObject_ = nullptr;
  abi::SysAllocStringFn sysAllocString_ = nullptr;
  abi::SysFreeStringFn sysFreeString_ = nullptr;
  abi::VariantClearFn variantClear_ = nullptr;
};

struct ExtractOptions {
  // A file at the top of the archive written last: it stays under its temporary name until
  // every other entry is written and checked, and takes its name only when the whole extraction
  // succeeded. A program whose presence means "installed" never stands in a half-done folder.
  // It is also the program that gets started: when the archive stored no Unix mode for it (made
  // on Windows, where files have no execute bit), it gets the execute bits its read bits allow.
  std::string_view lastFile = {};
  // Before anything is written, the archive's unpacked size (each file rounded up to the file
  // system's block) is compared with the free space where the folder is or would be; when it
  // does not fit, the extraction fails saying how much is needed and free.
  bool checkFreeSpace = false;
  // When set, receives the files (and links) a successful extraction wrote: each name relative
  // to the folder with "/" between its parts, and its unpacked size. Folders and anti-items are
  // not listed.
  struct File {
    std::string name;
    std::uint64_t size = 0;
  };
  std::vector<File>* written = nullptr;
  // Names at the top of the folder that belong to the caller's own files: an archive with an
  // entry of such a name, or below it, is refused before anything is written. Compared without
  // regard to ASCII case (the folder may be on a file system that disregards it).
  std::vector<std::string> reservedNames = {};
  // When set, read at each of the library's progress calls and before each entry: once true,
  // the library is told to abort (E_ABORT) and Extract throws ExtractionStopped. What is written
  // stays as a killed extraction leaves it: files already in place, the current entry's
  // temporary and the held last file removed, so the last file never stands in the folder.
  const std::atomic<bool>* stop = nullptr;
};

class Extractor {
 public:
  // A 7z extractor on the library; throws when the library has no 7z handler. The library must
  // outlive the extractor.
  explicit Extractor(const Library& library);

  // Extracts every entry of the 7z archive into `folder` (created with its parents when
  // missing): folders are recreated, missing files created and existing files replaced.
  //
  // Entries are checked before anything is written: a name that is absolute, carries a drive
  // letter or a ".." segment makes the whole extraction fail. Nothing is written outside the
  // folder: folders are entered one by one without following symbolic links. Each file is
  // written under a temporary name and renamed into place only when its data checked out, so a
  // damaged entry never leaves a file with bad data. Failing entries are recorded and the
  // extraction fails after the others are done. Temporaries an earlier extraction left behind
  // (a process killed while extracting) are removed from the folders this one writes in.
  //
  // An archive holding encrypted entries is refused before anything is written. Symbolic links
  // are made after every other entry (so none is ever written through one), and only when
  // relative and, resolved from their own folder, inside the folder without passing through
  // another link; any other link is not made and fails the extraction, named. Anti-items (a
  // differential archive's deleted names) delete their file, or their folder when it is empty.
  void Extract(std::u16string_view archive, std::u16string_view folder, const ExtractOptions& options = {}) const;

 private:
  const Library& library_;
};

}  // namespace cvn::sevenzip
