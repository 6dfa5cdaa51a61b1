#include "veltra_pro/poster/batch_poster.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <iterator>
#include <new>
#include <optional>
#include <random>
#include <thread>

#include "veltra/environment.hpp"
#include "veltra/errors.hpp"
#include "veltra/logging.hpp"

namespace veltra_pro {
namespace {

// libcurl's global state, set up once per process before the first handle.
void ensure_curl_global_init() {
  static const CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT);
  if (code != CURLE_OK)
    throw veltra::Error(fmt::format("cannot initialise libcurl: {}", curl_easy_strerror(code)));
}

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// The start of the reply is kept for messages; the rest is read and dropped.
constexpr std::size_t kReplyKept = 4096;
// noexcept: libcurl calls it from C. The reply is kept only for messages, so a reply that
// cannot be kept does not fail the post.
size_t keep_reply(char* data, size_t size, size_t n, void* user) noexcept {
  auto& reply = *static_cast<std::string*>(user);
  const std::size_t bytes = size * n;
  try {
    if (reply.size() < kReplyKept) reply.append(data, std::min(bytes, kReplyKept - reply.size()));
  } catch (const std::bad_alloc&) {
    reply.clear();
  }
  return bytes;
}

// The first 200 characters (UTF-8 sequences) of a reply, for messages.
std::string reply_excerpt(std::string_view reply) {
  constexpr std::size_t kChars = 200;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < reply.size(); ++i) {
    if ((static_cast<unsigned char>(reply[i]) & 0xC0) == 0x80) continue;  // continuation
    if (chars++ == kChars) return std::string(reply.substr(0, i)) + "...";
  }
  return std::string(reply);
}

std::string reply_note(std::string_view reply) {
  return reply.empty() ? std::string("an empty reply")
                       : fmt::format("the reply \"{}\"", reply_excerpt(reply));
}

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Index of key in BatchPoster::keys, or -1.
int key_index(std::string_view key) {
  for (std::size_t i = 0; i < BatchPoster::keys.size(); ++i)
    if (BatchPoster::keys[i] == key) return static_cast<int>(i);
  return -1;
}

constexpr int kPortfolioIndex = static_cast<int>(*veltra_feed::find_feed_kind("portfolio_feeds"));

// Records [first, last) of one kind's queue: a post holds one or more of them.
struct Slice {
  std::size_t kind, first, last;
};
using Slices = std::vector<Slice>;

std::size_t record_count(const Slices& slices) {
  std::size_t n = 0;
  for (const auto& s : slices) n += s.last - s.first;
  return n;
}

// A 413 post in two or more parts: each kind on its own, or one kind in halves.
std::vector<Slices> split(const Slices& slices) {
  std::vector<Slices> parts;
  if (slices.size() > 1) {
    for (const auto& s : slices) parts.push_back({s});
    return parts;
  }
  const Slice& s = slices.front();
  const std::size_t mid = s.first + (s.last - s.first) / 2;
  parts.push_back({{s.kind, s.first, mid}});
  parts.push_back({{s.kind, mid, s.last}});
  return parts;
}

// The server refused the post; retrying cannot help.
struct Refusal {
  long status;
  std::string reply;
};

using Clock = std::chrono::steady_clock;

}  // namespace

BatchPoster::Delivery BatchPoster::delivery_of(long status) {
  if (status >= 200 && status < 300) return Delivery::delivered;
  switch (status) {
    case 429:
    case 500:
    case 502:
    case 503:
    case 504: return Delivery::retry;
    default: return Delivery::refused;
  }
}

struct BatchPoster::Impl {
  BatchPosterOptions options;
  // The handle points at the header list and the error buffer: declared after them, so
  // it is cleaned up first.
  std::unique_ptr<curl_slist, SlistDeleter> headers;
  char error_buffer[CURL_ERROR_SIZE] = {};
  std::unique_ptr<CURL, EasyDeleter> _session;

  mutable std::recursive_mutex mutex;
  std::int64_t cnt = 0;
  double last_flush_time = 0;
  // Each kind's records, compactly; emptied after a post with their memory kept.
  std::array<wire::Records, keys.size()> feeds_queue;
  std::int64_t portfolio_feed_counter = 0;
  wire::Body body;    // the form of the current post; its memory is kept between posts
  std::string reply;  // the start of the last reply
  std::int64_t refused_records = 0;
  // A post failed (stalled, or not delivered within the budget): later posts are tried
  // once with the short limit until one goes through.
  bool failing = false;
  std::minstd_rand jitter{std::random_device{}()};

  double now() const { return options.clock ? options.clock() : system_seconds(); }

  void set(CURLoption option, auto value) {
    if (CURLcode code = curl_easy_setopt(_session.get(), option, value); code != CURLE_OK)
      throw veltra::Error(fmt::format("cannot set up the HTTP session for the feed server: {}",
                                      curl_easy_strerror(code)));
  }

  void open_session(const std::string& url) {
    ensure_curl_global_init();
    _session.reset(curl_easy_init());
    if (!_session) throw veltra::Error("cannot create an HTTP session (curl_easy_init failed)");
    headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    // An empty Expect: keeps libcurl from waiting for "100 Continue" on large bodies.
    // Appending returns the same head, or null with the list left as it was.
    if (!headers || !curl_slist_append(headers.get(), "Expect:"))
      throw veltra::Error("cannot build the headers of a feed post (out of memory)");

    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_HTTPHEADER, headers.get());
    set(CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_NOSIGNAL, 1L);  // time limits without SIGALRM: writes come from any thread
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.post_timeout.count()));
    set(CURLOPT_WRITEFUNCTION, keep_reply);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    set(CURLOPT_ERRORBUFFER, error_buffer);
  }

  bool should_flush(bool portfolio_feed) const {
    if (now() - last_flush_time > 3.0) return true;
    if (cnt >= threshold) return true;
    return portfolio_feed && portfolio_feed_counter == 2;
  }

  // Posts every non-empty queue. A record leaves its queue only once it was delivered or
  // refused, so a post that was not delivered leaves the rest where it was, in order.
  // `entries` gets the system log's entries for refused posts, logged by the caller
  // outside the lock.
  void flush(const std::string& url, std::vector<std::string>& entries) {
    Slices all;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!feeds_queue[i].empty()) all.push_back({i, 0, feeds_queue[i].size()});
    std::array<std::size_t, keys.size()> handled{};  // leading records delivered or refused
    try {
      deliver(url, all, handled, entries);
    } catch (...) {
      drop_handled(handled);
      throw;
    }
    for (auto& queue : feeds_queue) queue.clear();
    last_flush_time = now();
    cnt = 0;
  }

  // Only after a split that stopped halfway: the records not yet handled are kept.
  void drop_handled(const std::array<std::size_t, keys.size()>& handled) {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      auto& queue = feeds_queue[i];
      if (handled[i] == 0) continue;
      wire::Records rest;
      for (std::size_t r = handled[i]; r < queue.size(); ++r) rest.append(queue.record(r));
      queue = std::move(rest);
    }
  }

  // "key=" and the form-escaped JSON of records [first, last) of one kind's queue.
  static void append_field(wire::Body& out, std::size_t kind, const wire::Records& queue,
                           std::size_t first, std::size_t last) {
    out.append(keys[kind]);  // the kinds' names need no escape
    out.append("=");
    wire::append_records_form_escaped(out, queue, first, last);
  }

  // Counts the write, posts first when due, then queues under key with add(queue). A
  // failed post's exception comes back in post_failure, to be rethrown once queued;
  // `entries` gets what the system log must hear, logged once the lock is released.
  template <class AddRecords>
  void write(const std::string& url, std::string_view key, AddRecords add,
             std::exception_ptr& post_failure, std::vector<std::string>& entries);

  // The form of the slices: one field per kind, in the order of keys. Whole queues give
  // the bytes a post always had; a part (only after a 413) is encoded the same way.
  void build_body(const Slices& slices) {
    body.clear();
    for (const auto& s : slices) {
      if (!body.empty()) body.append("&");
      append_field(body, s.kind, feeds_queue[s.kind], s.first, s.last);
    }
  }

  void deliver(const std::string& url, const Slices& slices,
               std::array<std::size_t, keys.size()>& handled, std::vector<std::string>& entries) {
    build_body(slices);
    const std::optional<Refusal> refusal = send(url);
    if (refusal && refusal->status == 413 && record_count(slices) > 1) {
      for (const Slices& part : split(slices)) deliver(url, part, handled, entries);
      return;
    }
    if (refusal) entries.push_back(refuse(url, slices, *refusal));
    for (const auto& s : slices) handled[s.kind] = s.last;
  }

  // Counts the records of a refused post; returns its system log entry.
  std::string refuse(const std::string& url, const Slices& slices, const Refusal& refusal) {
    std::string held;
    for (const auto& s : slices)
      held += fmt::format("{}{} {}", held.empty() ? "" : ", ", keys[s.kind], s.last - s.first);
    const std::size_t n = record_count(slices);
    refused_records += static_cast<std::int64_t>(n);
    return fmt::format(
        "the feed server at {} refused a post with HTTP status {}; {} record{} "
        "dropped ({}); {}",
        url, refusal.status, n, n == 1 ? "" : "s", held.empty() ? "no records" : held,
        reply_note(refusal.reply));
  }

  // Sends `body` until it is delivered (nullopt) or refused; throws veltra::Error when it
  // was not delivered within the budget, or hit the whole-post time limit.
  std::optional<Refusal> send(const std::string& url) {
    // An empty body still needs a valid pointer: libcurl takes a null one as "read
    // the size from strlen".
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    const bool one_try = failing;
    const auto limit = one_try ? std::min(options.post_timeout, options.post_timeout_after_failure)
                               : options.post_timeout;
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

    const auto start = Clock::now();
    auto delay = options.first_retry_delay;
    for (int tries = 1;; ++tries) {
      reply.clear();
      error_buffer[0] = '\0';
      const auto try_start = Clock::now();
      const CURLcode code = curl_easy_perform(_session.get());
      std::string reason;
      if (code == CURLE_OK) {
        long status = 0;
        curl_easy_getinfo(_session.get(), CURLINFO_RESPONSE_CODE, &status);
        const Delivery delivery = delivery_of(status);
        if (delivery != Delivery::retry) {
          failing = false;
          if (delivery == Delivery::delivered) return std::nullopt;
          return Refusal{status, reply};
        }
        reason = fmt::format("HTTP status {}, {}", status, reply_note(reply));
      } else {
        const char* curl_reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
        reason = fmt::format("{} (curl error {})", curl_reason, static_cast<int>(code));
        // The whole-post limit: a server that accepts and never answers. Waiting that long
        // again would only multiply the time the run takes to fail.
        if (code == CURLE_OPERATION_TIMEDOUT &&
            Clock::now() - try_start + std::chrono::milliseconds(10) >= limit) {
          failing = true;
          throw veltra::Error(fmt::format(
              "posting feeds to {} failed: {}; not tried again after the whole-post time "
              "limit of {} ms",
              url, reason, limit.count()));
        }
      }
      const auto spent = Clock::now() - start;
      // Equal jitter: between half the delay and the whole of it.
      const auto wait = delay / 2 + std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                        0, static_cast<long>(delay.count() / 2))(jitter));
      if (one_try || spent + wait > options.retry_budget) {
        failing = true;
        throw veltra::Error(fmt::format("posting feeds to {} failed: {}; {} tr{} in {:.1f} s", url,
                                        reason, tries, tries == 1 ? "y" : "ies",
                                        std::chrono::duration<double>(spent).count()));
      }
      std::this_thread::sleep_for(wait);
      delay = std::max(delay * 2, std::chrono::milliseconds(1));
    }
  }
};

BatchPoster::BatchPoster(std::string url_, BatchPosterOptions options)
    : _url(std::move(url_)), _impl(std::make_unique<Impl>()) {
  _impl->options = std::move(options);
  _impl->open_session(_url);
  _impl->last_flush_time = _impl->now();
}

BatchPoster::~BatchPoster() = default;

template <class AddRecords>
void BatchPoster::Impl::write(const std::string& url, std::string_view key, AddRecords add,
                              std::exception_ptr& post_failure, std::vector<std::string>& entries) {
  std::lock_guard lock(mutex);
  const int index = key_index(key);
  const bool portfolio_feed = index == kPortfolioIndex;
  if (portfolio_feed) ++portfolio_feed_counter;
  if (should_flush(portfolio_feed)) {
    try {
      flush(url, entries);
    } catch (...) {
      // Nothing is lost: this write still counts and queues its records behind the
      // ones the post left in place; the failure reaches the caller below.
      post_failure = std::current_exception();
    }
  }
  ++cnt;
  if (index < 0) {
    entries.push_back(fmt::format("{} not exist in queue", key));
  } else {
    add(feeds_queue[static_cast<std::size_t>(index)]);
  }
}

// Logged outside the lock: an entry comes back into write() through the log capture, and
// a log handler on another thread may hold its own lock while it waits for ours. A post
// failure goes before a failure to log.
void BatchPoster::log_errors(const std::vector<std::string>& entries,
                             std::exception_ptr post_failure) {
  for (const auto& entry : entries) {
    try {
      veltra::user_system_log().error(entry);
    } catch (...) {
      if (!post_failure) post_failure = std::current_exception();
    }
  }
  if (post_failure) std::rethrow_exception(post_failure);
}

void BatchPoster::write(std::string_view key, const std::vector<Record>& arr) {
  std::exception_ptr post_failure;
  std::vector<std::string> entries;
  _impl->write(
      _url, key,
      [&arr](wire::Records& queue) {
        for (const Record& r : arr) queue.append(r);
      },
      post_failure, entries);
  log_errors(entries, post_failure);
}

void BatchPoster::write_records(std::string_view key, const wire::Records& records) {
  std::exception_ptr post_failure;
  std::vector<std::string> entries;
  _impl->write(
      _url, key, [&records](wire::Records& queue) { queue.append(records); }, post_failure,
      entries);
  log_errors(entries, post_failure);
}

bool BatchPoster::should_flush(bool portfolio_feed) const {
  std::lock_guard lock(_impl->mutex);
  return _impl->should_flush(portfolio_feed);
}

void BatchPoster::flush() {
  std::exception_ptr post_failure;
  std::vector<std::string> entries;
  {
    std::lock_guard lock(_impl->mutex);
    try {
      _impl->flush(_url, entries);
    } catch (...) {
      post_failure = std::current_exception();
    }
  }
  log_errors(entries, post_failure);
}

const BatchPosterOptions& BatchPoster::options() const { return _impl->options; }

std::int64_t BatchPoster::refused_records() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->refused_records;
}

std::int64_t BatchPoster::cnt() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->cnt;
}

double BatchPoster::last_flush_time() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->last_flush_time;
}

std::int64_t BatchPoster::portfolio_feed_counter() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->portfolio_feed_counter;
}

std::size_t BatchPoster::queued(std::string_view key) const {
  std::lock_guard lock(_impl->mutex);
  int index = key_index(key);
  return index < 0 ? 0 : _impl->feeds_queue[static_cast<std::size_t>(index)].size();
}

}  // namespace veltra_pro
