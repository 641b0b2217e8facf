// The release manifest's reader: any text is refused or read into a manifest whose paths stay
// in the game folder and whose pieces add up; what is read writes back to text that reads the
// same. The stamps reader rides along: its text comes from the same disk.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "core/update/Installed.h"
#include "core/update/Manifest.h"
#include "platform/paths.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const cvn::update::ManifestResult read = cvn::update::ParseManifest(text);
  if (read.manifest) {
    for (const auto& f : read.manifest->files) {
      std::vector<std::string> names;
      if (cvn::paths::SplitInside(f.path, names) != cvn::paths::Inside::kYes) std::abort();
      std::uint64_t sum = 0;
      for (const auto p : f.pieces) sum += read.manifest->pieces.at(p).size;
      if (!f.isLink() && sum != f.size) std::abort();
    }
    const std::string again = cvn::update::ManifestText(*read.manifest);
    const cvn::update::ManifestResult reread = cvn::update::ParseManifest(again);
    if (!reread.manifest || cvn::update::ManifestText(*reread.manifest) != again) std::abort();
  }
  if (const auto stamps = cvn::update::ParseStamps(text)) {
    const auto again = cvn::update::ParseStamps(cvn::update::StampsText(*stamps));
    if (!again || again->files != stamps->files) std::abort();
  }
  return 0;
}
