#include "app/QMVLaunch.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "app/MainDlg.h"
#include "core/config/ConfigFetch.h"
#include "core/selfupdate/LauncherFile.h"
#include "core/selfupdate/SelfUpdate.h"
#include "core/setup/Environment.h"
#include "core/setup/ExtractResources.h"
#include "core/setup/Startup.h"
#include "net/DownloadEngine.h"
#include "platform/display/ui.h"
#include "platform/display/webview.h"
#include "platform/display/x11window.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr const char* kSource = "QMVLaunch";

// The strings without which the launcher has no title, installation folder, configuration,
// report or portal address.
constexpr std::uint32_t kRequiredStrings[] = {148, 149, 150, 154, 155, 156};

// The publisher's minisign public key (the base64 line of its ".pub" file). Without it the
// configuration is taken unsigned, as it always was.
constexpr std::uint32_t kPublisherKeyString = 172;

// The message boxes of the start-ups that end early (the player may have started the launcher
// without a terminal, so standard error alone would say nothing to them).
constexpr const char* kBoxCaption = "提示";
constexpr const char* kDamagedLauncherBox = "启动器文件已损坏，请重新下载";

// How long a launcher that finds another one starting waits for its window: longer than a
// configuration fetch normally takes. Without a window by then it ends all the same.
constexpr std::chrono::seconds kOtherWindowWait{60};

// The X connection of the single-instance test, kept until the toolkit has its own.
std::optional<x11::Connection> g_earlyDisplay;

// The report warm-up (string 175), from the configuration fetch until "launch_start". Main thread.
std::optional<ReportWarmUp> g_reportWarmUp;

// ---- The ways the process ends: every one through ExitProcessNow ---------------------------------

// The exit codes: 0 the normal end or another launcher runs, 1 no usable download
// configuration, 2 the launcher cannot run here (no display, a damaged file, a folder it cannot
// use, a toolkit that does not start).
constexpr int kNoConfiguration = 1;
constexpr int kCannotRun = 2;

// Another launcher runs on this display: it was raised, if it has a window; nothing was written.
[[noreturn]] void EndAsSecondLauncher() { ExitProcessNow(0); }

// What the deployment tells the player when the configuration cannot be had or is refused: a
// text of its own in a box, or (without one) nothing, as it always was.
constexpr std::uint32_t kConfigFailedTextString = 177;

// The download configuration cannot be had or trusted: one record saying why, the deployment's
// word to the player if it has one (in a box, as the other start-up boxes show theirs).
[[noreturn]] void EndWithoutConfiguration(const std::string& reason) {
  LogInfo(kSource, 417, "cfg check err:" + reason);
  const std::string text = res::LoadText(kConfigFailedTextString);
  if (!text.empty() && ui::Init()) {
    g_earlyDisplay.reset();
    ui::ShowMessageBox(text, kBoxCaption, ui::MessageIcon::kWarning);
  }
  ExitProcessNow(kNoConfiguration);
}

// A start-up that cannot go on: says why on standard error and, since a display is there, in a
// message box, then ends the process before anything is written.
[[noreturn]] void EndUnstartable(const setup::StartupFailure& failure) {
  std::cerr << "cvn_lx: " << failure.message << "\n";
  std::cerr.flush();
  if (ui::Init()) {
    g_earlyDisplay.reset();
    ui::ShowMessageBox(failure.boxText, kBoxCaption, ui::MessageIcon::kError);
  }
  ExitProcessNow(kCannotRun);
}

// The display took our connection but the toolkit cannot use it: said on standard error and in
// the log, since the installed files are already written. No box: there is no toolkit.
[[noreturn]] void EndWithoutToolkit(const std::string& why) {
  LogInfo(kSource, 204, "ui init err:" + why);
  std::cerr << "cvn_lx: cannot initialise the user interface on the X display: " << why << "\n";
  ExitProcessNow(kCannotRun);
}

// A picture or an embedded file of the launcher found damaged as it is first read (its strings
// were checked before anything was written): the start ends as for damaged strings, before
// anything of that piece is shown or written. Main thread: the window's pictures and the
// extracted files are read there.
[[noreturn]] void DamagedPieceFound(const std::string& why) {
  EndUnstartable({"cannot start: " + why + "; the launcher file is damaged", kDamagedLauncherBox});
}

// ---- The start-up steps -------------------------------------------------------------------------

// Why the launcher's own resources cannot carry it, or empty when they can.
std::string ResourceProblem() {
  if (std::string why = res::ModuleProblem(); !why.empty()) return why;
  for (const std::uint32_t id : kRequiredStrings) {
    if (res::LoadString(id).empty()) return "resource string " + std::to_string(id) + " is missing or empty";
  }
  // The window's pictures are first read as the window is built, after start-up has written its
  // files: read (and so checked) now, a damaged one stops the start before anything is written.
  // They are small; the embedded files, megabytes, are checked as they are extracted.
  using Piece = std::pair<std::string_view, std::uint32_t>;
  static constexpr Piece kWindowPictures[] = {{"PNG", 131}, {"PNG", 137}, {"PNG", 155}, {"ICON", 160}};
  for (const auto& [type, id] : kWindowPictures) res::FindResource(type, id);
  return {};
}

// A window titled like the launcher, whoever owns it, is brought to the front and this process
// ends. The window appears only after the configuration fetch, seconds later on a slow network:
// a launcher started meanwhile sees no window, but finds the lock (one per X server) that the
// first one took before anything else. It waits for that window, raises it and ends, writing
// nothing. Gives how the lock went.
instance::Lock EndIfAnotherLauncherRuns() {
  const std::string title = res::LoadText(150);
  if (!g_earlyDisplay) g_earlyDisplay = x11::Connection::Open();
  if (const auto other = g_earlyDisplay ? g_earlyDisplay->FindTopLevelWindow(title) : std::nullopt) {
    g_earlyDisplay->ActivateWindow(*other);
    EndAsSecondLauncher();
  }
  const std::string lockInstallFolder = paths::ToHost(res::LoadString(156)).value_or("");
  const instance::Lock lock =
      g_earlyDisplay ? instance::TryTake(g_earlyDisplay->Name(), lockInstallFolder) : instance::Lock::kTaken;
  if (lock != instance::Lock::kHeld) return lock;
  const auto deadline = std::chrono::steady_clock::now() + kOtherWindowWait;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto other = g_earlyDisplay->FindTopLevelWindow(title)) {
      g_earlyDisplay->ActivateWindow(*other);
      break;
    }
    // The other launcher ended without a window (a failed start): nothing to raise.
    if (instance::TryTake(g_earlyDisplay->Name(), lockInstallFolder) == instance::Lock::kTaken) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EndAsSecondLauncher();
}

// The toolkit set-up that the window and the web view need, on the display connection the
// single-instance test opened.
void StartToolkit() {
  std::string why;
  if (!ui::Init(&why)) EndWithoutToolkit(why);
  g_earlyDisplay.reset();
  // The web view keeps its storage and cache in the launcher's data folder "./cvn" (next to the
  // logs), which the uninstaller removes, rather than in the user's home.
  if (const auto webFolder = paths::ToHost(u"./cvn/webkit")) ui::WebView::UseDataFolder(*webFolder);
}

// "launch_start", on the warm-up's connection when there is one: the wait for the warm-up's end
// is bounded by the report limit from its start, before the configuration fetch.
void ReportLaunchStart() {
  if (g_reportWarmUp) g_reportWarmUp->Finish();
  g_reportWarmUp.reset();
  DownloadEngine::Instance().ReportEvent("launch_start");
}

// ---- The launcher's own update ------------------------------------------------------------------

constexpr const char* kUpdateSource = "SelfUpdate";

void LogUpdate(const std::string& record) { LogInfo(kUpdateSource, 40, record); }

// Main thread, before the window and any report: this process becomes the launcher at `program`
// (exec) with the same arguments, holding the instance lock throughout (its descriptor stays open
// across the exec), so no other launcher can start in between and no window of this program is
// ever shown. The new program logs to the same log. Returns only when the exec failed, with why;
// logging then runs again.
std::string BecomeLauncherAt(const std::string& program) {
  g_reportWarmUp.reset();
  logkit::Stop();
  std::fflush(nullptr);
  const int lock = instance::HeldDescriptor();
  std::vector<std::string> args = process::OwnArguments();
  if (args.empty()) args.emplace_back();
  args[0] = program;
  const std::string variable =
      lock < 0 ? std::string() : std::string(instance::kHandedLockVariable) + "=" + std::to_string(lock);
  std::string why = process::ReplaceWith(program, args, lock, variable);
  logkit::Start();
  return why;
}

// After logging starts, before the configuration: a swap whose new build ended before its
// window is undone; when this process runs that very build, the restored copy runs instead.
void RecoverLauncherUpdate() {
  const std::string previous = paths::ToHost(selfupdate::kPreviousCopy).value_or("");
  const selfupdate::Recovery recovery = selfupdate::RecoverAtStart(selfupdate::RunningBuild(), previous);
  if (!recovery.record.empty()) LogUpdate(recovery.record);
  if (!recovery.handOver) return;
  LogUpdate("the failed build hands over to the restored launcher");
  const std::string why = BecomeLauncherAt(recovery.installed);
  LogUpdate("the restored launcher cannot start (" + why + "); the failed build goes on");
}

// The window is shown: the swap that made this process a new build is good. With string 178
// the publisher hears of it.
void ConfirmLauncherUpdate() {
  const std::string previous = paths::ToHost(selfupdate::kPreviousCopy).value_or("");
  const std::string record = selfupdate::ConfirmShown(selfupdate::RunningBuild(), previous);
  if (record.empty()) return;
  LogUpdate(record);
  if (selfupdate::ReportsLauncherUpdate()) DownloadEngine::Instance().ReportEvent("launcher_update");
}

}  // namespace

CQMVLaunchApp& theApp() {
  static CQMVLaunchApp app;
  return app;
}

void ExitProcessNow(int code) {
  // A start that ends before "launch_start" ends the warm-up (at once) and joins its thread.
  g_reportWarmUp.reset();
  // The record that explains an early exit must reach the file: write out the queue first.
  logkit::Stop();
  std::fflush(nullptr);
  std::_Exit(code);
}

bool CQMVLaunchApp::InitInstance() {
  // Single instance: another launcher on this X server ends this start, writing nothing.
  const instance::Lock lock = EndIfAnotherLauncherRuns();
  // The launcher's own file, named exactly in drive-letter form.
  const setup::FoundLauncherFile self = setup::FindLauncherFile();
  if (!self.file) EndUnstartable(self.failure);
  // The installation folder, made and entered before anything is written anywhere.
  if (const auto failure = setup::EnterInstallFolder()) EndUnstartable(*failure);
  // The process environment.
  EnableDebugPrivilege();
  SetBrowserEmulation();
  // The self-copy, then logging.
  setup::CopyLauncher(*self.file);
  setup::StartLogging();
  LogInfo(kSource, 165, "launcher build " + std::to_string(selfupdate::RunningBuild()));
  // No folder had the lock: this launcher goes on, as if none other ran before its window.
  if (lock == instance::Lock::kNoLock) LogInfo(kSource, 164, "instance lock not taken: " + instance::WhyNoLock());
  // A swap whose new build ended before its window is undone first.
  RecoverLauncherUpdate();
  // The download configuration; meanwhile, when the deployment asks for it, the report host's
  // connection is opened.
  g_reportWarmUp.emplace();
  CheckConfig();
  // A newer build of the launcher, when the configuration names one: this process becomes it
  // here, before anything of this build is written, reported or shown.
  UpdateLauncher(self.file->path);
  // The installed files: the log folder made "./cvn" already, unless logging failed.
  fs::CreateFolderTree(u"./cvn");
  ExtractResources();
  // The toolkit, then the start report.
  StartToolkit();
  ReportLaunchStart();
  // The main window, modally; its result does not matter. Once it is gone, the install, if it
  // still runs, is stopped (a transfer aborted, an extraction ended at its next step) and its
  // threads joined, with the window object.
  {
    MainDlg dlg(m_config, m_hNotifyWnd);
    dlg.window().SetOnShown(&ConfirmLauncherUpdate);
    dlg.DoModal();
  }
  return false;
}

int CQMVLaunchApp::ExitInstance() {
  LogInfo(kSource, 246, "close launch");
  DownloadEngine::Instance().ReportEvent("close launch");
  logkit::Stop();
  return 0;
}

void CQMVLaunchApp::CheckConfig() {
  LogInfo(kSource, 394, "cfg check start");
  FetchedConfig fetched = FetchConfig(res::LoadText(155), res::LoadText(kPublisherKeyString));
  if (!fetched.config) EndWithoutConfiguration(fetched.error);
  m_bSignedConfig = fetched.signature.has_value();
  if (const auto& signature = fetched.signature) {
    LogInfo(kSource, 418,
            "cfg signature ok:key " + signature->keyId + " timestamp:" + std::to_string(signature->timestamp));
  }
  m_config = std::move(*fetched.config);
  LogInfo(kSource, 412, "check path:" + m_config.path);
  LogInfo(kSource, 413, "check gamePath:" + m_config.gamePath);
  LogInfo(kSource, 414, "check packageName:" + m_config.packageName);
  LogInfo(kSource, 421, "cfg check end");
}

void CQMVLaunchApp::UpdateLauncher(const std::u16string& module) {
  const auto installed = paths::ToHost(setup::SelfCopyTarget(text::FitBuffer(module, 261)));
  if (!installed) return;
  const selfupdate::Files files = selfupdate::FilesBeside(*installed);
  const auto program = selfupdate::TakeNewerBuild(m_config, m_bSignedConfig, files, &LogUpdate);
  if (!program) return;
  const std::string why = BecomeLauncherAt(*program);
  LogUpdate(selfupdate::AfterFailedHandOver(files, why));
}

int RunLauncher() {
  // A file-size limit must fail a write, never end the launcher halfway through one.
  file::FailWritesPastSizeLimit();
  // Without a display there is no launcher: say so before anything is written.
  g_earlyDisplay = x11::Connection::Open();
  if (!g_earlyDisplay) {
    std::cerr << "cvn_lx: no X display (is DISPLAY set?); the launcher needs one\n";
    return kCannotRun;
  }
  // Without its resources the launcher has no title to look for, no folder and no
  // configuration address: say so before anything is written.
  res::OnDamagedPiece(&DamagedPieceFound);
  if (const std::string why = ResourceProblem(); !why.empty()) {
    EndUnstartable({"cannot start: " + why + "; the launcher file is damaged", kDamagedLauncherBox});
  }
  CQMVLaunchApp& app = theApp();
  app.InitInstance();
  // The worker and the poller are joined by now. The process still ends without static
  // destructors: the reaper of a started game and libcurl's and the toolkit's own threads may run on.
  ExitProcessNow(app.ExitInstance());
}

}  // namespace cvn
