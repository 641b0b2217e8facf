// Where the update's bytes come from: ranges of files in the store. The store is a folder a
// plain static web server serves; the launcher's transfer asks it with (multi-)range requests,
// tests and benchmarks read a local folder. Everything fetched is checked by the caller against
// the manifest's digests, so a source is trusted for nothing but the lengths it answers.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace cvn::update {

struct Range {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

class Source {
 public:
  virtual ~Source() = default;
  // One request: the given ranges (ascending, apart) of the store file `name` (a plain store
  // name, see IsStoreName). `bodies` receives one string per range. Empty on success, else why.
  virtual std::string Fetch(const std::string& name, const std::vector<Range>& ranges,
                            std::vector<std::string>& bodies) = 0;
  // One request: the whole store file `name`, refused when longer than `limit`.
  virtual std::string FetchWhole(const std::string& name, std::uint64_t limit, std::string& body) = 0;
};

// A store in a local folder (tests, benchmarks, a store on a mounted disk). Counts what it
// answered.
class FolderSource : public Source {
 public:
  explicit FolderSource(std::string folder) : folder_(std::move(folder)) {}
  std::string Fetch(const std::string& name, const std::vector<Range>& ranges,
                    std::vector<std::string>& bodies) override;
  std::string FetchWhole(const std::string& name, std::uint64_t limit, std::string& body) override;

  std::uint64_t bytes() const { return bytes_; }
  std::size_t requests() const { return requests_; }

 private:
  std::string folder_;
  std::uint64_t bytes_ = 0;
  std::size_t requests_ = 0;
};

// How ranges go into requests: at 100 ms a round trip the count of requests is the cost, so
// many ranges go into one, and ranges of one file closer than `mergeGap` become one range.
struct Batching {
  std::size_t maxRanges = 64;            // per request: a multi-range header stays short
  std::uint64_t maxBytes = 16ull << 20;  // per request: what is held in memory at once
  std::uint64_t mergeGap = 512;          // a gap this small costs less than a range of its own
};

struct FetchCount {
  std::uint64_t bytes = 0;
  std::size_t requests = 0;
};

// Fetches `wanted` ranges of the store file `name` in as few requests as `batching` allows and
// hands each wanted range's bytes to `take` with its index into `wanted` (in ascending order of
// offset). `take` returns empty, or why the bytes are refused, which ends the fetch. A source
// that answers another count of ranges or other lengths than asked is refused. Stops between
// requests once `stop` is set. Empty on success, else why.
std::string FetchRanges(Source& source, const std::string& name, const std::vector<Range>& wanted,
                        const Batching& batching, const std::function<std::string(std::size_t, std::string_view)>& take,
                        FetchCount& count, const std::atomic<bool>* stop = nullptr);

}  // namespace cvn::update
