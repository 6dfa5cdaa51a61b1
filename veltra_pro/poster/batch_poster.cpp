#include "veltra_pro/poster/batch_poster.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <exception>
#include <iterator>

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

size_t discard_reply(char*, size_t size, size_t n, void*) { return size * n; }

double system_seconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Index of key in BatchPoster::keys, or -1.
int key_index(std::string_view key) {
  for (std::size_t i = 0; i < BatchPoster::keys.size(); ++i)
    if (BatchPoster::keys[i] == key) return static_cast<int>(i);
  return -1;
}

constexpr int kPortfolioIndex = 6;
static_assert(BatchPoster::keys[kPortfolioIndex] == "portfolio_feeds");

}  // namespace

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
  wire::Body body;  // the form of the current post; its memory is kept between posts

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
    set(CURLOPT_WRITEFUNCTION, discard_reply);
    set(CURLOPT_ERRORBUFFER, error_buffer);
  }

  bool should_flush(bool portfolio_feed) const {
    if (now() - last_flush_time > 3.0) return true;
    if (cnt >= threshold) return true;
    return portfolio_feed && portfolio_feed_counter == 2;
  }

  // Posts every non-empty queue. The queues are emptied only once the post has returned,
  // so a failed post leaves every record where it was, in order.
  void flush(const std::string& url) {
    body.clear();
    for (std::size_t i = 0; i < keys.size(); ++i) {
      const auto& queue = feeds_queue[i];
      if (queue.empty()) continue;
      if (!body.empty()) body.append("&");
      append_field(body, i, queue, 0, queue.size());
    }
    post(url);
    for (auto& queue : feeds_queue) queue.clear();
    last_flush_time = now();
    cnt = 0;
  }

  // "key=" and the form-escaped JSON of records [first, last) of one kind's queue.
  static void append_field(wire::Body& out, std::size_t kind, const wire::Records& queue,
                           std::size_t first, std::size_t last) {
    out.append(keys[kind]);  // the kinds' names need no escape
    out.append("=");
    wire::append_records_form_escaped(out, queue, first, last);
  }

  // Counts the write, posts first when due, then queues under key with add(queue). A
  // failed post's exception comes back in post_failure, to be rethrown once queued.
  template <class AddRecords>
  void write(const std::string& url, std::string_view key, AddRecords add,
             std::exception_ptr& post_failure, bool& missing_kind);

  void post(const std::string& url) {
    // An empty body still needs a valid pointer: libcurl takes a null one as "read
    // the size from strlen".
    set(CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    error_buffer[0] = '\0';
    CURLcode code = curl_easy_perform(_session.get());
    // The reply is not examined: any status counts as delivered. Only a transport
    // failure (no connection, reset, time limit) is a failure.
    if (code != CURLE_OK) {
      const char* reason = error_buffer[0] != '\0' ? error_buffer : curl_easy_strerror(code);
      throw veltra::Error(fmt::format("posting feeds to {} failed: {} (curl error {})", url,
                                      reason, static_cast<int>(code)));
    }
  }
};

BatchPoster::BatchPoster(std::string url_, BatchPosterOptions options)
    : url(std::move(url_)), _impl(std::make_unique<Impl>()) {
  _impl->options = std::move(options);
  _impl->open_session(url);
  _impl->last_flush_time = _impl->now();
}

BatchPoster::~BatchPoster() = default;

template <class AddRecords>
void BatchPoster::Impl::write(const std::string& url, std::string_view key, AddRecords add,
                              std::exception_ptr& post_failure, bool& missing_kind) {
  std::lock_guard lock(mutex);
  const int index = key_index(key);
  const bool portfolio_feed = index == kPortfolioIndex;
  if (portfolio_feed) ++portfolio_feed_counter;
  if (should_flush(portfolio_feed)) {
    try {
      flush(url);
    } catch (...) {
      // Nothing is lost: this write still counts and queues its records behind the
      // ones the post left in place; the failure reaches the caller below.
      post_failure = std::current_exception();
    }
  }
  ++cnt;
  if (index < 0) {
    missing_kind = true;
  } else {
    add(feeds_queue[static_cast<std::size_t>(index)]);
  }
}

namespace {

// Logged outside the lock: the entry comes back into write() through the log capture,
// and a log handler on another thread may hold its own lock while it waits for ours.
void finish_write(std::string_view key, bool missing_kind, const std::exception_ptr& post_failure) {
  if (missing_kind) {
    try {
      veltra::user_system_log().error(fmt::format("{} not exist in queue", key));
    } catch (...) {
      if (!post_failure) throw;
    }
  }
  if (post_failure) std::rethrow_exception(post_failure);
}

}  // namespace

void BatchPoster::write(std::string_view key, const std::vector<Record>& arr) {
  std::exception_ptr post_failure;
  bool missing_kind = false;
  _impl->write(
      url, key, [&arr](wire::Records& queue) { for (const Record& r : arr) queue.append(r); },
      post_failure, missing_kind);
  finish_write(key, missing_kind, post_failure);
}

void BatchPoster::write_records(std::string_view key, const wire::Records& records) {
  std::exception_ptr post_failure;
  bool missing_kind = false;
  _impl->write(url, key, [&records](wire::Records& queue) { queue.append(records); }, post_failure,
               missing_kind);
  finish_write(key, missing_kind, post_failure);
}

bool BatchPoster::should_flush(bool portfolio_feed) const {
  std::lock_guard lock(_impl->mutex);
  return _impl->should_flush(portfolio_feed);
}

void BatchPoster::flush() {
  std::lock_guard lock(_impl->mutex);
  _impl->flush(url);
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
