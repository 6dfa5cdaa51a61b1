// One connection of veltra-feedd's HTTP core: its requests one after another, from the
// header to the answer (feedd/http_core.hpp).

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>

#include "feedd/compress.hpp"
#include "feedd/http_core.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {

using Clock = std::chrono::steady_clock;

namespace {

// Room of a connection's read buffer while it reads a body (Beast reads at most 64 KiB at once).
constexpr std::size_t body_read_room = std::size_t{64} << 10;
// How long a body's next piece is waited for awake, each time and at most per request.
constexpr std::chrono::microseconds spin_wait{50};
constexpr std::chrono::microseconds spin_budget{300};
// The budget a body holds before its first byte is read (all of a smaller one).
constexpr std::size_t body_first_step = std::size_t{1} << 20;

// A request body read into a std::string by appending each piece: Beast's string_body
// zero-fills the room for a piece before it copies the piece in, a memset as long as the
// copy on the I/O threads. The room is reserved from the Content-Length, as there.
struct RequestBody {
  using value_type = std::string;
  static std::uint64_t size(const value_type& body) { return body.size(); }
  class reader {
   public:
    template <bool isRequest, class Fields>
    reader(http::header<isRequest, Fields>&, value_type& body) : _body(body) {}
    void init(const boost::optional<std::uint64_t>& length, beast::error_code& ec) {
      ec = {};
      if (!length) return;
      if (*length > _body.max_size()) {
        ec = http::error::buffer_overflow;
        return;
      }
      _body.reserve(static_cast<std::size_t>(*length));
    }
    template <class ConstBufferSequence>
    std::size_t put(const ConstBufferSequence& buffers, beast::error_code& ec) {
      const auto extra = beast::buffer_bytes(buffers);
      if (extra > _body.max_size() - _body.size()) {
        ec = http::error::buffer_overflow;
        return 0;
      }
      for (const auto b : beast::buffers_range_ref(buffers)) {
        _body.append(static_cast<const char*>(b.data()), b.size());
      }
      ec = {};
      return extra;
    }
    void finish(beast::error_code& ec) { ec = {}; }

   private:
    value_type& _body;
  };
};

}  // namespace

// One connection. Every member is used on the connection's strand only, except that the
// handler runs on a worker thread with the request it was given (a quick route's handler
// on the strand when nothing else is in hand, and what it hands on on a worker).
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, bool counted)
      : _stream(std::move(socket)), _server(server), _counted(counted), _permit(server.bodies) {
    beast::error_code ec;
    const auto ep = _stream.socket().remote_endpoint(ec);
    _peer = ec ? std::string("?") : fmt::format("{}:{}", ep.address().to_string(), ep.port());
    // Without it a keep-alive client waits about 40 ms per post (Nagle with delayed ACK).
    _stream.socket().set_option(tcp::no_delay(true), ec);
    if (ec) {
      fmt::print(stderr, "veltra-feedd: {}: cannot set TCP_NODELAY: {}\n", _peer, ec.message());
    }
  }
  ~Session() {
    if (_counted) --_server.open;
  }

  void start() { wait_for_request(); }
  auto executor() { return _stream.get_executor(); }

  // Too many connections: one 503 and the end.
  void refuse_over_cap() {
    _server.refuse(_peer, 503, "too many connections");
    respond(HttpResponse::error(503, fmt::format("too many connections (at most {}); try again",
                                                 _server.limits.max_connections)),
            true);
  }

  // From stop(): an idle connection ends now, a busy one after its response.
  void on_stop() {
    _stopping = true;
    if (!_busy || _waiting_for_memory) {
      beast::error_code ec;
      _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
      _stream.socket().close(ec);
    }
  }

 private:
  void wait_for_request() {
    _busy = false;
    if (_stopping) return close();
    if (_buffer.size() > 0) return read_header();  // pipelined bytes already here
    _stream.expires_after(_server.limits.idle_time);
    _stream.async_read_some(_buffer.prepare(4096),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              if (ec) return self->close();
                              self->_buffer.commit(n);
                              self->read_header();
                            });
  }

  void read_header() {
    _busy = true;
    _started = Clock::now();
    _parser.emplace();
    _parser->header_limit(64 * 1024);
    _parser->body_limit(_server.limits.max_body);
    _stream.expires_after(_server.limits.header_time);
    http::async_read_header(
        _stream, _buffer, *_parser,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->on_header(ec); });
  }

  void on_header(beast::error_code ec) {
    if (ec == http::error::body_limit) return too_large();
    if (ec) {
      // A client that went away or was too slow gets no answer; a bad request gets 400.
      if (ec == http::error::end_of_stream || ec == beast::error::timeout ||
          ec == asio::error::operation_aborted || ec == asio::error::eof ||
          ec == asio::error::connection_reset) {
        return close();
      }
      return refuse(400, fmt::format("bad request: {}", ec.message()));
    }
    const auto& msg = _parser->get();
    std::size_t lengths = 0;
    for (const auto& f : msg) {
      if (f.name() == http::field::content_length) {
        ++lengths;
        if (f.value().find(',') != beast::string_view::npos) ++lengths;
      }
    }
    if (lengths > 1) return refuse(400, "bad request: more than one Content-Length");
    // Only chunked is implemented: any other coding (or chunked under another) is refused
    // before a byte of the body is read, instead of reading the body as if it were plain.
    std::string codings;
    for (const auto& f : msg) {
      if (f.name() != http::field::transfer_encoding) continue;
      codings += (codings.empty() ? "" : ", ") + std::string(f.value());
    }
    if (!codings.empty()) {
      // (Beast refuses a Content-Length beside it.)
      std::string_view rest = codings;
      std::size_t n = 0;
      bool only_chunked = true;
      while (!rest.empty()) {
        const auto comma = rest.find(',');
        auto c = rest.substr(0, comma);
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
        while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
        if (c.empty()) continue;
        ++n;
        only_chunked = only_chunked && iequals(c, "chunked");
      }
      if (n != 1 || !only_chunked) {
        return refuse(501, fmt::format("Transfer-Encoding '{}' is not implemented; send the body "
                                       "plain or chunked",
                                       shown(codings)));
      }
    }
    if (!match()) return;
    take_body_memory();
  }

  // Holds room for the first part of the body before any of it is read (all of a small
  // one); waits when all the connections together would hold more than the limit.
  void take_body_memory() {
    _body_cap = 0;
    if (!_parser->is_done()) {
      const auto len = _parser->content_length();
      _body_cap = std::min(len ? static_cast<std::size_t>(*len) : _server.limits.max_body,
                           _server.limits.max_body);
    }
    if (_body_cap == 0) return continue_body();
    // Room for a chunked body at once: its pages are taken only as it fills, and it is never
    // copied to a larger string (which would hold two copies for a moment).
    if (!_parser->content_length()) _parser->get().body().reserve(_body_cap);
    if (hold_body_room(std::min(_body_cap, body_first_step), &Session::continue_body)) {
      continue_body();
    }
  }

  // Holds `total` bytes of the budget for the body: true when held now, else `then` runs
  // on the strand once they are (unless the server stops first). Meanwhile nothing of the
  // body is read and its time does not run.
  bool hold_body_room(std::size_t total, void (Session::*then)()) {
    const bool now = _permit.hold(total, [self = shared_from_this(), then] {
      asio::post(self->_stream.get_executor(), [self, then] {
        self->_waiting_for_memory = false;
        if (self->_stopping) return self->close();
        self->_body_started += Clock::now() - self->_wait_started;
        ((*self).*then)();
      });
    });
    if (!now) {
      _waiting_for_memory = true;
      _wait_started = Clock::now();
    }
    return now;
  }

  void continue_body() {
    const auto& msg = _parser->get();
    const auto expect = msg[http::field::expect];
    if (!_parser->is_done() &&
        iequals(std::string_view(expect.data(), expect.size()), "100-continue")) {
      static const std::string go_on = "HTTP/1.1 100 Continue\r\n\r\n";
      _stream.expires_after(_server.limits.write_time);
      asio::async_write(_stream, asio::buffer(go_on),
                        [self = shared_from_this()](beast::error_code e, std::size_t) {
                          if (e) return self->close();
                          self->start_body();
                        });
      return;
    }
    start_body();
  }

  // The request's Host, Origin and Sec-Fetch-* headers; more than one Host is a 400.
  std::optional<RequestSource> source() {
    const auto& msg = _parser->get();
    RequestSource s;
    const auto one = [&](http::field f) -> std::optional<std::string_view> {
      const auto it = msg.find(f);
      if (it == msg.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    if (msg.count(http::field::host) > 1 || msg.count(http::field::origin) > 1) {
      refuse(400, "bad request: more than one Host or Origin header");
      return std::nullopt;
    }
    s.host = one(http::field::host);
    s.origin = one(http::field::origin);
    const auto named = [&](std::string_view name) -> std::optional<std::string_view> {
      const auto it = msg.find(beast::string_view(name.data(), name.size()));
      if (it == msg.end()) return std::nullopt;
      return std::string_view(it->value().data(), it->value().size());
    };
    s.fetch_site = named("Sec-Fetch-Site");
    s.fetch_mode = named("Sec-Fetch-Mode");
    s.fetch_dest = named("Sec-Fetch-Dest");
    return s;
  }

  // Admits the peer (remote_access.hpp), finds the route of the request line and checks
  // where the request comes from; answers 401, 421, 403, 404 or 405 itself.
  bool match() {
    const auto& msg = _parser->get();
    if (_server.hooks.admit) {
      const auto a = msg.find(http::field::authorization);
      const auto auth = a == msg.end() ? std::nullopt
                                       : std::optional<std::string_view>(std::string_view(
                                             a->value().data(), a->value().size()));
      if (auto r = _server.hooks.admit(
              _peer, std::string_view(msg.method_string().data(), msg.method_string().size()),
              auth)) {
        respond(std::move(*r), true);
        return false;
      }
    }
    const auto src = source();
    if (!src) return false;
    // A foreign Host learns nothing, not even which paths exist.
    if (auto r = _server.access.check(*src, Access::open)) {
      refuse(r->status, r->what);
      return false;
    }
    const std::string_view target(msg.target().data(), msg.target().size());
    const std::string_view method(msg.method_string().data(), msg.method_string().size());
    const auto q = target.find('?');
    const auto path = target.substr(0, q);
    const auto segments = split_path(path);
    bool path_known = false;
    for (const auto& r : _server.routes) {
      if (r.segments.size() != segments.size()) continue;
      std::vector<std::pair<std::string, std::string>> params;
      bool ok = true;
      try {
        for (std::size_t i = 0; ok && i < segments.size(); ++i) {
          if (is_param(r.segments[i])) {
            auto v = percent_decode(segments[i], false);
            ok = !v.empty();
            params.emplace_back(r.segments[i].substr(1, r.segments[i].size() - 2), std::move(v));
          } else {
            ok = segments[i] == r.segments[i];
          }
        }
      } catch (const HttpError& e) {
        refuse(e.status, e.what());
        return false;
      }
      if (!ok) continue;
      path_known = true;
      if (r.method != method) continue;
      if (auto refusal = _server.access.check(*src, r.access)) {
        refuse(refusal->status, refusal->what);
        return false;
      }
      _route = &r;
      _request = HttpRequest{};
      _request.path_params = std::move(params);
      return true;
    }
    const auto shown_path = shown(percent_decode_lenient(path));
    if (path_known) {
      refuse(405, fmt::format("{} {}: method not allowed", method, shown_path), false);
    } else if (auto page = method == "GET" && _server.hooks.not_found
                               ? _server.hooks.not_found(path)
                               : std::nullopt) {
      respond(std::move(*page), !no_body_pending());
    } else {
      refuse(404, fmt::format("{} {}: no such resource", method, shown_path), false);
    }
    return false;
  }

  static std::string percent_decode_lenient(std::string_view s) {
    try {
      return percent_decode(s, false);
    } catch (const HttpError&) {
      return std::string(s);
    }
  }

  void start_body() {
    _body_started = Clock::now();
    if (!_parser->is_done() && _parser->content_length() && !_parser->chunked()) {
      return start_known_length_body();
    }
    // Each read takes at most the buffer's free room: with the 4 KiB an idle connection has,
    // a 450 KB body took over a hundred reads (most of its time in the server).
    if (!_parser->is_done()) _buffer.reserve(body_read_room);
    read_body();
  }

  // A body of known length (what the plug-in sends) is read straight into the request's
  // string, past Beast's parser: through the parser each read brought at most 64 KiB into
  // the connection's buffer, to be copied once more. The parser stays at the start of the
  // body, which it never sees. The bytes the header's read brought along come first; then
  // each read fills what the string has grown to, never past the length, so a pipelined
  // next request stays in the buffer.
  void start_known_length_body() {
    auto& body = _parser->get().body();
    // Address room only: the pages are touched step by step, as the budget is held.
    body.reserve(_body_cap);
    _body_have = std::min(_buffer.size(), _body_cap);
    _spun = {};
    body.resize(_body_have);
    _buffer.consume(asio::buffer_copy(asio::buffer(body.data(), _body_have), _buffer.data()));
    if (_route->body_stage) {
      const auto type = _parser->get()[http::field::content_type];
      _request.body_stage = _route->body_stage(std::string_view(type.data(), type.size()));
    }
    _stage_fed = 0;
    read_known_length_body();
  }

  // Lets the route's stage work on what has come since it last did, while this thread has
  // nothing else to do: true when there was such work.
  bool feed_stage() {
    if (!_request.body_stage || _stage_fed == _body_have ||
        _server.handling.load(std::memory_order_relaxed) != 0) {
      return false;
    }
    _request.body_stage->on_arrived(_parser->get().body(), _body_have);
    _stage_fed = _body_have;
    return true;
  }

  void read_known_length_body() {
    auto& body = _parser->get().body();
    while (true) {
      if (_body_have == _body_cap) return dispatch();
      // The same doubling steps of the budget as a body read through the parser.
      if (_body_have + body_read_room > _permit.held() && _permit.held() < _body_cap) {
        const auto want =
            std::min(_body_cap, std::max(_body_have + body_read_room, 2 * _permit.held()));
        if (!hold_body_room(want, &Session::read_known_length_body)) return;
      }
      // The string grows (zero-filled) in doubling steps within the room held as the body
      // comes: zero-filling all of it before the first read kept the client waiting while
      // the pages were taken.
      const auto room = std::min(_body_cap, _permit.held());
      if (body.size() < room && body.size() - _body_have < body_read_room) {
        body.resize(std::min(room, std::max(2 * body.size(), _body_have + body_read_room)));
      }
      const auto n = read_arriving(body.data() + _body_have, body.size() - _body_have);
      if (n == 0) break;
      _body_have += n;
    }
    const auto& l = _server.limits;
    const auto allowed =
        l.body_grace + std::chrono::milliseconds((_body_have + 65536) * 1000 /
                                                 std::max<std::size_t>(l.body_min_rate, 1));
    _stream.expires_at(_body_started + allowed);
    feed_stage();  // before the thread sleeps
    _stream.async_read_some(asio::buffer(body.data() + _body_have, body.size() - _body_have),
                            [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                              // A client that went away or stalled gets nothing; the handler never
                              // sees the body.
                              if (ec) return self->close();
                              self->_body_have += n;
                              self->read_known_length_body();
                            });
  }

  // The bytes of a body that arrive within a few microseconds, read while waiting awake (0:
  // none came; the caller reads the rest asynchronously). A client sends a large body in
  // pieces a few microseconds apart, and each sleep between them costs the thread a
  // wake-up, tens to hundreds of microseconds on a virtual machine. Only while no request
  // is being handled (nobody else waits for this thread) and for at most spin_budget per
  // request, so a slow client costs this thread little.
  std::size_t read_arriving(char* to, std::size_t room) {
    if (_spun >= spin_budget || _server.handling.load(std::memory_order_relaxed) != 0) return 0;
    auto& socket = _stream.socket();
    beast::error_code ec;
    if (!socket.non_blocking()) socket.non_blocking(true, ec);
    if (ec) return 0;
    // Nothing there yet: the stage's work on what has come goes first.
    std::size_t n = socket.read_some(asio::buffer(to, room), ec);
    while (ec == asio::error::would_block && feed_stage()) {
      n = socket.read_some(asio::buffer(to, room), ec);
    }
    if (ec != asio::error::would_block) return ec ? 0 : n;
    const auto start = Clock::now();
    const auto until = start + std::min(spin_wait, spin_budget - _spun);
    for (auto now = start;; now = Clock::now()) {
      n = socket.read_some(asio::buffer(to, room), ec);
      if (!ec || ec != asio::error::would_block || now >= until) break;
#if defined(__x86_64__)
      __builtin_ia32_pause();
#endif
    }
    _spun += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start);
    // An error (the client went away) is the asynchronous read's to see.
    return ec ? 0 : n;
  }

  void read_body() {
    if (_parser->is_done()) return dispatch();
    // Room for what the next read may bring, taken in doubling steps as the body comes.
    const auto size = _parser->get().body().size();
    if (size + body_read_room > _permit.held() && _permit.held() < _body_cap) {
      const auto want = std::min(_body_cap, std::max(size + body_read_room, 2 * _permit.held()));
      if (!hold_body_room(want, &Session::read_body)) return;
    }
    // The body must keep coming at the minimum rate after a grace period.
    const auto& l = _server.limits;
    const auto allowed =
        l.body_grace + std::chrono::milliseconds((_parser->get().body().size() + 65536) * 1000 /
                                                 std::max<std::size_t>(l.body_min_rate, 1));
    _stream.expires_at(_body_started + allowed);
    http::async_read_some(_stream, _buffer, *_parser,
                          [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            if (ec == http::error::body_limit) return self->too_large();
                            if (ec) return self->on_body_error(ec);
                            self->read_body();
                          });
  }

  // A body that breaks the framing (a bad chunk size, a missing CRLF) gets 400; a client
  // that went away or stalled gets nothing. Either way the handler never sees the body.
  void on_body_error(beast::error_code ec) {
    if (ec.category() == beast::http::make_error_code(http::error::bad_chunk).category() &&
        ec != http::error::partial_message && ec != http::error::end_of_stream) {
      return refuse(400, fmt::format("bad request: {}", ec.message()));
    }
    close();
  }

  void too_large() {
    refuse(413,
           fmt::format("the body is larger than {} bytes (--max-body)", _server.limits.max_body));
  }

  // A refusal before the handler: the rest of the request is not read, so the
  // connection closes after the answer (unless nothing of a body is pending).
  void refuse(int status, const std::string& what, bool report = true) {
    if (report) _server.refuse(_peer, status, what);
    // 404/405: keep the connection when there is no body to skip.
    const bool close_after = report || !no_body_pending();
    respond(HttpResponse::error(status, what), close_after);
  }

  // The request's header is read and nothing of a body follows it.
  bool no_body_pending() const {
    if (!_parser || !_parser->is_header_done()) return false;
    const auto len = _parser->content_length();
    return (len && *len == 0) || _parser->is_done();
  }

  void dispatch() {
    if (_buffer.capacity() > 4096) _buffer.shrink_to_fit();  // room for a body no longer
    auto& msg = _parser->get();
    HttpRequest& req = _request;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    for (const auto& f : msg) {
      req.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    req.body = std::move(msg.body());
    req.peer = _peer;
    req.started = _started;
    const bool keep_alive = msg.keep_alive();
    try {
      if (q != std::string::npos)
        req.query = QueryParams::parse(std::string_view(req.target).substr(q + 1));
    } catch (const HttpError& e) {
      return respond(HttpResponse::error(e.status, e.what()), !keep_alive);
    }
    _parser.reset();
    const bool gzip_ok = accepts_gzip(req.header("Accept-Encoding").value_or(""));
    // A quick handler runs here, on the strand, when no other request is being handled:
    // no hand-off to a worker and back. Under load every handler goes to the workers, so
    // that the I/O threads keep reading and writing.
    const bool alone = _server.handling.fetch_add(1) == 0;
    if (_route->quick && alone) {
      auto res = handle();
      if (res.then) return continue_on_worker(std::move(res.then), keep_alive, gzip_ok);
      _server.handling.fetch_sub(1);
      return finish(std::move(res), keep_alive, gzip_ok);
    }
    // The handler may block: it runs on a worker; the answer comes back to the strand.
    // The work guard keeps the I/O loop alive while no operation of this connection is
    // pending.
    auto& pool = _route->reads_posts ? _server.readers : _server.workers;
    asio::post(pool, [self = shared_from_this(), keep_alive, gzip_ok,
                      work = asio::make_work_guard(_server.ioc)]() mutable {
      auto res = self->handle();
      if (res.then) res = guarded(res.then);
      self->finish_on_worker(std::move(res), keep_alive, gzip_ok, std::move(work));
    });
  }

  // The route's handler on the request, after the settle hook for a reads_posts route.
  HttpResponse handle() {
    return guarded([this] {
      std::optional<HttpResponse> early;
      if (_route->reads_posts && _server.hooks.settle) early = _server.hooks.settle(_request);
      return early ? std::move(*early) : _route->handler(_request);
    });
  }

  // The rest of a quick handler's work, which may wait, on a worker.
  void continue_on_worker(std::function<HttpResponse()> then, bool keep_alive, bool gzip_ok) {
    asio::post(_server.workers, [self = shared_from_this(), then = std::move(then), keep_alive,
                                 gzip_ok, work = asio::make_work_guard(_server.ioc)]() mutable {
      auto res = guarded(then);
      then = nullptr;  // what it holds of the request goes before the request
      self->finish_on_worker(std::move(res), keep_alive, gzip_ok, std::move(work));
    });
  }

  // The answer of a handler that ran on a worker, sent from the strand.
  void finish_on_worker(HttpResponse res, bool keep_alive, bool gzip_ok,
                        asio::executor_work_guard<asio::io_context::executor_type> work) {
    compress(res, gzip_ok);    // here, not on an I/O thread: 6 MB take tens of ms
    _request = HttpRequest{};  // the body's memory goes now, not at the next request
    _permit.release();
    _server.handling.fetch_sub(1);
    asio::post(_stream.get_executor(), [self = shared_from_this(), keep_alive, res = std::move(res),
                                        work = std::move(work)]() mutable {
      const bool close = !keep_alive || res.close;  // before res is moved
      self->respond(std::move(res), close);
      work.reset();
    });
  }

  // The answer of a quick handler, on the strand.
  void finish(HttpResponse res, bool keep_alive, bool gzip_ok) {
    compress(res, gzip_ok);
    _request = HttpRequest{};
    _permit.release();
    const bool close = !keep_alive || res.close;
    respond(std::move(res), close);
  }

  // gzip for a client that accepts it, on a large answer that is not encoded already.
  static void compress(HttpResponse& res, bool gzip_ok) {
    if (res.body.size() < gzip_min_size || res.status == 304) return;
    const auto has = [&](std::string_view name) {
      return std::any_of(res.headers.begin(), res.headers.end(),
                         [&](const auto& h) { return iequals(h.first, name); });
    };
    if (has("Content-Encoding")) return;
    res.headers.emplace_back("Vary", "Accept-Encoding");  // caches keep both forms apart
    if (!gzip_ok) return;
    try {
      res.body = gzip(res.body);
      res.headers.emplace_back("Content-Encoding", "gzip");
    } catch (const std::exception&) {
      // Out of memory in zlib: the plain body is still a right answer.
    }
  }

  void respond(HttpResponse r, bool close_after) {
    _parser.reset();  // a refused body is not read further
    _request = HttpRequest{};
    _permit.release();
    close_after = close_after || _stopping;
    _response = {};
    _response.version(11);
    _response.result(static_cast<unsigned>(r.status));
    _response.set(http::field::content_type, r.content_type);
    for (const auto& [k, v] : security_headers(r.content_type.starts_with("text/html"))) {
      _response.set(beast::string_view(k.data(), k.size()), beast::string_view(v.data(), v.size()));
    }
    for (const auto& [k, v] : r.headers) _response.set(k, v);
    _response.keep_alive(!close_after);
    if (r.status == 304) {
      // No body and no Content-Length: a 304's length would be that of the answer it stands for.
      _response.erase(http::field::content_type);
    } else {
      _response.body() = std::move(r.body);
      _response.prepare_payload();
    }
    _stream.expires_after(_server.limits.write_time);
    http::async_write(_stream, _response,
                      [self = shared_from_this(), close_after](beast::error_code ec, std::size_t) {
                        self->_response = {};
                        if (ec) return self->close();
                        if (close_after) return self->linger_close();
                        self->wait_for_request();
                      });
  }

  // Closes after an answer while the client may still be sending: our side is shut, what
  // it sends is read and dropped for a moment, so that the answer is not lost to a reset.
  void linger_close() {
    beast::error_code ec;
    _stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    _stream.expires_after(std::chrono::seconds(1));
    drain();
  }

  void drain() {
    _stream.async_read_some(asio::buffer(_discard),
                            [self = shared_from_this()](beast::error_code ec, std::size_t) {
                              if (ec) return self->close();
                              self->drain();
                            });
  }

  void close() {
    _parser.reset();
    _permit.release();
    beast::error_code ec;
    _stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    _stream.socket().close(ec);
  }

  beast::tcp_stream _stream;
  HttpServer::Impl& _server;
  const bool _counted;
  std::string _peer;
  std::size_t _stage_fed = 0;  // the body's bytes the route's stage has seen
  beast::flat_buffer _buffer;
  std::optional<http::request_parser<RequestBody>> _parser;
  const CompiledRoute* _route = nullptr;
  HttpRequest _request;
  http::response<http::string_body> _response;
  Clock::time_point _started, _body_started;
  std::array<char, 4096> _discard{};
  bool _busy = false;
  bool _stopping = false;
  bool _waiting_for_memory = false;
  std::size_t _body_cap = 0;           // what the body may grow to: its length, or --max-body
  std::size_t _body_have = 0;          // bytes of a body of known length read so far
  std::chrono::microseconds _spun{0};  // waited awake for this request's body (read_arriving)
  Clock::time_point _wait_started;     // of the wait for room in the budget
  BodyBudget::Permit _permit;          // the body's share of the server's budget
};

std::weak_ptr<Session> start_session(tcp::socket socket, HttpServer::Impl& server, bool counted) {
  auto s = std::make_shared<Session>(std::move(socket), server, counted);
  asio::dispatch(s->executor(), [s, counted] {
    if (counted) {
      s->start();
    } else {
      s->refuse_over_cap();
    }
  });
  return s;
}

void HttpServer::Impl::stop_sessions() {
  std::lock_guard lock(sessions_mutex);
  for (auto& w : sessions) {
    if (auto p = w.lock()) asio::post(p->executor(), [p] { p->on_stop(); });
  }
}

}  // namespace veltra_feedd
