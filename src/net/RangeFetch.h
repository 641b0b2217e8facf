// Many byte ranges of one file in few requests: each request asks for several ranges at once
// ("Range: bytes=a-b,c-d"), and up to four requests go at once, each on a connection of its own
// (a TransferGroup). A server may answer a request as multipart/byteranges (each part's
// Content-Range is checked against what was asked), as one range covering all of them, or with
// the whole file (200, taken when it is not much longer than what was asked); the bytes asked for
// are cut out of the answer. Anything else, a part shorter than its Content-Range or a range
// nobody answered, is refused. What the bytes are is the caller's to check.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/Transfer.h"

namespace cvn {

struct ByteSpan {
  std::uint64_t first = 0;
  std::uint64_t length = 0;  // at least 1
};

// The sink of one request for `asked` (ascending, apart): each span's bytes go into `bodies`
// at the same index. Finish says whether every span came whole.
class RangesSink final : public Sink {
 public:
  // `received` is told the count of asked bytes taken by each Write.
  RangesSink(std::vector<ByteSpan> asked, std::function<void(std::uint64_t)> received = {});
  bool TakeReply(const Reply& reply) override;
  std::size_t Write(std::string_view piece) override;
  void Progress(std::uint64_t, std::uint64_t) override {}

  // After the transfer, with its result: empty when every span is in `bodies`, else why not.
  std::string Finish(CURLcode result);
  std::vector<std::string>& bodies() { return bodies_; }
  // Whether every span is in and the rest of the reply is refused as unwanted.
  bool complete() const { return done_; }

 private:
  enum class Mode { kNone, kStream, kMultipart };
  std::size_t Cut(std::string_view piece);
  std::string SplitParts();

  std::vector<ByteSpan> asked_;
  std::function<void(std::uint64_t)> received_;
  std::vector<std::string> bodies_;
  Mode mode_ = Mode::kNone;
  std::uint64_t pos_ = 0;   // kStream: the file offset of the next byte
  std::uint64_t need_ = 0;  // kStream: the end of the last span; kMultipart: the most bytes taken
  bool done_ = false;       // kStream: every span is in, the rest of the reply is not wanted
  std::string boundary_, buffer_;
  std::string refusal_;
};

struct RangeFetchOptions {
  const std::atomic<bool>* stop = nullptr;
  std::size_t connections = 4;
  // A request of fewer bytes than this is not split further.
  std::uint64_t splitBytes = std::uint64_t{256} * 1024;
  // Told the asked bytes taken so far by this fetch, as they arrive.
  std::function<void(std::uint64_t)> received;
};

// One fetch of the spans (ascending, apart) of `url`: `bodies` gets one string per span. Empty on
// success, else why ("stopped" once `stop` was seen).
std::string FetchByteRanges(const std::string& url, const std::vector<ByteSpan>& spans,
                            std::vector<std::string>& bodies, const RangeFetchOptions& options = {});

// libcurl's range text of the spans ("0-9,20-29"); adjacent spans are written as one.
std::string RangeText(const std::vector<ByteSpan>& spans);

}  // namespace cvn
