// A small interpreter for the batch files the uninstaller writes.
//
// It understands exactly what those files use: "@" before a command, "echo" (nothing is shown:
// the runner has no console), "timeout /t N [/nobreak]", "del [/F] [/S] [/Q] names...",
// "rd [/S] [/Q] names...", the parameters %0 to %9, %userprofile% (the home folder in
// drive-letter form, "C:\") and %% for a percent sign. Every other line is skipped, and so is a
// line with an unknown variable, a wildcard, a redirection or a command separator.
//
// Meanings follow cmd's: del deletes files (a folder named on its own stands for the files in
// it); with /S the files of that name in every sub-folder go too (or, for a folder, the files of
// all its sub-folders); /F deletes read-only files as well; without /Q a folder's files are not
// deleted (cmd would ask, and nobody answers). rd removes an empty folder, with /S /Q the folder
// and everything in it. Names compare case-insensitively.
//
// Safety: every name is taken relative to the batch file's working folder and must stay inside
// it (an absolute path is accepted when it lies inside that folder). Symbolic links are never
// followed on the way or during recursion: a link is deleted as a file, and rd removes only the
// link itself. The one exception to the confinement is the desktop shortcut: del accepts an
// absolute path naming a single ".lnk" file and deletes that one file.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::batch {

struct Options {
  std::string folder;                 // POSIX path of the working folder
  std::u16string arg0;                // %0: the batch file as it was started
  std::vector<std::u16string> args;   // %1 ... %9
  // Waits of "timeout"; empty: really wait.
  std::function<void(std::chrono::seconds)> wait;
};

// Runs batch text (narrow text, CR LF or LF line ends) line by line.
void Run(std::string_view text, const Options& options);

// Creates or truncates a batch file (drive-letter path) and writes the bytes unchanged. A
// symbolic link of that name is replaced, never written through. True when every byte was
// written.
bool WriteBatchFile(std::u16string_view path, std::string_view bytes);

}  // namespace cvn::batch
