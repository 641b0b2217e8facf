#include "app/QMVLaunch.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "app/MainDlg.h"
#include "core/config/DownloadConfig.h"
#include "core/selfupdate/LauncherFile.h"
#include "core/selfupdate/SelfUpdate.h"
#include "core/setup/Environment.h"
#include "net/DownloadEngine.h"
#include "net/Minisign.h"
#include "platform/display/ui.h"
#include "platform/display/webview.h"
#include "platform/display/x11window.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/resources.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr const char* kSource = "QMVLaunch";

// The logging kit's configuration: logger "Main", its folder and file-name part, and no source
// file or line in the written lines. Each line ends with one blank and a line feed.
constexpr std::string_view kLogConfig = "[Main] \npath = ./cvn/logs/ \nname=log \nfileline = 0 \n";

// The strings without which the launcher has no title, installation folder, configuration,
// report or portal address.
constexpr std::uint32_t kRequiredStrings[] = {148, 149, 150, 154, 155, 156};

// Message box texts of the start-up failures (the player may have started the launcher without
// a terminal, so standard error alone would say nothing to them).
constexpr const char* kBoxCaption = "提示";
constexpr const char* kDamagedLauncherBox = "启动器文件已损坏，请重新下载";
constexpr const char* kBadFolderBox = "启动器所在文件夹的名称无法使用，请将启动器移到其他文件夹后再打开";
constexpr const char* kNoInstallFolderBox = "无法创建安装文件夹";

// How long a launcher that finds another one starting waits for its window: longer than a
// configuration fetch normally takes. Without a window by then it ends all the same.
constexpr std::chrono::seconds kOtherWindowWait{60};

// The X connection of the first start-up step, kept until the toolkit has its own.
std::optional<x11::Connection> g_earlyDisplay;

// The report warm-up (string 175), from the configuration fetch until "launch_start". Main thread.
std::optional<ReportWarmUp> g_reportWarmUp;

// What the deployment tells the player when the configuration cannot be had or is refused: a
// text of its own in a box, or (without one) nothing, as it always was.
constexpr std::uint32_t kConfigFailedTextString = 177;

// Main thread, before the window. The box shows the text as the other start-up boxes do.
void TellPlayerConfigFailed() {
  const std::string text = res::LoadText(kConfigFailedTextString);
  if (text.empty() || !ui::Init()) return;
  g_earlyDisplay.reset();
  ui::ShowMessageBox(text, kBoxCaption, ui::MessageIcon::kWarning);
}

// The configuration cannot be had or is refused: the record, the deployment's word to the player
// if it has one, and the end with code 1.
[[noreturn]] void ConfigFailed(const std::string& reason) {
  LogInfo(kSource, 417, "cfg check err:" + reason);
  TellPlayerConfigFailed();
  ExitProcessNow(1);
}

// A reply with an HTTP status other than a success is still taken when its body is a good
// configuration, as it always was. When the body is refused, that status is the cause ("HTTP
// 404": the server's error page is neither signed nor a configuration), whichever check of the
// body refused it. Empty for a success.
std::string StatusCause(long status) {
  return status >= 200 && status <= 299 ? std::string() : "HTTP " + std::to_string(status);
}

// The body of a reply with status cause `statusCause` refused for `reason`.
[[noreturn]] void ConfigRefused(const std::string& statusCause, const std::string& reason) {
  ConfigFailed(statusCause.empty() ? reason : statusCause);
}

// The publisher's minisign public key (the base64 line of its ".pub" file). Without it the
// configuration is taken unsigned, as it always was.
constexpr std::uint32_t kPublisherKeyString = 172;
// The most a signature file may be: minisign's are about 300 bytes.
constexpr std::size_t kMaxSignature = 4096;
// Where the highest accepted signature timestamp of each publisher key is kept (value name: the
// key id as minisign prints it; data: the timestamp in decimal), so that an older signed
// configuration replayed later is refused. Beside the browser-emulation value, in the machine's
// hive; the uninstaller leaves it, so a reinstall cannot be rolled back either.
constexpr std::u16string_view kAcceptedTimestampsKey = u"SOFTWARE\\vexa\\cvn\\SignedConfig";

// The last path segment of an address: the file name a signature's "file:" must name.
std::string FileNameOf(std::string_view url) {
  url = url.substr(0, url.find_first_of("?#"));
  const std::size_t slash = url.rfind('/');
  return std::string(slash == std::string_view::npos ? url : url.substr(slash + 1));
}

std::optional<std::uint64_t> LastAcceptedTimestamp(const std::string& keyId) {
  const auto value = reg::GetValue(reg::Root::kLocalMachine, kAcceptedTimestampsKey, text::Widen(keyId));
  const auto stored = value ? reg::AsString(*value) : std::nullopt;
  if (!stored) return std::nullopt;
  const std::string digits = text::Narrow(*stored);
  std::uint64_t timestamp = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), timestamp);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return timestamp;
}

// Main thread, after every check of the configuration passed. A failed write only weakens the
// replay check of later starts; this start goes on.
void KeepAcceptedTimestamp(const std::string& keyId, std::uint64_t timestamp) {
  const auto last = LastAcceptedTimestamp(keyId);
  if (last && *last >= timestamp) return;
  if (reg::KeyExists(reg::Root::kLocalMachine, kAcceptedTimestampsKey) ||
      reg::CreateKey(reg::Root::kLocalMachine, kAcceptedTimestampsKey)) {
    reg::SetValue(reg::Root::kLocalMachine, kAcceptedTimestampsKey, text::Widen(keyId),
                  reg::StringValue(text::Widen(std::to_string(timestamp))));
  }
}

struct AcceptedSignature {
  std::string keyId;
  std::uint64_t timestamp = 0;
};

// Main thread. The configuration `body` fetched from `url` must carry the publisher's signature
// in `url` + ".minisig": fetched through the same handle with the same limits, checked by
// minisign's rules, and no older than the last one accepted with this key. Any failure ends the
// start-up as a failed fetch does; one of the body's own is named by `statusCause` when the body
// came with an error status (see StatusCause).
AcceptedSignature CheckSignature(const std::string& url, const std::string& publisherKey, std::string_view body,
                                 const std::string& statusCause) {
  const auto key = minisign::ParsePublicKey(publisherKey);
  if (!key.value) ConfigFailed("the publisher key (string 172) is " + key.error);

  ShortText signatureText;
  signatureText.limit = kMaxSignature;
  const CURLcode rc = FetchShortText(url + ".minisig", signatureText);
  if (rc == CURLE_WRITE_ERROR && signatureText.tooLong) {
    ConfigRefused(statusCause, "the signature is longer than " + std::to_string(kMaxSignature) + " bytes");
  }
  if (rc != CURLE_OK) ConfigRefused(statusCause, "the signature fetch failed: " + TransferErrorText(rc));
  if (signatureText.status != 200)
    ConfigRefused(statusCause, "no signature (HTTP " + std::to_string(signatureText.status) + ")");

  const auto signature = minisign::ParseSignature(signatureText.body);
  if (!signature.value) ConfigRefused(statusCause, "the signature is malformed: " + signature.error);
  const minisign::Verdict verdict = minisign::Verify(*key.value, *signature.value, body, FileNameOf(url));
  if (!verdict.ok) ConfigRefused(statusCause, verdict.reason);

  AcceptedSignature accepted{minisign::KeyIdText(key.value->keyId), verdict.timestamp};
  // Equal is accepted: every start fetches the same configuration until the next release.
  if (const auto last = LastAcceptedTimestamp(accepted.keyId); last && *last > accepted.timestamp) {
    ConfigRefused(statusCause, "the signature's timestamp " + std::to_string(accepted.timestamp) +
                                   " is older than the last accepted " + std::to_string(*last));
  }
  return accepted;
}

// A start-up that cannot go on: says why on standard error and, since a display is there, in a
// message box, then ends the process before anything is written.
[[noreturn]] void StartupFailed(const std::string& message, const std::string& boxText) {
  std::cerr << "cvn_lx: " << message << "\n";
  std::cerr.flush();
  if (ui::Init()) {
    g_earlyDisplay.reset();
    ui::ShowMessageBox(boxText, kBoxCaption, ui::MessageIcon::kError);
  }
  ExitProcessNow(2);
}

// A picture or an embedded file of the launcher found damaged as it is first read (its strings
// were checked before anything was written): the start ends as for damaged strings, before
// anything of that piece is shown or written. Main thread: the window's pictures and the
// extracted files are read there.
[[noreturn]] void DamagedPieceFound(const std::string& why) {
  StartupFailed("cannot start: " + why + "; the launcher file is damaged", kDamagedLauncherBox);
}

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

// Step 1: a window titled like the launcher, whoever owns it, is brought to the front and this
// process ends; so does a launcher that finds another one's lock. Gives how the lock went.
instance::Lock EndIfAnotherLauncherRuns() {
  const std::string title = res::LoadText(150);
  if (!g_earlyDisplay) g_earlyDisplay = x11::Connection::Open();
  if (const auto other = g_earlyDisplay ? g_earlyDisplay->FindTopLevelWindow(title) : std::nullopt) {
    g_earlyDisplay->ActivateWindow(*other);
    std::fflush(nullptr);
    std::_Exit(0);
  }
  // The window appears only after the configuration fetch, seconds later on a slow network: a
  // launcher started meanwhile sees no window, but finds the lock that the first one took
  // before anything else. It waits for that window, raises it and ends, writing nothing.
  const std::string lockInstallFolder = paths::ToHost(res::LoadString(156)).value_or("");
  const instance::Lock lock =
      g_earlyDisplay ? instance::TryTake(g_earlyDisplay->Name(), lockInstallFolder) : instance::Lock::kTaken;
  if (lock == instance::Lock::kHeld) {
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
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return lock;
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
  // 1. Single instance, on this X server.
  const instance::Lock lock = EndIfAnotherLauncherRuns();

  // The running file must be named exactly in drive-letter form: the self-copy, the
  // browser-emulation value and the shortcut all name it. A folder that the drive-letter form
  // would read as another folder (a backslash in a name, say) is refused.
  const std::string moduleHost = fs::ModuleHostPath();
  const std::optional<std::u16string> module = fs::ModuleFileName();
  if (!module) {
    StartupFailed("the launcher's own path " + moduleHost + " has no drive-letter form (" +
                      paths::WhyNoDriveForm(moduleHost) + "); move it to another folder",
                  kBadFolderBox);
  }

  // 4. The installation folder becomes the current folder; every relative path hangs off it.
  // Done before steps 2-3, so that a folder that cannot be made stops the start-up before
  // anything is written anywhere.
  const std::u16string installFolder = res::LoadString(156);
  int createError = 0;
  if (!fs::GetAttributes(installFolder) && !fs::CreateFolderTree(installFolder)) createError = errno;
  if (!fs::SetCurrentFolder(installFolder)) {
    const std::string why = std::strerror(createError != 0 ? createError : errno);
    const std::string folder = text::Narrow(installFolder);
    const std::string host = paths::ToHost(installFolder).value_or("no such drive");
    StartupFailed("cannot create or enter the installation folder " + folder + " (" + host + "): " + why,
                  std::string(kNoInstallFolderBox) + " " + folder + "\n" + why);
  }

  // 2-3. Process environment.
  EnableDebugPrivilege();
  SetBrowserEmulation();

  // 5. Self-copy: never replaces a launcher already there. The copy is made from the running
  // file itself, never from a path mapped back from the drive-letter form.
  const std::u16string modulePath = text::FitBuffer(*module, 261);
  const std::u16string target = setup::SelfCopyTarget(modulePath);
  if (modulePath != target) fs::CopyFile(moduleHost, target, true);

  // 6-8. Logging.
  logkit::Configure(kLogConfig);
  g_mainLogger = logkit::FindLogger("Main");
  logkit::Start();
  // Registry trouble met before logging ran (a damaged hive at step 3) reaches the log now.
  RouteRegistryReportsToLog();

  // 9.
  LogInfo(kSource, 163, "work:" + text::Narrow(text::FitBuffer(fs::GetCurrentFolder().value_or(u""), 260)));
  LogInfo(kSource, 165, "launcher build " + std::to_string(selfupdate::RunningBuild()));
  // No folder had the lock: this launcher goes on, as if none other ran before its window.
  if (lock == instance::Lock::kNoLock) LogInfo(kSource, 164, "instance lock not taken: " + instance::WhyNoLock());
  RecoverLauncherUpdate();

  // 10-11. Meanwhile, when the deployment asks for it, the report host's connection is opened.
  g_reportWarmUp.emplace();
  CheckConfig();
  // A newer build of the launcher, when the configuration names one: this process becomes it
  // here, before anything of this build is written, reported or shown.
  UpdateLauncher(*module);
  // The log folder made "./cvn" already, unless logging failed: the files below need it.
  fs::CreateFolderTree(u"./cvn");
  ExtractResources();

  // 12-16. The toolkit set-up that the window and the web view need.
  std::string why;
  if (!ui::Init(&why)) {
    // The display took our connection but the toolkit cannot use it: say why, on stderr and
    // in the log, since the files above are already written.
    LogInfo(kSource, 204, "ui init err:" + why);
    std::cerr << "cvn_lx: cannot initialise the user interface on the X display: " << why << "\n";
    ExitProcessNow(2);
  }
  g_earlyDisplay.reset();

  // The web view keeps its storage and cache in the launcher's data folder "./cvn" (next to the
  // logs), which the uninstaller removes, rather than in the user's home.
  if (const auto webFolder = paths::ToHost(u"./cvn/webkit")) ui::WebView::UseDataFolder(*webFolder);

  // 17. On the warm-up's connection when there is one: the wait for the warm-up's end is bounded
  // by the report limit from its start, before the configuration fetch.
  if (g_reportWarmUp) g_reportWarmUp->Finish();
  g_reportWarmUp.reset();
  DownloadEngine::Instance().ReportEvent("launch_start");

  // 18-20 (shell manager, profile key, picture library start-up) have nothing to set up here.

  // 21. The main window, modally; its result does not matter.
  {
    MainDlg dlg(m_config, m_hNotifyWnd);
    dlg.window().SetOnShown(&ConfirmLauncherUpdate);
    dlg.DoModal();
    // 22. The window is gone: the install, if it still runs, is stopped (a transfer aborted, an
    // extraction ended at its next step) and its threads joined before the object goes.
    dlg.StopInstall();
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
  const std::string url = res::LoadText(155);
  std::stringstream body;
  long status = 0;
  const CURLcode rc = FetchText(url, body, &status);
  const std::string statusCause = StatusCause(status);
  // The stream refuses a reply past its bound with its failbit alone (and libcurl then stops
  // with a write error): that reply is too long, whatever libcurl calls it.
  static_assert(kMaxTextBody == kMaxConfigReply);
  if (rc == CURLE_WRITE_ERROR && body.fail() && !body.bad()) ConfigRefused(statusCause, std::string(kConfigTooLong));
  if (rc != CURLE_OK) ConfigFailed(TransferErrorText(rc));

  // With a publisher key, nothing of the body is read before its signature is checked.
  const std::string publisherKey = res::LoadText(kPublisherKeyString);
  std::optional<AcceptedSignature> signature;
  if (!publisherKey.empty()) signature = CheckSignature(url, publisherKey, body.view(), statusCause);

  // The body is outside input: anything but an object with the three string members, or a
  // package name that would leave "./cvn/", ends the start-up like a failed transfer.
  ConfigReply reply = ParseDownloadConfig(body.view());
  if (!reply.config) ConfigRefused(statusCause, reply.error);
  m_bSignedConfig = signature.has_value();
  if (signature) {
    // The signature vouches for the package only through its digest.
    if (reply.config->packageSha256.empty())
      ConfigRefused(statusCause, "the signed configuration has no packageSha256");
    KeepAcceptedTimestamp(signature->keyId, signature->timestamp);
    LogInfo(kSource, 418,
            "cfg signature ok:key " + signature->keyId + " timestamp:" + std::to_string(signature->timestamp));
  }
  m_config = std::move(*reply.config);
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
    return 2;
  }
  // Without its resources the launcher has no title to look for, no folder and no
  // configuration address: say so before anything is written.
  res::OnDamagedPiece(&DamagedPieceFound);
  if (const std::string why = ResourceProblem(); !why.empty()) {
    StartupFailed("cannot start: " + why + "; the launcher file is damaged", kDamagedLauncherBox);
  }
  CQMVLaunchApp& app = theApp();
  app.InitInstance();
  // The worker and the poller are joined by now. The process still ends without static
  // destructors: the reaper of a started game and libcurl's and the toolkit's own threads may run on.
  ExitProcessNow(app.ExitInstance());
}

}  // namespace cvn
