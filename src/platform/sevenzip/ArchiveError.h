// The one failure of the extraction kit: loading 7-Zip's library, opening an archive or writing
// what it holds. what() is a narrow (UTF-8) message for the log and the console.
#pragma once

#include <stdexcept>
#include <string>

namespace cvn {

class ArchiveError : public std::runtime_error {
 public:
  explicit ArchiveError(const std::string& message) : std::runtime_error(message) {}
};

// An extraction stopped on request (ExtractOptions::stop): no failure of the archive or the disk.
class ExtractionStopped : public ArchiveError {
 public:
  using ArchiveError::ArchiveError;
};

}  // namespace cvn
