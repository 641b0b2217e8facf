// The publisher's check of a deployment: what a launcher file meets on the publisher's servers,
// asked the way that launcher asks. Its strings are read with the launcher's own resource code,
// the configuration and its signature are fetched and judged by the launcher's own functions
// (FetchText, CheckConfigSignature, ParseDownloadConfig) on the launcher's shared transfer handle
// with its limits (strings 170 and 171), and the package is asked for with the launcher's
// transfer: a plain request, as a first download begins, then range requests for its first and
// last bytes, as a download in parts and a continued one ask. Nothing is written anywhere: the
// registry's replay check (the newest signature a player's launcher accepted) is the player's,
// not checked here.
#pragma once

#include <string>
#include <vector>

namespace cvn::publish {

// One step of the check: its name and "ok" (perhaps with what it found, "ok (123 bytes)"), or
// the cause in plain words.
struct CheckLine {
  std::string step;
  std::string verdict;
  bool ok = false;
};

// Checks the deployment of launcher file `file`, step by step: "launcher file", "configuration",
// "signature", "members", "digest member", "version member", "launcher member" (only when the
// configuration has the member "launcher"), "package head", "package size", "7z archive",
// "ranges". A step that needs what a failed one should have given says "not
// checked: ...". Uses the process's resource module and the transfer engine: call once, on one
// thread.
std::vector<CheckLine> CheckDeployment(const std::string& file);

// A line of the table: the step padded to 17 columns, then its verdict.
std::string FormatCheckLine(const CheckLine& line);

}  // namespace cvn::publish
