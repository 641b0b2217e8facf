// One HTTP transfer of the launcher: a request on a libcurl easy handle whose reply goes into a
// sink. Every download of the launcher is one (the configuration and its signature, the package
// on each of its connections): the request has one option set, set in one place; what happens to
// the bytes is the sink's business (memory up to a bound, the plain file, the resuming file, the
// file in parts); a SHA-256 validator (net/Sha256.h) checks what a file sink wrote; the transfer's
// progress goes to a TransferProgress that its owner reads from another thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "net/DownloadEngine.h"

namespace cvn {

// A reply's "Content-Range: bytes FIRST-LAST/LENGTH" (the length when it is given).
struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> length;
};
// The value of a "Content-Range" header ("bytes FIRST-LAST/LENGTH"); nothing when it is not one.
std::optional<ContentRange> ParseContentRange(std::string_view value);

// What a final reply's headers say, read once they are all in.
struct Reply {
  long status = 0;
  std::optional<std::uint64_t> length;  // of the body, when announced
  std::optional<ContentRange> range;
  bool acceptsRanges = false;  // "Accept-Ranges: bytes"
  std::string contentType;     // "Content-Type" as sent, empty when none
};

// The progress of one transfer as the progress bar shows it: bytes received and expected, each
// in thousands (fraction dropped; total 0 while unknown). Written on the transfer's thread, read
// on another: each figure on its own, so one read may combine figures of two progress calls.
class TransferProgress {
 public:
  // The transfer's own figures.
  void Show(std::uint64_t now, std::uint64_t total);
  // Figures of a file that is not complete yet: `now` is kept one below a known `total`, so the
  // two are equal only once the owner shows the whole file with Show.
  void ShowUnfinished(std::uint64_t now, std::uint64_t total);

  std::int32_t now() const { return now_.load(std::memory_order_relaxed); }
  std::int32_t total() const { return total_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::int32_t> now_{0};
  std::atomic<std::int32_t> total_{0};
};

// Where a transfer's reply goes. Its calls come from inside libcurl on the transfer's thread; an
// exception thrown from one ends the transfer as a refusal does.
class Sink {
 public:
  virtual ~Sink() = default;
  // Once the headers of the final reply are in (interim 1xx replies are skipped), before any of
  // its body. False refuses the reply: the transfer ends with CURLE_WRITE_ERROR.
  virtual bool TakeReply(const Reply& reply) = 0;
  // A piece of the body. Returns how many of its bytes were taken: fewer ends the transfer with
  // CURLE_WRITE_ERROR.
  virtual std::size_t Write(std::string_view piece) = 0;
  // libcurl's figures for the body: bytes received, and announced (0 while unknown). At least
  // once a second while the transfer runs, stalled or not.
  virtual void Progress(std::uint64_t received, std::uint64_t announced) = 0;
};

// A sink that keeps the body in memory, up to `limit` bytes: a piece that would take it past the
// limit is refused whole (`tooLong`), and so ends the transfer.
class MemorySink final : public Sink {
 public:
  explicit MemorySink(std::size_t limit) : limit_(limit) {}
  bool TakeReply(const Reply&) override { return true; }
  std::size_t Write(std::string_view piece) override;
  void Progress(std::uint64_t, std::uint64_t) override {}

  const std::string& body() const { return body_; }
  bool tooLong() const { return tooLong_; }

 private:
  std::size_t limit_;
  std::string body_;
  bool tooLong_ = false;
};

struct TransferRequest {
  std::string url;
  // A range request for bytes [from, to) (to the end when `to` is 0); none when `ranged` is false.
  bool ranged = false;
  std::uint64_t from = 0;
  std::uint64_t to = 0;
  // Once true, the transfer is aborted at libcurl's next progress call (CURLE_ABORTED_BY_CALLBACK).
  const std::atomic<bool>* stop = nullptr;
  // Several ranges in one request, in libcurl's form "a-b,c-d" (inclusive); when set, it is the
  // request's range and `ranged`, `from` and `to` are not looked at.
  std::string ranges = {};
};

// One request on an easy handle, its reply going into `sink`. The constructor sets the one option
// set on the handle, in this order: URL, body callback, progress on with libcurl's double-valued
// progress callback, the callbacks' data, header callback, range, the transfer limits
// (SetTransferLimits) and a 512 KiB receive buffer. Nothing else is set, and what a transfer set
// before stays unless set here again. The destructor unsets what points at this transfer.
class Transfer {
 public:
  Transfer(CURL* curl, Sink& sink, const TransferRequest& request);
  ~Transfer();
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // Runs the transfer on this thread (not in a TransferGroup); libcurl's result.
  CURLcode Perform();
  CURL* handle() const { return curl_; }
  // The reply's HTTP status, 0 when no reply came.
  long ResponseCode() const;

 private:
  static std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* self);
  static std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* self);
  static int OnProgress(void* self, double dltotal, double dlnow, double ultotal, double ulnow);

  CURL* curl_;
  Sink& sink_;
  const std::atomic<bool>* stop_;
  bool judged_ = false;
};

// Several transfers at once over libcurl's multi interface, each on a connection of its own, run
// on the calling thread.
class TransferGroup {
 public:
  TransferGroup();
  ~TransferGroup();
  TransferGroup(const TransferGroup&) = delete;
  TransferGroup& operator=(const TransferGroup&) = delete;

  // Whether libcurl could make the group.
  bool ok() const { return multi_ != nullptr; }
  // False when the transfer cannot join the group.
  bool Add(const Transfer& transfer);
  void Remove(const Transfer& transfer);
  // Moves every transfer on as far as it goes without waiting, then hands each one that ended to
  // `ended` with its result. False when libcurl failed.
  bool Step(const std::function<void(CURL* handle, CURLcode result)>& ended);
  // Waits for something to do, at most `ms`.
  void Wait(int ms);

 private:
  CURLM* multi_;
};

// An easy handle of a transfer's own (beside the engine's shared one), cleaned up with it.
struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};

// One transfer on the engine's shared handle, run on this thread, its reply going into `sink`: the
// road of a single request outside a TransferGroup (the text fetch below; the publisher's check
// asks the package's server with it as the launcher does). libcurl's result, CURLE_FAILED_INIT when
// the engine has no handle, and the reply's HTTP status (0 when no reply came).
struct SharedResult {
  CURLcode code = CURLE_OK;
  long status = 0;
};
SharedResult PerformShared(Sink& sink, const TransferRequest& request);

// The bounded text fetch: the whole body of `url` into memory through the engine's shared handle,
// kept only up to `limit` bytes (a longer reply ends with CURLE_WRITE_ERROR and `tooLong`), with
// the reply's HTTP status (0 when no reply came). The libcurl result; CURLE_FAILED_INIT when the
// engine has no handle.
struct TextReply {
  std::string body;
  bool tooLong = false;
  long status = 0;
};
CURLcode FetchText(const std::string& url, std::size_t limit, TextReply& reply);

}  // namespace cvn
