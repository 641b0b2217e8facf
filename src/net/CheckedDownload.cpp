// The package download with a digest: a complete file is kept, a partial one continued, and a
// large package from a server that keeps to ranges comes down in parts over several connections
// at once, with a record beside the file (net/PackageParts.h) so that each part continues where
// it stopped. Everything here runs on the worker thread; libcurl's callbacks run inside
// curl_multi_perform on the same thread and throw nothing.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "net/PackageParts.h"
#include "net/PackageTransfer.h"
#include "net/Sha256.h"
#include "net/SharedHandle.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace cvn {
namespace {

// At most this many connections at once, each with a part of at least kMinPart bytes: a smaller
// part would end before its connection has got going on a long route.
constexpr std::size_t kMaxConnections = 4;
constexpr std::uint64_t kMinPart = std::uint64_t{1} << 20;
// How often the record of the parts is brought up to date while they come in.
constexpr auto kRecordEvery = std::chrono::seconds(1);

struct EasyFree {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// How the first connection's reply was taken.
enum class Reply {
  kPending,         // no reply judged yet
  kAppend,          // the rest of the package, from the byte asked for
  kFromStart,       // the whole package, from the file's first byte
  kCannotContinue,  // not the rest of the package: the file is to be downloaded again
  kNoSpace,         // longer than the free space
};

// What a download asks for and where it writes, for its whole life.
struct Job {
  const PackageRequest& request;
  std::string host;      // the package file's host path
  std::string record;    // the parts record's host path
  std::string mark;      // the partial mark's host path
  std::string expected;  // the digest, lowercase
  int fd;
};

struct Outcome {
  CURLcode code = CURLE_OK;
  Reply reply = Reply::kPending;
  long status = 0;
  std::string refusal;     // why the room on the disk ended it
  bool continued = false;  // bytes already in the file were kept: a wrong digest may be their fault
};

Outcome Failed(CURLcode code) {
  Outcome out;
  out.code = code;
  return out;
}

// The first byte and the last of a reply's "Content-Range: bytes FIRST-LAST/LENGTH", and the
// length when it is given.
struct ContentRange {
  std::uint64_t first = 0, last = 0;
  std::optional<std::uint64_t> length;
};

std::optional<ContentRange> RangeOf(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Content-Range", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return std::nullopt;
  }
  std::string_view value(header->value);
  if (!value.starts_with("bytes")) return std::nullopt;
  value.remove_prefix(5);
  while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  const auto number = [&](std::uint64_t& out, char after) {
    const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), out);
    if (ec != std::errc() || end == value.data() || end == value.data() + value.size() || *end != after) return false;
    value.remove_prefix(static_cast<std::size_t>(end - value.data()) + 1);
    return true;
  };
  ContentRange range;
  if (!number(range.first, '-')) return std::nullopt;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), range.last);
  if (ec != std::errc() || end == value.data()) return std::nullopt;
  value.remove_prefix(static_cast<std::size_t>(end - value.data()));
  if (value.starts_with("/")) {
    std::uint64_t length = 0;
    const auto [lengthEnd, lengthEc] = std::from_chars(value.data() + 1, value.data() + value.size(), length);
    if (lengthEc == std::errc() && lengthEnd == value.data() + value.size()) range.length = length;
  }
  return range;
}

// Whether the reply says the server answers range requests ("Accept-Ranges: bytes").
bool AcceptsRanges(CURL* curl) {
  curl_header* header = nullptr;
  if (curl_easy_header(curl, "Accept-Ranges", 0, CURLH_HEADER, -1, &header) != CURLHE_OK || header == nullptr) {
    return false;
  }
  return text::AsciiLower(header->value).find("bytes") != std::string::npos;
}

// Whether a header line is the empty one that ends a reply's headers.
bool EndsHeaders(const char* data, std::size_t n) {
  return (n == 2 && data[0] == '\r' && data[1] == '\n') || (n == 1 && data[0] == '\n');
}

class Download;

// One connection of a download. The first (the lead) asks for everything from its first byte
// on; once the reply shows the package's length and that the server keeps to ranges, the rest
// is split into parts and the others (helpers) each ask for one part. The lead writes its own
// part and stops at its end when every later part has a helper that the server answered;
// otherwise it goes on into the next part, so a part the server refuses to one connection
// still comes down over the lead.
struct Connection {
  enum class State {
    kWaiting,  // no reply judged yet
    kTaken,    // the reply is what was asked for
    kRefused,  // a helper's reply that is not its part
    kCut,      // the lead, stopped at the end of its part
    kDropped,  // a helper whose part the lead took over
  };

  Download* download = nullptr;
  CURL* curl = nullptr;
  std::unique_ptr<CURL, EasyFree> own;  // a helper's handle
  bool lead = false;
  std::size_t part = 0;    // the part it writes (once there are parts)
  std::uint64_t from = 0;  // the first byte asked for
  std::uint64_t pos = 0;   // where its next byte goes in the file
  bool ranged = false;     // whether it asked for a range
  State state = State::kWaiting;
  bool inMulti = false;
  bool ended = false;
  CURLcode result = CURLE_OK;
  PackageProgress progress;
};

class Download {
 public:
  Download(const Job& job, Sha256& digest, std::uint64_t hashed)
      : job_(job),
        digest_(digest),
        hashed_(hashed),
        room_(job.request.path, file::FolderOf(job.host)),
        multi_(curl_multi_init()) {
    // Every connection its own, also where a server would take several transfers on one.
    if (multi_) curl_multi_setopt(multi_.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);
  }

  // Brings the package from byte `from` (the bytes before it are in the file and in the digest),
  // with a range request when `from` is not 0.
  Outcome FromByte(std::uint64_t from);
  // Continues the parts of `record`; the digest starts over (it is taken from the file at the
  // end).
  Outcome Continue(PackageParts record);

  // The callbacks' work.
  std::size_t OnHeaderLine(Connection& c, const char* data, std::size_t n);
  std::size_t OnBody(Connection& c, const char* data, std::size_t n);

 private:
  bool JudgeLead(Connection& c);
  void JudgeHelper(Connection& c);
  std::size_t WriteSingle(Connection& c, const char* data, std::size_t n);
  std::size_t WriteParts(Connection& c, const char* data, std::size_t n);
  bool Put(Connection& c, const char* data, std::size_t n);
  bool LaterPartsTaken(std::size_t after) const;
  void Split();
  Connection& Add(bool lead, std::size_t part, bool ranged, std::uint64_t from, std::uint64_t to);
  void Remove(Connection& c);
  void DropHelpers();
  Outcome Run();
  bool Complete() const;
  void Publish(bool force);
  void SaveRecord();
  void Note(const std::string& record) const {
    if (job_.request.note) job_.request.note(record);
  }

  const Job& job_;
  Sha256& digest_;
  std::uint64_t hashed_;  // the file's bytes before this one are in the digest
  PackageRoom room_;
  std::unique_ptr<CURLM, MultiFree> multi_;
  std::vector<std::unique_ptr<Connection>> connections_;  // [0] is the lead
  Reply reply_ = Reply::kPending;
  long status_ = 0;
  bool continued_ = false;
  // Once there are parts: the package's length and the parts.
  std::uint64_t size_ = 0;
  std::vector<PackagePart> parts_;
  bool splitDue_ = false;   // the lead's reply allows parts: split once the callbacks are out
  bool oneStream_ = false;  // a helper was refused: the lead takes every part
  bool longReplyNoted_ = false;
  bool recordDirty_ = false;
  std::chrono::steady_clock::time_point recordSaved_{};
};

std::size_t HeaderCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Connection*>(user);
  return c.download->OnHeaderLine(c, data, size * count);
}

std::size_t BodyCallback(char* data, std::size_t size, std::size_t count, void* user) {
  auto& c = *static_cast<Connection*>(user);
  return c.download->OnBody(c, data, size * count);
}

std::size_t Download::OnHeaderLine(Connection& c, const char* data, std::size_t n) {
  // Trailers after a chunked body end with an empty line too: the reply is judged once.
  if (!EndsHeaders(data, n) || c.state != Connection::State::kWaiting) return n;
  long status = 0;
  curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
  if (status < 200) return n;  // an interim reply (or a proxy's); the real one follows
  try {
    if (c.lead) return JudgeLead(c) ? n : 0;
    JudgeHelper(c);
    return c.state == Connection::State::kTaken ? n : 0;
  } catch (...) {
    return 0;
  }
}

// Takes or refuses the lead's reply, whose headers are all in.
bool Download::JudgeLead(Connection& c) {
  curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status_);
  const std::optional<ContentRange> range = RangeOf(c.curl);
  std::uint64_t discarded = 0;  // bytes of the file the reply replaces
  if (!c.ranged) {
    // Nothing to continue: whatever the server sends is the package, as without a digest.
    reply_ = Reply::kFromStart;
  } else if (status_ == 206 && range && range->first == c.from) {
    reply_ = Reply::kAppend;
  } else if (status_ == 200) {
    reply_ = Reply::kFromStart;
    discarded = file::SizeOf(job_.fd).value_or(0);
  } else {
    reply_ = Reply::kCannotContinue;
    return false;
  }
  curl_off_t length = -1;
  curl_easy_getinfo(c.curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
  // Continued parts write into a file already as long as the package.
  const bool reserved = !parts_.empty() && reply_ == Reply::kAppend;
  if (!reserved && !room_.TakeReply(c.curl, discarded)) {
    reply_ = Reply::kNoSpace;
    return false;
  }
  if (reply_ == Reply::kFromStart && c.ranged) {
    Note("download " + job_.request.path + ": the server sent the whole package (HTTP " + std::to_string(status_) +
         "); it is written from byte 0");
  }
  if (reply_ == Reply::kFromStart && (discarded > 0 || !parts_.empty())) {
    // Everything there is replaced, parts and all.
    DropHelpers();
    parts_.clear();
    std::remove(job_.record.c_str());
    if (!file::Resize(job_.fd, 0)) return false;
    digest_.Reset();
    hashed_ = 0;
    continued_ = false;
  }
  c.pos = reply_ == Reply::kAppend ? c.from : 0;
  c.progress.base = c.pos;
  c.progress.judged = true;
  c.progress.counted = !parts_.empty();
  c.state = Connection::State::kTaken;
  // Parts, when the package is long enough for them and the server keeps to ranges: it sent a
  // range already, or says it would.
  if (parts_.empty() && length > 0) {
    const auto total = c.pos + static_cast<std::uint64_t>(length);
    const bool ranges =
        (status_ == 206 && range && range->length == total) || (status_ == 200 && AcceptsRanges(c.curl));
    if (ranges && total - c.pos >= 2 * kMinPart) {
      size_ = total;
      splitDue_ = true;
    }
  }
  return true;
}

void Download::JudgeHelper(Connection& c) {
  long status = 0;
  curl_easy_getinfo(c.curl, CURLINFO_RESPONSE_CODE, &status);
  const std::optional<ContentRange> range = RangeOf(c.curl);
  const PackagePart& part = parts_[c.part];
  if (status == 206 && range && range->first == c.from && range->last + 1 == part.end) {
    c.state = Connection::State::kTaken;
    return;
  }
  c.state = Connection::State::kRefused;
  if (!std::exchange(oneStream_, true)) {
    Note("download " + job_.request.path + ": a part was refused (HTTP " + std::to_string(status) +
         "); the rest comes over one connection");
  }
}

std::size_t Download::OnBody(Connection& c, const char* data, std::size_t n) {
  if (c.state != Connection::State::kTaken) return 0;
  try {
    return parts_.empty() ? WriteSingle(c, data, n) : WriteParts(c, data, n);
  } catch (...) {
    return 0;
  }
}

// Writes `n` bytes at the connection's place, into the digest too when they are the next bytes
// it needs.
bool Download::Put(Connection& c, const char* data, std::size_t n) {
  std::size_t written = 0;
  const bool ok = file::WriteAt(job_.fd, c.pos, std::string_view(data, n), &written);
  if (c.pos == hashed_) {
    digest_.Update(std::string_view(data, written));
    hashed_ += written;
  }
  c.pos += written;
  return ok;
}

// One connection for the whole package: each piece is asked of the room on the disk first.
std::size_t Download::WriteSingle(Connection& c, const char* data, std::size_t n) {
  if (!room_.TakePiece(n)) return 0;
  const std::uint64_t before = c.pos;
  const bool ok = Put(c, data, n);
  return ok ? n : static_cast<std::size_t>(c.pos - before);
}

std::size_t Download::WriteParts(Connection& c, const char* data, std::size_t n) {
  std::size_t taken = 0;
  while (taken < n) {
    PackagePart* part = &parts_[c.part];
    if (c.pos == part->end) {
      // Past its part: a helper's reply is longer than asked, the lead goes on or stops.
      if (!c.lead || c.part + 1 == parts_.size()) {
        // The transfer ends with a write error; the record says why.
        if (!std::exchange(longReplyNoted_, true)) {
          Note("download " + job_.request.path + ": a reply goes on past the bytes it was asked for");
        }
        return taken;
      }
      if (!oneStream_ && LaterPartsTaken(c.part)) {
        c.state = Connection::State::kCut;
        return taken;
      }
      // The next part's helper has no reply yet, or a part was refused: the lead takes it.
      ++c.part;
      for (auto& other : connections_) {
        if (!other->lead && other->part == c.part) other->state = Connection::State::kDropped;
      }
      part = &parts_[c.part];
    }
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - taken, part->end - c.pos));
    const std::uint64_t before = c.pos;
    const bool ok = Put(c, data + taken, piece);
    taken += static_cast<std::size_t>(c.pos - before);
    part->done = std::max(part->done, c.pos);
    recordDirty_ = true;
    if (!ok) return taken;
  }
  return taken;
}

bool Download::LaterPartsTaken(std::size_t after) const {
  for (std::size_t i = after + 1; i < parts_.size(); ++i) {
    if (parts_[i].done == parts_[i].end) continue;
    const bool taken = std::any_of(connections_.begin(), connections_.end(), [&](const auto& other) {
      return !other->lead && other->part == i && other->state == Connection::State::kTaken && !other->ended;
    });
    if (!taken) return false;
  }
  return true;
}

// Splits what the lead's reply brings into parts, one for the lead and one per helper. The lead
// may have written some of its first part meanwhile.
void Download::Split() {
  splitDue_ = false;
  Connection& lead = *connections_.front();
  if (lead.ended || lead.state != Connection::State::kTaken) return;
  const std::uint64_t start = lead.progress.base;
  const std::uint64_t count = std::min<std::uint64_t>(kMaxConnections, (size_ - start) / kMinPart);
  if (count < 2) return;
  const std::uint64_t each = (size_ - start) / count;
  std::vector<PackagePart> parts;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t begin = start + i * each;
    const std::uint64_t end = i + 1 == count ? size_ : begin + each;
    parts.push_back({begin, end, std::clamp(lead.pos, begin, end)});
  }
  // The record first: a file made as long as the package must never be without it.
  if (!file::WriteReplacing(job_.record, FormatPackageParts({size_, job_.expected, parts}))) return;
  if (!file::Reserve(job_.fd, size_)) {
    std::remove(job_.record.c_str());
    return;
  }
  parts_ = std::move(parts);
  recordSaved_ = std::chrono::steady_clock::now();
  lead.progress.counted = true;
  while (lead.part + 1 < parts_.size() && lead.pos >= parts_[lead.part].end) ++lead.part;
  Note("download " + job_.request.path + ": " + std::to_string(parts_.size()) + " parts over " +
       std::to_string(parts_.size() - lead.part) + " connections");
  for (std::size_t i = lead.part + 1; i < parts_.size(); ++i) Add(false, i, true, parts_[i].begin, parts_[i].end);
}

Connection& Download::Add(bool lead, std::size_t part, bool ranged, std::uint64_t from, std::uint64_t to) {
  auto c = std::make_unique<Connection>();
  c->download = this;
  c->lead = lead;
  c->part = part;
  c->from = from;
  c->pos = from;
  c->ranged = ranged;
  c->progress.stop = job_.request.stop;
  c->progress.counted = !lead || !parts_.empty();
  if (lead) {
    c->curl = SharedTransferHandle();
  } else {
    c->own.reset(curl_easy_init());
    c->curl = c->own.get();
  }
  Connection& added = *connections_.emplace_back(std::move(c));
  if (added.curl == nullptr) {
    // No handle for this part: the lead takes it.
    added.ended = true;
    added.state = Connection::State::kRefused;
    oneStream_ = true;
    return added;
  }
  SetPackageOptions(added.curl, job_.request.url,
                    PackageTarget{&BodyCallback, &added, &added.progress, &HeaderCallback, &added, ranged, from, to});
  if (!lead) {
    if (CURLSH* caches = SharedTransferCaches()) curl_easy_setopt(added.curl, CURLOPT_SHARE, caches);
  }
  added.inMulti = curl_multi_add_handle(multi_.get(), added.curl) == CURLM_OK;
  if (!added.inMulti) {
    added.ended = true;
    added.result = CURLE_OUT_OF_MEMORY;
  }
  return added;
}

void Download::Remove(Connection& c) {
  if (c.inMulti) curl_multi_remove_handle(multi_.get(), c.curl);
  c.inMulti = false;
  c.ended = true;
  ClearPackageOptions(c.curl);
  if (!c.lead) curl_easy_setopt(c.curl, CURLOPT_SHARE, nullptr);
}

void Download::DropHelpers() {
  for (auto& c : connections_) {
    if (!c->lead && c->state != Connection::State::kRefused) c->state = Connection::State::kDropped;
  }
}

bool Download::Complete() const {
  return std::all_of(parts_.begin(), parts_.end(), [](const PackagePart& p) { return p.done == p.end; });
}

// The counters, while there are parts: every byte of the package in the file, kept one apart
// until the download publishes them equal.
void Download::Publish(bool force) {
  if (parts_.empty() && !force) return;
  const std::uint64_t present = PackageParts{size_, {}, parts_}.Present();
  const auto totalK = static_cast<std::int32_t>(static_cast<double>(size_) / 1000.0);
  auto nowK = static_cast<std::int32_t>(static_cast<double>(present) / 1000.0);
  if (totalK > 0 && nowK >= totalK) nowK = totalK - 1;
  DownloadEngine::m_ultotal.store(totalK, std::memory_order_relaxed);
  DownloadEngine::m_ulnow.store(nowK, std::memory_order_relaxed);
}

void Download::SaveRecord() {
  if (parts_.empty() || !recordDirty_) return;
  recordDirty_ = false;
  recordSaved_ = std::chrono::steady_clock::now();
  file::WriteReplacing(job_.record, FormatPackageParts({size_, job_.expected, parts_}));
}

Outcome Download::Run() {
  const std::atomic<bool>* stop = job_.request.stop;
  CURLcode failed = CURLE_OK;
  bool stopped = false;
  for (;;) {
    int running = 0;
    if (curl_multi_perform(multi_.get(), &running) != CURLM_OK) failed = CURLE_OUT_OF_MEMORY;
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_.get(), &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      for (auto& c : connections_) {
        if (c->curl != msg->easy_handle || !c->inMulti) continue;
        const CURLcode result = msg->data.result;
        Remove(*c);
        c->result = result;
      }
    }
    for (auto& c : connections_) {
      const bool over = c->state == Connection::State::kDropped || c->state == Connection::State::kRefused ||
                        c->state == Connection::State::kCut;
      if (over && !c->ended) Remove(*c);
      // Ended as planned: a helper dropped or refused, the lead cut at its part's end.
      if (over) c->result = CURLE_OK;
      if (c->ended && c->result != CURLE_OK && failed == CURLE_OK) failed = c->result;
    }
    if (splitDue_ && failed == CURLE_OK) Split();
    if (stop != nullptr && stop->load()) stopped = true;
    const bool busy = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return !c->ended; });
    if (!busy || failed != CURLE_OK || stopped) break;
    Publish(false);
    if (std::chrono::steady_clock::now() - recordSaved_ >= kRecordEvery) SaveRecord();
    curl_multi_poll(multi_.get(), nullptr, 0, 100, nullptr);
  }
  for (auto& c : connections_) {
    if (!c->ended) Remove(*c);
  }
  Outcome out{failed, reply_, status_, room_.refusal(), continued_};
  if (stopped && out.code == CURLE_OK) out.code = CURLE_ABORTED_BY_CALLBACK;
  if (out.code == CURLE_OK && !parts_.empty() && !Complete()) out.code = CURLE_PARTIAL_FILE;
  if (out.code != CURLE_OK) {
    SaveRecord();
    return out;
  }
  if (!parts_.empty()) {
    // The parts' bytes were written out of order: the digest reads them back from the file.
    const bool read = file::ReadPiecesAt(job_.fd, hashed_, size_, [&](std::string_view piece) {
      digest_.Update(piece);
      hashed_ += piece.size();
    });
    if (!read) out.code = CURLE_READ_ERROR;
    std::remove(job_.record.c_str());
  }
  return out;
}

Outcome Download::FromByte(std::uint64_t from) {
  if (!multi_) return Failed(CURLE_OUT_OF_MEMORY);
  continued_ = from > 0;
  Add(true, 0, from > 0, from, 0);
  return Run();
}

Outcome Download::Continue(PackageParts record) {
  if (!multi_) return Failed(CURLE_OUT_OF_MEMORY);
  continued_ = true;
  size_ = record.size;
  parts_ = std::move(record.parts);
  recordSaved_ = std::chrono::steady_clock::now();
  digest_.Reset();
  hashed_ = 0;
  // The first unfinished part's connection leads: it asks for everything from its place on.
  std::size_t first = 0;
  while (first < parts_.size() && parts_[first].done == parts_[first].end) ++first;
  if (first == parts_.size()) return Run();
  Add(true, first, true, parts_[first].done, 0);
  for (std::size_t i = first + 1; i < parts_.size(); ++i) {
    if (parts_[i].done < parts_[i].end) Add(false, i, true, parts_[i].done, parts_[i].end);
  }
  return Run();
}

}  // namespace

namespace {

// Everything in the file goes: the parts record too.
bool StartOver(const Job& job) {
  std::remove(job.record.c_str());
  return file::Resize(job.fd, 0);
}

// How a download begins, judged from what is beside the package file and in it.
struct Beginning {
  enum class Kind { kComplete, kParts, kFromByte, kUnusable };
  Kind kind = Kind::kFromByte;
  std::optional<PackageParts> parts;  // kParts: the record whose parts continue
  std::uint64_t from = 0;             // kFromByte: the file's bytes before it are in the digest
};

Beginning Begin(const Job& job, Sha256& digest) {
  const std::string& shown = job.request.path;
  const auto note = [&](const std::string& record) {
    if (job.request.note) job.request.note(record);
  };
  // A download in parts that was cut short continues its parts.
  if (const auto text = file::ReadFile(job.record)) {
    std::optional<PackageParts> record = ParsePackageParts(*text);
    if (record && record->sha256 == job.expected && file::SizeOf(job.fd) == record->size) {
      note("download continues " + shown + ": " + std::to_string(record->Present()) + " of " +
           std::to_string(record->size) + " bytes are there, in " + std::to_string(record->parts.size()) + " parts");
      return {Beginning::Kind::kParts, std::move(record), 0};
    }
    note("download " + shown + ": its parts record does not fit the file; it is downloaded again from byte 0");
    return {StartOver(job) ? Beginning::Kind::kFromByte : Beginning::Kind::kUnusable, std::nullopt, 0};
  }
  // What the file holds already.
  std::uint64_t have = 0;
  if (!file::ReadPieces(job.fd, [&](std::string_view piece) {
        digest.Update(piece);
        have += piece.size();
      })) {
    // Unreadable: no use continuing it.
    if (!file::Resize(job.fd, 0)) return {Beginning::Kind::kUnusable, std::nullopt, 0};
    digest.Reset();
    have = 0;
  }
  if (have > 0 && digest.Hex() == job.expected) return {Beginning::Kind::kComplete, std::nullopt, have};
  if (have > 0 && file::ReadFile(job.mark) != PartialMarkText(job.expected)) {
    // Not what a download of this package left (the last release's package under the same name,
    // say): continuing it would ask for bytes past its end, or add this package's end to it.
    note("download " + shown + ": the file there (SHA-256 " + digest.Hex() +
         ") was not left by a download of this package; it is downloaded again from byte 0");
    if (!StartOver(job)) return {Beginning::Kind::kUnusable, std::nullopt, 0};
    digest.Reset();
    have = 0;
  }
  if (have > 0) note("download continues " + shown + " from byte " + std::to_string(have));
  return {Beginning::Kind::kFromByte, std::nullopt, have};
}

}  // namespace

PackageResult DownloadChecked(const PackageRequest& request) {
  if (SharedTransferHandle() == nullptr) return {CURLE_FAILED_INIT, {}};
  const auto host = paths::ToHost(request.path);
  UniqueFd fd = host ? file::OpenForUpdate(*host, 0644) : UniqueFd();
  if (!fd) return {CURLE_WRITE_ERROR, {}};
  const Job job{request, *host, PackagePartsPath(*host), PartialMarkPath(*host), text::AsciiLower(request.sha256),
                fd.get()};
  const std::string& shown = request.path;
  Sha256 digest;

  Beginning begin = Begin(job, digest);
  if (begin.kind == Beginning::Kind::kUnusable) return {CURLE_WRITE_ERROR, {}};
  if (begin.kind == Beginning::Kind::kComplete) {
    std::remove(job.mark.c_str());
    OnProgress(nullptr, static_cast<double>(begin.from), static_cast<double>(begin.from), 0, 0);
    return {CURLE_OK, job.expected};
  }
  // Marked before a byte is written: what this download leaves may be continued by the next.
  file::WriteReplacing(job.mark, PartialMarkText(job.expected));
  std::optional<Outcome> out = begin.parts ? Download(job, digest, 0).Continue(std::move(*begin.parts))
                                           : Download(job, digest, begin.from).FromByte(begin.from);
  const bool stopped = request.stop != nullptr && request.stop->load();
  std::string again;
  if (out->reply == Reply::kCannotContinue) {
    again = "the server cannot continue it (HTTP " + std::to_string(out->status) + ")";
  } else if (out->code == CURLE_OK && out->continued && digest.Hex() != job.expected) {
    again = "the continued file failed its SHA-256 check";
  }
  if (!again.empty() && !stopped) {
    if (request.note) request.note("download " + shown + ": " + again + "; it is downloaded again from byte 0");
    if (!StartOver(job)) return {CURLE_WRITE_ERROR, {}};
    digest.Reset();
    out = Download(job, digest, 0).FromByte(0);
  }
  if (!out->refusal.empty() && request.note) request.note(out->refusal);
  CURLcode code = out->code;

  const std::uint64_t size = file::SizeOf(job.fd).value_or(0);
  if (!fd.Close() && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  if (code != CURLE_OK) {
    // What arrived stays, marked, for the next start to continue; nothing arrived, nothing stays.
    if (size == 0) {
      std::remove(job.host.c_str());
      std::remove(job.mark.c_str());
    }
    return {code, {}, out->status};
  }
  // The file is a whole reply now, whatever its digest: no download's start any more.
  std::remove(job.mark.c_str());
  OnProgress(nullptr, static_cast<double>(size), static_cast<double>(size), 0, 0);
  return {CURLE_OK, digest.Hex(), out->status};
}

}  // namespace cvn
