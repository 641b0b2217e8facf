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
    if (content.starts_with("link:")) {
      stdfs::create_directories(stdfs::path(full).parent_path());
      stdfs::create_symlink(content.substr(5), full);
    } else {
      WriteFile(full, content);
      if (path.ends_with(".exe")) stdfs::permissions(full, stdfs::perms::owner_exec, stdfs::perm_options::add);
    }
  }
}

Files FilesIn(const std::string& folder) {
  Files files;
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
    summary[path] = std::to_string(content.size()) + " bytes, " + sha.Hex().substr(0, 16);
  }
  return summary;
}

const publish::Result& UpdateStore::Publish(const std::string& version, const Files& files, std::size_t patchFrom,
                                            std::size_t keep) {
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
  EXPECT_EQ(result.error, "");
  return releases_[version] = std::move(result);
}

void InstallRelease(const std::string& game, const UpdateStore& store, const std::string& version, const Files& files,
                    update::Stamps& stamps) {
  WriteFiles(game, files);
  const publish::Result& r = store.release(version);
  ASSERT_TRUE(WriteRecord(game, update::RecordOf(r.manifest)));
  stamps = update::TakeStamps(game, r.manifest, r.manifestSha256);
}

UpdateRun RunUpdate(const std::string& game, update::Source& source, const UpdateStore& store,
                    const std::string& version, const std::string& installed, update::Stamps& stamps,
                    const update::PlanOptions& plan) {
  const publish::Result& target = store.release(version);
  const update::Manifest* known = installed.empty() ? nullptr : &store.release(installed).manifest;
  update::UpdateRequest request{game, target.manifestName, target.manifestSha256, {known, &stamps}, plan, {}};
  UpdateRun run{update::PrepareUpdate(source, request), false};
  const auto road = run.outcome.plan.road;
  if (run.outcome.error.empty() && (road == update::Road::kPatch || road == update::Road::kPieces)) {
    MoveInStagedRelease(game, update::RecordOf(*run.outcome.manifest));
    stamps = update::TakeStamps(game, *run.outcome.manifest, target.manifestSha256);
    run.movedIn = true;
  }
  return run;
}

}  // namespace cvn::test
