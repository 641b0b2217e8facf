/*
 * Turns paths::SplitInside's verdict on an entry name into the reason it is refused, or an empty
 * text when the name is accepted.
 */
#include "platform/sevenzip/EntryName.h"

#include "platform/paths.h"

namespace cvn::sevenzip {

std::string SplitEntryName(const std::string& name, std::vector<std::string>& segments) {
  switch (paths::SplitInside(name, segments)) {
    case paths::Inside::kYes: return {};
    case paths::Inside::kAbsolute: return "absolute path";
    case paths::Inside::kDriveLetter: return "drive letter";
    case paths::Inside::kParent: return "\"..\" segment";
    case paths::Inside::kNul: return "NUL character";
  }
  // Reached only if SplitInside returns a value no case above names.
  return "unknown";
}

}  // namespace cvn::sevenzip
