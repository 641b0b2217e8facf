// The store over HTTP: many ranges a request, up to four requests at once, every answer a server
// may give to a range request taken or refused, and an update run through it whose bytes are
// still checked by digest when the server hands out other bytes than asked for.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/install/Release.h"
#include "core/update/HttpSource.h"
#include "net/RangeFetch.h"
#include "platform/file.h"
#include "support/archives.h"
#include "support/fixtures.h"
#include "support/http_server.h"
#include "support/update_store.h"

namespace cvn {
namespace {

using test::RangeAnswer;

// A file server of one file whose answers to ranges the test chooses.
class OneFile {
 public:
  OneFile(std::string body, RangeAnswer answer)
      : body_(std::move(body)), answer_(answer), server_([this](const test::HttpRequest& r) {
          if (r.target != "/f") return test::HttpServer::Text("no", 404);
          return test::StoreFileReply(r, body_, answer_);
        }) {}
  std::string Url() const { return server_.Url("/f"); }
  std::vector<test::HttpRequest> Requests() const { return server_.Requests(); }

 private:
  std::string body_;
  RangeAnswer answer_;
  test::HttpServer server_;
};

// Every 1000th run of 10 bytes of the file, from `from`.
std::vector<ByteSpan> Spans(std::size_t count, std::uint64_t from = 0) {
  std::vector<ByteSpan> spans;
  for (std::size_t i = 0; i < count; ++i) spans.push_back({from + i * 1000, 10});
  return spans;
}

struct Answer {
  const char* name;
  RangeAnswer answer;
  std::size_t fileSize;
  std::uint64_t from;  // where the spans start
  const char* error;   // a part of the refusal, or "" when the bytes are taken
};

void PrintTo(const Answer& a, std::ostream* os) { *os << a.name; }

const Answer kAnswers[] = {
    {"multipart", RangeAnswer::kHonest, 200'000, 0, ""},
    {"one_merged_range", RangeAnswer::kMerged, 200'000, 0, ""},
    {"whole_small_file", RangeAnswer::kWholeFile, 200'000, 0, ""},
    {"whole_large_file", RangeAnswer::kWholeFile, 8'000'000, 7'000'000, "answered the whole file instead of"},
    {"wrong_content_range", RangeAnswer::kWrongRange, 200'000, 0, "no part answered bytes"},
    {"short_part", RangeAnswer::kShortPart, 200'000, 0, "is not as long as its Content-Range"},
};

class RangeAnswers : public testing::TestWithParam<Answer> {};

TEST_P(RangeAnswers, TakesWhatWasAskedOrRefuses) {
  const Answer& a = GetParam();
  const std::string body = test::RandomBytes(a.fileSize, 7);
  OneFile server(body, a.answer);
  const std::vector<ByteSpan> spans = Spans(100, a.from);
  std::vector<std::string> bodies;
  std::uint64_t told = 0;
  RangeFetchOptions options;
  options.splitBytes = 100;  // 1000 bytes asked: four requests
  options.received = [&](std::uint64_t n) { told = n; };
  const std::string why = FetchByteRanges(server.Url(), spans, bodies, options);
  if (std::string(a.error).empty()) {
    ASSERT_EQ(why, "");
    ASSERT_EQ(bodies.size(), spans.size());
    for (std::size_t i = 0; i < spans.size(); ++i) EXPECT_EQ(bodies[i], body.substr(spans[i].first, 10)) << i;
    EXPECT_EQ(told, 1000u);
  } else {
    EXPECT_NE(why.find(a.error), std::string::npos) << why;
  }
  // Four requests of 25 ranges each, each on a connection of its own (after a refusal, the
  // others are cut, some perhaps before they were sent).
  const auto requests = server.Requests();
  if (std::string(a.error).empty()) {
    ASSERT_EQ(requests.size(), 4u);
  } else {
    ASSERT_LE(requests.size(), 4u);
  }
  for (const auto& r : requests) {
    const std::string& range = r.headers.at("range");
    EXPECT_EQ(std::count(range.begin(), range.end(), ','), 24) << range;
  }
}

INSTANTIATE_TEST_SUITE_P(Answers, RangeAnswers, testing::ValuesIn(kAnswers),
                         [](const testing::TestParamInfo<Answer>& info) { return std::string(info.param.name); });

TEST(RangeFetch, AdjacentSpansGoAsOneRangeAndFailuresSayWhy) {
  EXPECT_EQ(RangeText({{0, 10}, {10, 5}, {20, 1}, {21, 4}, {100, 1}}), "0-14,20-24,100-100");

  OneFile server(test::RandomBytes(1000, 1), RangeAnswer::kHonest);
  std::vector<std::string> bodies;
  const std::string missing = server.Url() + "x";
  EXPECT_EQ(FetchByteRanges(missing, {{0, 10}}, bodies), missing + ": HTTP 404");

  std::atomic<bool> stop{true};
  RangeFetchOptions stopped;
  stopped.stop = &stop;
  EXPECT_EQ(FetchByteRanges(server.Url(), {{0, 10}}, bodies, stopped), "stopped");
}

// One large span (a patch) is asked for in four parts, one a connection, and put together again.
TEST(RangeFetch, OneLargeSpanComesOverFourConnections) {
  const std::string body = test::RandomBytes(300'000, 3);
  OneFile server(body, RangeAnswer::kHonest);
  std::vector<std::string> bodies;
  RangeFetchOptions options;
  options.splitBytes = 1000;
  ASSERT_EQ(FetchByteRanges(server.Url(), {{5, 10}, {1000, 200'000}}, bodies, options), "");
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0], body.substr(5, 10));
  EXPECT_EQ(bodies[1], body.substr(1000, 200'000));
  EXPECT_EQ(server.Requests().size(), 4u);
}

// An update through the store's web server: the patch road fetches what the folder lacks in few
// requests; a server handing out other bytes is caught by the pieces' digests and nothing is
// staged.
class HttpUpdate : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 40; ++i) v1_["data/f" + std::to_string(i) + ".bin"] = test::RandomBytes(6000, 10 + i);
    v1_["cvn.exe"] = "release 1";
    v2_ = v1_;
    v2_["cvn.exe"] = "release 2";
    for (int i = 0; i < 40; i += 4) v2_["data/f" + std::to_string(i) + ".bin"] = test::RandomBytes(6000, 100 + i);
    store_.Publish("1", v1_);
    store_.Publish("2", v2_);
    test::InstallRelease(game_, store_, "1", v1_, stamps_);
  }

  test::HttpServer Serve(RangeAnswer answer) {
    return test::HttpServer([this, answer](const test::HttpRequest& r) {
      const std::string name = r.target.substr(std::string("/store/").size());
      const auto bytes = file::ReadFile(store_.path() + "/" + name);
      if (!bytes) return test::HttpServer::Text("no", 404);
      return test::StoreFileReply(r, *bytes, answer);
    });
  }

  test::Files v1_, v2_;
  test::UpdateStore store_;
  test::TempDir root_{"game"};
  const std::string game_ = root_ / "game";
  update::Stamps stamps_;
};

TEST_F(HttpUpdate, ThePiecesRoadOverHttpAndABadServerCaught) {
  for (const bool pieces : {false, true}) {
    test::HttpServer server = Serve(RangeAnswer::kHonest);
    update::HttpSource source(server.Url("/store/"));
    const test::UpdateRun run =
        test::RunUpdate(game_, source, store_, "2", "1", stamps_, update::PlanOptions{!pieces, true});
    ASSERT_EQ(run.outcome.error, "");
    EXPECT_EQ(run.outcome.plan.road, pieces ? update::Road::kPieces : update::Road::kPatch);
    EXPECT_TRUE(run.movedIn);
    EXPECT_EQ(test::Summary(test::FilesIn(game_)), test::Summary(v2_));
    EXPECT_LE(server.Requests().size(), 5u);
    // Back to release 1 for the next road.
    test::WriteFiles(game_, v1_);
    ASSERT_TRUE(WriteRecord(game_, update::RecordOf(store_.release("1").manifest)));
    stamps_ = update::TakeStamps(game_, store_.release("1").manifest, store_.release("1").manifestSha256);
  }

  test::HttpServer liar = Serve(RangeAnswer::kOtherBytes);
  update::HttpSource source(liar.Url("/store/"));
  const test::UpdateRun run =
      test::RunUpdate(game_, source, store_, "2", "1", stamps_, update::PlanOptions{false, true});
  EXPECT_NE(run.outcome.error.find("a piece of packs/"), std::string::npos) << run.outcome.error;
  EXPECT_FALSE(run.movedIn);
  EXPECT_EQ(test::Summary(test::FilesIn(game_)), test::Summary(v1_));
  EXPECT_FALSE(test::Exists(StagingFolder(game_)));
}

}  // namespace
}  // namespace cvn
