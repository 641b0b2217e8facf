#include "core/install/Release.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <system_error>

#include "core/install/GameFolder.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "util/log.h"

namespace cvn {
namespace {

namespace stdfs = std::filesystem;

// The records keep the source name of the install's other records.
constexpr const char* kSource = "MainDlg";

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

// The removals of a journal in exactly the form JournalText gives; nothing for any other text.
std::optional<std::vector<std::string>> ParseJournal(std::string_view text) {
  try {
    const nlohmann::json doc = nlohmann::json::parse(text);
    if (!doc.is_object() || doc.size() != 1) return std::nullopt;
    auto removals = doc.at("remove").get<std::vector<std::string>>();
    if (JournalText(removals) != text) return std::nullopt;
    return removals;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// The names of the files `record` lists that are not in the game folder.
std::vector<std::string> MissingFiles(const std::string& gameFolder, const ReleaseRecord& record) {
  std::vector<std::string> missing;
  for (const auto& f : record.files) {
    if (!Exists(Join(gameFolder, f.name))) missing.push_back(f.name);
  }
  return missing;
}

std::string Lacking(const ReleaseRecord& record, const std::vector<std::string>& missing) {
  return "release " + record.version + " lacks " + std::to_string(missing.size()) + " of its " +
         std::to_string(record.files.size()) + " files (" + missing.front() + (missing.size() > 1 ? ", ..." : "") + ")";
}

// How the file at `path` differs from the one of `size` bytes the old release installed there,
// or empty when it does not (or is gone). A link's size is its target's length, as recorded.
std::string HowChanged(const std::string& path, std::uint64_t size) {
  std::error_code ec;
  const stdfs::file_status status = stdfs::symlink_status(path, ec);
  if (ec || !stdfs::exists(status)) return {};
  std::uint64_t now = 0;
  if (stdfs::is_symlink(status)) {
    now = stdfs::read_symlink(path, ec).string().size();
  } else if (stdfs::is_regular_file(status)) {
    now = stdfs::file_size(path, ec);
  } else {
    return "no longer a file";
  }
  if (ec || now == size) return {};
  return std::to_string(now) + " bytes, " + std::to_string(size) + " installed";
}

// Removes a file of the old release that the new one lacks, unless it changed since the old
// release installed it.
void RemoveOldFile(const std::string& gameFolder, const std::string& name, const ReleaseRecord& old) {
  const auto listed = std::find_if(old.files.begin(), old.files.end(), [&](const auto& f) { return f.name == name; });
  if (listed == old.files.end()) return;
  const std::string path = Join(gameFolder, name);
  if (const std::string how = HowChanged(path, listed->size); !how.empty()) {
    LogInfo(kSource, 429, "update keeps " + name + ": changed since it was installed (" + how + ")");
    return;
  }
  RemoveFile(path);
}

// Why the journal `text` is not one the launcher wrote for the move-in at hand, or empty when it
// is: the launcher's form, and while the staged record is there (the removals are still to come)
// only files the game folder's record, `old`, lists. Written with a rename, a journal is never
// half.
std::string WhyNotOurJournal(std::string_view text, const ReleaseRecord& old, const std::string& staging) {
  const auto removals = ParseJournal(text);
  if (!removals) return "not in the launcher's form";
  if (!Exists(Join(staging, kReleaseRecord))) return {};
  for (const std::string& name : *removals) {
    const bool listed = std::any_of(old.files.begin(), old.files.end(), [&](const auto& f) { return f.name == name; });
    if (!listed) return "it names " + name + ", which the installed release does not list";
  }
  return {};
}

// The move-in itself (steps 3 and 4), from what the staging folder and the journal hold; `old`
// is the game folder's record before the move-in (empty when it had none).
void RunMoveIn(const std::string& gameFolder, const std::vector<std::string>& removals, const ReleaseRecord& old) {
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
      if (InsideName(name)) RemoveOldFile(gameFolder, name, old);
    }
    if (Exists(stagedProgram)) Move(stagedProgram, Join(gameFolder, kGameProgram));
    // Another launcher's update of the same folder may have taken files away meanwhile: a record
    // that lists a missing file would pass for the whole release.
    if (const auto missing = MissingFiles(gameFolder, *record); !missing.empty()) {
      throw std::runtime_error(Lacking(*record, missing));
    }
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

bool ReleaseIsWhole(const std::string& gameFolder, const ReleaseRecord& record) {
  const auto missing = MissingFiles(gameFolder, record);
  if (!missing.empty()) LogInfo(kSource, 430, Lacking(record, missing));
  return missing.empty();
}

void CheckReleaseIsWhole(const std::string& gameFolder, const ReleaseRecord& record) {
  if (const auto missing = MissingFiles(gameFolder, record); !missing.empty()) {
    throw std::runtime_error("cannot write the release record in " + gameFolder + ": " + Lacking(record, missing));
  }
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
  const ReleaseRecord old = ReadRecord(gameFolder).value_or(ReleaseRecord{});
  for (const auto& f : old.files) {
    bool kept = false;
    for (const auto& n : record.files) kept = kept || n.name == f.name;
    if (!kept) removals.push_back(f.name);
  }
  Step();
  if (!file::WriteReplacing(Join(gameFolder, kUpdateJournal), JournalText(removals),
                            file::ReplaceOptions{0644, true})) {
    throw std::runtime_error("cannot write the update journal in " + gameFolder);
  }
  RunMoveIn(gameFolder, removals, old);
}

namespace {

// Whether `entry` is a temporary the launcher writes `name` through (file::WriteReplacing: "." +
// name + "." + 12 letters and digits + ".tmp"), which a launcher killed while writing leaves.
bool IsTemporaryOf(std::string_view entry, std::string_view name) {
  constexpr std::size_t kRandom = 12;
  const std::string head = "." + std::string(name) + ".";
  if (entry.size() != head.size() + kRandom + 4 || !entry.starts_with(head) || !entry.ends_with(".tmp")) return false;
  const std::string_view random = entry.substr(head.size(), kRandom);
  return std::all_of(random.begin(), random.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

// The record's and the journal's temporaries a killed launcher left in the game folder.
void RemoveLeftTemporaries(const std::string& gameFolder) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(gameFolder, ec)) {
    const std::string entry = e.path().filename().string();
    if (IsTemporaryOf(entry, kUpdateJournal) || IsTemporaryOf(entry, kReleaseRecord)) {
      std::filesystem::remove(e.path(), ec);
    }
  }
}

}  // namespace

std::string FinishPendingUpdate(const std::string& gameFolder) {
  const std::string journal = Join(gameFolder, kUpdateJournal);
  const std::string staging = StagingFolder(gameFolder);
  try {
    RemoveLeftTemporaries(gameFolder);
    if (const auto text = file::ReadFile(journal)) {
      const ReleaseRecord old = ReadRecord(gameFolder).value_or(ReleaseRecord{});
      if (const std::string why = WhyNotOurJournal(*text, old, staging); !why.empty()) {
        // Not the launcher's: it is left as it is and deletes nothing. A staging folder beside
        // it is of no use without a journal.
        if (!Exists(staging)) return "update journal ignored: " + why;
        RemoveTree(staging);
        return "update journal ignored: " + why + "; staging removed";
      }
      RunMoveIn(gameFolder, *ParseJournal(*text), old);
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
