// The package download with a digest: a complete file is kept, a partial one continued, and a
// large package from a server that keeps to ranges comes down in parts over several connections
// at once, with a record beside the file (net/PackageParts.h) so that each part continues where
// it stopped. Each connection is a transfer (net/Transfer.h) whose sink is the connection itself:
// while there are no parts it writes the resuming file in order, feeding the SHA-256 validator as
// it goes; once there are parts each writes its part at its place. Everything here runs on the
// worker thread; the sinks' calls come from inside TransferGroup::Step on the same thread.
#include <algorithm>
#include <atomic>
#include <chrono>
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

namespace cvn {
namespace {

// At most this many connections at once, each with a part of at least kMinPart bytes: a smaller
// part would end before its connection has got going on a long route.
constexpr std::size_t kMaxConnections = 4;
constexpr std::uint64_t kMinPart = std::uint64_t{1} << 20;
// How often the record of the parts is brought up to date while they come in.
constexpr auto kRecordEvery = std::chrono::seconds(1);

// How the first connection's reply was taken.
enum class ReplyTaken {
  kPending,         // no reply judged yet
  kAppend,          // the rest of the package, from the byte asked for
  kFromStart,       // the whole package, from the file's first byte
  kCannotContinue,  // not the rest of the package: the file is to be downloaded again
  kNoSpace,         // longer than the free space
};

// A small file of the download's own beside the package file (the parts record, the partial
// mark), written whole with a rename. It is removed only while its name still names the file this
// download read or wrote, or a regular file there: never a link, nor a file put there meanwhile.
class SideFile {
 public:
  explicit SideFile(std::string path) : path_(std::move(path)) {}

  // Its text, or nothing when there is none (or it cannot be read).
  std::optional<std::string> ReadText() {
    UniqueFd fd = file::OpenForReading(path_);
    std::string text;
    if (!fd || !file::ReadAll(fd.get(), text)) return std::nullopt;
    id_ = file::IdOf(fd.get());
    return text;
  }
  bool Write(std::string_view text) {
    file::FileId written;
    if (!file::WriteReplacing(path_, text, file::ReplaceOptions{0644, false, &written})) return false;
    id_ = written;
    return true;
  }
  void Remove() {
    if (!id_) {
      const UniqueFd fd = file::OpenForReading(path_);
      if (fd) id_ = file::IdOf(fd.get());
    }
    if (id_) file::RemoveIfSame(path_, *id_);
    id_.reset();
  }

 private:
  std::string path_;
  std::optional<file::FileId> id_;
};

// What a download asks for and where it writes, for its whole life.
struct Job {
  const PackageRequest& request;
  std::string host;  // the package file's host path
  int fd;
  Sha256Validator& validator;
  SideFile& record;  // the parts record (net/PackageParts.h)
};

struct Outcome {
  CURLcode code = CURLE_OK;
  ReplyTaken reply = ReplyTaken::kPending;
  long status = 0;
  std::string refusal;     // why the room on the disk ended it
  bool continued = false;  // bytes already in the file were kept: a wrong digest may be their fault
};

Outcome Failed(CURLcode code) {
  Outcome out;
  out.code = code;
  return out;
}

class Download;

// One connection of a download. The first (the lead) asks for everything from its first byte
// on; once the reply shows the package's length and that the server keeps to ranges, the rest
// is split into parts and the others (helpers) each ask for one part. The lead writes its own
// part and stops at its end when every later part has a helper that the server answered;
// otherwise it goes on into the next part, so a part the server refuses to one connection
// still comes down over the lead.
struct Connection final : Sink {
  enum class State {
    kWaiting,  // no reply judged yet
    kTaken,    // the reply is what was asked for
    kRefused,  // a helper's reply that is not its part
    kCut,      // the lead, stopped at the end of its part
    kDropped,  // a helper whose part the lead took over
  };

  explicit Connection(Download& d) : download(d) {}
  bool TakeReply(const Reply& reply) override;
  std::size_t Write(std::string_view piece) override;
  void Progress(std::uint64_t received, std::uint64_t announced) override;

  Download& download;
  CURL* curl = nullptr;
  std::unique_ptr<CURL, EasyFree> own;  // a helper's handle
  std::optional<Transfer> transfer;     // destroyed before the handle
  bool lead = false;
  std::size_t part = 0;    // the part it writes (once there are parts)
  std::uint64_t from = 0;  // the first byte asked for
  std::uint64_t pos = 0;   // where its next byte goes in the file
  bool ranged = false;     // whether it asked for a range
  State state = State::kWaiting;
  bool inGroup = false;
  bool ended = false;
  CURLcode result = CURLE_OK;
  // The lead's progress while there are no parts.
  ResumeCount count;
};

class Download {
 public:
  explicit Download(const Job& job) : job_(job), room_(job.request.path, file::FolderOf(job.host)) {}

  // Brings the package from byte `from` (the bytes before it are in the file and fed to the
  // validator), with a range request when `from` is not 0.
  Outcome FromByte(std::uint64_t from);
  // Continues the parts of `record`; the validator starts over (the file is read back at the
  // end).
  Outcome Continue(PackageParts record);

  // The connections' sink calls.
  bool OnReply(Connection& c, const Reply& reply);
  std::size_t OnBody(Connection& c, std::string_view piece);
  void OnProgress(const Connection& c, std::uint64_t received, std::uint64_t announced);

 private:
  bool JudgeLead(Connection& c, const Reply& reply);
  void JudgeHelper(Connection& c, const Reply& reply);
  bool ReplaceEverything();
  std::size_t WriteSingle(Connection& c, std::string_view piece);
  std::size_t WriteParts(Connection& c, std::string_view piece);
  bool Put(Connection& c, std::string_view bytes);
  bool LaterPartsTaken(std::size_t after) const;
  void Split();
  Connection& Add(bool lead, std::size_t part, bool ranged, std::uint64_t from, std::uint64_t to);
  void Remove(Connection& c);
  void DropHelpers();
  CURLcode Step();
  Outcome Run();
  Outcome Finish(Outcome out);
  bool Complete() const;
  void Publish();
  void SaveRecord();
  PackageParts Record() const { return PackageParts{size_, job_.validator.expected(), parts_}; }
  void Note(const std::string& record) const {
    if (job_.request.note) job_.request.note(record);
  }

  const Job& job_;
  PackageRoom room_;
  TransferGroup group_;
  std::vector<std::unique_ptr<Connection>> connections_;  // [0] is the lead
  ReplyTaken reply_ = ReplyTaken::kPending;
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

bool Connection::TakeReply(const Reply& reply) { return download.OnReply(*this, reply); }
std::size_t Connection::Write(std::string_view piece) { return download.OnBody(*this, piece); }
void Connection::Progress(std::uint64_t received, std::uint64_t announced) {
  download.OnProgress(*this, received, announced);
}

bool Download::OnReply(Connection& c, const Reply& reply) {
  if (c.state != Connection::State::kWaiting) return true;
  if (c.lead) return JudgeLead(c, reply);
  JudgeHelper(c, reply);
  return c.state == Connection::State::kTaken;
}

// Takes or refuses the lead's reply, whose headers are all in.
bool Download::JudgeLead(Connection& c, const Reply& reply) {
  status_ = reply.status;
  std::uint64_t discarded = 0;  // bytes of the file the reply replaces
  if (!c.ranged) {
    // Nothing to continue: whatever the server sends is the package, as without a digest.
    reply_ = ReplyTaken::kFromStart;
  } else if (status_ == 206 && reply.range && reply.range->first == c.from) {
    reply_ = ReplyTaken::kAppend;
  } else if (status_ == 200) {
    reply_ = ReplyTaken::kFromStart;
    discarded = file::SizeOf(job_.fd).value_or(0);
  } else {
    reply_ = ReplyTaken::kCannotContinue;
    return false;
  }
  // Continued parts write into a file already as long as the package.
  const bool reserved = !parts_.empty() && reply_ == ReplyTaken::kAppend;
  if (!reserved && !room_.TakeReply(reply.length, discarded)) {
    reply_ = ReplyTaken::kNoSpace;
    return false;
  }
  if (reply_ == ReplyTaken::kFromStart && c.ranged) {
    Note("download " + job_.request.path + ": the server sent the whole package (HTTP " + std::to_string(status_) +
         "); it is written from byte 0");
  }
  if (reply_ == ReplyTaken::kFromStart && (discarded > 0 || !parts_.empty()) && !ReplaceEverything()) return false;
  c.pos = reply_ == ReplyTaken::kAppend ? c.from : 0;
  c.count = ResumeCount{c.pos, true};
  c.state = Connection::State::kTaken;
  // Parts, when the package is long enough for them and the server keeps to ranges: it sent a
  // range already, or says it would.
  const std::uint64_t length = reply.length.value_or(0);
  if (parts_.empty() && length > 0) {
    const std::uint64_t total = c.pos + length;
    const bool ranges =
        (status_ == 206 && reply.range && reply.range->length == total) || (status_ == 200 && reply.acceptsRanges);
    if (ranges && total - c.pos >= 2 * kMinPart) {
      size_ = total;
      splitDue_ = true;
    }
  }
  return true;
}

// A reply with the whole package replaces everything there: parts, record, file and digest.
bool Download::ReplaceEverything() {
  DropHelpers();
  parts_.clear();
  job_.record.Remove();
  if (!file::Resize(job_.fd, 0)) return false;
  job_.validator.Reset();
  continued_ = false;
  return true;
}

void Download::JudgeHelper(Connection& c, const Reply& reply) {
  const PackagePart& part = parts_[c.part];
  if (reply.status == 206 && reply.range && reply.range->first == c.from && reply.range->last + 1 == part.end) {
    c.state = Connection::State::kTaken;
    return;
  }
  c.state = Connection::State::kRefused;
  if (!std::exchange(oneStream_, true)) {
    Note("download " + job_.request.path + ": a part was refused (HTTP " + std::to_string(reply.status) +
         "); the rest comes over one connection");
  }
}

std::size_t Download::OnBody(Connection& c, std::string_view piece) {
  if (c.state != Connection::State::kTaken) return 0;
  return parts_.empty() ? WriteSingle(c, piece) : WriteParts(c, piece);
}

// The lead's count while there are no parts; with parts the download shows their sum itself.
void Download::OnProgress(const Connection& c, std::uint64_t received, std::uint64_t announced) {
  if (!c.lead || !parts_.empty() || job_.request.progress == nullptr) return;
  c.count.Show(*job_.request.progress, received, announced);
}

// Writes `bytes` at the connection's place, into the validator too when they are the next bytes
// it needs.
bool Download::Put(Connection& c, std::string_view bytes) {
  std::size_t written = 0;
  const bool ok = file::WriteAt(job_.fd, c.pos, bytes, &written);
  if (c.pos == job_.validator.fed()) job_.validator.Update(bytes.substr(0, written));
  c.pos += written;
  return ok;
}

// One connection for the whole package: each piece is asked of the room on the disk first.
std::size_t Download::WriteSingle(Connection& c, std::string_view piece) {
  if (!room_.TakePiece(piece.size())) return 0;
  const std::uint64_t before = c.pos;
  const bool ok = Put(c, piece);
  return ok ? piece.size() : static_cast<std::size_t>(c.pos - before);
}

std::size_t Download::WriteParts(Connection& c, std::string_view piece) {
  std::size_t taken = 0;
  while (taken < piece.size()) {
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
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(piece.size() - taken, part->end - c.pos));
    const std::uint64_t before = c.pos;
    const bool ok = Put(c, piece.substr(taken, n));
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
  const std::uint64_t start = lead.count.base;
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
  if (!job_.record.Write(FormatPackageParts(PackageParts{size_, job_.validator.expected(), parts}))) return;
  if (!file::Reserve(job_.fd, size_)) {
    job_.record.Remove();
    return;
  }
  parts_ = std::move(parts);
  recordSaved_ = std::chrono::steady_clock::now();
  while (lead.part + 1 < parts_.size() && lead.pos >= parts_[lead.part].end) ++lead.part;
  Note("download " + job_.request.path + ": " + std::to_string(parts_.size()) + " parts over " +
       std::to_string(parts_.size() - lead.part) + " connections");
  for (std::size_t i = lead.part + 1; i < parts_.size(); ++i) Add(false, i, true, parts_[i].begin, parts_[i].end);
}

Connection& Download::Add(bool lead, std::size_t part, bool ranged, std::uint64_t from, std::uint64_t to) {
  auto c = std::make_unique<Connection>(*this);
  c->lead = lead;
  c->part = part;
  c->from = from;
  c->pos = from;
  c->ranged = ranged;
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
  added.transfer.emplace(added.curl, added, TransferRequest{job_.request.url, ranged, from, to, job_.request.stop});
  if (!lead) {
    if (CURLSH* caches = SharedTransferCaches()) curl_easy_setopt(added.curl, CURLOPT_SHARE, caches);
  }
  added.inGroup = group_.Add(*added.transfer);
  if (!added.inGroup) {
    added.ended = true;
    added.result = CURLE_OUT_OF_MEMORY;
  }
  return added;
}

void Download::Remove(Connection& c) {
  if (c.inGroup) group_.Remove(*c.transfer);
  c.inGroup = false;
  c.ended = true;
  c.transfer.reset();
  if (!c.lead && c.curl != nullptr) curl_easy_setopt(c.curl, CURLOPT_SHARE, nullptr);
}

void Download::DropHelpers() {
  for (auto& c : connections_) {
    if (!c->lead && c->state != Connection::State::kRefused) c->state = Connection::State::kDropped;
  }
}

bool Download::Complete() const {
  return std::all_of(parts_.begin(), parts_.end(), [](const PackagePart& p) { return p.done == p.end; });
}

// The progress while there are parts: every byte of the package in the file, kept one apart
// until the download shows the whole package.
void Download::Publish() {
  if (parts_.empty() || job_.request.progress == nullptr) return;
  job_.request.progress->ShowUnfinished(Record().Present(), size_);
}

void Download::SaveRecord() {
  if (parts_.empty() || !recordDirty_) return;
  recordDirty_ = false;
  recordSaved_ = std::chrono::steady_clock::now();
  job_.record.Write(FormatPackageParts(Record()));
}

// Moves every connection on once: ends those that ended or were ended as planned, and says the
// first failure among them.
CURLcode Download::Step() {
  CURLcode failed = CURLE_OK;
  const bool stepped = group_.Step([&](CURL* handle, CURLcode result) {
    for (auto& c : connections_) {
      if (!c->inGroup || c->curl != handle) continue;
      Remove(*c);
      c->result = result;
    }
  });
  if (!stepped) failed = CURLE_OUT_OF_MEMORY;
  for (auto& c : connections_) {
    const bool over = c->state == Connection::State::kDropped || c->state == Connection::State::kRefused ||
                      c->state == Connection::State::kCut;
    if (over && !c->ended) Remove(*c);
    // Ended as planned: a helper dropped or refused, the lead cut at its part's end.
    if (over) c->result = CURLE_OK;
    if (c->ended && c->result != CURLE_OK && failed == CURLE_OK) failed = c->result;
  }
  return failed;
}

Outcome Download::Run() {
  const std::atomic<bool>* stop = job_.request.stop;
  CURLcode failed = CURLE_OK;
  bool stopped = false;
  for (;;) {
    failed = Step();
    if (splitDue_ && failed == CURLE_OK) Split();
    if (stop != nullptr && stop->load()) stopped = true;
    const bool busy = std::any_of(connections_.begin(), connections_.end(), [](const auto& c) { return !c->ended; });
    if (!busy || failed != CURLE_OK || stopped) break;
    Publish();
    if (std::chrono::steady_clock::now() - recordSaved_ >= kRecordEvery) SaveRecord();
    group_.Wait(100);
  }
  for (auto& c : connections_) {
    if (!c->ended) Remove(*c);
  }
  Outcome out{failed, reply_, status_, room_.refusal(), continued_};
  if (stopped && out.code == CURLE_OK) out.code = CURLE_ABORTED_BY_CALLBACK;
  return Finish(std::move(out));
}

// After the last connection: parts not all in are a partial file; a whole one read in parts is
// read back into the validator from where it got to, and its record goes.
Outcome Download::Finish(Outcome out) {
  if (out.code == CURLE_OK && !parts_.empty() && !Complete()) out.code = CURLE_PARTIAL_FILE;
  if (out.code != CURLE_OK) {
    SaveRecord();
    return out;
  }
  if (!parts_.empty()) {
    Sha256Validator& validator = job_.validator;
    const bool read =
        file::ReadPiecesAt(job_.fd, validator.fed(), size_, [&](std::string_view piece) { validator.Update(piece); });
    if (!read) out.code = CURLE_READ_ERROR;
    job_.record.Remove();
  }
  return out;
}

Outcome Download::FromByte(std::uint64_t from) {
  if (!group_.ok()) return Failed(CURLE_OUT_OF_MEMORY);
  continued_ = from > 0;
  Add(true, 0, from > 0, from, 0);
  return Run();
}

Outcome Download::Continue(PackageParts record) {
  if (!group_.ok()) return Failed(CURLE_OUT_OF_MEMORY);
  continued_ = true;
  size_ = record.size;
  parts_ = std::move(record.parts);
  recordSaved_ = std::chrono::steady_clock::now();
  job_.validator.Reset();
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

// The checked road of one package file, from what is there to the digest of what is there at the
// end. Beside the file: the parts record, and the partial mark saying that a download of this
// package (this digest) began to write it, without which a partial file is not continued.
class CheckedFile {
 public:
  CheckedFile(const PackageRequest& request, std::string host, int fd)
      : request_(request),
        validator_(request.sha256),
        record_(PackagePartsPath(host)),
        mark_(PartialMarkPath(host)),
        job_{request, std::move(host), fd, validator_, record_} {}

  // How the download begins, judged from what is beside the package file and in it: complete
  // already, the parts of a record, or from the byte where the file's bytes end (all of them fed
  // to the validator); or the file cannot be used.
  enum class Beginning { kComplete, kParts, kFromByte, kUnusable };
  Beginning Begin();
  // The download as it begins, then once more from byte 0 when it shows the file cannot be
  // continued, or the continued file fails its digest. Nothing when the file cannot be emptied.
  std::optional<Outcome> Run(Beginning begin);

  Sha256Validator& validator() { return validator_; }
  // Marked before a byte is written: what this download leaves may be continued by the next.
  void Mark() { mark_.Write(PartialMarkText(validator_.expected())); }
  // The file holds a whole reply now (or nothing), whatever its digest: no download's start.
  void Unmark() { mark_.Remove(); }

 private:
  void Note(const std::string& record) const {
    if (request_.note) request_.note(record);
  }
  // Everything in the file goes, the parts record too; false when the file cannot be emptied.
  bool StartOver() {
    record_.Remove();
    validator_.Reset();
    return file::Resize(job_.fd, 0);
  }
  Beginning BeginWithRecord(const std::string& recordText);
  std::optional<Outcome> Retry(Outcome out);

  const PackageRequest& request_;
  Sha256Validator validator_;
  SideFile record_;
  SideFile mark_;
  std::optional<PackageParts> parts_;  // kParts: the record whose parts continue
  const Job job_;
};

CheckedFile::Beginning CheckedFile::Begin() {
  // A download in parts that was cut short continues its parts.
  if (const auto text = record_.ReadText()) return BeginWithRecord(*text);
  // What the file holds already.
  if (!file::ReadPieces(job_.fd, [&](std::string_view piece) { validator_.Update(piece); })) {
    // Unreadable: no use continuing it.
    if (!file::Resize(job_.fd, 0)) return Beginning::kUnusable;
    validator_.Reset();
  }
  if (validator_.fed() > 0 && validator_.Valid()) return Beginning::kComplete;
  if (validator_.fed() > 0 && mark_.ReadText() != PartialMarkText(validator_.expected())) {
    // Not what a download of this package left (the last release's package under the same name,
    // say): continuing it would ask for bytes past its end, or add this package's end to it.
    Note("download " + request_.path + ": the file there (SHA-256 " + validator_.Digest() +
         ") was not left by a download of this package; it is downloaded again from byte 0");
    if (!StartOver()) return Beginning::kUnusable;
  }
  if (validator_.fed() > 0) {
    Note("download continues " + request_.path + " from byte " + std::to_string(validator_.fed()));
  }
  return Beginning::kFromByte;
}

CheckedFile::Beginning CheckedFile::BeginWithRecord(const std::string& recordText) {
  std::optional<PackageParts> record = ParsePackageParts(recordText);
  if (record && record->sha256 == validator_.expected() && file::SizeOf(job_.fd) == record->size) {
    Note("download continues " + request_.path + ": " + std::to_string(record->Present()) + " of " +
         std::to_string(record->size) + " bytes are there, in " + std::to_string(record->parts.size()) + " parts");
    parts_ = std::move(record);
    return Beginning::kParts;
  }
  Note("download " + request_.path + ": its parts record does not fit the file; it is downloaded again from byte 0");
  return StartOver() ? Beginning::kFromByte : Beginning::kUnusable;
}

std::optional<Outcome> CheckedFile::Run(Beginning begin) {
  Outcome out = begin == Beginning::kParts ? Download(job_).Continue(std::move(*parts_))
                                           : Download(job_).FromByte(validator_.fed());
  return Retry(std::move(out));
}

std::optional<Outcome> CheckedFile::Retry(Outcome out) {
  const bool stopped = request_.stop != nullptr && request_.stop->load();
  std::string again;
  if (out.reply == ReplyTaken::kCannotContinue) {
    again = "the server cannot continue it (HTTP " + std::to_string(out.status) + ")";
  } else if (out.code == CURLE_OK && out.continued && !validator_.Valid()) {
    again = "the continued file failed its SHA-256 check";
  }
  if (again.empty() || stopped) return out;
  Note("download " + request_.path + ": " + again + "; it is downloaded again from byte 0");
  if (!StartOver()) return std::nullopt;
  return Download(job_).FromByte(0);
}

}  // namespace

PackageResult DownloadChecked(const PackageRequest& request) {
  if (SharedTransferHandle() == nullptr) return {CURLE_FAILED_INIT, {}};
  const auto host = paths::ToHost(request.path);
  UniqueFd fd = host ? file::OpenForUpdate(*host, 0644) : UniqueFd();
  if (!fd) return {CURLE_WRITE_ERROR, {}};
  const std::optional<file::FileId> id = file::IdOf(fd.get());
  CheckedFile checked(request, *host, fd.get());

  const CheckedFile::Beginning begin = checked.Begin();
  if (begin == CheckedFile::Beginning::kUnusable) return {CURLE_WRITE_ERROR, {}};
  if (begin == CheckedFile::Beginning::kComplete) {
    checked.Unmark();
    const std::uint64_t have = checked.validator().fed();
    if (request.progress != nullptr) request.progress->Show(have, have);
    return {CURLE_OK, checked.validator().expected()};
  }
  checked.Mark();
  const std::optional<Outcome> out = checked.Run(begin);
  if (!out) return {CURLE_WRITE_ERROR, {}};
  if (!out->refusal.empty() && request.note) request.note(out->refusal);
  CURLcode code = out->code;

  const std::uint64_t size = file::SizeOf(fd.get()).value_or(0);
  if (!fd.Close() && code == CURLE_OK) code = CURLE_WRITE_ERROR;
  if (code != CURLE_OK) {
    // What arrived stays, marked, for the next start to continue; nothing arrived, nothing stays.
    if (size == 0) {
      if (id) file::RemoveIfSame(*host, *id);
      checked.Unmark();
    }
    return {code, {}, out->status};
  }
  checked.Unmark();
  if (request.progress != nullptr) request.progress->Show(size, size);
  return {CURLE_OK, checked.validator().Digest(), out->status};
}

}  // namespace cvn
