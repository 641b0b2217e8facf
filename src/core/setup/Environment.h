// The launcher's own environment, set on the main thread at the very start of a run.
#pragma once

namespace cvn {

// Environment routines run at the very start.
bool EnableDebugPrivilege();
void SetBrowserEmulation();
// Sends the registry's reports (a damaged hive replaced by an empty one) to the log from now on,
// with those made before logging started. Call once logging runs.
void RouteRegistryReportsToLog();

}  // namespace cvn
