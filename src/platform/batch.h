// A small interpreter for the batch files the uninstaller writes.
//
// It understands exactly what those files use: "@" before a command, "echo" (nothing is shown:
// the runner has no console), "timeout /t N [/nobreak]", "del [/F] [/S] [/Q] names...",
// "rd [/S] [/Q] names...", the parameters %0 to %9, %userprofile% (the home folder in
// drive-letter form, "C:\"), %% for a percent sign, double quotes around names and, outside
// quotes, "^" making the next character plain (so ^" is a double quote inside a name). Every
// other line is skipped, and so is a line with an unknown variable, a wildcard, a redirection or
// a command separator.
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
// link itself. The exceptions to the confinement are the desktop shortcut, the desktop entries
// and what the launcher's updates leave in and beside the game folder: del accepts an absolute
// path naming a single ".lnk", ".desktop" (and more than that), ".cvn-release.json" or
// ".cvn-update.json" file and deletes that one file; rd accepts an absolute path naming a folder
// whose name ends in ".staging" (and is more than that).
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::batch {

struct Options {
  std::string folder;                // POSIX path of the working folder
  std::u16string arg0;               // %0: the batch file as it was started
  std::vector<std::u16string> args;  // %1 ... %9
  // Waits of "timeout"; empty: really wait.
  std::function<void(std::chrono::seconds)> wait;
};

// One command line as the interpreter understands it.
struct Command {
  enum class Kind { kTimeout, kDel, kRd };
  Kind kind = Kind::kDel;
  std::size_t line = 0;            // 1 for the first line
  std::string switches;            // lower-case switch letters in order ("fsq")
  std::vector<std::string> names;  // variables expanded, quotes and carets taken out
  std::chrono::seconds delay{0};   // kTimeout
};

// The commands of batch text (narrow text, CR LF or LF line ends), in order. Lines that are
// skipped (see above), "echo" and empty lines are left out. Touches no file.
std::vector<Command> Parse(std::string_view text, const Options& options);

// Runs batch text line by line.
void Run(std::string_view text, const Options& options);

// What Run would delete, as POSIX paths in the order it would delete them (a folder after what
// it holds), without deleting anything or waiting. Each command is judged against the folders as
// they are now, so a name deleted by one command may be listed again by a later one.
std::vector<std::string> DryRun(std::string_view text, const Options& options);

// Writes a batch file (drive-letter path) with the bytes unchanged, whole or not at all (through
// a temporary file and a rename). A symbolic link of that name is replaced, never written
// through. True when every byte was written.
bool WriteBatchFile(std::u16string_view path, std::string_view bytes);

}  // namespace cvn::batch
