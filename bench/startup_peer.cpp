// The start-up benchmark's peer: the least a program on the same toolkit does to show a window
// like the launcher's (toolkit start, an undecorated 1280 x 725 window with a title, shown by a
// modal run). Ends on a close request.
//
//   startup_peer [--page URL --report URL --resources FILE]
//   startup_peer --config URL --report URL --resources FILE
//
// With a page, the window also holds a web view at the launcher's portal place that loads it,
// and every finished document is reported to the report address as the launcher reports it
// (one signed "web_load", synchronously, with the signing key of the launcher file given as
// FILE): the least a program does to show the same page.
//
// With a configuration address instead, the exchanges the launcher must make before its window
// come first, one after the other, each on a connection of its own: the configuration's GET
// (the launcher's text fetch), then one signed report POST (the launcher's report path, its first
// report, so on a fresh connection). Ends with 3 when the GET fails; the bench checks that the
// report arrived.
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "core/config/DownloadConfig.h"
#include "net/DownloadEngine.h"
#include "net/Transfer.h"
#include "platform/display/ui.h"
#include "platform/display/webview.h"
#include "platform/display/window.h"
#include "platform/resources.h"

int main(int argc, char** argv) {
  std::string page, report, resources, config;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--page") == 0) page = argv[i + 1];
    else if (std::strcmp(argv[i], "--report") == 0) report = argv[i + 1];
    else if (std::strcmp(argv[i], "--resources") == 0) resources = argv[i + 1];
    else if (std::strcmp(argv[i], "--config") == 0) config = argv[i + 1];
  }
  if (!config.empty()) {
    cvn::res::UseModuleFile(resources);
    cvn::TextReply body;
    if (cvn::FetchText(config, cvn::kMaxConfigReply, body) != CURLE_OK) {
      std::fputs("startup_peer: the configuration fetch failed\n", stderr);
      return 3;
    }
    cvn::DownloadEngine::Instance().m_reportUrl = report;
    cvn::DownloadEngine::Instance().ReportEvent("launch_start");
  }
  if (!cvn::ui::Init()) {
    std::fputs("startup_peer: no X display\n", stderr);
    return 2;
  }
  cvn::ui::Window window(cvn::ui::Rect{0, 0, 1280, 725});
  window.SetTitle("Corvane");
  std::unique_ptr<cvn::ui::WebView> view;
  if (!page.empty()) {
    cvn::res::UseModuleFile(resources);
    cvn::DownloadEngine::Instance().m_reportUrl = report;
    view = std::make_unique<cvn::ui::WebView>();
    view->SetOnDocumentComplete([](const std::string&) { cvn::DownloadEngine::Instance().ReportEvent("web_load"); });
    window.Put(*view, cvn::ui::Rect{524, 140, 589, 483});
    view->Navigate(page);
  }
  window.RunModal();
  return 0;
}
