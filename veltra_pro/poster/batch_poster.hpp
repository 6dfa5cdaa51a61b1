#pragma once
// The batching feed poster: queues feed records by kind and posts every non-empty queue
// in one form POST when a write finds that more than 3 seconds have passed since the last
// post, that 100 writes have come since, or that it is the run's second portfolio write.
//
// Thread rule: every public operation takes one re-entrant lock, so writes may come from
// any thread. The "not exist in queue" entry goes to the system log after the lock is
// released: the log capture brings it back into write() as a log record, and a log
// handler on another thread may hold its own lock while it waits for this one.
//
// A failed post (no connection, reset, time limit) loses nothing: the queues are emptied
// only after the post returned, the write that started it still counts and queues its
// own records behind them, and the caller gets a veltra::Error naming the URL and
// libcurl's reason. cnt and last_flush_time keep their values, so a post that was due to
// the 100 writes or the 3 seconds is tried again by the next write. The server's reply is
// not examined: any HTTP status counts as delivered.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veltra_feed/kinds.hpp"
#include "veltra_pro/poster/wire.hpp"

namespace veltra_pro {

struct BatchPosterOptions {
  std::chrono::milliseconds connect_timeout{5000};  // to open a connection
  std::chrono::milliseconds post_timeout{30000};    // the whole post, connecting included
  // Seconds of the system clock with fraction; tests may steer it.
  std::function<double()> clock;  // empty: the system clock
};

class BatchPoster {
 public:
  using Record = wire::Record;

  // The feed kinds in the order of a post's fields (veltra_feed/kinds.hpp).
  static constexpr const std::array<std::string_view, 7>& keys = veltra_feed::feed_kind_names;
  static constexpr std::int64_t threshold = 100;

  explicit BatchPoster(std::string url, BatchPosterOptions options = {});
  ~BatchPoster();
  BatchPoster(const BatchPoster&) = delete;
  BatchPoster& operator=(const BatchPoster&) = delete;

  // Posts first when should_flush() says so, then queues the records of `arr` under key.
  // A failed post throws veltra::Error naming the URL and the reason; nothing is lost.
  void write(std::string_view key, const std::vector<Record>& arr);
  // The same for records built compactly (the feeder's form): they are copied into the
  // queue, so the caller may clear and refill `records` for its next write.
  void write_records(std::string_view key, const wire::Records& records);
  bool should_flush(bool portfolio_feed) const;
  // Posts every non-empty queue now (an empty body when all are empty).
  void flush();

  const std::string url;
  // Read-only views for callers and tests; they take the lock.
  std::int64_t cnt() const;
  double last_flush_time() const;
  std::int64_t portfolio_feed_counter() const;
  std::size_t queued(std::string_view key) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

}  // namespace veltra_pro
