#include "platform/sevenzip/EntryName.h"

namespace cvn::sevenzip {

std::string SplitEntryName(const std::string& name, std::vector<std::string>& segments) {
  if (!name.empty() && (name[0] == '/' || name[0] == '\\')) return "absolute path";
  if (name.size() >= 2 && name[1] == ':' && ((name[0] | 0x20) >= 'a' && (name[0] | 0x20) <= 'z')) {
    return "drive letter";
  }
  if (name.find('\0') != std::string::npos) return "NUL character";
  std::size_t i = 0;
  while (i <= name.size()) {
    std::size_t j = name.find_first_of("/\\", i);
    if (j == std::string::npos) j = name.size();
    std::string seg = name.substr(i, j - i);
    if (seg == "..") return "\"..\" segment";
    if (!seg.empty() && seg != ".") segments.push_back(std::move(seg));
    i = j + 1;
  }
  return {};
}

}  // namespace cvn::sevenzip
