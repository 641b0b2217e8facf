/*
 * Parses the record file the recording program writes: blocks opened by "run" and closed by "end",
 * each holding a length-prefixed working folder and arguments, then descriptor and signal lines.
 * It also writes a desktop entry and mimeapps.list under a HOME that make a program the default
 * http and https handler, and returns the XDG variables pointing at them.
 */
#include "support/run_record.h"

#include <cstdlib>

#include "support/fixtures.h"

namespace cvn::test {
namespace {

// "<name> <length>:<bytes>\n" at `pos`; false when the text there is something else.
bool ReadField(const std::string& data, std::size_t& pos, const std::string& name, std::string& value) {
  // The field name and one blank must start exactly at pos.
  if (data.compare(pos, name.size() + 1, name + " ") != 0) return false;
  const std::size_t colon = data.find(':', pos);
  if (colon == std::string::npos) return false;
  // strtoul reads the digits after the blank and stops at the colon: "arg 5:hello\n" gives length
  // 5, value "hello", and pos just past the newline.
  const std::size_t length = std::strtoul(data.c_str() + pos + name.size() + 1, nullptr, 10);
  // Because of the length prefix, a value may hold colons or newlines; only the byte after it must
  // be a newline.
  if (colon + 1 + length + 1 > data.size() || data[colon + 1 + length] != '\n') return false;
  value = data.substr(colon + 1, length);
  pos = colon + 1 + length + 1;
  return true;
}

// "<name> <rest of the line>\n".
bool ReadLine(const std::string& data, std::size_t& pos, const std::string& name, std::string& value) {
  if (data.compare(pos, name.size() + 1, name + " ") != 0) return false;
  const std::size_t end = data.find('\n', pos);
  if (end == std::string::npos) return false;
  value = data.substr(pos + name.size() + 1, end - pos - name.size() - 1);
  pos = end + 1;
  return true;
}

}  // namespace

// The path is fixed at build time by CVN_BUILD_DIR.
std::string RecordingProgram() { return CVN_BUILD_DIR "/cvn-test-game"; }

std::vector<RunRecord> ReadRunRecords(const std::string& file) {
  const std::string data = ReadFile(file);
  std::vector<RunRecord> records;
  std::size_t pos = 0;
  // Stops at the first text not opening a block; a partly written last block is dropped by the
  // breaks below, and earlier blocks are kept.
  while (data.compare(pos, 4, "run\n") == 0) {
    pos += 4;
    RunRecord r;
    std::string value;
    if (!ReadField(data, pos, "cwd", r.cwd)) break;
    while (ReadField(data, pos, "arg", value)) r.args.push_back(value);
    if (!ReadLine(data, pos, "fds", value)) break;
    // atoi gives 0 for text that is not a number.
    r.otherDescriptors = std::atoi(value.c_str());
    if (!ReadLine(data, pos, "sigblk", r.blockedSignals) || !ReadLine(data, pos, "sigign", r.ignoredSignals)) break;
    if (data.compare(pos, 4, "end\n") != 0) break;
    pos += 4;
    records.push_back(std::move(r));
  }
  return records;
}

std::map<std::string, std::string> RegisterDefaultBrowser(const std::string& home, const std::string& program) {
  const std::string data = home + "/.local/share";
  const std::string config = home + "/.config";
  WriteFile(data + "/applications/cvn-test-browser.desktop",
            "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + program +
                " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\nNoDisplay=true\n");
  WriteFile(config + "/mimeapps.list",
            "[Default Applications]\nx-scheme-handler/http=cvn-test-browser.desktop\n"
            "x-scheme-handler/https=cvn-test-browser.desktop\n");
  // The caller passes these into the environment so lookups find the files written above.
  return {{"XDG_DATA_HOME", data}, {"XDG_CONFIG_HOME", config}};
}

}  // namespace cvn::test
