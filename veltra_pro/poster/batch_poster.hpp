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
// Delivery is checked. A 2xx reply means delivered. No connection, a reset, or a reply 429,
// 500, 502, 503 or 504 means not delivered: the same bytes are sent again after a backoff
// (0.25 s doubling, with jitter) while the retry budget lasts; the last wait is cut to what
// is left of the budget and the post tried once more at its end. A post that hit the
// whole-post time limit is not sent again. Any other status means the server refused the
// records: no retry (a 413 is split by kind, then into halves, so only records too large
// on their own are refused), one error entry on the system log per post and status, and
// the records are counted in refused_records(). A reply is quoted in full the first time
// it is seen, later entries say it came again, so each entry is one short line.
//
// The entries about refusals come back into write() through the log capture. Such a write
// never posts (it only queues), and a refused post that holds nothing but those entries is
// counted without a new entry: whatever the server answers, an entry about a refusal
// cannot cause another one.
//
// Every post carries the header `Veltra-Post-Id: <run id>:<n>`: n is 1 for the first
// body, one more for every new body (each part of a 413 split is one), and the same on a
// retry of the same bytes, also when a post that failed is sent again unchanged. The
// server takes it to store a repeated post once.
//
// A post that was not delivered loses nothing: the queues are emptied only after the post
// was delivered or refused, the write that started it still counts and queues its own
// records behind them, and the caller gets a FeedDeliveryError naming the URL, the status or
// libcurl's reason and the start of the reply. cnt and last_flush_time keep their values,
// so a post that was due to the 100 writes or the 3 seconds is tried again by the next
// write. After such a failure later posts are tried once, with the short time limit
// post_timeout_after_failure, until one goes through: a run that fails at tear-down does
// not wait the full limits again for each of its last posts.

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "veltra/errors.hpp"
#include "veltra_feed/kinds.hpp"
#include "veltra_pro/export.hpp"
#include "veltra_pro/poster/wire.hpp"

namespace veltra_pro {

struct BatchPosterOptions {
  std::chrono::milliseconds connect_timeout{5000};  // to open a connection
  std::chrono::milliseconds post_timeout{30000};    // the whole post, connecting included
  // How long a post that was not delivered is tried again; zero: one try only.
  std::chrono::milliseconds retry_budget{10000};
  std::chrono::milliseconds first_retry_delay{250};  // doubles after each try
  // The whole-post limit after a post failed, until one goes through again.
  std::chrono::milliseconds post_timeout_after_failure{1000};
  // Seconds of the system clock with fraction; tests may steer it.
  std::function<double()> clock;  // empty: the system clock
  // The run id of the Veltra-Post-Id header (the run's uuid); empty: a random UUID made
  // once per poster.
  std::string run_id;
  // Added to the message when nothing listens at the URL (what to start, and where).
  std::string unreachable_hint;
};

// A post that was not delivered (no connection, a reset, a time limit, or retryable
// statuses until the budget was spent).
class VELTRA_PRO_API FeedDeliveryError : public veltra::Error {
 public:
  using veltra::Error::Error;
  ~FeedDeliveryError() override;
};

class VELTRA_PRO_API BatchPoster {
 public:
  using Record = wire::Record;

  // The feed kinds in the order of a post's fields (veltra_feed/kinds.hpp).
  static constexpr const auto& keys = veltra_feed::feed_kind_names;
  static constexpr std::int64_t threshold = 100;

  explicit BatchPoster(std::string url, BatchPosterOptions options = {});
  ~BatchPoster();
  BatchPoster(const BatchPoster&) = delete;
  BatchPoster& operator=(const BatchPoster&) = delete;

  // Posts first when should_flush() says so, then queues the records of `arr` under key.
  // A post that was not delivered throws FeedDeliveryError naming the URL and the reason;
  // nothing is lost. Refused records are logged and counted, not thrown.
  void write(std::string_view key, const std::vector<Record>& arr);
  // The same for records built compactly (the feeder's form): they are copied into the
  // queue, so the caller may clear and refill `records` for its next write.
  void write_records(std::string_view key, const wire::Records& records);
  bool should_flush(bool portfolio_feed) const;
  // Posts every non-empty queue now (an empty body when all are empty).
  void flush();

  const std::string& url() const { return _url; }
  // As given at construction; they never change.
  const BatchPosterOptions& options() const;
  // Read-only views for callers and tests; they take the lock.
  std::int64_t cnt() const;
  double last_flush_time() const;
  std::int64_t portfolio_feed_counter() const;
  std::size_t queued(std::string_view key) const;
  // Records the server refused (a status other than 2xx, 429, 500, 502, 503, 504).
  std::int64_t refused_records() const;
  // The run id of the Veltra-Post-Id header (options().run_id or the poster's own).
  const std::string& run_id() const;

  // What a reply's status means for the records of the post.
  enum class Delivery { delivered, retry, refused };
  static Delivery delivery_of(long status);

 private:
  struct Impl;
  struct Entry;  // a system log entry of the poster's
  void log_errors(const std::vector<Entry>& entries, std::exception_ptr post_failure);

  std::string _url;
  std::unique_ptr<Impl> _impl;
};

}  // namespace veltra_pro
