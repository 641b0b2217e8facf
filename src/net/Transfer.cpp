/*
 * Runs HTTP transfers on libcurl easy handles and passes each reply's headers, body and progress
 * to a Sink. The Transfer constructor installs static callbacks with `this` as their data.
 * OnHeader judges the final reply once, building a Reply from libcurl's info and headers before
 * the sink sees any body; OnBody passes pieces through; OnProgress checks the stop flag and
 * reports figures. TransferGroup drives several transfers through a multi handle, while
 * PerformShared and FetchText run one on the engine's shared handle. The destructor clears the
 * data pointers so the handle can be reused.
 */
#include "net/Transfer.h"

#include <algorithm>
#include <charconv>
#include <limits>

#include "net/SharedHandle.h"
#include "platform/text.h"

namespace cvn {
namespace {

// Bytes as the progress bar counts them: thousands, fraction dropped.
std::int32_t Thousands(std::uint64_t bytes) {
  // Clamped, so a byte count past the int32 range shows as its maximum; 1,999 bytes shows as 1.
  return static_cast<std::int32_t>(
      std::min<std::uint64_t>(bytes / 1000, static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())));
}

// libcurl's figures are whole byte counts carried in doubles.
std::uint64_t Bytes(double figure) { return figure > 0 ? static_cast<std::uint64_t>(figure) : 0; }

std::optional<ContentRange> RangeOf(CURL* curl) {
  curl_header* header = nullptr;
  // Request index -1 asks libcurl for the headers of the last request, so after redirects only the
  // final reply's Content-Range counts.
  if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return std::nullopt;
  }
  return ParseContentRange(header->value);
}

bool AcceptsRanges(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Accept-Ranges", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return false;
  }
  // Any value containing "bytes", in any case, counts; "none" or a missing header gives false.
  return text::AsciiLower(header->value).find("bytes") != std::string::npos;
}

Reply ReplyOf(CURL* curl) {
  Reply reply;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_off_t length = -1;
  curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // libcurl reports -1 when no length was announced, and the optional then stays empty.
  if (length >= 0) reply.length = static_cast<std::uint64_t>(length);
  reply.range = RangeOf(curl);
  reply.acceptsRanges = AcceptsRanges(curl);
  const char* type = nullptr;
  if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) reply.contentType = type;
  return reply;
}

// Whether a header line is the empty one that ends a reply's headers.
bool EndsHeaders(const char* data, std::size_t n) {
  return (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
}

}  // namespace

std::optional<ContentRange> ParseContentRange(std::string_view value) {
  if (!value.starts_with("bytes")) return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  ContentRange range;
  const auto first = std::from_chars(value.data(), value.data() + value.size(), range.first);
  if (first.ec != std::errc() || first.ptr == value.data() || first.ptr == value.data() + value.size() ||
      *first.ptr != '-') {
    return std::nullopt;
  }
  value.remove_prefix(static_cast<std::size_t>(first.ptr - value.data()) + 1);
  const auto last = std::from_chars(value.data(), value.data() + value.size(), range.last);
  if (last.ec != std::errc() || last.ptr == value.data()) return std::nullopt;
  value.remove_prefix(static_cast<std::size_t>(last.ptr - value.data()));
  if (value.starts_with("/")) {
    std::uint64_t length = 0;
    const auto [lengthEnd, lengthEc] = std::from_chars(value.data() + 1, value.data() + value.size(), length);
    // The length is kept only when its digits run to the end of the value; otherwise the range is
    // still returned, without a length.
    if (lengthEc == std::errc() && lengthEnd == value.data() + value.size()) range.length = length;
  }
  return range;
}

void TransferProgress::Show(std::uint64_t now, std::uint64_t total) {
  total_.store(Thousands(total), std::memory_order_relaxed);
  now_.store(Thousands(now), std::memory_order_relaxed);
}

void TransferProgress::ShowUnfinished(std::uint64_t now, std::uint64_t total) {
  const std::int32_t totalK = Thousands(total);
  std::int32_t nowK = Thousands(now);
  // With 5,000,000 bytes received of 5,000,000, both figures are 5000 thousands; now drops to 4999
  // so the bar does not look finished.
  if (totalK > 0 && nowK >= totalK) nowK = totalK - 1;
  total_.store(totalK, std::memory_order_relaxed);
  now_.store(nowK, std::memory_order_relaxed);
}

std::size_t MemorySink::Write(std::string_view piece) {
  // body_ never grows past limit_, so the difference is the room left; returning 0 makes libcurl
  // end the transfer with CURLE_WRITE_ERROR.
  if (piece.size() > limit_ - body_.size()) {
    tooLong_ = true;
    return 0;
  }
  body_.append(piece);
  return piece.size();
}

Transfer::Transfer(CURL* curl, Sink& sink, const TransferRequest& request)
    : curl_(curl), sink_(sink), stop_(request.stop) {
  std::string range;
  if (!request.ranges.empty()) {
    range = request.ranges;
  } else if (request.ranged) {
    // The half-open [from, to) becomes libcurl's inclusive form: from 100 and to 200 give
    // "100-199", while to 0 gives "100-", running to the end.
    range = std::to_string(request.from) + "-" + (request.to > 0 ? std::to_string(request.to - 1) : std::string());
  }
  curl_easy_setopt(curl_, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(curl_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl_, CURLOPT_PROGRESSFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(curl_, CURLOPT_PROGRESSDATA, this);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, this);
  // A null range clears any range a previous transfer left on a reused handle.
  curl_easy_setopt(curl_, CURLOPT_RANGE, range.empty() ? nullptr : range.c_str());
  SetTransferLimits(curl_);
  // Larger reads from the socket (libcurl's default is 16 KiB): same bytes and callbacks, in
  // fewer, larger pieces; a local gigabyte then arrives as fast as with curl's own tool.
  curl_easy_setopt(curl_, CURLOPT_BUFFERSIZE, 512L * 1024L);
}

Transfer::~Transfer() {
  // The handle outlives this object, so the data pointers are cleared and a later use of the
  // handle cannot reach a destroyed Transfer.
  curl_easy_setopt(curl_, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_PROGRESSDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HEADERFUNCTION, nullptr);
  curl_easy_setopt(curl_, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(curl_, CURLOPT_RANGE, nullptr);
}

CURLcode Transfer::Perform() { return curl_easy_perform(curl_); }

long Transfer::ResponseCode() const {
  long status = 0;
  if (curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK) return 0;
  return status;
}

// The three callbacks run inside libcurl: nothing may be thrown from them.
std::size_t Transfer::OnHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  const std::size_t n = size * count;
  // Trailers after a chunked body end with an empty line too: the reply is judged once.
  if (!EndsHeaders(data, n) || t.judged_) return n;
  long status = 0;
  curl_easy_getinfo(t.curl_, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim reply (or a proxy's); the real one follows
  t.judged_ = true;
  try {
    // Returning anything other than n makes libcurl stop with CURLE_WRITE_ERROR, and an exception
    // is turned into the same result.
    return t.sink_.TakeReply(ReplyOf(t.curl_)) ? n : 0;
  } catch (...) {
    return 0;
  }
}

std::size_t Transfer::OnBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& t = *static_cast<Transfer*>(self);
  try {
    // A short count from the sink, or 0 after an exception, ends the transfer with
    // CURLE_WRITE_ERROR.
    return t.sink_.Write(std::string_view(data, size * count));
  } catch (...) {
    return 0;
  }
}

int Transfer::OnProgress(void* self, double dltotal, double dlnow, double, double) {
  auto& t = *static_cast<Transfer*>(self);
  // Non-zero makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK.
  if (t.stop_ != nullptr && t.stop_->load()) return 1;
  try {
    t.sink_.Progress(Bytes(dlnow), Bytes(dltotal));
  } catch (...) {
    return 1;
  }
  return 0;
}

TransferGroup::TransferGroup() : multi_(curl_multi_init()) {
  // Every transfer its own connection, also where a server would take several on one.
  if (multi_ != nullptr) curl_multi_setopt(multi_, CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
}

TransferGroup::~TransferGroup() {
  if (multi_ != nullptr) curl_multi_cleanup(multi_);
}

bool TransferGroup::Add(const Transfer& transfer) {
  return curl_multi_add_handle(multi_, transfer.handle()) == CURLM_OK;
}

void TransferGroup::Remove(const Transfer& transfer) { curl_multi_remove_handle(multi_, transfer.handle()); }

bool TransferGroup::Step(const std::function<void(CURL*, CURLcode)>& ended) {
  int running = 0;
  const bool ok = curl_multi_perform(multi_, &running) == CURLM_OK;
  int left = 0;
  // The whole message queue is drained; only CURLMSG_DONE messages are reported, each with its
  // easy handle and result.
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg == CURLMSG_DONE) ended(msg->easy_handle, msg->data.result);
  }
  return ok;
}

// Returns when a transfer's socket has activity or after ms milliseconds, whichever comes first.
void TransferGroup::Wait(int ms) { curl_multi_poll(multi_, nullptr, 0, ms, nullptr); }

SharedResult PerformShared(Sink& sink, const TransferRequest& request) {
  CURL* curl = SharedTransferHandle();
  // With no handle, no transfer is made and the status stays 0.
  if (curl == nullptr) return {CURLE_FAILED_INIT, 0};
  Transfer transfer(curl, sink, request);
  const CURLcode rc = transfer.Perform();
  return {rc, transfer.ResponseCode()};
}

CURLcode FetchText(const std::string& url, std::size_t limit, TextReply& reply) {
  MemorySink sink(limit);
  // A request carrying only the URL, so there is no range and no stop flag.
  const SharedResult result = PerformShared(sink, TransferRequest{url});
  reply.status = result.status;
  // The body is copied even when the reply was cut short; it then holds the pieces accepted before
  // the refused one.
  reply.body = sink.body();
  reply.tooLong = sink.tooLong();
  return result.code;
}

}  // namespace cvn
