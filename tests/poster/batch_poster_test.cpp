// The batching feed poster against a real HTTP server on 127.0.0.1. The poster's clock is
// a test clock, so the 3-second rule needs no sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <string>
#include <vector>

#include "tests/poster/log_capture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/json.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

using namespace std::chrono_literals;
using veltra_pro::BatchPoster;
using veltra_pro::BatchPosterOptions;
using veltra_test::HttpTestServer;
using veltra_test::Reply;
using Record = BatchPoster::Record;
using Records = std::vector<Record>;

namespace {

Record rec(std::int64_t i) { return {std::int64_t{1}, std::int64_t{2}, std::string("2024-01-02 15:00:00"), i}; }

struct TestClock {
  std::atomic<double> now{1'000'000.0};
  void advance(double seconds) { now = now + seconds; }
};

class BatchPosterTest : public ::testing::Test {
 protected:
  BatchPosterOptions options() {
    BatchPosterOptions o;
    o.clock = [this] { return clock.now.load(); };
    o.connect_timeout = 2000ms;
    o.post_timeout = 2000ms;
    return o;
  }
  std::unique_ptr<BatchPoster> make_poster() {
    return std::make_unique<BatchPoster>(server.url(), options());
  }
  // The records of one kind in a recorded post, as the field's JSON text parsed.
  static std::vector<std::int64_t> last_fields(const veltra_test::RecordedRequest& q,
                                               const std::string& kind) {
    std::vector<std::int64_t> ids;
    auto text = q.field(kind);
    if (!text) return ids;
    auto doc = veltra_test::parse_json(*text);
    for (const auto& r : doc.GetArray()) ids.push_back(r[3].GetInt64());
    return ids;
  }
  static std::vector<std::int64_t> range(std::int64_t from, std::int64_t to) {
    std::vector<std::int64_t> v;
    for (auto i = from; i < to; ++i) v.push_back(i);
    return v;
  }

  TestClock clock;
  HttpTestServer server;  // declared before the posters: outlives their connections
};

TEST_F(BatchPosterTest, ConstructionSetsTheFieldsAndMakesNoContact) {
  BatchPoster poster(server.url(), options());
  EXPECT_EQ(poster.url, server.url());
  EXPECT_EQ(poster.cnt(), 0);
  EXPECT_EQ(poster.portfolio_feed_counter(), 0);
  EXPECT_EQ(poster.last_flush_time(), clock.now.load());
  for (auto key : BatchPoster::keys) EXPECT_EQ(poster.queued(key), 0u) << key;
  EXPECT_EQ(BatchPoster::threshold, 100);
  EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(BatchPosterTest, TheWriteAfterAHundredPostsThemFirstAndOpensTheNextBatch) {
  auto poster = make_poster();
  for (int i = 0; i < 100; ++i) poster->write("risk_feeds", {rec(i)});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_EQ(poster->cnt(), 100);
  EXPECT_TRUE(poster->should_flush(false));

  clock.advance(1.5);
  poster->write("risk_feeds", {rec(100)});
  ASSERT_EQ(server.request_count(), 1u);
  auto q = server.requests()[0];
  EXPECT_EQ(q.field_names(), std::vector<std::string>{"risk_feeds"});
  EXPECT_EQ(last_fields(q, "risk_feeds"), range(0, 100));
  EXPECT_EQ(poster->cnt(), 1);
  EXPECT_EQ(poster->queued("risk_feeds"), 1u);
  EXPECT_EQ(poster->last_flush_time(), clock.now.load());  // the time after the post
}

TEST_F(BatchPosterTest, WritesCountCallsNotRecords) {
  auto poster = make_poster();
  poster->write("trade_feeds", {rec(0), rec(1), rec(2)});
  for (int i = 0; i < 99; ++i) poster->write("trade_feeds", {});  // empty lists count too
  EXPECT_EQ(poster->cnt(), 100);
  EXPECT_EQ(poster->queued("trade_feeds"), 3u);
  EXPECT_EQ(server.request_count(), 0u);
  poster->write("trade_feeds", {});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(last_fields(server.requests()[0], "trade_feeds"), range(0, 3));
  EXPECT_EQ(poster->cnt(), 1);
  EXPECT_EQ(poster->queued("trade_feeds"), 0u);
}

TEST_F(BatchPosterTest, TheSecondPortfolioWritePostsEverythingBeforeIt) {
  auto poster = make_poster();
  poster->write("portfolio_feeds", {rec(1)});
  poster->write("position_feeds", {rec(2)});
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(poster->should_flush(false) == false);

  poster->write("portfolio_feeds", {rec(3)});
  ASSERT_EQ(server.request_count(), 1u);
  auto q = server.requests()[0];
  EXPECT_EQ(last_fields(q, "portfolio_feeds"), std::vector<std::int64_t>{1});
  EXPECT_EQ(last_fields(q, "position_feeds"), std::vector<std::int64_t>{2});
  EXPECT_EQ(poster->queued("portfolio_feeds"), 1u);
  EXPECT_EQ(poster->portfolio_feed_counter(), 2);

  for (int i = 0; i < 5; ++i) poster->write("portfolio_feeds", {rec(4 + i)});
  EXPECT_EQ(server.request_count(), 1u);  // later portfolio writes do not post by themselves
  EXPECT_EQ(poster->portfolio_feed_counter(), 7);
}

TEST_F(BatchPosterTest, TheFirstWriteMoreThanThreeSecondsLaterPostsFirst) {
  auto poster = make_poster();
  clock.advance(3.0);
  EXPECT_FALSE(poster->should_flush(false));  // strictly greater than 3 seconds
  poster->write("log_feeds", {rec(1)});
  EXPECT_EQ(server.request_count(), 0u);

  clock.advance(0.001);
  EXPECT_TRUE(poster->should_flush(false));
  poster->write("log_feeds", {rec(2)});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(last_fields(server.requests()[0], "log_feeds"), std::vector<std::int64_t>{1});
  EXPECT_EQ(poster->queued("log_feeds"), 1u);

  // With nothing queued, the post goes out with an empty body.
  auto fresh = make_poster();
  clock.advance(3.5);
  server.clear();
  fresh->write("risk_feeds", {rec(9)});
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].body, "");
  EXPECT_EQ(fresh->queued("risk_feeds"), 1u);
}

TEST_F(BatchPosterTest, FlushWithNothingQueuedStillPostsAndResets) {
  auto poster = make_poster();
  for (int i = 0; i < 7; ++i) poster->write("risk_feeds", {});
  clock.advance(2.0);
  poster->flush();
  ASSERT_EQ(server.request_count(), 1u);
  auto q = server.requests()[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/v1/feedgroup");
  EXPECT_EQ(q.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(q.body, "");
  EXPECT_EQ(poster->cnt(), 0);
  EXPECT_EQ(poster->last_flush_time(), clock.now.load());
}

TEST_F(BatchPosterTest, OnePostHasOneFieldPerNonEmptyKindWithTheExactJsonText) {
  auto poster = make_poster();
  Records trades = {{std::int64_t{7}, std::int64_t{8}, std::string("2024-01-02 09:31:00"),
                     std::string("000001.XSHE"), 10.25, 1e-07, -0.0, std::nan(""), true,
                     veltra::Null{}}};
  poster->write("trade_feeds", trades);
  poster->write("risk_feeds", {rec(1), rec(2)});
  poster->write("account_feeds", {rec(3)});
  poster->flush();

  ASSERT_EQ(server.request_count(), 1u);
  auto q = server.requests()[0];
  EXPECT_EQ(q.field_names(),
            (std::vector<std::string>{"risk_feeds", "account_feeds", "trade_feeds"}));
  EXPECT_EQ(*q.field("trade_feeds"),
            "[[7, 8, \"2024-01-02 09:31:00\", \"000001.XSHE\", 10.25, 1e-07, -0.0, NaN, true, "
            "null]]");
  EXPECT_EQ(*q.field("risk_feeds"), veltra_pro::wire::encode_records({rec(1), rec(2)}));
  for (auto key : BatchPoster::keys) EXPECT_EQ(poster->queued(key), 0u) << key;
}

TEST_F(BatchPosterTest, NonAsciiTextArrivesAsEscapesInsideTheForm) {
  auto poster = make_poster();
  poster->write("log_feeds", {{std::string("\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x98\x80")}});
  poster->flush();
  auto q = server.requests().at(0);
  EXPECT_EQ(q.body, "log_feeds=%5B%5B%22%5Cu4e2d%5Cu6587+%5Cud83d%5Cude00%22%5D%5D");
  EXPECT_EQ(*q.field("log_feeds"), "[[\"\\u4e2d\\u6587 \\ud83d\\ude00\"]]");
}

TEST_F(BatchPosterTest, AKindWithoutAQueueIsLoggedCountedAndDropped) {
  veltra_test::LogCapture log;
  auto poster = make_poster();
  for (int i = 0; i < 100; ++i) poster->write("risk_feeds", {rec(i)});
  poster->write("bogus_feeds", {rec(100)});  // posts first, then finds no queue
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(poster->cnt(), 1);
  for (auto key : BatchPoster::keys) EXPECT_EQ(poster->queued(key), 0u) << key;
  auto records = log.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, veltra::logging::Level::ERROR);
  EXPECT_EQ(records[0].message, "bogus_feeds not exist in queue");
}

// The log capture hands the entry back to the poster as a log record, on the same
// thread, from inside the write that logged it.
TEST_F(BatchPosterTest, TheMissingKindEntryComesBackAsALogRecord) {
  auto poster = make_poster();
  veltra_test::LogCapture log([&](const veltra::logging::LogRecord& r) {
    poster->write("log_feeds", {{std::string(r.message)}});
  });
  poster->write("nope", {rec(1)});
  EXPECT_EQ(poster->cnt(), 2);
  ASSERT_EQ(poster->queued("log_feeds"), 1u);
  poster->flush();
  EXPECT_EQ(*server.requests().at(0).field("log_feeds"), "[[\"nope not exist in queue\"]]");
}

TEST_F(BatchPosterTest, KeepsOneConnectionAndSendsCookiesBackWithoutExpect) {
  Reply with_cookie;
  with_cookie.headers = {{"Set-Cookie", "session=abc123; Path=/"}};
  server.push_reply(with_cookie);
  auto poster = make_poster();
  poster->flush();
  poster->write("log_feeds", {{std::string(2 * 1024 * 1024, 'x')}});  // over 1 MiB
  poster->flush();
  poster->flush();
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].header("Cookie"), std::nullopt);
  for (std::size_t i = 1; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].header("Cookie"), "session=abc123");
    EXPECT_EQ(reqs[i].remote_port, reqs[0].remote_port) << "a new connection for post " << i;
  }
  EXPECT_EQ(reqs[1].header("Expect"), std::nullopt);
  EXPECT_EQ(reqs[1].field("log_feeds")->size(), 2u * 1024 * 1024 + 6);
}

TEST_F(BatchPosterTest, AnErrorStatusCountsAsDelivered) {
  server.set_reply(Reply::with_status(500, "boom"));
  auto poster = make_poster();
  for (int i = 0; i < 101; ++i) poster->write("risk_feeds", {rec(i)});
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(poster->cnt(), 1);
  EXPECT_EQ(poster->queued("risk_feeds"), 1u);
}

// A post that fails at the transport leaves every record queued in order, the write that
// started it still queues its own and counts, and the caller gets the failure.
struct FailureCase {
  const char* name;
  Reply reply;   // how the server answers (unused when it is down)
  bool down;     // no server listening
  const char* reason;  // part of curl's reason in the message
};

class PostFailure : public BatchPosterTest,
                    public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PostFailure, LosesNothingAndReachesTheCaller) {
  const FailureCase& c = GetParam();
  BatchPosterOptions o = options();
  o.post_timeout = 300ms;
  HttpTestServer other;  // the server that is down
  std::string url = c.down ? other.url() : server.url();
  if (c.down) other.stop();
  server.set_reply(c.reply);
  BatchPoster poster(url, o);

  for (int i = 0; i < 100; ++i) poster.write(i % 2 ? "risk_feeds" : "trade_feeds", {rec(i)});
  const double before = poster.last_flush_time();
  clock.advance(1.0);
  try {
    poster.write("portfolio_feeds", {rec(100)});
    FAIL() << "the failed post did not reach the caller";
  } catch (const veltra::Error& e) {
    std::string what = e.what();
    EXPECT_NE(what.find(url), std::string::npos) << what;
    EXPECT_NE(what.find(c.reason), std::string::npos) << what;
  }
  EXPECT_EQ(poster.queued("risk_feeds"), 50u);
  EXPECT_EQ(poster.queued("trade_feeds"), 50u);
  EXPECT_EQ(poster.queued("portfolio_feeds"), 1u);
  EXPECT_EQ(poster.cnt(), 101);
  EXPECT_EQ(poster.portfolio_feed_counter(), 1);
  EXPECT_EQ(poster.last_flush_time(), before);

  // flush() fails the same way and still keeps everything.
  EXPECT_THROW(poster.flush(), veltra::Error);
  EXPECT_EQ(poster.queued("trade_feeds"), 50u);
  if (c.down) return;

  // Once the server answers, the next post carries every record, in order.
  server.set_reply(Reply{});
  server.clear();
  poster.write("trade_feeds", {rec(101)});  // cnt is past the threshold: posts first
  ASSERT_EQ(server.request_count(), 1u);
  auto q = server.requests()[0];
  std::vector<std::int64_t> odd, even;
  for (std::int64_t i = 0; i < 100; ++i) (i % 2 ? odd : even).push_back(i);
  EXPECT_EQ(last_fields(q, "risk_feeds"), odd);
  EXPECT_EQ(last_fields(q, "trade_feeds"), even);
  EXPECT_EQ(last_fields(q, "portfolio_feeds"), std::vector<std::int64_t>{100});
  EXPECT_EQ(poster.queued("trade_feeds"), 1u);
  EXPECT_EQ(poster.cnt(), 1);
}

// A write of a kind without a queue that starts a failing post: the caller gets the post
// failure and the missing-kind entry still goes to the system log.
TEST_F(BatchPosterTest, AMissingKindStillLogsWhenItsPostFails) {
  veltra_test::LogCapture log;
  server.set_reply(Reply::drop());
  auto poster = make_poster();
  for (int i = 0; i < 100; ++i) poster->write("risk_feeds", {rec(i)});
  EXPECT_THROW(poster->write("bogus_feeds", {rec(100)}), veltra::Error);
  EXPECT_EQ(poster->cnt(), 101);
  EXPECT_EQ(poster->queued("risk_feeds"), 100u);
  ASSERT_EQ(log.records().size(), 1u);
  EXPECT_EQ(log.records()[0].message, "bogus_feeds not exist in queue");
}

INSTANTIATE_TEST_SUITE_P(
    Transport, PostFailure,
    ::testing::Values(FailureCase{"server_down", Reply{}, true, "onnect"},
                      FailureCase{"dropped_connection", Reply::drop(), false, "Empty reply"},
                      FailureCase{"stall_beyond_limit", Reply::stalled(10s), false, "imed out"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
