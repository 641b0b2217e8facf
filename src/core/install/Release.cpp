#include "core/install/Release.h"

#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/install/GameFolder.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/registry.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

std::function<void()>& StepHook() {
  static std::function<void()> hook;
  return hook;
}

void Step() {
  if (StepHook()) StepHook()();
}

// A name from a record or journal stays inside the game folder: no absolute path, drive letter,
// ".." segment or NUL.
bool InsideName(const std::string& name) {
  std::vector<std::string> parts;
  return !name.empty() && paths::SplitInside(name, parts) == paths::Inside::kYes;
}

std::string Join(const std::string& folder, std::string_view name) { return folder + "/" + std::string(name); }

bool Exists(const std::string& path) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(path, ec));
}

void RemoveFile(const std::string& path) {
  Step();
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

void Move(const std::string& from, const std::string& to) {
  Step();
  std::error_code ec;
  stdfs::create_directories(stdfs::path(to).parent_path(), ec);
  stdfs::rename(from, to, ec);
  if (ec) throw std::runtime_error("cannot move " + from + " to " + to + ": " + ec.message());
}

void RemoveTree(const std::string& path) {
  Step();
  std::error_code ec;
  stdfs::remove_all(path, ec);  // links are removed, never followed
  if (ec) throw std::runtime_error("cannot remove " + path + ": " + ec.message());
}

// Notes the game folder for the uninstaller, which removes the record, the journal and the
// staging folder with the launcher. Best effort: without it they stay, as the game does.
void NoteGameFolder(std::string folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const auto drive = paths::FromHost(folder);
  if (!drive) return;
  if (reg::CreateKey(reg::Root::kCurrentUser, kGameFolderKey)) {
    reg::SetValue(reg::Root::kCurrentUser, kGameFolderKey, kGameFolderValue, reg::StringValue(*drive));
  }
}

std::string JournalText(const std::vector<std::string>& removals) {
  return nlohmann::json{{"remove", removals}}.dump() + "\n";
}

// The move-in itself (steps 3 and 4), from what the staging folder and the journal hold.
void RunMoveIn(const std::string& gameFolder, const std::vector<std::string>& removals) {
  const std::string staging = StagingFolder(gameFolder);
  const std::string stagedRecord = Join(staging, kReleaseRecord);
  const auto text = file::ReadFile(stagedRecord);
  const std::optional<ReleaseRecord> record = text ? ParseRecord(*text) : std::nullopt;
  if (record) {
    const std::string stagedProgram = Join(staging, kGameProgram);
    if (Exists(stagedProgram)) RemoveFile(Join(gameFolder, kGameProgram));
    for (const auto& f : record->files) {
      if (f.name == kGameProgram) continue;
      const std::string from = Join(staging, f.name);
      if (Exists(from)) Move(from, Join(gameFolder, f.name));
    }
    for (const std::string& name : removals) {
      if (InsideName(name)) RemoveFile(Join(gameFolder, name));
    }
    if (Exists(stagedProgram)) Move(stagedProgram, Join(gameFolder, kGameProgram));
    Move(stagedRecord, Join(gameFolder, kReleaseRecord));
  } else if (Exists(stagedRecord)) {
    throw std::runtime_error("the staged record " + stagedRecord + " is unreadable");
  }
  // No staged record: it was moved in already, only the clean-up is left.
  RemoveFile(Join(gameFolder, kUpdateJournal));
  RemoveTree(staging);
}

}  // namespace

std::string RecordText(const ReleaseRecord& record) {
  nlohmann::json files = nlohmann::json::array();
  for (const auto& f : record.files) files.push_back({{"name", f.name}, {"size", f.size}});
  nlohmann::json doc{{"version", record.version}, {"files", std::move(files)}};
  if (!record.packageSha256.empty()) doc["packageSha256"] = record.packageSha256;
  return doc.dump(1) + "\n";
}

std::optional<ReleaseRecord> ParseRecord(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    ReleaseRecord record;
    record.version = doc.at("version").get<std::string>();
    if (doc.contains("packageSha256")) record.packageSha256 = doc.at("packageSha256").get<std::string>();
    for (const auto& f : doc.at("files")) {
      sevenzip::ExtractOptions::File file{f.at("name").get<std::string>(), f.at("size").get<std::uint64_t>()};
      if (!InsideName(file.name)) return std::nullopt;
      record.files.push_back(std::move(file));
    }
    return record;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

std::optional<ReleaseRecord> ReadRecord(const std::string& gameFolder) {
  const auto text = file::ReadFile(Join(gameFolder, kReleaseRecord));
  if (!text) return std::nullopt;
  return ParseRecord(*text);
}

bool WriteRecord(const std::string& gameFolder, const ReleaseRecord& record) {
  NoteGameFolder(gameFolder);
  return file::WriteReplacing(Join(gameFolder, kReleaseRecord), RecordText(record), file::ReplaceOptions{0644, true});
}

std::string StagingFolder(const std::string& gameFolder) {
  std::string folder = gameFolder;
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  return folder + std::string(kStagingSuffix);
}

void MoveInStagedRelease(const std::string& gameFolder, const ReleaseRecord& record) {
  const std::string staging = StagingFolder(gameFolder);
  NoteGameFolder(gameFolder);
  // 1. The staged record: what the move-in moves, and the new release's record once moved.
  Step();
  if (!file::WriteReplacing(Join(staging, kReleaseRecord), RecordText(record), file::ReplaceOptions{0644, true})) {
    throw std::runtime_error("cannot write the staged record in " + staging);
  }
  // 2. The journal: the old release's files the new one lacks.
  std::vector<std::string> removals;
  if (const auto old = ReadRecord(gameFolder)) {
    for (const auto& f : old->files) {
      bool kept = false;
      for (const auto& n : record.files) kept = kept || n.name == f.name;
      if (!kept) removals.push_back(f.name);
    }
  }
  Step();
  if (!file::WriteReplacing(Join(gameFolder, kUpdateJournal), JournalText(removals),
                            file::ReplaceOptions{0644, true})) {
    throw std::runtime_error("cannot write the update journal in " + gameFolder);
  }
  RunMoveIn(gameFolder, removals);
}

std::string FinishPendingUpdate(const std::string& gameFolder) {
  const std::string journal = Join(gameFolder, kUpdateJournal);
  const std::string staging = StagingFolder(gameFolder);
  try {
    if (const auto text = file::ReadFile(journal)) {
      std::vector<std::string> removals;
      try {
        removals = nlohmann::json::parse(*text).at("remove").get<std::vector<std::string>>();
      } catch (const nlohmann::json::exception&) {
        // Written with a rename, so never half; a journal someone else wrote deletes nothing.
      }
      RunMoveIn(gameFolder, removals);
      return "update finished";
    }
    if (Exists(staging)) {
      RemoveTree(staging);
      return "staging removed";
    }
  } catch (const std::exception& e) {
    return std::string("update not finished: ") + e.what();
  }
  return {};
}

void SetMoveInStepHookForTesting(std::function<void()> hook) { StepHook() = std::move(hook); }

}  // namespace cvn
