// Interim: replaced with the installed-files work.
#include "QMVLaunch.h"

namespace cvn {
bool EnableDebugPrivilege() { return false; }
void SetBrowserEmulation() {}
bool CQMVLaunchApp::ExtractResources() { return true; }
}  // namespace cvn
