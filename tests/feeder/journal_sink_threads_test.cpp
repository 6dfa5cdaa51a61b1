// Log records on several threads while the host thread settles: nothing shared unguarded
// (run under ThreadSanitizer), every record arrives once, one sink never writes twice at
// the same time.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "veltra/logging.hpp"
#include "veltra_pro/feeder/journal_sink.hpp"

namespace {

using namespace feeder_test;
using veltra::logging::Level;
using veltra::logging::Logger;
using veltra_pro::JournalSink;
using veltra_pro::LogTime;

// Runs JournalSink handlers under logging from worker threads, with callbacks that forward to a
// feeder, measure overlap or throw. Sinks are built through add_sink and hung on local loggers.
// Worker threads are joined before results are compared, so the closing checks need no locks. The
// first test reads results back from the writes its FeedHarness captured; the other two judge the
// sink from the callback's own counters or from its lock.
std::shared_ptr<JournalSink> add_sink(Logger& log, veltra_pro::SendJournalSink callback) {
  auto sink = std::make_shared<JournalSink>(std::move(callback), Level::NOTSET, std::nullopt,
                                            std::nullopt, veltra::logging::Filter{}, true);
  log.handlers.push_back(sink);
  return sink;
}

TEST(JournalSinkThreads, TwoSinksSeveralThreadsWhileTheHostSettles) {
  constexpr int threads = 4, per_thread = 100;
  FeedHarness h(Posting::batched);
  h.prepare();
  veltra_pro::Feeder& feeder = *h.feeder;
  auto send = [&feeder](const LogTime& dt, const std::optional<std::string>& text,
                        std::int64_t tag) { feeder.send_log(dt, text, tag); };
  Logger user("user_log"), system("user_system_log");
  add_sink(user, send);
  add_sink(system, send);

  // Counts workers still logging; each one lowers it as its last act, which lets the settling loop
  // below stop once there is nothing left to race with.
  std::atomic<int> running{threads};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&, t] {
      // Odd i goes to user and even i to system, so both sinks get 50 records from every thread.
      // The text, such as "t2 #17", is unique across the run and serves as the key for the
      // duplicate check.
      for (int i = 0; i < per_thread; ++i)
        (i % 2 ? user : system).info("t" + std::to_string(t) + " #" + std::to_string(i));
      --running;
    });
  // The host thread settles days meanwhile, moving calendar_dt that the sinks read.
  const char* days[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"};
  for (int n = 0; running > 0 && n < 2000; ++n) {
    const auto day = veltra::at_time(d(days[n % 5]), 15);
    h.set_day(day, day + std::chrono::seconds(n % 60));
    feeder._on_pre_settlement(veltra::Event{veltra::EVENT::PRE_SETTLEMENT, {}, {}});
  }
  for (auto& w : workers) w.join();

  std::map<std::string, int> seen;
  for (const auto& w : h.take_writes()) {
    if (w.kind != "log_feeds") continue;
    for (const auto& r : w.records) {
      ASSERT_EQ(r.size(), 5u);
      const std::string& text = std::get<std::string>(r[3]);
      const auto info = text.find(" INFO ");
      ASSERT_NE(info, std::string::npos) << text;
      // " INFO " is 6 characters long, so info + 6 is where the logged message starts.
      ++seen[text.substr(info + 6)];
    }
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
  for (const auto& [message, count] : seen) EXPECT_EQ(count, 1) << message;
}

TEST(JournalSinkThreads, OneSinkNeverRunsTwoWritesAtOnce) {
  constexpr int threads = 4, per_thread = 50;
  veltra::Environment env;
  Logger log("user_log");
  std::atomic<int> inside{0}, most{0}, calls{0};
  add_sink(log, [&](const LogTime&, const std::optional<std::string>&, std::int64_t) {
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now unless another thread already stored a higher value; a failed exchange
    // reloads seen, so the comparison is made again.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stretches the callback so that an unguarded second write would very likely overlap this one.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    ++calls;
    --inside;
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&] {
      for (int i = 0; i < per_thread; ++i) log.info("x");
    });
  for (auto& w : workers) w.join();
  EXPECT_EQ(calls, threads * per_thread);
  EXPECT_EQ(most, 1);
}

TEST(JournalSinkThreads, LockIsFreeAfterAFailingCallback) {
  veltra::Environment env;
  Logger log("user_log");
  auto sink = add_sink(log, [](const LogTime&, const std::optional<std::string>&, std::int64_t) {
    throw std::runtime_error("poster down");
  });
  testing::internal::CaptureStdout();
  log.info("x");
  testing::internal::GetCapturedStdout();
  bool free = false;
  // Tried from a second thread because a re-entrant lock would let its owner in again and hide
  // that it was still held.
  std::thread([&] {
    free = sink->lock().try_lock();
    if (free) sink->lock().unlock();
  }).join();
  EXPECT_TRUE(free);
}

}  // namespace
