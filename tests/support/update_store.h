// Stores of releases for the update tests, published with the publisher's own code, and game
// folders holding one of their releases.
#pragma once

#include <map>
#include <string>

#include "Publish.h"
#include "core/update/Installed.h"
#include "core/update/Update.h"
#include "support/fixtures.h"
#include "support/http_server.h"

namespace cvn::test {

// A release's files: path -> content. A content starting with "link:" makes a link to the rest;
// a name ending in ".exe" is executable by its owner.
using Files = std::map<std::string, std::string>;

// Small pieces (256 B to 4 KiB), so that files of a few kilobytes have several.
inline constexpr update::Chunking kTestChunking{256, 1024, 4096};

void WriteFiles(const std::string& folder, const Files& files);
// The regular files and links below `folder` as Files (folders left out), less the launcher's
// record.
Files FilesIn(const std::string& folder);

// Each file's size and digest (a link's target): trees that differ print short.
std::map<std::string, std::string> Summary(const Files& files);

class UpdateStore {
 public:
  UpdateStore() = default;
  // Publishes `files` as release `version` (from a folder of its own, removed afterwards: the
  // store alone carries the releases). Fails the test on an error.
  const publish::Result& Publish(const std::string& version, const Files& files, std::size_t patchFrom = 2,
                                 std::size_t keep = 4);
  const std::string& path() const { return dir_.path(); }
  const publish::Result& release(const std::string& version) const { return releases_.at(version); }

 private:
  TempDir dir_{"store"};
  std::map<std::string, publish::Result> releases_;
};

// A game folder as an update leaves release `version` there: its files, the player's files, the
// release record, and the stamps of its files (in `stamps`).
void InstallRelease(const std::string& game, const UpdateStore& store, const std::string& version, const Files& files,
                    update::Stamps& stamps);

struct UpdateRun {
  update::UpdateOutcome outcome;
  bool movedIn = false;
};

// Brings `game` (holding `installed`, with `stamps`) to release `version`: PrepareUpdate, then the
// journalled move-in and new stamps when it built anything.
UpdateRun RunUpdate(const std::string& game, update::Source& source, const UpdateStore& store,
                    const std::string& version, const std::string& installed, update::Stamps& stamps,
                    const update::PlanOptions& plan = {});

// How a store's web server answers range requests: as a static file server does (several
// ranges: multipart/byteranges), or lying in one of the ways a broken server or cache does.
enum class RangeAnswer {
  kHonest,
  kWholeFile,   // 200 with the whole file, ranges ignored
  kMerged,      // one 206 covering every range asked for
  kWrongRange,  // each part's Content-Range names bytes one further than it carries
  kShortPart,   // the last part carries a byte less than its Content-Range says
  kOtherBytes,  // the bytes asked for, each flipped
};
HttpResponse StoreFileReply(const HttpRequest& request, const std::string& body,
                            RangeAnswer answer = RangeAnswer::kHonest);

}  // namespace cvn::test
