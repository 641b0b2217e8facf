// What the launcher installed in the game folder, and the update that brings the game folder from
// one release to another without ever leaving it half done.
//
// With a release name in the configuration, every install leaves a record in the game folder:
// the name, the package digest when there is one, and the files the package wrote with their
// sizes. An update extracts the new package into a staging folder beside the game folder, then
// moves it in under a journal:
//
//   1. the staged record (the new release's) is written into the staging folder;
//   2. the journal is written into the game folder: while it is there the move-in is unfinished,
//      whatever else the folder holds, and the next start finishes it before anything else;
//   3. the game program is removed from the game folder, the staged files are moved in (the game
//      program last), files of the old record the new package lacks are deleted;
//   4. the record is moved in, the journal removed, then the staging folder.
//
// Every step can be repeated: a file already moved is no longer in the staging folder, a file
// already deleted is gone. Files that neither release installed are never touched, and neither
// is a file of the old release that changed since it was installed (another size than its
// record says): it is kept, with a record in the log. The record is moved in only when every file
// it lists is in the game folder; a record that lists a missing file does not count as the
// installed release.
//
// The record and the journal are the launcher's alone: a package of a named release that holds
// either name is refused (see kControlFiles), and a journal is acted on only in the form the
// launcher writes, naming only files of the old release.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sevenzip/SevenZip.h"

namespace cvn {

// The record's file name in the game folder.
inline constexpr std::string_view kReleaseRecord = ".cvn-release.json";
// The journal's file name in the game folder.
inline constexpr std::string_view kUpdateJournal = ".cvn-update.json";
// The staging folder's name: the game folder's own with this appended (same parent folder, so
// the same file system and every move a rename).
inline constexpr std::string_view kStagingSuffix = ".staging";
// The names in the game folder that no package of a named release may hold (the staging folder
// lies beside the game folder, where no entry reaches).
inline const std::vector<std::string> kControlFiles = {std::string(kReleaseRecord), std::string(kUpdateJournal)};

// Where a launcher that installs named releases notes the game folder (drive-letter form, text),
// so that the uninstaller can remove what the launcher's updates keep there.
inline constexpr std::u16string_view kGameFolderKey = u"SOFTWARE\\vexa\\cvn";
inline constexpr std::u16string_view kGameFolderValue = u"GameFolder";

struct ReleaseRecord {
  std::string version;
  std::string packageSha256;  // lower case, or empty
  std::vector<sevenzip::ExtractOptions::File> files;
};

// The record's bytes, and back. Reading refuses anything but what RecordText writes (names that
// would leave the game folder included): nullopt.
std::string RecordText(const ReleaseRecord& record);
std::optional<ReleaseRecord> ParseRecord(std::string_view text);

// The game folder's record (host path of the game folder); nullopt when missing or unreadable.
std::optional<ReleaseRecord> ReadRecord(const std::string& gameFolder);
// Writes the record with a temporary and a rename. False on failure. It and the move-in also
// note the game folder for the uninstaller (the current user's registry).
bool WriteRecord(const std::string& gameFolder, const ReleaseRecord& record);

std::string StagingFolder(const std::string& gameFolder);

// Whether every file `record` lists is in the game folder (a link counts as itself). When one is
// missing, the log says how many and which first.
bool ReleaseIsWhole(const std::string& gameFolder, const ReleaseRecord& record);
// Throws std::runtime_error unless every file `record` lists is in the game folder: before the
// record of a fresh install is written.
void CheckReleaseIsWhole(const std::string& gameFolder, const ReleaseRecord& record);

// Any thread. Steps 1 to 4 above, after the new package was extracted into the staging folder
// and `record` lists its files. Throws std::runtime_error when a step fails (the journal stays:
// the next start tries again).
void MoveInStagedRelease(const std::string& gameFolder, const ReleaseRecord& record);

// Main thread at start-up, before the game folder is looked at. Finishes a move-in a killed
// launcher left (the journal is there), and removes a staging folder left without a journal (an
// update killed before its move-in: the game folder still holds the old release). Returns a
// record for the log ("update finished", "staging removed") or empty when there was nothing.
std::string FinishPendingUpdate(const std::string& gameFolder);

// Tests: called before each step of the move-in that changes a file; a throw there stands for
// the process ending at that point.
void SetMoveInStepHookForTesting(std::function<void()> hook);

}  // namespace cvn
