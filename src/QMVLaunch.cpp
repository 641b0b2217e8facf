#include "QMVLaunch.h"

namespace cvn {

int RunLauncher() { return 0; }

}  // namespace cvn
