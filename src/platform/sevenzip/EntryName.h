// The names of archive entries, checked before anything is written.
#pragma once

#include <string>
#include <vector>

namespace cvn::sevenzip {

// Splits an entry name into its folder names, put in `segments` (emptied first). Both '/' and '\' separate
// (a Windows-made archive may carry either); empty and "." names are dropped. Refuses names that
// would leave the output folder: absolute names, drive letters, ".." segments, and a NUL
// character (the file system would end the name there). Returns an empty text when the name is
// acceptable, else why not. Pure: no file is looked at.
std::string SplitEntryName(const std::string& name, std::vector<std::string>& segments);

}  // namespace cvn::sevenzip
