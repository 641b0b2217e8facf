/*
 * Implements the store over HTTP. Fetch takes byte ranges of one store file and reports progress
 * that runs on across calls through done_. FetchWhole downloads a whole store file up to a limit.
 * Both refuse a name that is not a store name before any request is made.
 */
#include "core/update/HttpSource.h"

#include "core/update/Manifest.h"
#include "net/RangeFetch.h"
#include "net/Transfer.h"

namespace cvn::update {

HttpSource::HttpSource(std::string base, const std::atomic<bool>* stop, std::function<void(std::uint64_t)> progress)
    : base_(std::move(base)), stop_(stop), progress_(std::move(progress)) {}

Batching HttpSource::Batches() {
  Batching b;
  b.maxRanges = 256;  // up to four requests of 64 ranges
  return b;
}

std::string HttpSource::Fetch(const std::string& name, const std::vector<Range>& ranges,
                              std::vector<std::string>& bodies) {
  if (!IsStoreName(name)) return "no such store file: " + name;
  std::vector<ByteSpan> spans;
  spans.reserve(ranges.size());
  for (const Range& r : ranges) {
    // An empty range is refused before anything is sent.
    if (r.length == 0) return "an empty range of " + name;
    spans.push_back({r.offset, r.length});
  }
  RangeFetchOptions options;
  options.stop = stop_;
  // A snapshot of the bytes from earlier fetches. Progress during this fetch is that snapshot plus
  // this fetch's bytes so far, and done_ grows only after a success, so a failed fetch adds
  // nothing.
  const std::uint64_t base = done_;
  if (progress_) options.received = [&](std::uint64_t got) { progress_(base + got); };
  std::string why = FetchByteRanges(base_ + name, spans, bodies, options);
  if (!why.empty()) return why;
  for (const std::string& b : bodies) done_ += b.size();
  if (progress_) progress_(done_);
  return {};
}

std::string HttpSource::FetchWhole(const std::string& name, std::uint64_t limit, std::string& body) {
  if (!IsStoreName(name)) return "no such store file: " + name;
  TextReply reply;
  const CURLcode code = FetchText(base_ + name, static_cast<std::size_t>(limit), reply);
  // Tested before the transfer code, so an over-long body is reported as too long whatever code
  // the transfer returned.
  if (reply.tooLong) return name + " is longer than " + std::to_string(limit) + " bytes";
  if (code != CURLE_OK) return base_ + name + ": " + TransferErrorText(code);
  // Only 200 is accepted; any other status, 206 or 404 for example, becomes an error.
  if (reply.status != 200) return base_ + name + ": HTTP " + std::to_string(reply.status);
  body = std::move(reply.body);
  return {};
}

bool SplitManifestAddress(const std::string& address, std::string& base, std::string& name) {
  const std::size_t slash = address.rfind('/');
  if (slash == std::string::npos) return false;
  base = address.substr(0, slash + 1);
  name = address.substr(slash + 1);
  return IsStoreName(name);
}

}  // namespace cvn::update
