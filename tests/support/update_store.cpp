/*
 * Helpers for update tests: writing and reading release trees as path-to-content maps, publishing
 * them into a temporary store with the publisher's code, laying a release into a game folder with
 * its record and stamps, running an update end to end, and answering HTTP range requests for store
 * files honestly or in deliberately wrong ways. Publish keeps each result by version, and
 * InstallRelease and RunUpdate look releases up there, so a version must be published before
 * either uses it.
 */
#include "support/update_store.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "core/install/Release.h"
#include "core/update/Apply.h"
#include "net/Sha256.h"
#include "support/archives.h"

namespace cvn::test {

namespace stdfs = std::filesystem;

void WriteFiles(const std::string& folder, const Files& files) {
  for (const auto& [path, content] : files) {
    const std::string full = folder + "/" + path;
    // "link:../a" makes a symbolic link whose target is "../a", the text after the five-character
    // prefix; its parent folders are created here first.
    if (content.starts_with("link:")) {
      stdfs::create_directories(stdfs::path(full).parent_path());
      stdfs::create_symlink(content.substr(5), full);
    } else {
      WriteFile(full, content);
      // Only the owner's execute bit is added; the other permission bits stay as WriteFile left
      // them.
      if (path.ends_with(".exe")) stdfs::permissions(full, stdfs::perms::owner_exec, stdfs::perm_options::add);
    }
  }
}

Files FilesIn(const std::string& folder) {
  Files files;
  // Links are recorded as links and not followed: the iterator does not descend through directory
  // links by default, and is_symlink checks the entry itself.
  for (auto it = stdfs::recursive_directory_iterator(folder); it != stdfs::recursive_directory_iterator(); ++it) {
    const std::string rel = it->path().lexically_relative(folder).string();
    if (it->is_symlink()) {
      files[rel] = "link:" + stdfs::read_symlink(it->path()).string();
    } else if (!it->is_directory() && rel != kReleaseRecord) {
      files[rel] = ReadFile(it->path().string());
    }
  }
  return files;
}

std::map<std::string, std::string> Summary(const Files& files) {
  std::map<std::string, std::string> summary;
  for (const auto& [path, content] : files) {
    if (content.starts_with("link:")) {
      summary[path] = content;
      continue;
    }
    Sha256 sha;
    sha.Update(content);
    // Example: a 5-byte file gives "5 bytes, " followed by the first 16 hex digits of its SHA-256.
    summary[path] = std::to_string(content.size()) + " bytes, " + sha.Hex().substr(0, 16);
  }
  return summary;
}

const publish::Result& UpdateStore::Publish(const std::string& version, const Files& files, std::size_t patchFrom,
                                            std::size_t keep) {
  // The folder is removed when Publish returns, so later steps can read the release only from the
  // store.
  TempDir folder("release");
  WriteFiles(folder.path(), files);
  publish::Options options;
  options.folder = folder.path();
  options.store = dir_.path();
  options.version = version;
  options.baseUrl = "http://127.0.0.1:1/store/";
  options.patchFrom = patchFrom;
  options.keep = keep;
  options.level = 3;
  options.chunking = kTestChunking;
  options.sevenZip = kSevenZipTool;
  publish::Result result = publish::PublishRelease(options);
  // EXPECT_EQ records the failure but goes on, so the result is stored even when publishing
  // failed.
  EXPECT_EQ(result.error, "");
  // Publishing a version again replaces its earlier result; the returned reference stays valid
  // while the store lives, since map elements do not move.
  return releases_[version] = std::move(result);
}

void InstallRelease(const std::string& game, const UpdateStore& store, const std::string& version, const Files& files,
                    update::Stamps& stamps) {
  WriteFiles(game, files);
  const publish::Result& r = store.release(version);
  // ASSERT_TRUE returns from this function on failure, leaving stamps unchanged.
  ASSERT_TRUE(WriteRecord(game, update::RecordOf(r.manifest)));
  stamps = update::TakeStamps(game, r.manifest, r.manifestSha256);
}

UpdateRun RunUpdate(const std::string& game, update::Source& source, const UpdateStore& store,
                    const std::string& version, const std::string& installed, update::Stamps& stamps,
                    const update::PlanOptions& plan) {
  const publish::Result& target = store.release(version);
  // An empty installed passes no known manifest; otherwise installed must already be published,
  // since release() uses map::at, which throws for an unknown version.
  const update::Manifest* known = installed.empty() ? nullptr : &store.release(installed).manifest;
  update::UpdateRequest request{game, target.manifestName, target.manifestSha256, {known, &stamps}, plan, {}};
  UpdateRun run{update::PrepareUpdate(source, request), false};
  const auto road = run.outcome.plan.road;
  // Only a successful plan on the patch or pieces road has staged files to move in; any other road
  // or an error leaves the game folder and stamps untouched and movedIn false.
  if (run.outcome.error.empty() && (road == update::Road::kPatch || road == update::Road::kPieces)) {
    MoveInStagedRelease(game, update::RecordOf(*run.outcome.manifest));
    stamps = update::TakeStamps(game, *run.outcome.manifest, target.manifestSha256);
    run.movedIn = true;
  }
  return run;
}

namespace {

// "bytes=a-b,c-d" as [first, last] pairs; empty when it is not that.
std::vector<std::pair<std::size_t, std::size_t>> AskedRanges(const HttpRequest& request, std::size_t size) {
  std::vector<std::pair<std::size_t, std::size_t>> ranges;
  const auto it = request.headers.find("range");
  // Header names are looked up in lower case.
  if (it == request.headers.end() || !it->second.starts_with("bytes=")) return ranges;
  std::string_view rest = std::string_view(it->second).substr(6);
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view one = rest.substr(0, comma);
    const std::size_t dash = one.find('-');
    // One piece without a dash drops every range, so the file is answered whole.
    if (dash == std::string_view::npos) return {};
    const std::size_t first = std::stoull(std::string(one.substr(0, dash)));
    // Example: with a 1000-byte body, "bytes=0-99,900-1200" gives [0,99] and [900,999], the last
    // end clamped to size - 1.
    const std::size_t last =
        std::min(size - 1, static_cast<std::size_t>(std::stoull(std::string(one.substr(dash + 1)))));
    ranges.emplace_back(first, last);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ranges;
}

// Example: 0, 99 and 1000 give "bytes 0-99/1000".
std::string RangeHeader(std::size_t first, std::size_t last, std::size_t size) {
  return "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" + std::to_string(size);
}

}  // namespace

HttpResponse StoreFileReply(const HttpRequest& request, const std::string& body, RangeAnswer answer) {
  const auto ranges = AskedRanges(request, body.size());
  // No usable Range header, or kWholeFile, gives the plain 200 answer with the whole body.
  if (ranges.empty() || answer == RangeAnswer::kWholeFile) return HttpServer::File(request, body, false);
  HttpResponse r;
  r.status = 206;
  r.reason = "Partial Content";
  // One range's bytes as the answer gives them, and the Content-Range it names for them.
  const auto part = [&](std::size_t first, std::size_t last, bool lastPart) {
    std::string bytes = body.substr(first, last - first + 1);
    // The bytes stay those asked for; only the label shifts, e.g. bytes 0-99 are named "bytes
    // 1-100/size".
    if (answer == RangeAnswer::kWrongRange) ++first, ++last;
    if (answer == RangeAnswer::kShortPart && lastPart) bytes.pop_back();
    if (answer == RangeAnswer::kOtherBytes) {
      // Each byte is bitwise inverted, so length and Content-Range stay right while every byte
      // differs.
      for (char& c : bytes) c = static_cast<char>(~c);
    }
    return std::pair{bytes, RangeHeader(first, last, body.size())};
  };
  // Merged spans from the first range's start to the last range's end, e.g. [0,99] and [900,999]
  // become one part 0-999 including the gap; a single range is sent the same way, as one 206 with
  // its Content-Range.
  if (answer == RangeAnswer::kMerged || ranges.size() == 1) {
    auto [bytes, range] = part(ranges.front().first, ranges.back().second, true);
    r.headers = {{"Content-Range", range}};
    r.body = std::move(bytes);
    return r;
  }
  // Each part starts with CRLF, "--" and the boundary, then its own headers; the body closes with
  // "--boundary--".
  const std::string boundary = "CVN_TEST_BOUNDARY";
  r.headers = {{"Content-Type", "multipart/byteranges; boundary=" + boundary}};
  for (std::size_t i = 0; i < ranges.size(); ++i) {
    const auto [bytes, range] = part(ranges[i].first, ranges[i].second, i + 1 == ranges.size());
    r.body += "\r\n--" + boundary + "\r\nContent-Type: application/octet-stream\r\nContent-Range: " + range +
              "\r\n\r\n" + bytes;
  }
  r.body += "\r\n--" + boundary + "--\r\n";
  return r;
}

}  // namespace cvn::test
