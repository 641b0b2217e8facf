// What the stand-in program (tests/programs/record_run.cpp, built as cvn-test-game) writes about
// each of its runs, and how to make it the desktop's web browser in a test's home folder.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace cvn::test {

struct RunRecord {
  std::string cwd;
  std::vector<std::string> args;  // argv, argv[0] first
  int otherDescriptors = -1;      // open descriptors besides 0, 1 and 2
  std::string blockedSignals;     // SigBlk of /proc/self/status
  std::string ignoredSignals;     // SigIgn
};

// The stand-in program; it writes to the file named by this environment variable.
std::string RecordingProgram();
inline constexpr const char* kRecordVariable = "CVN_TEST_RECORD";

// The complete records in `file`, in the order written.
std::vector<RunRecord> ReadRunRecords(const std::string& file);

// Makes `program` the default handler of http and https addresses for a desktop whose home
// folder is `home` (a desktop entry and mimeapps.list in its XDG folders). Gives the environment
// that points the XDG folders there.
std::map<std::string, std::string> RegisterDefaultBrowser(const std::string& home, const std::string& program);

}  // namespace cvn::test
