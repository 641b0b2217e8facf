// The launcher's one contact with libcurl: the shared transfer handle and its caches, the report
// address and the reports' caches, the transfer limits. The transfers themselves are
// net/Transfer.h's; the reports are ReportEvent's and ReportWarmUp's.
#pragma once

// The transfers use libcurl's double-valued progress callback on purpose: its figures are what
// the progress bar's figures are defined from. libcurl marks that option deprecated.
#ifndef CURL_DISABLE_DEPRECATION
#define CURL_DISABLE_DEPRECATION
#endif
#include <curl/curl.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

namespace cvn {

class DownloadEngine {
 public:
  // The one engine, created on first use from any thread.
  static DownloadEngine& Instance();

  virtual ~DownloadEngine();
  DownloadEngine(const DownloadEngine&) = delete;
  DownloadEngine& operator=(const DownloadEngine&) = delete;

  // Sends one signed event report to m_reportUrl; blocks until the transfer has ended and
  // ignores its outcome. Safe to call from several threads at once.
  void ReportEvent(const std::string& type);

  // Whether libcurl could make the shared transfer handle.
  bool HasTransferHandle() const { return m_curl != nullptr; }

  // Event-report endpoint (resource string 154).
  std::string m_reportUrl;

 private:
  DownloadEngine();

  // Shared transfer handle: configuration fetch, then package download. Null when libcurl
  // could not create it. Owned by the engine; the transfers of src/net reach it through
  // SharedTransferHandle (net/SharedHandle.h).
  CURL* m_curl = nullptr;
  friend CURL* SharedTransferHandle();

  // Connection, TLS session and DNS caches. Each lives as long as the engine (the process ends
  // with _Exit, so none is torn down under a running transfer).
  class CacheShare;
  // The shared handle's, which the package's extra connections share too.
  std::unique_ptr<CacheShare> m_transferShare;
  friend CURLSH* SharedTransferCaches();
  // Every report handle's, so a report after the first goes out on the open connection to the
  // report host.
  std::unique_ptr<CacheShare> m_reportShare;
  // The share handle for a report, or null when libcurl could not make one (the report then
  // goes out on a connection of its own). Any thread.
  CURLSH* ReportShareHandle() const;
  // What every report handle and the warm-up's have in common, set in this order: no signals,
  // the transfer limits, the whole-report limit (string 173) and the share.
  void SetReportHandleOptions(CURL* curl) const;
  friend class ReportWarmUp;
};

// Every transfer (the shared handle's and each report's) gives up when fewer than 1 byte/s
// moves for the stall limit, and when its connection (TLS handshake included) is not made
// within the connect limit; libcurl then ends it with CURLE_OPERATION_TIMEDOUT. Both limits are
// deployment values: resource strings 170 and 171, whole seconds from 1 to 86400. A missing or
// malformed string gives the default (said once on standard error when malformed).
struct TransferLimits {
  long stallSeconds = 60;
  long connectSeconds = 30;
};
TransferLimits LoadTransferLimits();
// Sets the limits on a handle: CURLOPT_LOW_SPEED_LIMIT, CURLOPT_LOW_SPEED_TIME and
// CURLOPT_CONNECTTIMEOUT, in this order.
void SetTransferLimits(CURL* curl);
// An event report is a few hundred bytes, and most are sent on the window thread: besides the
// limits above, the whole report transfer (connection included) ends after this many seconds.
// Resource string 173, whole seconds from 1 to 60; a missing or malformed string gives 5 (said
// once on standard error when malformed). The shared handle's transfers do not use it.
long LoadReportSeconds();

// Whether the deployment asks for the report warm-up: resource string 175, "1" on, "0" off. A
// missing or empty string keeps it off, and so does any other text (said once on standard error).
bool LoadReportWarmUp();

// The report warm-up: while the configuration is fetched, one HEAD request to the report address
// on a thread of its own, on a handle set up as a report's (the reports' share, the same TLS
// options, the transfer limits and the whole-report limit), so that the first report finds an
// open connection to the report host, TLS handshake done, in the share's connection cache.
// A connect-only transfer would not do that: libcurl never hands a connect-only connection to
// another transfer. HEAD, because every HTTP server answers it, it changes nothing there, and
// its answer has no body, so the connection is free for the next request once the answer's head
// is in. The server sees one request more, so a deployment turns it on (string 175). Nothing of
// it is logged or printed; when it fails, the first report opens its own connection as before.
class ReportWarmUp {
 public:
  // Starts the warm-up when string 175 turns it on, the report address is set, the signing key
  // is usable (without it no report is sent) and the reports share their caches; otherwise
  // nothing runs. Main thread.
  ReportWarmUp();
  // Ends a warm-up still running at once (its connection is closed, not kept) and joins it.
  ~ReportWarmUp();
  ReportWarmUp(const ReportWarmUp&) = delete;
  ReportWarmUp& operator=(const ReportWarmUp&) = delete;

  // Waits until the warm-up has ended by itself and joins it: at the latest the report limit
  // (string 173) after it started. Then its connection, if the server kept it open, waits in
  // the share for the next report. Same thread as the constructor's.
  void Finish();

 private:
  struct Transfer;
  std::unique_ptr<Transfer> transfer_;
  std::atomic<bool> stop_{false};
  std::thread thread_;  // last: it ends before the transfer goes
};

// libcurl's text for a result, for records and reasons.
std::string TransferErrorText(CURLcode code);

}  // namespace cvn
