#pragma once
// A real HTTP server for tests: cpp-httplib on 127.0.0.1, an ephemeral port (or a given one),
// TCP_NODELAY on, served by its own threads. It records every request it receives (any method, any
// path) and answers as told: a chosen status, after a stall, or not at all (the
// connection is closed without an answer).
//
// Thread rule: every member may be called from any thread while the server runs.
// Destroy HTTP clients that keep a connection open before the server, or its stop waits
// for their idle connection up to `keep_alive_timeout`.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra_test {

using FormFields = std::vector<std::pair<std::string, std::string>>;

struct RecordedRequest {
  std::string method;
  std::string path;          // without the query
  std::string content_type;  // "" when the request had none
  std::string body;          // raw bytes as received
  FormFields form;           // the body decoded as a form, fields in body order
  std::vector<std::pair<std::string, std::string>> headers;
  int remote_port = -1;  // the client's port: equal ports mean one connection

  // The header's value (names compare case-insensitively); nullopt when absent.
  std::optional<std::string> header(std::string_view name) const;
  // The first form field of that name; nullopt when absent.
  std::optional<std::string> field(std::string_view name) const;
  std::vector<std::string> field_names() const;
};

// How the server answers a request.
struct Reply {
  enum class Kind { answer, drop };
  Kind kind = Kind::answer;
  int status = 200;
  std::string body = "ok";
  std::chrono::milliseconds stall{0};  // wait this long first (cut short by stop())
  std::vector<std::pair<std::string, std::string>> headers;  // added to the answer

  static Reply with_status(int status, std::string body = "") {
    Reply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  // Closes the connection without writing anything. A client that had reused the
  // connection may resend once on a fresh one (libcurl does): use set_reply(drop()) to
  // make a lasting failure.
  static Reply drop() {
    Reply r;
    r.kind = Kind::drop;
    return r;
  }
  static Reply stalled(std::chrono::milliseconds stall, int status = 200) {
    Reply r;
    r.stall = stall;
    r.status = status;
    return r;
  }
};

struct HttpTestServerOptions {
  // False: keep no request details (count and body bytes only), for load tests.
  bool record = true;
  int keep_alive_timeout_s = 2;                  // an idle connection is closed after this
  std::size_t keep_alive_max_count = 1'000'000;  // requests per connection
  int port = 0;  // 0: an ephemeral port; else this one (the plug-in's fixed address)
};

class HttpTestServer {
 public:
  // Binds 127.0.0.1 on an ephemeral port and starts serving before it returns.
  HttpTestServer();
  explicit HttpTestServer(HttpTestServerOptions options);
  ~HttpTestServer();
  HttpTestServer(const HttpTestServer&) = delete;
  HttpTestServer& operator=(const HttpTestServer&) = delete;

  int port() const;
  std::string url(std::string_view path = "/api/v1/feedgroup") const;

  // The answer to every later request (until changed).
  void set_reply(Reply reply);
  // The answer to the next request only; queued replies are used first, in order.
  void push_reply(Reply reply);
  // Decides the answer to every later request from the request itself (queued replies are
  // still used first); it runs on a server thread, outside the server's lock. An empty
  // function goes back to set_reply's answer.
  using Responder = std::function<Reply(const RecordedRequest&)>;
  void set_responder(Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::uint64_t body_bytes() const;  // total body bytes received
  // True when at least n requests have come in within the timeout.
  bool wait_for_requests(std::size_t n,
                         std::chrono::milliseconds timeout = std::chrono::seconds(5)) const;
  // Forgets the recorded requests and counts; replies stay as set.
  void clear();

  // Stops listening and serving; later connections are refused. Idempotent.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> _impl;
};

// Decodes an application/x-www-form-urlencoded body ('+' is a space, %XX a byte) into its
// fields in body order. Empty segments are skipped; a segment without '=' has an empty value.
FormFields decode_form(std::string_view body);

}  // namespace veltra_test
