#include "uninstaller/Uninstaller.h"

#include <cstdio>

#include "platform/batch.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/shell.h"
#include "platform/text.h"

namespace cvn::uninstaller {
namespace {

constexpr std::u16string_view kShellFoldersKey =
    u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
constexpr std::u16string_view kDesktopValue = u"Desktop";
constexpr std::u16string_view kBatchFile = u".\\DeleteBat.bat";
constexpr std::u16string_view kBatchParameters = u"DeleteBat.bat";
constexpr std::u16string_view kDisplayName = u"Corvane";
constexpr std::size_t kLookupBytes = 518;

// The folder that holds the running uninstaller, in drive-letter form. The batch file is written
// and run there, whatever the current folder is, so that its names ("cvn", "uninst.exe") can
// only ever mean the installation's own files. Nothing when that folder has no exact
// drive-letter form: a name with a backslash ("x\..\..") would be read as another folder.
std::optional<std::u16string> OwnFolder() {
  const std::optional<std::u16string> module = fs::ModuleFileName();
  if (!module) return std::nullopt;
  const std::size_t slash = module->find_last_of(u"\\/");
  if (slash == std::u16string::npos) return std::nullopt;
  if (slash == 2) return module->substr(0, 3);  // a drive's root: "Z:\"
  return module->substr(0, slash);
}

// The desktop folder as it stands inside the shortcut line's double quotes. Windows names hold
// no double quote or percent sign that a batch file would read otherwise; here a folder may. A
// percent sign is doubled, and a double quote is written as "^"": the quoted text ends, ^" is a
// plain double quote, and the quoted text goes on. Folders without either come out unchanged.
std::u16string QuotedForBatch(std::u16string_view folder) {
  std::u16string out;
  for (char16_t c : folder) {
    if (c == u'"') {
      out += u"\"^\"\"";
    } else if (c == u'%') {
      out += u"%%";
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string BatchFormA(std::u16string_view desktopFolder) {
  const std::u16string text =
      u"@ echo off \n"
      u" timeout /t 1 /nobreak \n"
      u" \n"
      u" del /F /S /Q  cvn \n"
      u" rd /S /Q  cvn \n"
      u"  del /F /S /Q  cvn_lx.exe \n"
      u" del /F /S /Q  uninst.exe \n"
      u" del /F /S /Q  \"" +
      QuotedForBatch(desktopFolder) + u"\\" + std::u16string(kDisplayName) +
      u".lnk\"\n"
      u" del %0";
  // Formatted into a buffer of 1024 units, then written in text mode: "\n" becomes CR LF.
  std::string out;
  for (char c : text::Narrow(text::FitBuffer(text, 1024))) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

std::string BatchFormB() {
  return "@ echo off \r\n"
         " timeout /t 2 /nobreak\r\n"
         " del /F /S /Q  cvn \r\n"
         " rd /S /Q  cvn \r\n"
         " del /F /S /Q  cvn_lx.exe \r\n"
         " del /F /S /Q  uninst.exe \r\n"
         " del /F /S /Q  \"%userprofile%\\Desktop\\Corvane.lnk\" \r\n"
         " del %0";
}

std::optional<std::u16string> ReadDesktopFolder() {
  const auto value = reg::GetValue(reg::Root::kCurrentUser, kShellFoldersKey, kDesktopValue);
  if (!value) return std::nullopt;
  // Only text answers: the lookup would hand other types' bytes over as they are, and the
  // batch file would name a shortcut in a folder made of those bytes.
  auto folder = reg::AsString(*value);
  if (!folder) return std::nullopt;
  if (value->type == reg::kExpandSz) folder = reg::ExpandEnvironmentStrings(*folder);
  if ((folder->size() + 1) * 2 > kLookupBytes) return std::nullopt;
  // A line end or other control character would end the batch file's line inside the name and
  // make the rest of it a command of its own.
  for (char16_t c : *folder) {
    if (c < 0x20) return std::nullopt;
  }
  return folder;
}

namespace {

// A noted path outside the installation folder: text, "X:\name" (the batch interpreter takes
// nothing else for a path outside its folder) that fits the lookup's buffer, with no control
// character (a line end would make the rest of the name a command of its own).
std::optional<std::u16string> ReadNotedPath(std::u16string_view valueName) {
  const auto value = reg::GetValue(reg::Root::kCurrentUser, kGameFolderKey, valueName);
  if (!value) return std::nullopt;
  auto path = reg::AsString(*value);
  if (!path || path->size() < 4 || (path->size() + 1) * 2 > kLookupBytes) return std::nullopt;
  const auto drive = static_cast<char16_t>((*path)[0] | 0x20);
  if (drive < u'a' || drive > u'z' || (*path)[1] != u':' || ((*path)[2] != u'\\' && (*path)[2] != u'/'))
    return std::nullopt;
  for (char16_t c : *path) {
    if (c < 0x20) return std::nullopt;
  }
  return path;
}

}  // namespace

std::optional<std::u16string> ReadGameFolder() {
  auto folder = ReadNotedPath(kGameFolderValue);
  // A trailing separator would make "<folder>.staging" a folder inside the game folder.
  if (!folder || folder->back() == u'\\' || folder->back() == u'/') return std::nullopt;
  return folder;
}

std::vector<std::u16string> ReadDesktopEntries() {
  std::vector<std::u16string> entries;
  for (const std::u16string_view name : {kMenuEntryValue, kDesktopEntryValue}) {
    auto entry = ReadNotedPath(name);
    if (!entry) continue;
    // A ".desktop" file and nothing else: the batch interpreter deletes no other kind out there.
    const std::string last = text::AsciiLower(text::Narrow(paths::FileNamePart(*entry)));
    if (last.size() > 8 && last.ends_with(".desktop")) entries.push_back(std::move(*entry));
  }
  return entries;
}

std::string WithDesktopEntryLines(const std::string& batch, const std::vector<std::u16string>& entries) {
  std::string lines;
  for (const auto& entry : entries) lines += " del /F /Q  \"" + text::Narrow(QuotedForBatch(entry)) + "\" \r\n";
  const std::size_t last = batch.rfind("\r\n") + 2;  // both forms end with " del %0" after a CR LF
  return batch.substr(0, last) + lines + batch.substr(last);
}

std::string WithGameFolderLines(const std::string& batch, std::u16string_view gameFolder) {
  const std::string game = text::Narrow(QuotedForBatch(gameFolder));
  const std::size_t last = batch.rfind("\r\n") + 2;  // both forms end with " del %0" after a CR LF
  return batch.substr(0, last) + " del /F /Q  \"" + game + "\\.cvn-release.json\" \r\n" + " del /F /Q  \"" + game +
         "\\.cvn-update.json\" \r\n" + " rd /S /Q  \"" + game + ".staging\" \r\n" + batch.substr(last);
}

std::string MakeBatch() {
  std::string batch = BatchFormB();
  if (const auto desktop = ReadDesktopFolder()) batch = BatchFormA(*desktop);
  if (const auto game = ReadGameFolder()) batch = WithGameFolderLines(batch, *game);
  if (const auto entries = ReadDesktopEntries(); !entries.empty()) batch = WithDesktopEntryLines(batch, entries);
  return batch;
}

int Run() {
  file::FailWritesPastSizeLimit();
  // A folder the drive-letter form would read as another folder: touch nothing at all.
  const std::optional<std::u16string> folder = OwnFolder();
  if (!folder) {
    const std::string host = fs::ModuleHostPath();
    std::fprintf(stderr,
                 "uninst.exe: its folder has no drive-letter form (%s: %s); nothing was removed. Move the "
                 "installation folder's files elsewhere to remove them by hand.\n",
                 host.c_str(), paths::WhyNoDriveForm(host).c_str());
    return -1;
  }

  // The uninstall registration. No part of the launcher creates it; deleting a missing key
  // changes nothing. (Windows is also told that file associations changed: there is no
  // association cache here to tell.)
  const std::u16string uninstallKey = res::LoadString(104);
  if (!uninstallKey.empty()) reg::DeleteKey(reg::Root::kCurrentUser, uninstallKey);

  const std::string batch = MakeBatch();
  batch::WriteBatchFile(*folder + u"\\DeleteBat.bat", batch);  // unwritable: an older one may still run

  // So that this process ends before the batch file's wait is over. (Windows' shell is told here
  // that the uninstaller's file is deleted: nothing here caches it.)
  shell::RaiseToRealtimePriority();
  shell::ShellOpen(u"open", kBatchFile, kBatchParameters, *folder, shell::kHide);
  return -1;
}

}  // namespace cvn::uninstaller
