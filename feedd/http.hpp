#pragma once
// The HTTP/1.1 core of veltra-feedd: an event-driven server (Boost.Beast on Boost.Asio) in
// which an idle or slow connection holds no thread, and a table of routes.
//
// A route is one entry (method, path pattern, handler, what it needs of the core). A pattern
// is a path whose segments are literal or "{name}" (one segment, percent-decoded, in
// HttpRequest::path_params). The handler takes the request (query parameters decoded and
// checked, the body read in full up to the limit) and returns the response with its headers;
// an HttpError it throws becomes that status with error_json's body, any other exception 500.
//
// Thread rule: a few I/O threads read and write the connections; handlers run on pools of
// worker threads, so a handler may block (SQLite, waiting for the writer) without holding
// up any connection but its own. The handlers of reads_posts routes have a pool of their
// own, so queries waiting for the writer never hold the threads posts need. Handlers of
// different requests run at the same time. stop() may be called from any thread once run()
// has started (or before: run() then returns at once).

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedd/access.hpp"
#include "feedd/listen.hpp"

namespace veltra_feedd {

// A refusal with an HTTP status, thrown by handlers and by the parameter readers below.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, const std::string& what) : std::runtime_error(what), status(status) {}
  int status;
};

// The decoded query parameters of a request. A name given twice is refused (400) when the
// query is read, so a parameter has one value wherever a handler reads it.
class QueryParams {
 public:
  using Pair = std::pair<std::string, std::string>;

  QueryParams() = default;
  // Throws HttpError 400 naming a name given twice.
  QueryParams(std::initializer_list<Pair> pairs);
  explicit QueryParams(std::vector<Pair> pairs);
  // Decodes the text after '?': '&'-separated name=value parts, percent escapes and '+' as
  // space; empty parts are skipped. Throws HttpError 400 on a bad escape or a repeated name.
  static QueryParams parse(std::string_view query);

  // The value of a parameter, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // An integer parameter from lo to hi, `fallback` when absent. Throws HttpError 400
  // naming the parameter, its value (shown safely) and the range.
  std::int64_t int_param(std::string_view name, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) const;
  // A parameter that must be one of `choices`, `fallback` when absent; throws HttpError
  // 400 listing the choices.
  std::string_view choice_param(std::string_view name, std::string_view fallback,
                                const std::vector<std::string_view>& choices) const;

  bool empty() const { return _pairs.empty(); }
  std::size_t size() const { return _pairs.size(); }
  auto begin() const { return _pairs.begin(); }  // in the order sent
  auto end() const { return _pairs.end(); }

 private:
  std::vector<Pair> _pairs;
};

// Work on a request's body while the rest of it comes (Route::body_stage). It runs on the
// connection's I/O thread between reads, only while the server is handling no request.
class BodyStage {
 public:
  virtual ~BodyStage() = default;
  // The first `arrived` bytes of `body` have come (at least as many as at the last call);
  // it may change those bytes. Must not throw.
  virtual void on_arrived(std::string& body, std::size_t arrived) noexcept = 0;
};

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string target;  // as sent: path and query
  std::string path;    // the target before '?', not decoded
  QueryParams query;   // decoded, each name once
  std::vector<std::pair<std::string, std::string>> path_params;  // decoded "{name}" segments
  std::vector<std::pair<std::string, std::string>> headers;      // as sent
  std::string body;
  std::string peer;                               // "127.0.0.1:40112"
  std::chrono::steady_clock::time_point started;  // when the request's first byte came
  // What worked on the body as it came (the route's body_stage), or none.
  std::unique_ptr<BodyStage> body_stage;

  // The first header of that name (case-insensitive), or none.
  std::optional<std::string_view> header(std::string_view name) const;
  // The value of a "{name}" segment of the pattern; throws std::out_of_range for a name the
  // pattern does not have.
  const std::string& path_param(std::string_view name) const;
  // The value of a query parameter, or none.
  std::optional<std::string_view> param(std::string_view name) const { return query.get(name); }
  std::int64_t int_param(std::string_view name, std::int64_t fallback, std::int64_t lo,
                         std::int64_t hi) const {
    return query.int_param(name, fallback, lo, hi);
  }
  std::string_view choice_param(std::string_view name, std::string_view fallback,
                                const std::vector<std::string_view>& choices) const {
    return query.choice_param(name, fallback, choices);
  }
};

struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers
  bool close = false;  // close the connection after this response
  // Set by a quick handler (Route::quick) for the rest of its work, which may wait: it
  // runs on a worker, and its answer is sent instead of this one.
  std::function<HttpResponse()> then;

  static HttpResponse json(int status, std::string body);
  static HttpResponse with_type(int status, std::string_view content_type, std::string body);
  // {"error": what, "field": null, "record": null}
  static HttpResponse error(int status, std::string_view what);
};

using HttpHandler = std::function<HttpResponse(HttpRequest&)>;

// What f answers, or the error it throws as an answer: an HttpError's status, 500 for any
// other failure.
HttpResponse guarded(const std::function<HttpResponse()>& f);

struct Route {
  std::string method;   // "GET", "POST"
  std::string pattern;  // "/api/v1/runs/{backtest_id}/{kind}"
  HttpHandler handler;
  // The handler reads what posts stored: before it runs, the core calls HttpHooks::settle,
  // which waits until every post answered before this request arrived is stored.
  bool reads_posts = false;
  // What it gives away, and so which requests of other web pages it refuses (access.hpp).
  Access access = Access::data;
  // The handler only computes (it never waits for a lock held long, the disk or the
  // network): when no other request is being handled, it runs on the I/O thread that read
  // the request, which saves a hand-off to a worker and one back. Under load it runs on a
  // worker like any other. What may wait it hands on through HttpResponse::then.
  bool quick = false;
  // Made for a body of known length, with the request's Content-Type (empty when none),
  // before its first byte is read; none (or a null one): the body is only read.
  std::function<std::unique_ptr<BodyStage>(std::string_view content_type)> body_stage = nullptr;
};

// A request refused before a handler ran (bad request line or header, body too large, too
// many connections): the peer, the status and the message.
using RefusalSink = std::function<void(const std::string& peer, int status, std::string_view what)>;

// What the server around the core adds to it; each may be empty.
struct HttpHooks {
  RefusalSink on_refused;
  // Runs before the handler of every reads_posts route; an answer it returns is given
  // instead of the handler's (for instance 503 while the stored posts lag too far behind).
  std::function<std::optional<HttpResponse>(const HttpRequest&)> settle;
  // The answer to a GET of a path no route has (it runs on an I/O thread: no blocking);
  // none for the JSON 404.
  std::function<std::optional<HttpResponse>(std::string_view path)> not_found;
  // Runs on an I/O thread once a request's header is read, before anything else: an answer
  // it returns is given instead and the connection closed (feedd/remote_access.hpp).
  std::function<std::optional<HttpResponse>(std::string_view peer, std::string_view method,
                                            std::optional<std::string_view> authorization)>
      admit;
};

struct HttpLimits {
  std::size_t max_body = std::size_t{64} << 20;  // a longer body gets 413, unread
  // Body bytes held by all connections at once: a request whose body would pass it waits
  // before its body is read (one alone may hold up to max_body).
  std::size_t max_body_memory = std::size_t{256} << 20;
  std::size_t max_connections = 2000;           // one more gets 503 and is closed
  std::chrono::milliseconds header_time{5000};  // from a request's first byte to its blank line
  std::chrono::milliseconds idle_time{60000};   // a keep-alive connection with no request
  std::chrono::milliseconds body_grace{5000};   // the body may start this late, then ...
  std::size_t body_min_rate = std::size_t{256} << 10;  // ... must come at this many bytes/s
  std::chrono::milliseconds write_time{30000};         // to send a response
};

// JSON-escaped {"error": what, "field": field or null, "record": record or null}.
std::string error_json(std::string_view what, std::string_view field = {},
                       std::optional<std::size_t> record = std::nullopt);

// Percent-decodes a path segment or query part ('+' as space when `plus_is_space`).
// Throws HttpError 400 on a bad escape.
std::string percent_decode(std::string_view text, bool plus_is_space);

class HttpServer {
 public:
  using RefusalSink = veltra_feedd::RefusalSink;
  // `access`: the names the server is known by besides loopback; bind() adds the address
  // and port it binds.
  HttpServer(std::vector<Route> routes, HttpLimits limits, HttpHooks hooks = {},
             AccessPolicy access = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds and listens (SO_REUSEADDR, no SO_REUSEPORT); returns the port bound. Throws
  // std::runtime_error naming the address.
  int bind(const ListenAddress& address);
  // Serves until stop(); then stops accepting, lets handlers in progress finish and
  // answer, and returns.
  void run();
  bool is_running() const;
  void stop();
  // Connections open now (for benchmarks and tests of the cap).
  std::size_t connections() const;

  struct Impl;  // the loops, the acceptor and the connections (feedd/http_core.hpp)

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace veltra_feedd
