// The HTTP test server fixture, driven by a real libcurl client.

#include <gtest/gtest.h>

#include <curl/curl.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/json.hpp"

using namespace std::chrono_literals;
using veltra_test::HttpTestServer;
using veltra_test::Reply;

namespace {

// status stays 0 when no response came, so a test can tell a dropped or refused connection from an
// HTTP error.
struct CurlResult {
  CURLcode code = CURLE_OK;
  long status = 0;
  std::string body;
};

// libcurl may call this several times for one body, so it appends; returning less than size * n
// would make the transfer fail.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One POST on a fresh handle (so libcurl has no reused connection to resend on).
CurlResult post(const std::string& url, const std::string& body, long timeout_ms = 5000) {
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  CurlResult r;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.c_str());
  // libcurl does not copy the body, which must outlive the perform call; the explicit size keeps
  // it from measuring the text with strlen.
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for time limits, as posts also run on several threads at
  // once.
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &r.body);
  r.code = curl_easy_perform(h.get());
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

}  // namespace

TEST(HttpTestServer, RecordsAFormPost) {
  HttpTestServer server;
  EXPECT_GT(server.port(), 0);
  EXPECT_EQ(server.url(),
            "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/feedgroup");

  // The query must stay out of the recorded path, and the body covers escapes, '+' in a name and
  // in a value, and a field without '='.
  CurlResult r = post(server.url() + "?x=1", "b_kind=%5B1%5D&a+b=c%2Bd+e&flag");
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.status, 200);

  ASSERT_EQ(server.request_count(), 1u);
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& q = reqs[0];
  EXPECT_EQ(q.method, "POST");
  EXPECT_EQ(q.path, "/api/v1/feedgroup");
  EXPECT_EQ(q.content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(q.body, "b_kind=%5B1%5D&a+b=c%2Bd+e&flag");
  ASSERT_EQ(q.form.size(), 3u);
  EXPECT_EQ(q.form[0], (std::pair<std::string, std::string>{"b_kind", "[1]"}));
  EXPECT_EQ(q.form[1], (std::pair<std::string, std::string>{"a b", "c+d e"}));
  EXPECT_EQ(q.form[2], (std::pair<std::string, std::string>{"flag", ""}));
  EXPECT_EQ(q.field("a b"), "c+d e");
  EXPECT_EQ(q.field("missing"), std::nullopt);
  // The content type is the one libcurl adds by itself to a POST with CURLOPT_POSTFIELDS.
  EXPECT_EQ(q.header("content-TYPE"), "application/x-www-form-urlencoded");
  EXPECT_EQ(server.body_bytes(), q.body.size());

  server.clear();
  EXPECT_EQ(server.request_count(), 0u);
  EXPECT_TRUE(server.requests().empty());
}

// httplib's plain handlers refuse form bodies over 8 KiB; the fixture must not.
TEST(HttpTestServer, RecordsLargeFormBodies) {
  HttpTestServer server;
  // 3 MiB of payload, far over the 8 KiB limit; the field "k" must hold all 3145728 bytes, so
  // nothing was cut on the way.
  std::string body = "k=" + std::string(std::size_t{3} * 1024 * 1024, 'x');
  CurlResult r = post(server.url(), body);
  EXPECT_EQ(r.status, 200);
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, body);
  EXPECT_EQ(server.requests()[0].field("k")->size(), 3u * 1024 * 1024);
}

TEST(HttpTestServer, AnswersWithTheChosenStatusQueuedRepliesFirst) {
  HttpTestServer server;
  server.set_reply(Reply::with_status(503, "busy"));
  Reply created = Reply::with_status(201);
  created.headers = {{"X-Test", "yes"}};
  // Queued after set_reply yet used first, and only once: the three posts get 201, 503, 503.
  server.push_reply(created);
  EXPECT_EQ(post(server.url(), "").status, 201);
  CurlResult r = post(server.url(), "");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "busy");
  EXPECT_EQ(post(server.url(), "").status, 503);
  EXPECT_EQ(server.request_count(), 3u);
}

TEST(HttpTestServer, DropsTheConnectionWithoutAnAnswer) {
  HttpTestServer server;
  // The drop is used up by the first post, so the second gets the default 200. On a fresh handle
  // libcurl does not resend, which keeps the count at 1.
  server.push_reply(Reply::drop());
  CurlResult r = post(server.url(), "a=1");
  EXPECT_EQ(r.code, CURLE_GOT_NOTHING) << curl_easy_strerror(r.code);
  EXPECT_EQ(server.request_count(), 1u);  // received, then dropped
  EXPECT_EQ(post(server.url(), "a=2").status, 200);
}

TEST(HttpTestServer, StallsBeyondTheClientTimeLimit) {
  HttpTestServer server;
  server.push_reply(Reply::stalled(10s));
  // The client gives up after 200 ms while the handler would wait 10 s.
  CurlResult r = post(server.url(), "a=1", 200);
  EXPECT_EQ(r.code, CURLE_OPERATION_TIMEDOUT) << curl_easy_strerror(r.code);
  // Passes although no answer was sent, because requests are counted before the stall.
  EXPECT_TRUE(server.wait_for_requests(1, 1s));
  // The stalled handler is still waiting; stop() cuts it short instead of hanging.
  server.stop();
}

TEST(HttpTestServer, RefusesConnectionsAfterStop) {
  HttpTestServer server;
  std::string url = server.url();
  server.stop();
  server.stop();  // idempotent
  EXPECT_EQ(post(url, "").code, CURLE_COULDNT_CONNECT);
}

TEST(HttpTestServer, WaitForRequestsTimesOut) {
  HttpTestServer server;
  EXPECT_FALSE(server.wait_for_requests(1, 20ms));
}

TEST(HttpTestServer, CountsOnlyWhenNotRecording) {
  veltra_test::HttpTestServerOptions options;
  options.record = false;
  HttpTestServer server(options);
  ASSERT_EQ(post(server.url(), "abcdef").code, CURLE_OK);
  // The counters run even with recording off: one request and the 6 bytes of "abcdef".
  EXPECT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.body_bytes(), 6u);
  EXPECT_TRUE(server.requests().empty());
}

TEST(HttpTestServer, ServesSeveralClientsAtOnce) {
  HttpTestServer server;
  constexpr int kThreads = 4, kPosts = 10;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&server, t] {
      for (int i = 0; i < kPosts; ++i)
        EXPECT_EQ(post(server.url(), "t=" + std::to_string(t)).status, 200);
    });
  }
  for (auto& th : threads) th.join();
  // All 40 posts have been answered once the threads are joined, so this returns at once.
  EXPECT_TRUE(server.wait_for_requests(static_cast<std::size_t>(kThreads) * kPosts, 1s));
  auto reqs = server.requests();
  ASSERT_EQ(reqs.size(), static_cast<size_t>(kThreads * kPosts));
  int per_thread[kThreads] = {};
  // Arrival order across threads is not fixed, so requests are grouped by their t field, which is
  // also the array index; each slot must reach 10.
  for (const auto& q : reqs) ++per_thread[std::stoi(*q.field("t"))];
  for (int n : per_thread) EXPECT_EQ(n, kPosts);
}

TEST(DecodeForm, Cases) {
  struct Case {
    std::string body;
    veltra_test::FormFields fields;
  };
  // In the fourth case the first three escapes form one UTF-8 character, '+' is a space, "%2b" a
  // plus, and the malformed "%zz" and "%4" stay literal.
  const std::vector<Case> cases = {
      {"", {}},
      {"a=1", {{"a", "1"}}},
      {"a=1&&b=", {{"a", "1"}, {"b", ""}}},
      {"x=%E4%B8%AD+%2b%zz%4", {{"x", "\xe4\xb8\xad +%zz%4"}}},
      {"k=a%3Db", {{"k", "a=b"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(veltra_test::decode_form(c.body), c.fields) << c.body;
}

TEST(ParseJson, AcceptsNanAndInfinity) {
  auto doc = veltra_test::parse_json("[[1, 2.5, NaN, Infinity, -Infinity, null, \"\\u4e2d\"]]");
  ASSERT_TRUE(doc.IsArray());
  const auto& rec = doc[0];
  EXPECT_EQ(rec[0].GetInt64(), 1);
  EXPECT_EQ(rec[1].GetDouble(), 2.5);
  EXPECT_TRUE(std::isnan(rec[2].GetDouble()));
  EXPECT_EQ(rec[3].GetDouble(), INFINITY);
  EXPECT_EQ(rec[4].GetDouble(), -INFINITY);
  EXPECT_TRUE(rec[5].IsNull());
  EXPECT_STREQ(rec[6].GetString(), "\xe4\xb8\xad");
  // Truncated text must throw, not give a partial document.
  EXPECT_THROW(veltra_test::parse_json("[1,"), std::runtime_error);
}
