// Starting another program from a Windows-style command line.
//
// A Windows program receives one command line and its C runtime cuts it into argv; the launcher
// starts the game that way. Here the same line is cut by the same rules (SplitCommandLine) and
// the program is started directly with that argv: no shell ever reads the line, so nothing in it
// is a shell character.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::process {

// The arguments a Windows program's C runtime makes of `commandLine` (bytes; a NUL ends the
// line, as it ends a C string):
// - The first argument, the program's name, runs to the first blank or tab outside double
//   quotes; its double quotes only group and are dropped, and backslashes are plain characters.
//   It is always there, empty for an empty line.
// - Then blanks and tabs (only those) separate arguments; any number of them counts as one.
// - Double quotes group: blanks inside them belong to the argument, and the quotes themselves
//   are dropped. Inside quotes, two double quotes in a row give one literal quote. A line that
//   ends inside quotes ends the last argument.
// - Backslashes are plain characters unless a run of them comes right before a double quote:
//   then each pair gives one backslash, and an odd one left over makes the quote a literal one.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Starts the program that the first argument of `commandLine` names, a drive-letter path mapped
// to the host's (see paths.h), with the arguments SplitCommandLine makes of the line; its argv[0]
// is the host path. The program gets this process's environment and current folder, blanks and
// tabs of the line never reach a shell, and no descriptor but standard input, output and error.
// Signal mask and dispositions start at their defaults. Nobody waits for it, but it is reaped
// when it ends (no zombie stays behind while this process runs). Gives its process id, or
// nothing when it could not be started (no such drive, no such program, not executable, not a
// program, a folder); then `whyNot`, when given, receives the reason in words.
std::optional<pid_t> StartCommandLine(std::string_view commandLine, std::string* whyNot = nullptr);

// This process's arguments as it was started (argv, the program's name first), from
// /proc/self/cmdline; empty when they cannot be read.
std::vector<std::string> OwnArguments();

// Replaces the program this process runs with the one at `hostPath` (exec): the same process,
// current folder and signal mask; `args` its argv (the program's name first); this environment
// with `variable` ("NAME=value", replacing a variable of that name; empty: none) added. Every
// descriptor above 2 is closed by the exec but `keep` (-1: none), which the new program finds
// open. Returns only when the exec failed, with why; `keep` is then closed by a later exec again.
// Main thread, while no other thread of ours runs (exec ends them all).
std::string ReplaceWith(const std::string& hostPath, const std::vector<std::string>& args, int keep,
                        const std::string& variable);

// This process's id.
pid_t OwnId();

// A path that opens the program file process `pid` runs, while it runs (/proc/<pid>/exe: the
// file itself, even when its name has been renamed or removed since).
std::string ProgramPathOf(pid_t pid);

// Running another program to its end, for the tools: started directly with its arguments
// (posix_spawn, never through a shell), in a folder of the caller's choice.
struct RunResult {
  bool started = false;
  int exitCode = -1;  // -1 when it ended by a signal
  std::string why;    // why it could not be started, or how it ended when not with code 0
};

// Runs `argv` (argv[0] looked up in PATH when it has no '/') in the folder `folder` and waits
// for its end. Its standard output goes to our standard error, so a tool that prints its
// answer on standard output keeps it clean; standard input is /dev/null.
RunResult RunToEnd(const std::vector<std::string>& argv, const std::string& folder);

}  // namespace cvn::process
