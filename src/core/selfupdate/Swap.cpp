#include "core/selfupdate/Swap.h"

#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "core/selfupdate/LauncherFile.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/text.h"

namespace cvn::selfupdate {
namespace {

namespace stdfs = std::filesystem;

constexpr std::u16string_view kPendingValue = u"Pending";
constexpr std::u16string_view kFailedValue = u"Failed";

std::optional<std::string> ReadText(std::u16string_view name) {
  const auto value = reg::GetValue(reg::Root::kLocalMachine, kStateKey, name);
  const auto text = value ? reg::AsString(*value) : std::nullopt;
  if (!text) return std::nullopt;
  return text::Narrow(*text);
}

bool WriteText(std::u16string_view name, const std::string& text) {
  return (reg::KeyExists(reg::Root::kLocalMachine, kStateKey) || reg::CreateKey(reg::Root::kLocalMachine, kStateKey)) &&
         reg::SetValue(reg::Root::kLocalMachine, kStateKey, name, reg::StringValue(text::Widen(text)));
}

void ForgetPending() { reg::DeleteValue(reg::Root::kLocalMachine, kStateKey, kPendingValue); }

// "<path>: <the system's reason>".
std::string Why(const std::string& path, const std::error_code& ec) { return path + ": " + ec.message(); }

// Reads "<name>=<digits>" at the front of `text` and what follows it.
template <class Number>
bool TakeNumber(std::string_view& text, std::string_view name, Number& number) {
  if (!text.starts_with(name)) return false;
  text.remove_prefix(name.size());
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (ec != std::errc() || end == text.data()) return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The installed copy kept under the previous copy's name: a second name of the same file, or
// where the file system has no second names, a copy flushed to the disk.
std::error_code KeepPrevious(const Files& files) {
  std::error_code ec;
  stdfs::create_hard_link(files.installed, files.previous, ec);
  if (!ec) return ec;
  const auto bytes = file::ReadFile(files.installed);
  const auto mode = stdfs::status(files.installed, ec).permissions();
  if (ec) return ec;
  if (!bytes || !file::WriteReplacing(files.previous, *bytes, {.mode = static_cast<mode_t>(mode), .sync = true})) {
    return std::error_code(errno, std::generic_category());
  }
  return {};
}

// The new file gets the installed copy's permission bits and reaches the disk before any name
// points at it.
std::error_code PrepareFresh(const Files& files) {
  std::error_code ec;
  const auto mode = stdfs::status(files.installed, ec).permissions();
  if (!ec) stdfs::permissions(files.fresh, mode, stdfs::perm_options::replace, ec);
  if (!ec && !file::Sync(files.fresh)) ec = std::error_code(errno, std::generic_category());
  return ec;
}

// The previous copy renamed over the installed one, `failed` remembered first (so that a start
// killed midway finishes the restore, not the build). Empty when done, else why not.
std::string Restore(const std::string& installed, const std::string& previous, std::uint32_t failed) {
  // Without the note the restore still matters more: the player gets the build that runs.
  WriteText(kFailedValue, std::to_string(failed));
  std::error_code ec;
  stdfs::rename(previous, installed, ec);
  if (ec) return Why(installed, ec);
  file::Sync(file::FolderOf(installed));
  ForgetPending();
  return {};
}

std::string Build(std::uint32_t build) { return "launcher build " + std::to_string(build); }

// A recovery that only has something to say.
Recovery Said(std::string record) {
  Recovery recovery;
  recovery.record = std::move(record);
  return recovery;
}

}  // namespace

std::string FormatPending(const Pending& pending) {
  return "build=" + std::to_string(pending.build) + " previous=" + std::to_string(pending.previous) +
         " pid=" + std::to_string(pending.pid) + " copy=" + pending.copy;
}

std::optional<Pending> ParsePending(std::string_view text) {
  Pending pending;
  if (!TakeNumber(text, "build=", pending.build) || !TakeNumber(text, " previous=", pending.previous) ||
      !TakeNumber(text, " pid=", pending.pid) || !text.starts_with(" copy=") || text.size() == 6) {
    return std::nullopt;
  }
  pending.copy = std::string(text.substr(6));
  return pending;
}

std::optional<Pending> ReadPending() {
  const auto text = ReadText(kPendingValue);
  return text ? ParsePending(*text) : std::nullopt;
}

std::optional<std::uint32_t> ReadFailedBuild() {
  const auto text = ReadText(kFailedValue);
  return text ? ParseBuild(*text) : std::nullopt;
}

std::string Swap(const Files& files, std::uint32_t build, std::uint32_t previous, const StepWatch& watch) {
  const auto step = [&](SwapStep s) {
    if (watch) watch(s);
  };
  const auto copy = paths::FromHost(files.installed);
  if (!copy) return files.installed + " has no drive-letter form";
  std::error_code ec;
  stdfs::remove(files.previous, ec);
  if (ec) return Why(files.previous, ec);
  step(SwapStep::kOldPreviousRemoved);
  ec = KeepPrevious(files);
  if (ec) return Why(files.previous, ec);
  step(SwapStep::kPreviousKept);
  ec = PrepareFresh(files);
  if (ec) return Why(files.fresh, ec);
  const Pending pending{build, previous, process::OwnId(), text::Narrow(*copy)};
  if (!WriteText(kPendingValue, FormatPending(pending))) return "the registry cannot take the swap's note";
  step(SwapStep::kPendingNoted);
  stdfs::rename(files.fresh, files.installed, ec);
  if (ec) {
    ForgetPending();
    return Why(files.installed, ec);
  }
  file::Sync(file::FolderOf(files.installed));
  step(SwapStep::kRenamed);
  return {};
}

std::string UndoSwap(const Files& files, const Pending& pending) {
  return Restore(files.installed, files.previous, pending.build);
}

Recovery RecoverAtStart(std::uint32_t runningBuild, const std::string& previous) {
  const auto pending = ReadPending();
  if (!pending) return {};
  const auto installed = paths::ToHost(pending->copy);
  if (!installed) {
    ForgetPending();
    return Said("launcher update note dropped: " + pending->copy + " names no file here");
  }
  // The process that swapped runs a launcher still: the old build before its exec, the new one
  // after it (whose own start comes here too). While it runs, the new build has not failed. A
  // process id used again by another program runs no launcher.
  if (ReadLauncherFile(process::ProgramPathOf(static_cast<pid_t>(pending->pid))).build) return {};

  const std::string failed = Build(pending->build);
  const LauncherFile now = ReadLauncherFile(*installed);
  if (now.build && *now.build != pending->build) {
    // The rename never happened, or the restore got past it: the old build is in place.
    std::error_code ec;
    stdfs::remove(previous, ec);
    ForgetPending();
    const std::string kept = "build " + std::to_string(*now.build);
    if (ReadFailedBuild() == pending->build) return Said(failed + " failed, " + kept + " restored");
    return Said("launcher update to build " + std::to_string(pending->build) + " did not finish; " + kept + " kept");
  }
  const LauncherFile kept = ReadLauncherFile(previous);
  if (!kept.build) {
    ForgetPending();
    return Said(failed + " ended before its window, but the previous copy cannot be restored: " + kept.why);
  }
  if (const std::string why = Restore(*installed, previous, pending->build); !why.empty()) {
    return Said(failed + " failed; build " + std::to_string(*kept.build) + " cannot be restored: " + why);
  }
  return {failed + " failed, build " + std::to_string(*kept.build) + " restored", runningBuild == pending->build,
          *installed};
}

std::string ConfirmShown(std::uint32_t runningBuild, const std::string& previous) {
  const auto pending = ReadPending();
  if (!pending || pending->build != runningBuild || pending->pid != process::OwnId()) return {};
  ForgetPending();
  std::error_code ec;
  stdfs::remove(previous, ec);
  return Build(runningBuild) + " confirmed: its window is shown";
}

}  // namespace cvn::selfupdate
