// File-system queries and operations on drive-letter paths (see paths.h).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cvn::fs {

struct FileAttributes {
  bool isFolder = false;
};

// The attributes of a file or folder, or nothing when it cannot be read (missing, unknown drive).
std::optional<FileAttributes> GetAttributes(std::u16string_view path);

// Creates a folder with all its missing parents. True when the folder exists afterwards.
bool CreateFolderTree(std::u16string_view path);

bool SetCurrentFolder(std::u16string_view path);
// The current folder in drive-letter form, e.g. "C:\Games\vexa\cvn"; nothing when it has no
// exact drive-letter form (see paths::FromHost).
std::optional<std::u16string> GetCurrentFolder();

// Copies a file, keeping its permission bits. With failIfExists an existing target is never
// touched and the copy fails. A link at the target's name is never written through. A partly
// written target is removed again.
bool CopyFile(std::u16string_view from, std::u16string_view to, bool failIfExists);
// The same from a POSIX path (the running program's own file, which needs no mapping).
bool CopyFile(const std::string& fromHost, std::u16string_view to, bool failIfExists);

// The full path of the running executable in drive-letter form; nothing when its folder has no
// exact drive-letter form (see paths::FromHost).
std::optional<std::u16string> ModuleFileName();
// The same as a POSIX path.
std::string ModuleHostPath();

}  // namespace cvn::fs
