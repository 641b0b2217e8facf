/*
 * Reads store files in a local folder and turns a list of wanted ranges into few requests. Wanted
 * ranges are sorted and merged into spans when close enough, and spans are packed into requests
 * bounded by range count and bytes. Each answer is checked for count and length before each wanted
 * range's slice goes to the caller's `take`.
 */
#include "core/update/Source.h"

#include <algorithm>
#include <numeric>

#include "core/update/Manifest.h"
#include "platform/file.h"

namespace cvn::update {
namespace {

// One range a request asks for, and the wanted ranges inside it.
struct Span {
  Range range;
  std::vector<std::size_t> wanted;
};

// Indices are sorted instead of the ranges themselves, so each span still knows which of the
// caller's ranges it serves. With mergeGap 512, a span [0, 1000) absorbs a range at 1400 of 200
// bytes, becoming [0, 1600), unless that would pass maxBytes.
std::vector<Span> Merge(const std::vector<Range>& wanted, const Batching& batching) {
  std::vector<std::size_t> order(wanted.size());
  std::iota(order.begin(), order.end(), 0);
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return wanted[a].offset < wanted[b].offset; });
  std::vector<Span> spans;
  for (const std::size_t i : order) {
    const Range& r = wanted[i];
    if (!spans.empty()) {
      Span& last = spans.back();
      const std::uint64_t end = last.range.offset + last.range.length;
      const std::uint64_t newEnd = std::max(end, r.offset + r.length);
      if (r.offset <= end + batching.mergeGap && newEnd - last.range.offset <= batching.maxBytes) {
        last.range.length = newEnd - last.range.offset;
        last.wanted.push_back(i);
        continue;
      }
    }
    spans.push_back({r, {i}});
  }
  return spans;
}

}  // namespace

std::string FolderSource::Fetch(const std::string& name, const std::vector<Range>& ranges,
                                std::vector<std::string>& bodies) {
  // A request is counted even when it is refused or fails.
  ++requests_;
  // The name is checked before it is joined to the folder, so a name with ".." or an absolute path
  // is never opened.
  if (!IsStoreName(name)) return "no such store file: " + name;
  const UniqueFd fd = file::OpenForReading(folder_ + "/" + name);
  if (!fd) return "cannot open " + name;
  bodies.clear();
  for (const Range& r : ranges) {
    std::string body;
    body.reserve(static_cast<std::size_t>(r.length));
    if (!file::ReadPiecesAt(fd.get(), r.offset, r.offset + r.length, [&](std::string_view b) { body.append(b); })) {
      return "cannot read " + name + " at " + std::to_string(r.offset);
    }
    bytes_ += body.size();
    bodies.push_back(std::move(body));
  }
  return {};
}

std::string FolderSource::FetchWhole(const std::string& name, std::uint64_t limit, std::string& body) {
  ++requests_;
  if (!IsStoreName(name)) return "no such store file: " + name;
  const UniqueFd fd = file::OpenForReading(folder_ + "/" + name);
  const auto size = fd ? file::SizeOf(fd.get()) : std::nullopt;
  if (!size) return "cannot open " + name;
  // The size is checked before anything is read, so an over-long file is refused without holding
  // it.
  if (*size > limit) return name + " is longer than " + std::to_string(limit) + " bytes";
  body.clear();
  if (!file::ReadAll(fd.get(), body)) return "cannot read " + name;
  bytes_ += body.size();
  return {};
}

std::string FetchRanges(Source& source, const std::string& name, const std::vector<Range>& wanted,
                        const Batching& batching, const std::function<std::string(std::size_t, std::string_view)>& take,
                        FetchCount& count, const std::atomic<bool>* stop) {
  const std::vector<Span> spans = Merge(wanted, batching);
  std::vector<Range> ask;
  std::vector<std::string> bodies;
  for (std::size_t first = 0; first < spans.size();) {
    if (stop != nullptr && stop->load()) return "stopped";
    ask.clear();
    std::uint64_t bytes = 0;
    std::size_t last = first;
    // The ask.empty() test always lets a request's first span in, however long, so a span over
    // maxBytes still goes out alone.
    while (last < spans.size() && ask.size() < batching.maxRanges &&
           (ask.empty() || bytes + spans[last].range.length <= batching.maxBytes)) {
      ask.push_back(spans[last].range);
      bytes += spans[last].range.length;
      ++last;
    }
    bodies.clear();
    // A request counts before its answer, so failed requests are counted too.
    ++count.requests;
    if (std::string why = source.Fetch(name, ask, bodies); !why.empty()) return why;
    if (bodies.size() != ask.size()) return "the store answered another count of ranges than asked for " + name;
    for (std::size_t k = 0; k < ask.size(); ++k) {
      if (bodies[k].size() != ask[k].length) return "the store answered other bytes than asked for " + name;
      count.bytes += bodies[k].size();
      const Span& span = spans[first + k];
      for (const std::size_t i : span.wanted) {
        const std::string_view body(bodies[k]);
        // A wanted range is cut from its span's body by its distance from the span's start: a span
        // at 1000 and a wanted range at 1400 of 200 bytes give substr(400, 200). The view lives
        // only as long as `bodies`.
        std::string why = take(i, body.substr(wanted[i].offset - span.range.offset, wanted[i].length));
        if (!why.empty()) return why;
      }
    }
    first = last;
  }
  return {};
}

}  // namespace cvn::update
