// Shell link (".lnk") files in the published Shell Link binary format, as the Windows shell
// writes them for a shortcut to a local file: a header, link information with the target's
// local path, and the working folder among the string data.
#pragma once

#include <string_view>

namespace cvn::shelllink {

struct Link {
  std::u16string_view target;        // drive-letter path of the target file
  std::u16string_view workingFolder;  // drive-letter path; empty: none
};

// Writes the link to `linkPath` (drive-letter form), replacing a file of that name. The target's
// attributes, times and size are taken from the file when it exists. True when the whole file
// was written.
bool Save(std::u16string_view linkPath, const Link& link);

}  // namespace cvn::shelllink
