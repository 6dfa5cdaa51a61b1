// The poster under writes from several threads (run under ThreadSanitizer in CI).

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/poster/log_capture.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/json.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

using namespace std::chrono_literals;
using veltra_pro::BatchPoster;
using Record = BatchPoster::Record;

namespace {

// Fails the program instead of letting a deadlock hang the test run.
class Watchdog {
 public:
  explicit Watchdog(std::chrono::seconds limit)
      : _thread([this, limit] {
          std::unique_lock lock(_mutex);
          if (!_done.wait_for(lock, limit, [this] { return _finished; })) {
            std::fprintf(stderr, "watchdog: no progress within %llds (deadlock?)\n",
                         static_cast<long long>(limit.count()));
            std::abort();
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(_mutex);
      _finished = true;
    }
    _done.notify_all();
    _thread.join();
  }

 private:
  std::mutex _mutex;
  std::condition_variable _done;
  bool _finished = false;
  std::thread _thread;
};

// Every record id per kind over all recorded posts, in the order the server got them.
std::map<std::string, std::vector<std::int64_t>> received(const veltra_test::HttpTestServer& s) {
  std::map<std::string, std::vector<std::int64_t>> ids;
  for (const auto& q : s.requests()) {
    for (const auto& [kind, text] : q.form) {
      auto doc = veltra_test::parse_json(text);
      for (const auto& r : doc.GetArray()) ids[kind].push_back(r[1].GetInt64());
    }
  }
  return ids;
}

TEST(BatchPosterThreads, TwoWritersLoseAndRepeatNothing) {
  veltra_test::HttpTestServer server;
  constexpr int kWrites = 1000;
  Watchdog watchdog(60s);
  {
    BatchPoster poster(server.url());
    auto writer = [&poster](const char* kind) {
      for (int i = 0; i < kWrites; ++i) poster.write(kind, {{std::string(kind), std::int64_t{i}}});
    };
    std::thread a(writer, "trade_feeds");
    std::thread b(writer, "log_feeds");
    a.join();
    b.join();
    EXPECT_LE(poster.cnt(), BatchPoster::threshold);
    poster.flush();
  }
  // At most one post per 100 writes, plus the final one (and any 3-second posts).
  EXPECT_GE(server.request_count(), 2 * kWrites / 100u);
  auto ids = received(server);
  std::vector<std::int64_t> expected;
  for (int i = 0; i < kWrites; ++i) expected.push_back(i);
  EXPECT_EQ(ids["trade_feeds"], expected);
  EXPECT_EQ(ids["log_feeds"], expected);
}

// A log handler that holds its own lock while it writes to the poster (as the log
// capture does) must not deadlock against a write that logs the missing-kind entry.
TEST(BatchPosterThreads, LoggingFromAnotherThreadDoesNotDeadlock) {
  veltra_test::HttpTestServer server;
  Watchdog watchdog(60s);
  BatchPoster poster(server.url());
  std::recursive_mutex sink_lock;
  std::atomic<std::int64_t> forwarded{0};
  {
    veltra_test::LogCapture capture([&](const veltra::logging::LogRecord& r) {
      std::lock_guard lock(sink_lock);
      poster.write("log_feeds", {{std::string(r.message), forwarded++}});
    });
    constexpr int kRounds = 500;
    std::thread unknown_kinds([&] {
      for (int i = 0; i < kRounds; ++i) poster.write("no_such_feeds", {{std::int64_t{i}}});
    });
    std::thread host_logs([&] {
      for (int i = 0; i < kRounds; ++i) veltra::user_system_log().error("host line");
    });
    unknown_kinds.join();
    host_logs.join();
    EXPECT_EQ(forwarded.load(), 2 * kRounds);
  }
  poster.flush();
  EXPECT_EQ(received(server)["log_feeds"].size(), 1000u);
}

}  // namespace
