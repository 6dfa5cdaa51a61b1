// The batching feed poster against a real HTTP server on 127.0.0.1. The poster's clock is
// a test clock, so the 3-second rule needs no sleeping.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <map>
#include <regex>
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

Record rec(std::int64_t i) {
  return {std::int64_t{1}, std::int64_t{2}, std::string("2024-01-02 15:00:00"), i};
}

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
    o.retry_budget = 300ms;  // short: the failure cases below try a few times only
    o.first_retry_delay = 20ms;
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
  EXPECT_EQ(poster.url(), server.url());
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
  poster->write("log_feeds", {{std::string(std::size_t{2} * 1024 * 1024, 'x')}});  // over 1 MiB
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

// What each status means: delivered, tried again with the same bytes, or refused (logged
// once, counted, dropped, and the poster goes on).
TEST_F(BatchPosterTest, EachStatusIsDeliveredRetriedOrRefused) {
  using Delivery = BatchPoster::Delivery;
  const struct {
    int status;
    Delivery expected;
  } cases[] = {
      {200, Delivery::delivered}, {201, Delivery::delivered}, {204, Delivery::delivered},
      {429, Delivery::retry},     {500, Delivery::retry},     {502, Delivery::retry},
      {503, Delivery::retry},     {504, Delivery::retry},     {301, Delivery::refused},
      {302, Delivery::refused},   {400, Delivery::refused},   {401, Delivery::refused},
      {403, Delivery::refused},   {404, Delivery::refused},   {422, Delivery::refused},
      {501, Delivery::refused},   {505, Delivery::refused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(BatchPoster::delivery_of(c.status), c.expected);
    veltra_test::LogCapture log;
    server.clear();
    server.push_reply(Reply::with_status(c.status, "reply of " + std::to_string(c.status)));
    auto poster = make_poster();  // later requests get 200
    poster->write("trade_feeds", {rec(1), rec(2), rec(3)});
    poster->write("log_feeds", {rec(4)});
    EXPECT_NO_THROW(poster->flush());
    for (auto key : BatchPoster::keys) EXPECT_EQ(poster->queued(key), 0u) << key;
    EXPECT_EQ(poster->cnt(), 0);
    const auto reqs = server.requests();
    const auto logged = log.records();
    switch (c.expected) {
      case Delivery::delivered:
        EXPECT_EQ(reqs.size(), 1u);
        EXPECT_EQ(poster->refused_records(), 0);
        EXPECT_TRUE(logged.empty());
        break;
      case Delivery::retry:
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[1].body, reqs[0].body);  // the same bytes again
        EXPECT_EQ(poster->refused_records(), 0);
        EXPECT_TRUE(logged.empty());
        break;
      case Delivery::refused: {
        EXPECT_EQ(reqs.size(), 1u);
        EXPECT_EQ(poster->refused_records(), 4);
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].level, veltra::logging::Level::ERROR);
        const std::string& m = logged[0].message;
        for (const std::string& part :
             {"HTTP status " + std::to_string(c.status), std::string("log_feeds 1, trade_feeds 3"),
              std::string("4 records"), server.url(), "reply of " + std::to_string(c.status)})
          EXPECT_NE(m.find(part), std::string::npos) << part << " in: " << m;
        // The poster goes on: the next post is delivered and refuses nothing more.
        poster->write("risk_feeds", {rec(5)});
        poster->flush();
        EXPECT_EQ(poster->refused_records(), 4);
        EXPECT_EQ(server.request_count(), 2u);
        break;
      }
    }
  }
}

// A proxy named in the environment is not used: the records go straight to the server.
TEST_F(BatchPosterTest, ProxyVariablesInTheEnvironmentAreIgnored) {
  HttpTestServer proxy;
  const char* names[] = {"http_proxy", "HTTP_PROXY", "all_proxy", "ALL_PROXY"};
  for (const char* name : names) ::setenv(name, proxy.url("").c_str(), 1);
  {
    auto poster = make_poster();
    poster->write("risk_feeds", {rec(1)});
    poster->flush();
  }
  for (const char* name : names) ::unsetenv(name);
  EXPECT_EQ(proxy.request_count(), 0u);
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(last_fields(server.requests()[0], "risk_feeds"), std::vector<std::int64_t>{1});
}

// A server that cannot store for two seconds (its database is locked), then can: the
// post is sent again, byte for byte, until it is stored; nothing reaches the caller.
TEST_F(BatchPosterTest, AServerThatFailsForTwoSecondsGetsThePostOnceItRecovers) {
  const auto recovers_at = std::chrono::steady_clock::now() + 2s;
  server.set_responder([recovers_at](const veltra_test::RecordedRequest&) {
    return std::chrono::steady_clock::now() < recovers_at
               ? Reply::with_status(500, "database is locked")
               : Reply{};
  });
  BatchPosterOptions o = options();
  BatchPosterOptions defaults;
  o.retry_budget = defaults.retry_budget;
  o.first_retry_delay = defaults.first_retry_delay;
  BatchPoster poster(server.url(), o);
  for (int i = 0; i < 100; ++i) poster.write("risk_feeds", {rec(i)});
  EXPECT_NO_THROW(poster.write("risk_feeds", {rec(100)}));  // posts the first 100

  const auto reqs = server.requests();
  ASSERT_GE(reqs.size(), 3u) << "tried again during the two seconds";
  for (const auto& q : reqs) EXPECT_EQ(q.body, reqs[0].body);
  EXPECT_EQ(last_fields(reqs.back(), "risk_feeds"), range(0, 100));
  EXPECT_EQ(poster.queued("risk_feeds"), 1u);
  EXPECT_EQ(poster.cnt(), 1);
  EXPECT_EQ(poster.refused_records(), 0);
  std::cout << "retries while the server answered 500: " << reqs.size() - 1 << "\n";
  RecordProperty("retries", static_cast<int>(reqs.size() - 1));
}

// A server that never stores: the budget is spent, the caller hears the URL, the status
// and the start of the reply, and every record stays queued. Later posts are tried once
// each until one goes through; then the budget holds again.
TEST_F(BatchPosterTest, AServerThatNeverStoresFailsOnceTheBudgetIsSpent) {
  const std::string reply_text = std::string(200, 'r') + "CUT";
  server.set_reply(Reply::with_status(503, reply_text));
  auto poster = make_poster();
  poster->write("trade_feeds", {rec(1)});
  try {
    poster->flush();
    FAIL() << "a post that was never stored must fail";
  } catch (const veltra::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(server.url()), std::string::npos) << what;
    EXPECT_NE(what.find("HTTP status 503"), std::string::npos) << what;
    EXPECT_NE(what.find(std::string(200, 'r') + "..."), std::string::npos) << what;
    EXPECT_EQ(what.find("CUT"), std::string::npos) << "only 200 characters of the reply";
  }
  const std::size_t tries = server.request_count();
  EXPECT_GE(tries, 2u);
  EXPECT_EQ(poster->queued("trade_feeds"), 1u);
  EXPECT_EQ(poster->refused_records(), 0);

  EXPECT_THROW(poster->flush(), veltra::Error);
  EXPECT_EQ(server.request_count(), tries + 1) << "one try after a spent budget";

  server.set_reply(Reply{});
  poster->flush();
  EXPECT_EQ(server.request_count(), tries + 2);
  EXPECT_EQ(poster->queued("trade_feeds"), 0u);
  server.push_reply(Reply::with_status(502));
  poster->flush();  // delivered on the second try: the budget is back
  EXPECT_EQ(server.request_count(), tries + 4);
}

// A server that refuses bodies over a size with 413: the post is split by kind, then into
// halves, so only the record too large on its own is refused. Every other record is
// stored once, in order.
TEST_F(BatchPosterTest, ATooLargePostIsSplitUntilOnlyTheLargeRecordIsRefused) {
  constexpr std::size_t max_body = 1500;
  server.set_responder([](const veltra_test::RecordedRequest& q) {
    return q.body.size() > max_body ? Reply::with_status(413, "body too large") : Reply{};
  });
  veltra_test::LogCapture log;
  auto poster = make_poster();
  for (int i = 0; i < 10; ++i) poster->write("risk_feeds", {rec(i)});
  Records logs;
  for (int i = 0; i < 10; ++i) logs.push_back(rec(100 + i));
  logs[6] = {std::int64_t{1}, std::int64_t{2}, std::string("2024-01-02 15:00:00"),
             std::int64_t{106}, std::string(3000, 'x')};
  poster->write("log_feeds", logs);
  poster->write("trade_feeds", {rec(200), rec(201), rec(202)});
  EXPECT_NO_THROW(poster->flush());

  EXPECT_EQ(poster->refused_records(), 1);
  std::map<std::string, std::vector<std::int64_t>> stored;
  for (const auto& q : server.requests()) {
    if (q.body.size() > max_body) continue;
    for (auto key : BatchPoster::keys)
      for (auto id : last_fields(q, std::string(key))) stored[std::string(key)].push_back(id);
  }
  EXPECT_EQ(stored["risk_feeds"], range(0, 10));
  EXPECT_EQ(stored["log_feeds"],
            (std::vector<std::int64_t>{100, 101, 102, 103, 104, 105, 107, 108, 109}));
  EXPECT_EQ(stored["trade_feeds"], range(200, 203));
  for (auto key : BatchPoster::keys) EXPECT_EQ(poster->queued(key), 0u) << key;
  const auto logged = log.records();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].message.find("HTTP status 413"), std::string::npos) << logged[0].message;
  EXPECT_NE(logged[0].message.find("log_feeds 1"), std::string::npos) << logged[0].message;
  EXPECT_NE(logged[0].message.find("body too large"), std::string::npos) << logged[0].message;
}

// A split that stops on a transport failure: the parts already stored leave their queues,
// the rest stays, in order, for the next post.
TEST_F(BatchPosterTest, ASplitThatFailsHalfwayKeepsOnlyWhatWasNotStored) {
  auto poster = make_poster();
  poster->write("risk_feeds", {rec(1), rec(2)});
  poster->write("trade_feeds", {rec(3), rec(4)});
  server.push_reply(Reply::with_status(413));  // the whole post
  server.push_reply(Reply{});                  // risk_feeds alone: stored
  server.set_reply(Reply::drop());             // trade_feeds alone: never answered
  EXPECT_THROW(poster->flush(), veltra::Error);
  EXPECT_EQ(poster->queued("risk_feeds"), 0u);
  EXPECT_EQ(poster->queued("trade_feeds"), 2u);
  server.set_reply(Reply{});
  server.clear();
  poster->flush();
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].field_names(), std::vector<std::string>{"trade_feeds"});
  EXPECT_EQ(last_fields(server.requests()[0], "trade_feeds"), range(3, 5));
}

// A server that accepts and never answers: the post that hit the whole-post limit is not
// sent again, and later posts are tried once with the short limit.
TEST_F(BatchPosterTest, APostThatHitTheWholePostLimitIsNotSentAgain) {
  server.set_reply(Reply::stalled(10s));
  BatchPosterOptions o = options();
  o.post_timeout = 300ms;
  o.retry_budget = 10s;
  BatchPoster poster(server.url(), o);
  poster.write("risk_feeds", {rec(1)});
  try {
    poster.flush();
    FAIL() << "a stalled post must fail";
  } catch (const veltra::Error& e) {
    EXPECT_NE(std::string(e.what()).find("whole-post time limit"), std::string::npos) << e.what();
  }
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_THROW(poster.flush(), veltra::Error);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_EQ(poster.queued("risk_feeds"), 1u);
}

// A post that fails at the transport leaves every record queued in order, the write that
// started it still queues its own and counts, and the caller gets the failure.
struct FailureCase {
  const char* name;
  Reply reply;         // how the server answers (unused when it is down)
  bool down;           // no server listening
  const char* reason;  // part of curl's reason in the message
};

class PostFailure : public BatchPosterTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(PostFailure, LosesNothingAndReachesTheCaller) {
  const FailureCase& c = GetParam();
  BatchPosterOptions o = options();
  o.post_timeout = 300ms;
  o.unreachable_hint = "start the test server";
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
    // The hint only when nothing listens.
    EXPECT_EQ(what.ends_with("; start the test server"), c.down) << what;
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

namespace {

// The system log's entries come back into the poster as log records, on the same thread,
// as the plug-in's log capture brings them: a server that refuses everything must not turn
// the entries about its refusals into more refusals, more entries and more posts.
TEST_F(BatchPosterTest, AnEntryAboutARefusalNeverCausesAnotherWhateverTheServerAnswers) {
  const std::string html =
      "<!DOCTYPE html>\n<html><head><title>404 Not Found</title></head>\n<body><h1>Not "
      "Found</h1>\n<p>" +
      std::string(400, 'p') + "</p>\n</body></html>\n";
  const struct {
    const char* name;
    Reply reply;
    bool split;  // a 413 is split down to single records
  } cases[] = {
      {"413 to every post", Reply::with_status(413, "body too large"), true},
      {"an HTML 404 page", Reply::with_status(404, html), false},
      {"400 with an empty reply", Reply::with_status(400, ""), false},
  };
  constexpr int kRecords = 250;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clear();
    server.set_reply(c.reply);
    auto poster = make_poster();
    veltra_test::LogCapture log([&](const veltra::logging::LogRecord& r) {
      poster->write("log_feeds", {{std::string(r.message)}});
    });
    for (int i = 0; i < kRecords; ++i) poster->write("risk_feeds", {rec(i)});  // posts twice
    poster->flush();
    poster->flush();  // only the last entry is left: refused without a new entry

    const auto entries = log.records();
    ASSERT_FALSE(entries.empty());
    EXPECT_LE(entries.size(), 3u) << "one entry per post of the run's own records";
    EXPECT_EQ(poster->queued("log_feeds"), 0u) << "no entry about the last entry";
    EXPECT_EQ(poster->refused_records(), kRecords + static_cast<std::int64_t>(entries.size()));
    const std::size_t posts = server.request_count();
    if (c.split) {
      EXPECT_LE(posts, 2u * (kRecords + entries.size()));
    } else {
      EXPECT_EQ(posts, entries.size() + 1);
    }
    // Each entry is one line; a reply is quoted in full once, then named.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const std::string& m = entries[i].message;
      EXPECT_NE(m.find("HTTP status " + std::to_string(c.reply.status)), std::string::npos) << m;
      if (c.reply.body.empty()) {
        EXPECT_NE(m.find("an empty reply"), std::string::npos) << m;
      } else if (i == 0) {
        EXPECT_NE(m.find(c.reply.body), std::string::npos) << m;
      } else {
        EXPECT_EQ(m.find('\n'), std::string::npos) << m;
        EXPECT_NE(m.find("the same reply as before"), std::string::npos) << m;
      }
      if (i > 0) {
        EXPECT_NE(m.find("1 of them entries about earlier refusals"), std::string::npos) << m;
      }
    }
  }
}

// A server that answers 500 for a while: the wait that would pass the end of the budget is
// cut to what is left of it, and the post is tried once more then. Here the first wait
// alone would be longer than the whole budget.
TEST_F(BatchPosterTest, TheLastWaitEndsWithTheBudgetAndThePostIsTriedThen) {
  const auto recovers_at = std::chrono::steady_clock::now() + 600ms;
  server.set_responder([recovers_at](const veltra_test::RecordedRequest&) {
    return std::chrono::steady_clock::now() < recovers_at ? Reply::with_status(500, "busy")
                                                          : Reply{};
  });
  BatchPosterOptions o = options();
  o.retry_budget = 1000ms;
  o.first_retry_delay = 4000ms;
  BatchPoster poster(server.url(), o);
  poster.write("trade_feeds", {rec(1)});
  EXPECT_NO_THROW(poster.flush());
  const auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1].body, reqs[0].body);
  EXPECT_EQ(poster.queued("trade_feeds"), 0u);
}

// Veltra-Post-Id: <run id>:<n>. n counts the distinct bodies; a retry of the same bytes,
// within a post or after it failed, keeps its number; each part of a split is a new body.
TEST_F(BatchPosterTest, EveryPostCarriesItsIdentity) {
  const std::regex uuid4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const auto ids = [&] {
    std::vector<std::string> out;
    for (const auto& q : server.requests()) out.push_back(q.header("Veltra-Post-Id").value_or(""));
    return out;
  };
  const auto body_of = [&](std::size_t i) { return server.requests().at(i).body; };

  BatchPosterOptions named = options();
  named.run_id = "0b7c2a6e-6f2e-11ef-8000-0242ac120002";
  BatchPoster poster(server.url(), named);
  EXPECT_EQ(poster.run_id(), named.run_id);
  const std::string run = named.run_id + ":";

  poster.write("risk_feeds", {rec(1)});
  poster.flush();
  poster.flush();                    // an empty body is a body of its own
  server.push_reply(Reply::drop());  // the answer is lost: the same bytes again
  poster.write("risk_feeds", {rec(2)});
  poster.flush();
  EXPECT_EQ(ids(), (std::vector<std::string>{run + "1", run + "2", run + "3", run + "3"}));
  EXPECT_EQ(body_of(3), body_of(2));

  // A post that failed after its budget, then sent again unchanged: still its number.
  server.clear();
  server.set_reply(Reply::with_status(503));
  poster.write("risk_feeds", {rec(3)});
  EXPECT_THROW(poster.flush(), veltra_pro::FeedDeliveryError);
  server.set_reply(Reply{});
  const std::size_t failed_tries = server.request_count();
  poster.flush();
  auto got = ids();
  ASSERT_EQ(got.size(), failed_tries + 1);
  for (const auto& id : got) EXPECT_EQ(id, run + "4");
  EXPECT_EQ(body_of(failed_tries), body_of(0));

  // A 413 split: the whole post and each part carry numbers of their own, in order.
  server.clear();
  server.push_reply(Reply::with_status(413));
  poster.write("risk_feeds", {rec(4)});
  poster.write("trade_feeds", {rec(5)});
  poster.flush();
  EXPECT_EQ(ids(), (std::vector<std::string>{run + "5", run + "6", run + "7"}));

  // Without a run id: a random UUID per poster.
  BatchPoster first(server.url(), options()), second(server.url(), options());
  EXPECT_TRUE(std::regex_match(first.run_id(), uuid4)) << first.run_id();
  EXPECT_NE(first.run_id(), second.run_id());
  server.clear();
  first.flush();
  EXPECT_EQ(ids(), std::vector<std::string>{first.run_id() + ":1"});
}

}  // namespace
