// Interim: reports are not sent yet.
#include "net/DownloadEngine.h"

namespace cvn {

void DownloadEngine::ReportEvent(std::string) {}

}  // namespace cvn
