// The launcher's own environment, set on the main thread at the very start of a run, before
// logging starts: the portal view's browser-emulation value (the one adjustment made; the
// privilege step has nothing to switch on here), and the hand-over of the registry's reports to
// the log once it runs (until then a report is kept back).
#include "core/setup/Environment.h"

#include <string>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/registry.h"
#include "platform/text.h"
#include "util/log.h"

namespace cvn {
namespace {

constexpr std::u16string_view kBrowserEmulationKey =
    u"SOFTWARE\\Microsoft\\Internet Explorer\\MAIN\\FeatureControl\\FEATURE_BROWSER_EMULATION";
constexpr std::uint32_t kInternetExplorer11Edge = 11001;

bool LogRegistryReport(std::string_view message) {
  if (g_mainLogger.load(std::memory_order_relaxed) == logkit::kInvalidLogger) return false;  // not yet: keep it
  LogInfo("Environment", __LINE__, message);
  return true;
}

}  // namespace

// A process's token here holds no privileges to switch on: nothing changes.
bool EnableDebugPrivilege() { return false; }

// The portal view reads its rendering mode from this value, named after the running file, so a
// launcher started under another file name gets a value of its own. Written on every start.
void SetBrowserEmulation() {
  // Without an exact name for the running file there is no value to name after it.
  const std::optional<std::u16string> modulePath = fs::ModuleFileName();
  if (!modulePath) return;
  const std::u16string module = text::FitBuffer(*modulePath, 261);
  const std::u16string name(paths::FileNamePart(module));
  const reg::Value value = reg::DwordValue(kInternetExplorer11Edge);
  if (reg::KeyExists(reg::Root::kLocalMachine, kBrowserEmulationKey) ||
      reg::CreateKey(reg::Root::kLocalMachine, kBrowserEmulationKey)) {
    reg::SetValue(reg::Root::kLocalMachine, kBrowserEmulationKey, name, value);
  }
}

void RouteRegistryReportsToLog() { reg::SetReportSink(&LogRegistryReport); }

}  // namespace cvn
