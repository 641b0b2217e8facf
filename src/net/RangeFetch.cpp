/*
 * Fetches byte spans of one URL in a few requests and files each span's bytes into a body of its
 * own. RangesSink takes one reply: TakeReply picks the mode from the status and Content-Type; a
 * single range or a whole file is cut into the bodies as it arrives (Cut), and a multipart reply
 * is buffered and split at Finish. FetchByteRanges cuts long spans into pieces, groups the pieces
 * into requests with SplitSpans, runs them at once through RangeJobs, then joins each piece's
 * bytes back onto the span it came from.
 */
#include "net/RangeFetch.h"

#include <algorithm>
#include <memory>
#include <optional>

#include "net/SharedHandle.h"
#include "platform/text.h"

namespace cvn {
namespace {

// A multipart reply carries a few headers per part besides the bytes asked for.
constexpr std::uint64_t kPartOverhead = 512;
// A multipart reply is buffered up to the bytes asked for plus this and kPartOverhead per span: 3
// spans of 1000 bytes in all may take 1000 + 65536 + 1536 = 68072 bytes.
constexpr std::uint64_t kReplyOverhead = std::uint64_t{64} * 1024;
// A whole-file answer is read up to the last byte asked for: taken while that is at most this
// many times the bytes asked for, plus a mebibyte.
constexpr std::uint64_t kWholeFileFactor = 4;

std::uint64_t TotalOf(const std::vector<ByteSpan>& spans) {
  std::uint64_t total = 0;
  for (const ByteSpan& s : spans) total += s.length;
  return total;
}

// Writes the half-open [first, end) as HTTP's inclusive form: (0, 10) gives "0-9". `end` must be
// above `first`.
std::string Span(std::uint64_t first, std::uint64_t end) {
  return std::to_string(first) + "-" + std::to_string(end - 1);
}

// The boundary parameter of a multipart Content-Type, unquoted; empty when there is none.
std::string BoundaryOf(const std::string& contentType) {
  // The parameter is found in a lowered copy, but its value is cut from the original at the same
  // offset, so the boundary keeps its case; 9 is the length of "boundary=".
  const std::string lower = text::AsciiLower(contentType);
  const std::size_t at = lower.find("boundary=");
  if (at == std::string::npos) return {};
  std::string value = contentType.substr(at + 9);
  // A quoted value ends at the next quote, and one with no closing quote gives an empty boundary,
  // which TakeReply refuses; an unquoted one ends at a semicolon, space or tab.
  if (value.starts_with('"')) {
    const std::size_t close = value.find('"', 1);
    return close == std::string::npos ? std::string() : value.substr(1, close - 1);
  }
  const std::size_t end = value.find_first_of("; \t");
  return end == std::string::npos ? value : value.substr(0, end);
}

// The Content-Range of a part's headers (the lines between its boundary and its bytes).
std::optional<ContentRange> PartRange(std::string_view headers) {
  // Walks the CRLF-ended lines; the first whose name is Content-Range in any case is parsed, after
  // its leading blanks are dropped. No such line gives nothing.
  while (!headers.empty()) {
    const std::size_t eol = headers.find("\r\n");
    const std::string_view line = headers.substr(0, eol);
    const std::size_t colon = line.find(':');
    if (colon != std::string_view::npos && text::AsciiLower(std::string(line.substr(0, colon))) == "content-range") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      return ParseContentRange(value);
    }
    if (eol == std::string_view::npos) break;
    headers.remove_prefix(eol + 2);
  }
  return std::nullopt;
}

// One multipart part: its first file offset and a view into buffer_, valid only while buffer_ is
// unchanged.
struct Part {
  std::uint64_t first = 0;
  std::string_view bytes;
};

}  // namespace

// Adjacent spans are joined: {0,10}, {10,5}, {20,10} gives "0-14,20-29".
std::string RangeText(const std::vector<ByteSpan>& spans) {
  std::string out;
  for (std::size_t i = 0; i < spans.size();) {
    const std::uint64_t first = spans[i].first;
    std::uint64_t end = first + spans[i].length;
    for (++i; i < spans.size() && spans[i].first == end; ++i) end += spans[i].length;
    if (!out.empty()) out += ',';
    out += Span(first, end);
  }
  return out;
}

RangesSink::RangesSink(std::vector<ByteSpan> asked, std::function<void(std::uint64_t)> received)
    : asked_(std::move(asked)), received_(std::move(received)), bodies_(asked_.size()) {}

// `first` and `end` bound everything asked for, from the first span's first byte to the last
// span's end.
bool RangesSink::TakeReply(const Reply& reply) {
  const std::uint64_t total = TotalOf(asked_);
  const std::uint64_t first = asked_.empty() ? 0 : asked_.front().first;
  const std::uint64_t end = asked_.empty() ? 0 : asked_.back().first + asked_.back().length;
  const auto refuse = [this](std::string why) {
    refusal_ = std::move(why);
    return false;
  };
  // Only a 206 may be multipart. A reply that announces more than the cap is refused before any
  // byte is taken.
  if (reply.status == 206 && text::AsciiLower(reply.contentType).starts_with("multipart/byteranges")) {
    boundary_ = BoundaryOf(reply.contentType);
    if (boundary_.empty()) return refuse("a multipart reply without a boundary");
    mode_ = Mode::kMultipart;
    need_ = total + kReplyOverhead + kPartOverhead * asked_.size();
    if (reply.length && *reply.length > need_) {
      return refuse("a multipart reply of " + std::to_string(*reply.length) + " bytes for " + std::to_string(total) +
                    " bytes asked for");
    }
    return true;
  }
  if (reply.status == 206) {
    if (!reply.range) return refuse("a partial reply without a Content-Range");
    const ContentRange& r = *reply.range;
    // A single range must cover every span: for [100,200) and [300,400), "50-450" is taken with
    // pos_ at 50, while "100-350" is refused.
    if (r.last < r.first || r.first > first || r.last + 1 < end) {
      return refuse("bytes " + Span(r.first, r.last + 1) + " answered for " + RangeText(asked_));
    }
    // The announced length must equal the range's length, or the bytes cannot be placed.
    if (reply.length && *reply.length != r.last - r.first + 1) {
      return refuse("a reply of " + std::to_string(*reply.length) + " bytes for bytes " + Span(r.first, r.last + 1));
    }
    mode_ = Mode::kStream;
    pos_ = r.first;
    need_ = end;
    return true;
  }
  if (reply.status == 200) {
    // A 200 starts at byte 0, so pos_ stays 0 and everything up to the last span is read. Asking
    // 1000 bytes that end at byte 5000000 is refused, since 5000000 is above 4 × 1000 + 1048576.
    if (end > kWholeFileFactor * total + (1u << 20)) {
      return refuse("the server answered the whole file instead of " + std::to_string(total) + " bytes of ranges");
    }
    mode_ = Mode::kStream;
    need_ = end;
    return true;
  }
  return refuse("HTTP " + std::to_string(reply.status));
}

// Before a reply is taken (kNone) no byte is accepted.
std::size_t RangesSink::Write(std::string_view piece) {
  if (mode_ == Mode::kStream) return Cut(piece);
  if (mode_ != Mode::kMultipart) return 0;
  // buffer_ never grows past need_, so the subtraction cannot wrap.
  if (piece.size() > need_ - buffer_.size()) {
    refusal_ = "a multipart reply longer than " + std::to_string(need_) + " bytes";
    return 0;
  }
  buffer_.append(piece);
  const std::uint64_t total = TotalOf(asked_);
  if (received_) {
    // Part headers cannot be told from asked bytes, so all buffered bytes count, capped at the
    // total: with 1000 asked, 900 buffered and a piece of 300, only 100 are reported.
    received_(
        std::min<std::uint64_t>(piece.size(), total - std::min<std::uint64_t>(total, buffer_.size() - piece.size())));
  }
  return piece.size();
}

std::size_t RangesSink::Cut(std::string_view piece) {
  // Everything asked for is in: the rest of a whole-file reply is not wanted.
  if (done_) return 0;
  // The piece covers file offsets [pos_, pos_ + size). Each span it overlaps gets that slice: with
  // pos_ 50 and 100 bytes, span [100,200) gets bytes 100 to 149, from offset 50 of the piece.
  const std::uint64_t start = pos_;
  const std::uint64_t end = pos_ + piece.size();
  std::uint64_t taken = 0;
  for (std::size_t i = 0; i < asked_.size(); ++i) {
    const std::uint64_t spanEnd = asked_[i].first + asked_[i].length;
    if (spanEnd <= start) continue;
    // The spans are ascending, so no later span can overlap either.
    if (asked_[i].first >= end) break;
    const std::uint64_t lo = std::max(start, asked_[i].first);
    const std::uint64_t hi = std::min(end, spanEnd);
    bodies_[i].append(piece.substr(lo - start, hi - lo));
    taken += hi - lo;
  }
  pos_ = end;
  // Once the last span's end is reached, later pieces are refused; End and Finish count that
  // refusal as success.
  done_ = pos_ >= need_;
  if (received_ && taken > 0) received_(taken);
  // The whole piece is accepted, bytes between spans included.
  return piece.size();
}

// Parts run from a "--boundary" line through their headers and a blank line to exactly their
// Content-Range length of bytes, which must be followed by CRLF and the next delimiter;
// "--boundary--" closes the reply. Empty on success, else why.
std::string RangesSink::SplitParts() {
  const std::string delimiter = "--" + boundary_;
  const std::string_view b(buffer_);
  std::vector<Part> parts;
  std::size_t pos = b.find(delimiter);
  if (pos == std::string_view::npos) return "a multipart reply without its boundary";
  for (;;) {
    pos += delimiter.size();
    if (b.substr(pos, 2) == "--") break;
    const std::size_t headersEnd = b.find("\r\n\r\n", pos);
    if (headersEnd == std::string_view::npos) return "a multipart reply cut short";
    const auto range = PartRange(b.substr(pos, headersEnd - pos));
    if (!range || range->last < range->first) return "a part without a Content-Range";
    const std::size_t start = headersEnd + 4;
    const std::uint64_t length = range->last - range->first + 1;
    const std::string_view after = b.substr(std::min<std::size_t>(b.size(), start + length));
    if (length > b.size() - start || !after.starts_with("\r\n" + delimiter)) {
      return "the part of bytes " + Span(range->first, range->last + 1) + " is not as long as its Content-Range";
    }
    parts.push_back({range->first, b.substr(start, length)});
    // Steps over the CRLF, so pos points at the next delimiter.
    pos = start + length + 2;
  }
  // Each span must lie inside one part, which may have merged several spans: a part for 0-14
  // answers both [0,10) and [10,15).
  for (std::size_t i = 0; i < asked_.size(); ++i) {
    const ByteSpan& s = asked_[i];
    const auto part = std::find_if(parts.begin(), parts.end(), [&](const Part& p) {
      return p.first <= s.first && p.first + p.bytes.size() >= s.first + s.length;
    });
    if (part == parts.end()) return "no part answered bytes " + Span(s.first, s.first + s.length);
    bodies_[i].assign(part->bytes.substr(s.first - part->first, s.length));
  }
  return {};
}

std::string RangesSink::Finish(CURLcode result) {
  if (!refusal_.empty()) return refusal_;
  // A refused rest of a whole-file reply ends the transfer with an error, yet every span is in.
  if (mode_ == Mode::kStream && done_) result = CURLE_OK;
  if (result != CURLE_OK) return TransferErrorText(result);
  if (mode_ == Mode::kMultipart) {
    std::string why = SplitParts();
    // The bodies hold copies of their bytes, so the buffer is freed before the length checks.
    buffer_.clear();
    buffer_.shrink_to_fit();
    if (!why.empty()) return why;
  }
  // Each body must be exactly its span's length; a short one means the reply ended early.
  for (std::size_t i = 0; i < asked_.size(); ++i) {
    if (bodies_[i].size() != asked_[i].length) {
      return "the reply ended before bytes " + Span(asked_[i].first, asked_[i].first + asked_[i].length) + " were in";
    }
  }
  return {};
}

namespace {

// The requests of one fetch, each on a connection of its own in one TransferGroup.
class RangeJobs {
 public:
  // `own` is empty for the first job, which uses the shared handle. The job is held by pointer, so
  // the sink that its Transfer is given keeps its address as the vector grows.
  struct Job {
    std::unique_ptr<CURL, EasyFree> own;
    CURL* curl = nullptr;
    std::unique_ptr<RangesSink> sink;
    std::optional<Transfer> transfer;
    bool inGroup = false;
    bool ended = false;
    CURLcode result = CURLE_OK;
  };

  // Ends each job first, so every transfer leaves the group before the vector and the group are
  // destroyed.
  ~RangeJobs() {
    for (auto& j : jobs_) End(*j);
  }

  // False when the request cannot be made.
  bool Add(const std::string& url, std::vector<ByteSpan> spans, const RangeFetchOptions& options,
           const std::function<void(std::uint64_t)>& received) {
    Job& j = *jobs_.emplace_back(std::make_unique<Job>());
    // The first request reuses the shared transfer handle; each other one gets a handle of its own
    // that shares its caches. A job whose request cannot be made stays in the list out of the
    // group, and End handles it.
    if (jobs_.size() == 1) {
      j.curl = SharedTransferHandle();
    } else {
      j.own.reset(curl_easy_init());
      j.curl = j.own.get();
      if (j.curl != nullptr) {
        if (CURLSH* caches = SharedTransferCaches()) curl_easy_setopt(j.curl, CURLOPT_SHARE, caches);
      }
    }
    if (j.curl == nullptr || !group_.ok()) return false;
    const std::string ranges = RangeText(spans);
    j.sink = std::make_unique<RangesSink>(std::move(spans), received);
    j.transfer.emplace(j.curl, *j.sink, TransferRequest{url, false, 0, 0, options.stop, ranges});
    j.inGroup = group_.Add(*j.transfer);
    return j.inGroup;
  }

  // Runs every request to its end, or until one fails or `stop` is seen; then every request has
  // ended.
  void Run(const std::atomic<bool>* stop) {
    for (;;) {
      // Finished handles are matched to their jobs, which End then ends with libcurl's result.
      bool failed = !group_.Step([this](CURL* handle, CURLcode result) {
        for (auto& j : jobs_) {
          if (j->inGroup && j->curl == handle) End(*j, result);
        }
      });
      // One job ending with an error ends the whole run.
      for (const auto& j : jobs_) failed = failed || (j->ended && j->result != CURLE_OK);
      const bool busy = std::any_of(jobs_.begin(), jobs_.end(), [](const auto& j) { return !j->ended; });
      if (!busy || failed || (stop != nullptr && stop->load())) break;
      group_.Wait(100);
    }
    // The others are cut short for the one that failed.
    for (auto& j : jobs_) {
      // Ended without a result, each gets CURLE_ABORTED_BY_CALLBACK, which marks it as cut short.
      if (!j->ended) End(*j);
    }
  }

  std::vector<std::unique_ptr<Job>>& jobs() { return jobs_; }

 private:
  // A job ended before libcurl said it ended was cut short.
  void End(Job& j, std::optional<CURLcode> result = std::nullopt) {
    // The transfer is reset after it leaves the group; an owned handle also gives up the shared
    // caches.
    if (j.inGroup) group_.Remove(*j.transfer);
    j.inGroup = false;
    if (result) {
      // A sink that has every span ends the rest of a whole-file answer itself.
      j.result = *result == CURLE_WRITE_ERROR && j.sink->complete() ? CURLE_OK : *result;
    } else if (!j.ended) {
      j.result = CURLE_ABORTED_BY_CALLBACK;
    }
    j.ended = true;
    j.transfer.reset();
    if (j.own) curl_easy_setopt(j.own.get(), CURLOPT_SHARE, nullptr);
  }

  TransferGroup group_;
  std::vector<std::unique_ptr<Job>> jobs_;
};

// Cuts the spans into up to `options.connections` requests of about the same bytes.
std::vector<std::vector<ByteSpan>> SplitSpans(const std::vector<ByteSpan>& spans, const RangeFetchOptions& options) {
  const std::uint64_t total = TotalOf(spans);
  const std::uint64_t wanted = std::max<std::uint64_t>(1, total / std::max<std::uint64_t>(1, options.splitBytes));
  const std::size_t count = static_cast<std::size_t>(
      std::min<std::uint64_t>({std::max<std::size_t>(1, options.connections), spans.size(), wanted}));
  std::vector<std::vector<ByteSpan>> groups(1);
  std::uint64_t sum = 0;
  for (const ByteSpan& s : spans) {
    if (!groups.back().empty() && groups.size() < count && sum >= total * groups.size() / count) groups.emplace_back();
    groups.back().push_back(s);
    sum += s.length;
  }
  return groups;
}

}  // namespace

std::string FetchByteRanges(const std::string& url, const std::vector<ByteSpan>& spans,
                            std::vector<std::string>& bodies, const RangeFetchOptions& options) {
  // Every span gets a body, also when the fetch fails.
  bodies.assign(spans.size(), {});
  if (spans.empty()) return {};
  std::uint64_t got = 0;
  const std::function<void(std::uint64_t)> received = [&](std::uint64_t n) {
    got += n;
    if (options.received) options.received(got);
  };
  // A span longer than a connection's share is asked for in parts, so that one large patch comes
  // over every connection too; `owner` says whose bytes each part is.
  const std::uint64_t share = std::max(options.splitBytes, (TotalOf(spans) + options.connections - 1) /
                                                               std::max<std::size_t>(1, options.connections));
  std::vector<ByteSpan> parts;
  std::vector<std::size_t> owner;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    for (std::uint64_t off = 0; off < spans[i].length; off += share) {
      parts.push_back({spans[i].first + off, std::min(share, spans[i].length - off)});
      owner.push_back(i);
    }
  }
  const std::vector<std::vector<ByteSpan>> groups = SplitSpans(parts, options);
  RangeJobs jobs;
  for (const auto& g : groups) {
    // Requests already added are ended by the jobs' destructor.
    if (!jobs.Add(url, g, options, received)) return "libcurl cannot make a request";
  }
  jobs.Run(options.stop);
  if (options.stop != nullptr && options.stop->load()) return "stopped";
  // The first request that failed by itself says why; the others were ended for it.
  std::string cut;
  std::size_t at = 0;
  for (auto& j : jobs.jobs()) {
    if (std::string why = j->sink->Finish(j->result); !why.empty()) {
      if (j->result != CURLE_ABORTED_BY_CALLBACK) return url + ": " + why;
      if (cut.empty()) cut = url + ": " + why;
    }
    // Pieces, requests and bodies keep the order of the spans, so `at` walks `owner` in step and
    // each span's pieces join in order.
    for (const std::string& body : j->sink->bodies()) bodies[owner[at++]] += body;
  }
  return cut;
}

}  // namespace cvn
