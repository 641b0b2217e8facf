/*
 * Runs the deployment check as a chain of steps that share one Deployment. The launcher file's
 * strings give the configuration address and the publisher key; the configuration is then fetched,
 * its signature and members are judged, and the package is probed with one plain request and two
 * range requests. Each step appends CheckLine rows and leaves in Deployment only what later steps
 * may rely on (body, config, head, size). A step whose input is missing records "not checked"
 * instead of running. Package and launcher requests go through Ask, whose ProbeSink keeps the
 * headers and a bounded start of the body, then ends the transfer.
 */
#include "Check.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/config/ConfigFetch.h"
#include "core/config/DownloadConfig.h"
#include "net/Transfer.h"
#include "platform/resources.h"
#include "platform/text.h"

namespace cvn::publish {
namespace {

// Resource string ids read from the launcher file: the configuration's address and the publisher
// key text. The messages below name them by these numbers.
constexpr std::uint32_t kConfigString = 155;
constexpr std::uint32_t kPublisherKeyString = 172;
// How much of a package reply's body is kept: enough to tell an HTML page, and the 7z signature.
constexpr std::size_t kHeadBytes = 512;
// How many bytes each range request asks for.
constexpr std::uint64_t kRangeBytes = 32;
// Every 7z archive begins with these six bytes.
constexpr std::string_view kSevenZipSignature{"7z\xBC\xAF\x27\x1C", 6};

// A sink that keeps the reply's headers and its first `keep` bytes, then ends the transfer.
class ProbeSink final : public Sink {
 public:
  // keep must stay the same for the sink's life, since Write relies on body_ never growing past
  // it.
  explicit ProbeSink(std::size_t keep) : keep_(keep) {}
  // Keeps the headers the transfer reports and always lets it go on.
  bool TakeReply(const Reply& reply) override {
    reply_ = reply;
    return true;
  }
  // Appends at most what is still missing of keep bytes. Once the body holds keep bytes it returns
  // 0, fewer than it was given, and the transfer stops with a write error; Ask tells that stop
  // apart through cut(). Example with keep 512: the body holds 500, a piece of 100 adds 12, the
  // body reaches 512, and Write returns 0. body_ never exceeds keep_, so the subtraction cannot
  // wrap.
  std::size_t Write(std::string_view piece) override {
    const std::size_t taken = std::min(piece.size(), keep_ - body_.size());
    body_.append(piece.substr(0, taken));
    if (body_.size() == keep_) cut_ = true;
    return cut_ ? 0 : taken;
  }
  // Progress is of no use to a probe.
  void Progress(std::uint64_t, std::uint64_t) override {}

  const std::optional<Reply>& reply() const { return reply_; }
  const std::string& body() const { return body_; }
  // Whether the sink ended the transfer itself, having all it wanted.
  bool cut() const { return cut_; }

 private:
  std::size_t keep_;
  std::optional<Reply> reply_;
  std::string body_;
  bool cut_ = false;
};

// What a reply of the package's server came to.
struct Probe {
  std::string failure;  // the transfer's failure, libcurl's words; empty when a reply came
  // The status as PerformShared reported it.
  long status = 0;
  // Present only if the sink's TakeReply was reached.
  std::optional<Reply> reply;
  std::string body;  // its first bytes
};

// Runs one request through the shared transfer and folds its outcome into a Probe. A transfer
// counts as ended either on success or on the write error the sink causes itself by cutting. Any
// other code, or no headers at all, fills failure with the transfer's error text, so callers test
// failure first and may then use reply. Status and body are copied in every case.
Probe Ask(const TransferRequest& request, std::size_t keep) {
  ProbeSink sink(keep);
  const SharedResult result = PerformShared(sink, request);
  Probe probe{{}, result.status, sink.reply(), sink.body()};
  const bool ended = result.code == CURLE_OK || (result.code == CURLE_WRITE_ERROR && sink.cut());
  if (!ended || !probe.reply) probe.failure = TransferErrorText(result.code);
  return probe;
}

// Any 2xx counts here. The package and launcher steps instead ask for exactly 200.
bool IsSuccess(long status) { return status >= 200 && status <= 299; }

// Whether a reply's body is an HTML page (a server's error page, a site's start page).
bool IsHtml(std::string_view body) {
  // Leading blanks are skipped, so a page that starts with a newline is still recognised. An empty
  // or all-blank body is not HTML.
  const std::size_t start = body.find_first_not_of(" \t\r\n");
  if (start == std::string_view::npos) return false;
  // Only the first 64 characters after the blanks are compared, lowercased, so "<!DOCTYPE HTML>"
  // matches the first tag.
  const std::string head = text::AsciiLower(body.substr(start, 64));
  for (const std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (head.starts_with(tag)) return true;
  }
  return false;
}

// An HTTP status in plain words, "HTTP 404 (not found: ...)"; with an HTML body, says so.
std::string StatusCause(long status, std::string_view body) {
  // Ranges are tested in order, so 401, 403, 404, 410 and 416 get their own words before the
  // general 4xx case. Example: a 404 with an HTML error page gives "HTTP 404 (not found: no file
  // at this address); the reply is an HTML page".
  std::string meaning;
  if (status >= 300 && status <= 399) {
    meaning = "a redirect: the launcher does not follow redirects; serve the file at this address";
  } else if (status == 401 || status == 403) {
    meaning = "access refused: the server does not give this file to everyone";
  } else if (status == 404 || status == 410) {
    meaning = "not found: no file at this address";
  } else if (status == 416) {
    meaning = "range not satisfiable: the server says the bytes asked for are not in the file";
  } else if (status >= 400 && status <= 499) {
    meaning = "the server refused the request";
  } else if (status >= 500 && status <= 599) {
    meaning = "the server failed";
  } else {
    // Covers 1xx, a 2xx other than an expected 200 (such as 206), and anything outside 100-599.
    meaning = "not a success";
  }
  std::string cause = "HTTP " + std::to_string(status) + " (" + meaning + ")";
  if (IsHtml(body)) cause += "; the reply is an HTML page";
  return cause;
}

// The verdict is "ok" alone or, with a detail, "ok (detail)", e.g. "ok (1234 bytes)".
CheckLine Ok(std::string step, const std::string& detail = "") {
  return {std::move(step), detail.empty() ? "ok" : "ok (" + detail + ")", true};
}
CheckLine Problem(std::string step, std::string cause) { return {std::move(step), std::move(cause), false}; }

// The check's state as it goes from step to step.
struct Deployment {
  // Set from string 155; ReadLauncherFile stops the whole check when it is empty.
  std::string configUrl;
  std::optional<minisign::PublicKey> key;
  // keyGiven with no key means string 172 held text that ReadPublisherKey refused. The signature
  // step then skips rather than passing as unsigned.
  bool keyGiven = false;
  std::optional<std::string> body;  // the configuration, when it came with a success
  std::optional<DownloadConfig> config;
  std::optional<Probe> head;  // the package's plain request, when it came with a success
  // Set only for a non-zero announced length of a 200 package reply; CheckRanges needs it.
  std::optional<std::uint64_t> size;
  std::vector<CheckLine> lines;

  void Add(CheckLine line) { lines.push_back(std::move(line)); }
  // A skipped step is recorded with ok false, so it never reads as passed.
  void Skip(std::string step, const std::string& why) { Add(Problem(std::move(step), "not checked: " + why)); }
};

// Returns false only when the module cannot be used or string 155 is empty, and either ends the
// whole check. An unreadable key is recorded as a problem but still returns true, so the
// configuration is still fetched.
bool ReadLauncherFile(Deployment& d, const std::string& file) {
  res::UseModuleFile(file);
  if (const std::string problem = res::ModuleProblem(); !problem.empty()) {
    d.Add(Problem("launcher file", problem));
    return false;
  }
  // As the launcher reads them: cut to what its string buffer holds.
  d.configUrl = res::LoadText(kConfigString);
  const std::string keyText = res::LoadText(kPublisherKeyString);
  if (d.configUrl.empty()) {
    d.Add(Problem("launcher file", "string 155 is missing or empty: the launcher does not start"));
    return false;
  }
  // Empty key text means the launcher runs unsigned. Non-empty text must parse, or else why holds
  // the reason.
  d.keyGiven = !keyText.empty();
  std::string why;
  if (d.keyGiven) d.key = ReadPublisherKey(keyText, why);
  if (d.keyGiven && !d.key) {
    d.Add(Problem("launcher file", why));
  } else {
    d.Add(Ok("launcher file", "configuration at " + d.configUrl + ", " +
                                  (d.key ? "publisher key " + minisign::KeyIdText(d.key->keyId) : "no publisher key")));
  }
  return true;
}

void CheckConfiguration(Deployment& d) {
  TextReply reply;
  // kMaxConfigReply caps the body, as the launcher's own fetch does.
  const CURLcode rc = FetchText(d.configUrl, kMaxConfigReply, reply);
  // Tested first because a reply over the cap also surfaces as a write error. Without this test it
  // would be reported as a plain transfer failure.
  if (rc == CURLE_WRITE_ERROR && reply.tooLong) {
    d.Add(Problem("configuration", std::string(kConfigTooLong)));
  } else if (rc != CURLE_OK) {
    d.Add(Problem("configuration", TransferErrorText(rc)));
  } else if (!IsSuccess(reply.status)) {
    d.Add(Problem("configuration", StatusCause(reply.status, reply.body)));
  } else if (IsHtml(reply.body)) {
    d.Add(Problem("configuration",
                  "HTTP " + std::to_string(reply.status) + ", but the reply is an HTML page, not a configuration"));
  } else {
    d.Add(Ok("configuration", std::to_string(reply.body.size()) + " bytes"));
    // Only a body that passed every test above is kept for the signature and members steps.
    d.body = std::move(reply.body);
  }
}

void CheckSignature(Deployment& d) {
  // The branches follow the launcher. With no key text any configuration is taken. A refused key
  // leaves nothing to verify with. A key without a configuration has nothing to verify.
  if (!d.keyGiven) {
    d.Add(Ok("signature", "not signed: the launcher has no publisher key (string 172) and takes any configuration"));
  } else if (!d.key) {
    d.Skip("signature", "no usable publisher key");
  } else if (!d.body) {
    d.Skip("signature", "no configuration");
  } else {
    std::string why;
    // On acceptance this carries the signed timestamp shown in the verdict; otherwise why holds
    // the refusal.
    const auto accepted = CheckConfigSignature(d.configUrl, *d.key, *d.body, why);
    if (accepted) {
      d.Add(Ok("signature", "timestamp " + std::to_string(accepted->timestamp)));
    } else {
      d.Add(Problem("signature", why));
    }
  }
}

void CheckMembers(Deployment& d) {
  if (!d.body) {
    // Each dependent step gets its own "not checked" line, so every step still has a row.
    for (const char* step : {"members", "digest member", "version member"}) d.Skip(step, "no configuration");
    return;
  }
  ConfigReply reply = ParseDownloadConfig(*d.body);
  if (!reply.config) {
    d.Add(Problem("members", reply.error));
    for (const char* step : {"digest member", "version member"}) d.Skip(step, "the configuration cannot be read");
    return;
  }
  d.config = std::move(reply.config);
  d.Add(Ok("members"));
  // A missing digest is judged by whether the configuration is signed. Signed, the message comes
  // from kSignedWithoutDigest; unsigned, the message explains what a download loses without it.
  if (!d.config->packageSha256.empty()) {
    d.Add(Ok("digest member"));
  } else if (d.keyGiven) {
    d.Add(Problem("digest member", std::string(kSignedWithoutDigest)));
  } else {
    d.Add(Problem("digest member",
                  "no packageSha256: a cut download starts over from its first byte, and a changed "
                  "package is not told from the installed one"));
  }
  if (!d.config->version.empty()) {
    d.Add(Ok("version member"));
  } else {
    d.Add(Problem("version member", "no version: a player who has the game never gets another release"));
  }
}

// The member "launcher", when the configuration has it: as the launcher judges it, and its file
// asked for as the launcher's download of it begins.
void CheckLauncherOffer(Deployment& d) {
  // No row at all unless the configuration has a usable offer or a refusal reason for one.
  if (!d.config || (!d.config->launcher && d.config->launcherRefusal.empty())) return;
  // An unsigned configuration's offer is reported as ignored, even if it parsed.
  if (!d.keyGiven) {
    d.Add(Problem("launcher member", "ignored: the configuration is not signed"));
  } else if (!d.config->launcher) {
    d.Add(Problem("launcher member", "refused: " + d.config->launcherRefusal));
  } else {
    const LauncherOffer& offer = *d.config->launcher;
    // The offer's file is asked for as a plain request and cut after kHeadBytes, so only its start
    // is downloaded.
    const Probe probe = Ask(TransferRequest{offer.url}, kHeadBytes);
    const std::string build = "build " + std::to_string(offer.build);
    if (!probe.failure.empty()) {
      d.Add(Problem("launcher member", build + " at " + offer.url + ": " + probe.failure));
    } else if (probe.status != 200) {
      d.Add(Problem("launcher member", build + " at " + offer.url + ": " + StatusCause(probe.status, probe.body)));
    } else {
      d.Add(Ok("launcher member", build + " at " + offer.url));
    }
  }
}

void CheckPackageHead(Deployment& d) {
  if (!d.config) {
    for (const char* step : {"package head", "package size", "7z archive"}) d.Skip(step, "no package address");
    return;
  }
  // As a first download begins: the whole package asked for.
  Probe head = Ask(TransferRequest{d.config->gamePath}, kHeadBytes);
  // Names the reason the two later steps are skipped; null means the head step passed.
  const char* after = nullptr;
  if (!head.failure.empty()) {
    d.Add(Problem("package head", head.failure));
    after = "no reply";
  } else if (head.status != 200) {
    d.Add(Problem("package head", StatusCause(head.status, head.body)));
    after = "no package";
  } else {
    d.Add(Ok("package head", d.config->gamePath));
  }
  if (after != nullptr) {
    for (const char* step : {"package size", "7z archive"}) d.Skip(step, after);
    return;
  }
  // failure is empty here, so Ask saw a reply and head.reply is set.
  const std::optional<std::uint64_t> length = head.reply->length;
  if (!length) {
    d.Add(Problem("package size",
                  "the server announces no length: the launcher cannot check the free space first "
                  "nor bring the package over several connections"));
  } else if (*length == 0) {
    d.Add(Problem("package size", "the package is empty (0 bytes)"));
  } else {
    d.Add(Ok("package size", std::to_string(*length) + " bytes"));
    d.size = length;
  }
  // head.body holds up to kHeadBytes, which is enough for the signature.
  if (head.body.starts_with(kSevenZipSignature)) {
    d.Add(Ok("7z archive"));
  } else {
    d.Add(Problem("7z archive", IsHtml(head.body) ? "the package is an HTML page, not a 7z archive"
                                                  : "the package does not begin as a 7z archive does"));
  }
  // Stored only on this path, after a 200 reply, so CheckRanges can use head and its reply.
  d.head = std::move(head);
}

// Why the reply to a range request for bytes [from, to) of a package of `size` bytes is not the
// one asked for, or empty when it is; `expected`: its bytes when they are known.
std::string RangeProblem(const Probe& probe, std::uint64_t from, std::uint64_t to, std::uint64_t size,
                         std::string_view expected) {
  // to is exclusive, so bytes [0, 32) are named "0-31", as a Range header names them.
  const std::string asked = "the range request for bytes " + std::to_string(from) + "-" + std::to_string(to - 1);
  if (!probe.failure.empty()) return asked + " failed: " + probe.failure;
  // The checks go from coarse to fine: a transfer failure, a 200 that ignored the range, another
  // non-206 status, a differing Content-Range, then the bytes themselves.
  if (probe.status == 200) {
    return "the server ignores range requests (HTTP 200 with the whole package): a cut download starts over from "
           "its first byte, and the package comes over one connection";
  }
  if (probe.status != 206) return asked + ": " + StatusCause(probe.status, probe.body);
  const std::optional<ContentRange>& range = probe.reply->range;
  // All three parts must match. For from 0, to 32 and size 1000, only "bytes 0-31/1000" passes; an
  // unknown total ("*") fails because it is not size.
  if (!range || range->first != from || range->last + 1 != to || range->length != size) {
    std::string said = "no Content-Range";
    if (range) {
      said = "Content-Range bytes " + std::to_string(range->first) + "-" + std::to_string(range->last) + "/" +
             (range->length ? std::to_string(*range->length) : std::string("*"));
    }
    return asked + " got " + said + ", not bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" +
           std::to_string(size);
  }
  // The length is always checked; the content only when expected is given.
  if (probe.body.size() != to - from || (!expected.empty() && probe.body != expected)) {
    return asked + " got other bytes than the package's";
  }
  return {};
}

void CheckRanges(Deployment& d) {
  if (!d.head || !d.size) {
    d.Skip("ranges", d.head ? "the package's size is unknown" : "no package");
    return;
  }
  const std::uint64_t size = *d.size;
  // n is at least 1, since size is a non-zero length, and at most 32. Example: a 20-byte package
  // gives n 20, so both requests ask for bytes 0-19.
  const std::uint64_t n = std::min(size, kRangeBytes);
  // The plain request's first bytes are the reference for the start range.
  const std::string_view first = std::string_view(d.head->body).substr(0, n);
  // As a part's connection asks: bytes [from, to).
  const Probe start = Ask(TransferRequest{d.config->gamePath, true, 0, n}, n);
  // If the head body came out shorter than n, the expected bytes are unknown and only the length
  // is compared.
  std::string why = RangeProblem(start, 0, n, size, first.size() == n ? first : std::string_view());
  if (why.empty()) {
    // The end range is asked for only when the start range passed, and its bytes are checked by
    // length alone.
    const Probe end = Ask(TransferRequest{d.config->gamePath, true, size - n, size}, n);
    why = RangeProblem(end, size - n, size, size, {});
  }
  // Only a server that honoured both ranges is then checked for the Accept-Ranges header in the
  // plain reply.
  if (why.empty() && !d.head->reply->acceptsRanges) {
    why =
        "the server keeps to ranges but does not say \"Accept-Ranges: bytes\": a first download comes over one "
        "connection";
  }
  d.Add(why.empty() ? Ok("ranges") : Problem("ranges", why));
}

}  // namespace

// The order of the steps matters, because each reads what earlier ones left in d.
std::vector<CheckLine> CheckDeployment(const std::string& file) {
  Deployment d;
  if (!ReadLauncherFile(d, file)) {
    // The optional launcher member step is not listed, because it has no row without a
    // configuration.
    for (const char* step : {"configuration", "signature", "members", "digest member", "version member", "package head",
                             "package size", "7z archive", "ranges"}) {
      d.Skip(step, "no usable launcher file");
    }
    return d.lines;
  }
  CheckConfiguration(d);
  CheckSignature(d);
  CheckMembers(d);
  CheckLauncherOffer(d);
  CheckPackageHead(d);
  CheckRanges(d);
  return d.lines;
}

std::string FormatCheckLine(const CheckLine& line) {
  std::string out = line.step;
  // Pads to 17 columns but always leaves at least one space. "ranges" becomes 17 characters; a
  // 20-character step becomes 21.
  out.resize(std::max<std::size_t>(out.size() + 1, 17), ' ');
  return out + line.verdict;
}

}  // namespace cvn::publish
