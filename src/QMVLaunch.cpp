#include "QMVLaunch.h"

namespace cvn {

CQMVLaunchApp& theApp() {
  static CQMVLaunchApp app;
  return app;
}

int RunLauncher() { return 0; }

}  // namespace cvn
