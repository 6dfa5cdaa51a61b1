#include "veltra_pro/poster/batch_poster.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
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

// A version-4 UUID, lower-case canonical text: the run id of a poster told none.
std::string random_uuid() {
  std::random_device device;
  std::array<unsigned char, 16> b{};
  for (auto& byte : b) byte = static_cast<unsigned char>(device() & 0xFF);
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  std::string text;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text += '-';
    text += fmt::format("{:02x}", b[i]);
  }
  return text;
}

// The poster whose system log entries this thread is logging, and whether they are about
// refusals: their writes come back on this thread through the log capture.
struct LoggingEntries {
  const void* poster = nullptr;
  bool refusal = false;
};
thread_local LoggingEntries t_logging;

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
constexpr std::size_t kLogIndex = *veltra_feed::find_feed_kind("log_feeds");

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

// The parts of one post the server refused with one status: one system log entry.
struct RefusedParts {
  long status = 0;
  std::string reply;  // of the first part
  std::size_t parts = 0, records = 0;
  std::size_t notices = 0;  // of the records: the poster's own entries about refusals
  std::array<std::size_t, BatchPoster::keys.size()> per_kind{};
};

using Clock = std::chrono::steady_clock;

}  // namespace

FeedDeliveryError::~FeedDeliveryError() = default;

struct BatchPoster::Entry {
  std::string text;
  bool refusal;  // about refused records
};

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

  // The Veltra-Post-Id header: the run id and the number of the last new body.
  std::string run_id;
  std::int64_t post_number = 0;
  // The last body that was not delivered, and its number: sent again unchanged, it keeps it.
  std::string unsent_body;
  std::int64_t unsent_number = 0;
  // Positions in the log_feeds queue of the poster's own entries about refusals, ascending.
  std::vector<std::size_t> notices;
  // The refusals of the current flush, one per status.
  std::vector<RefusedParts> refusals;
  // Hashes of the replies already quoted in full in an entry.
  std::vector<std::size_t> quoted_replies;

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
    set_headers(0);

    set(CURLOPT_URL, url.c_str());
    set(CURLOPT_POST, 1L);
    set(CURLOPT_COOKIEFILE, "");  // the cookie engine, in memory only
    // The feed server is on this machine: a proxy named by http_proxy and its kind in the
    // environment must never receive the run's records (libcurl would route 127.0.0.1
    // through it, and read the variables on every post).
    set(CURLOPT_PROXY, "");
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_TCP_KEEPALIVE, 1L);
    set(CURLOPT_NOSIGNAL, 1L);  // time limits without SIGALRM: writes come from any thread
    set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
    set(CURLOPT_TIMEOUT_MS, static_cast<long>(options.post_timeout.count()));
    set(CURLOPT_WRITEFUNCTION, keep_reply);
    set(CURLOPT_WRITEDATA, static_cast<void*>(&reply));
    set(CURLOPT_ERRORBUFFER, error_buffer);
  }

  // The headers of a post whose body has number n.
  void set_headers(std::int64_t n) {
    const std::string id = fmt::format("Veltra-Post-Id: {}:{}", run_id, n);
    std::unique_ptr<curl_slist, SlistDeleter> list(
        curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    // An empty Expect: keeps libcurl from waiting for "100 Continue" on large bodies.
    // Appending returns the same head, or null with the list left as it was.
    if (!list || !curl_slist_append(list.get(), "Expect:") ||
        !curl_slist_append(list.get(), id.c_str()))
      throw veltra::Error("cannot build the headers of a feed post (out of memory)");
    set(CURLOPT_HTTPHEADER, list.get());
    headers = std::move(list);  // the old list is freed once the handle points at the new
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
  void flush(const std::string& url, std::vector<Entry>& entries) {
    Slices all;
    for (std::size_t i = 0; i < keys.size(); ++i)
      if (!feeds_queue[i].empty()) all.push_back({i, 0, feeds_queue[i].size()});
    std::array<std::size_t, keys.size()> handled{};  // leading records delivered or refused
    refusals.clear();
    try {
      deliver(url, all, handled);
    } catch (...) {
      drop_handled(handled);
      refusal_entries(url, entries);
      throw;
    }
    for (auto& queue : feeds_queue) queue.clear();
    notices.clear();
    refusal_entries(url, entries);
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
    const std::size_t gone = handled[kLogIndex];
    std::erase_if(notices, [gone](std::size_t at) { return at < gone; });
    for (auto& at : notices) at -= gone;
  }

  // Notices among records [first, last) of the log_feeds queue.
  std::size_t notices_in(std::size_t first, std::size_t last) const {
    return static_cast<std::size_t>(std::lower_bound(notices.begin(), notices.end(), last) -
                                    std::lower_bound(notices.begin(), notices.end(), first));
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
             std::exception_ptr& post_failure, std::vector<Entry>& entries);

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
               std::array<std::size_t, keys.size()>& handled) {
    build_body(slices);
    const std::optional<Refusal> refusal = send(url);
    if (refusal && refusal->status == 413 && record_count(slices) > 1) {
      for (const Slices& part : split(slices)) deliver(url, part, handled);
      return;
    }
    if (refusal) refuse(slices, *refusal);
    for (const auto& s : slices) handled[s.kind] = s.last;
  }

  // Counts the records of a refused part under its status.
  void refuse(const Slices& slices, const Refusal& refusal) {
    auto group = std::find_if(refusals.begin(), refusals.end(),
                              [&](const RefusedParts& r) { return r.status == refusal.status; });
    if (group == refusals.end()) {
      refusals.push_back({refusal.status, refusal.reply});
      group = std::prev(refusals.end());
    }
    ++group->parts;
    for (const auto& s : slices) {
      group->per_kind[s.kind] += s.last - s.first;
      group->records += s.last - s.first;
      if (s.kind == kLogIndex) group->notices += notices_in(s.first, s.last);
    }
    refused_records += static_cast<std::int64_t>(record_count(slices));
  }

  // The system log entries of this flush's refusals: one line each, the reply quoted in
  // full the first time it is seen. Parts that held only entries about earlier refusals
  // are counted and get none, so an entry can never lead to another.
  void refusal_entries(const std::string& url, std::vector<Entry>& entries) {
    for (const RefusedParts& r : refusals) {
      if (r.records > 0 && r.notices == r.records) continue;
      std::string held;
      for (std::size_t i = 0; i < keys.size(); ++i)
        if (r.per_kind[i] > 0)
          held += fmt::format("{}{} {}", held.empty() ? "" : ", ", keys[i], r.per_kind[i]);
      std::string text = fmt::format(
          "the feed server at {} refused {} with HTTP status {}; {} record{} dropped ({})", url,
          r.parts == 1 ? std::string("a post") : fmt::format("{} parts of a post", r.parts),
          r.status, r.records, r.records == 1 ? "" : "s", held.empty() ? "no records" : held);
      if (r.notices > 0)
        text += fmt::format(", {} of them entries about earlier refusals", r.notices);
      text += "; ";
      text += quoted_reply(r.reply);
      entries.push_back({std::move(text), true});
    }
    refusals.clear();
  }

  std::string quoted_reply(const std::string& reply) {
    if (reply.empty()) return "an empty reply";
    const std::size_t hash = std::hash<std::string>{}(reply);
    if (std::find(quoted_replies.begin(), quoted_replies.end(), hash) != quoted_replies.end())
      return "the same reply as before";
    if (quoted_replies.size() < 64) quoted_replies.push_back(hash);
    return fmt::format("the reply \"{}{}\"", reply, reply.size() >= kReplyKept ? "..." : "");
  }

  // Sends `body` until it is delivered (nullopt) or refused; throws FeedDeliveryError when it
  // was not delivered within the budget, or hit the whole-post time limit.
  std::optional<Refusal> send(const std::string& url) {
    // A new body takes the next number; the body of a post that failed, sent again
    // unchanged, keeps its own.
    const bool again = unsent_number > 0 && body.view() == unsent_body;
    const std::int64_t number = again ? unsent_number : ++post_number;
    set_headers(number);
    try {
      auto refusal = send_body(url);
      unsent_number = 0;
      unsent_body.clear();
      return refusal;
    } catch (...) {
      unsent_body.assign(body.view());
      unsent_number = number;
      throw;
    }
  }

  std::optional<Refusal> send_body(const std::string& url) {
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
          throw FeedDeliveryError(fmt::format(
              "posting feeds to {} failed: {}; not tried again after the whole-post time "
              "limit of {} ms",
              url, reason, limit.count()));
        }
      }
      const auto spent = Clock::now() - start;
      if (one_try || spent >= options.retry_budget) {
        failing = true;
        throw FeedDeliveryError(fmt::format(
            "posting feeds to {} failed: {}; {} tr{} in {:.1f} s{}{}", url, reason, tries,
            tries == 1 ? "y" : "ies", std::chrono::duration<double>(spent).count(),
            code == CURLE_COULDNT_CONNECT && !options.unreachable_hint.empty() ? "; " : "",
            code == CURLE_COULDNT_CONNECT ? options.unreachable_hint : std::string()));
      }
      // Equal jitter: between half the delay and the whole of it; the last wait ends with
      // the budget, and the post is tried once more then.
      const auto wait =
          std::min(std::chrono::duration_cast<Clock::duration>(
                       delay / 2 + std::chrono::milliseconds(std::uniform_int_distribution<long>(
                                       0, static_cast<long>(delay.count() / 2))(jitter))),
                   std::chrono::duration_cast<Clock::duration>(options.retry_budget) - spent);
      std::this_thread::sleep_for(wait);
      delay = std::max(delay * 2, std::chrono::milliseconds(1));
    }
  }
};

BatchPoster::BatchPoster(std::string url_, BatchPosterOptions options)
    : _url(std::move(url_)), _impl(std::make_unique<Impl>()) {
  _impl->options = std::move(options);
  _impl->run_id = _impl->options.run_id.empty() ? random_uuid() : _impl->options.run_id;
  _impl->open_session(_url);
  _impl->last_flush_time = _impl->now();
}

BatchPoster::~BatchPoster() = default;

template <class AddRecords>
void BatchPoster::Impl::write(const std::string& url, std::string_view key, AddRecords add,
                              std::exception_ptr& post_failure, std::vector<Entry>& entries) {
  std::lock_guard lock(mutex);
  const int index = key_index(key);
  const bool portfolio_feed = index == kPortfolioIndex;
  if (portfolio_feed) ++portfolio_feed_counter;
  // One of our own entries, back through the log capture: queued, never posted from here.
  const bool own_entry = t_logging.poster == this;
  if (!own_entry && should_flush(portfolio_feed)) {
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
    entries.push_back({fmt::format("{} not exist in queue", key), false});
    return;
  }
  auto& queue = feeds_queue[static_cast<std::size_t>(index)];
  const std::size_t before = queue.size();
  add(queue);
  if (own_entry && t_logging.refusal && static_cast<std::size_t>(index) == kLogIndex)
    for (std::size_t at = before; at < queue.size(); ++at) notices.push_back(at);
}

// Logged outside the lock: an entry comes back into write() through the log capture, and
// a log handler on another thread may hold its own lock while it waits for ours. A post
// failure goes before a failure to log.
// While an entry is logged, this thread's writes to this poster are the entry coming back.
void BatchPoster::log_errors(const std::vector<Entry>& entries, std::exception_ptr post_failure) {
  for (const auto& entry : entries) {
    const LoggingEntries outer = t_logging;
    t_logging = {_impl.get(), entry.refusal};
    try {
      veltra::user_system_log().error(entry.text);
    } catch (...) {
      if (!post_failure) post_failure = std::current_exception();
    }
    t_logging = outer;
  }
  if (post_failure) std::rethrow_exception(post_failure);
}

void BatchPoster::write(std::string_view key, const std::vector<Record>& arr) {
  std::exception_ptr post_failure;
  std::vector<Entry> entries;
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
  std::vector<Entry> entries;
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
  std::vector<Entry> entries;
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

const std::string& BatchPoster::run_id() const { return _impl->run_id; }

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
