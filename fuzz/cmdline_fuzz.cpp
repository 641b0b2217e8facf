// The game's command line and its cutting into arguments. Input: the game folder, a line feed,
// then the page's text (all of it the text when there is no line feed). The line is built as the
// launcher builds it and cut as the game's runtime cuts it:
// - the cut never invents characters: the arguments together are never longer than the line;
// - a folder without quotes comes back as the program, followed by "/cvn.exe", blanks and tabs
//   in it too (the line quotes the program then, and only then);
// - a text without quotes comes back word by word (blanks and tabs separate), followed by the
//   two window numbers and "end".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/portal/GameCommandLine.h"
#include "platform/process.h"

namespace {

std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> words;
  std::string word;
  bool in = false;
  for (char c : s) {
    if (c == ' ' || c == '\t') {
      if (in) words.push_back(word);
      word.clear();
      in = false;
    } else {
      word += c;
      in = true;
    }
  }
  if (in) words.push_back(word);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\n');
  std::string_view folder = split == std::string_view::npos ? std::string_view() : input.substr(0, split);
  std::string_view text = split == std::string_view::npos ? input : input.substr(split + 1);
  const auto window = static_cast<std::int32_t>(size * 2654435761u);

  const std::string line = cvn::FormatGameCommandLine(folder, text, 0, window);
  const std::vector<std::string> args = cvn::process::SplitCommandLine(line);
  if (args.empty()) __builtin_trap();
  std::size_t total = 0;
  for (const std::string& a : args) total += a.size();
  if (total > line.size()) __builtin_trap();

  // What "%s" takes of each.
  folder = folder.substr(0, folder.find('\0'));
  text = text.substr(0, text.find('\0'));
  const bool plainFolder = folder.find('"') == std::string_view::npos;
  const bool blankFolder = folder.find_first_of(" \t") != std::string_view::npos;
  // The program part is quoted exactly when the folder holds a blank or a tab.
  const std::string program = std::string(folder) + "/cvn.exe";
  if (!line.starts_with((blankFolder ? "\"" + program + "\"" : program) + " ")) __builtin_trap();
  const bool plainText = text.find('"') == std::string_view::npos;
  if (plainFolder && args[0] != std::string(folder) + "/cvn.exe") __builtin_trap();
  if (plainFolder && plainText) {
    std::vector<std::string> expected{std::string(folder) + "/cvn.exe"};
    for (std::string& w : Words(text)) expected.push_back(std::move(w));
    expected.insert(expected.end(), {"0", std::to_string(window), "end"});
    if (args != expected) __builtin_trap();
  }
  // Whatever the text, the line is never longer than its parts.
  if (line.size() !=
      folder.size() + (blankFolder ? 2 : 0) + text.size() + 8 + 2 + 1 + std::to_string(window).size() + 5) {
    __builtin_trap();
  }
  return 0;
}
