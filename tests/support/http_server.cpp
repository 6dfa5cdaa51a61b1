/*
 * Runs a cpp-httplib server inside the test process, lets a test script its answers and reads back
 * what arrived. The constructor wires the handlers to Impl::handle, binds the port and starts the
 * accept thread; handle then picks a reply, records the request, stalls if told, and answers or
 * cuts the connection. Handlers and public methods share one Impl, whose mutex guards the replies,
 * records and counters, and whose condition variable wakes waiters on a new request or on stop.
 * stop() must raise the stopping flag before it joins, or stalled handlers would hold it up.
 */
#include "tests/support/http_server.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <httplib.h>

namespace veltra_test {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Returns -1 for a non-hex character, which decode_component uses to leave a malformed escape as
// it stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or has non-hex digits is copied literally: "%zz%4" comes out
// unchanged, as i + 2 must still be inside the text.
std::string decode_component(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 &&
               hex_value(s[i + 2]) >= 0) {
      // "%2b" gives 2 * 16 + 11 = 43, the '+' character; values above 127 go through as raw bytes,
      // such as parts of a UTF-8 sequence.
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// The port in host byte order; -1 for a non-IPv4 address, which matches no real port, so
// drop_connection passes such sockets by.
int port_of(const sockaddr_storage& addr) {
  if (addr.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
}

// Closes the server side of the connection local_port <- remote_port without an answer.
// The request carries no socket handle, so the socket is found by its two ports; it is
// the connection this thread is serving, so it cannot be closed under us.
void drop_connection(int local_port, int remote_port) {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", whose names are not whole numbers.
    if (end == entry->d_name || *end != '\0') continue;
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof local;
    // Fails for descriptors that are not sockets, such as files and the directory being read.
    if (::getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &len) != 0)
      continue;
    len = sizeof peer;
    if (::getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &len) != 0)
      continue;
    // A client in the same process has a socket with the two ports swapped, so local and peer must
    // be matched in this order to hit the server's end. shutdown() ends the connection but leaves
    // the descriptor open for httplib, which still owns it and closes it.
    if (port_of(local) == local_port && port_of(peer) == remote_port) {
      ::shutdown(static_cast<int>(fd), SHUT_RDWR);
      break;
    }
  }
  ::closedir(dir);
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::optional<std::string> RecordedRequest::field(std::string_view name) const {
  for (const auto& [k, v] : form)
    if (k == name) return v;
  return std::nullopt;
}

std::vector<std::string> RecordedRequest::field_names() const {
  std::vector<std::string> names;
  for (const auto& kv : form) names.push_back(kv.first);
  return names;
}

// Splits on '&' and the first '=' before decoding, so an escaped separator stays in the value:
// "k=a%3Db" gives k and "a=b".
FormFields decode_form(std::string_view body) {
  FormFields fields;
  while (!body.empty()) {
    std::size_t amp = body.find('&');
    std::string_view segment = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (segment.empty()) continue;
    std::size_t eq = segment.find('=');
    if (eq == std::string_view::npos) {
      fields.emplace_back(decode_component(segment), std::string{});
    } else {
      fields.emplace_back(decode_component(segment.substr(0, eq)),
                          decode_component(segment.substr(eq + 1)));
    }
  }
  return fields;
}

struct HttpTestServer::Impl {
  HttpTestServerOptions options;
  httplib::Server server;
  std::thread thread;
  int port = -1;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;  // a request came in, or stop began
  Reply default_reply;
  // Shared so that a handler can go on calling the function it picked up after set_responder has
  // replaced it.
  std::shared_ptr<const HttpTestServer::Responder> responder;
  std::deque<Reply> queued_replies;
  std::vector<RecordedRequest> recorded;
  std::size_t count = 0;
  std::uint64_t bytes = 0;
  bool stopping = false;
  bool stopped = false;

  static RecordedRequest record_of(const httplib::Request& req, const std::string& body) {
    RecordedRequest r;
    r.method = req.method;
    r.path = req.path;
    r.content_type = req.get_header_value("Content-Type");
    r.body = body;
    r.form = decode_form(body);
    for (const auto& [k, v] : req.headers) r.headers.emplace_back(k, v);
    r.remote_port = req.remote_port;
    return r;
  }

  // Runs on httplib's worker threads, several at once. Only choosing and recording happen under
  // the mutex; the responder and the stall do not hold it, so one slow request does not block
  // others or the test's own calls.
  void handle(const httplib::Request& req, const std::string& body, httplib::Response& res) {
    Reply reply;
    std::shared_ptr<const HttpTestServer::Responder> decide;
    {
      std::lock_guard lock(mutex);
      if (!queued_replies.empty()) {
        reply = std::move(queued_replies.front());
        queued_replies.pop_front();
      } else if (responder) {
        decide = responder;
      } else {
        reply = default_reply;
      }
      if (options.record) recorded.push_back(record_of(req, body));
      ++count;
      bytes += body.size();
    }
    // Builds its own record, since with options.record off nothing was stored.
    if (decide) reply = (*decide)(record_of(req, body));
    changed.notify_all();
    if (reply.stall.count() > 0) {
      std::unique_lock lock(mutex);
      // The predicate keeps the stall going when other requests notify; only the time limit or
      // stop() ends it.
      changed.wait_for(lock, reply.stall, [this] { return stopping; });
    }
    if (reply.kind == Reply::Kind::drop) {
      drop_connection(req.local_port, req.remote_port);
      res.set_header("Connection", "close");
      // httplib still tries to answer after this return, but the socket is already shut, so
      // nothing reaches the client.
      return;
    }
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    res.set_content(reply.body, "text/plain");
  }
};

HttpTestServer::HttpTestServer() : HttpTestServer(HttpTestServerOptions{}) {}

HttpTestServer::HttpTestServer(HttpTestServerOptions options) : _impl(std::make_unique<Impl>()) {
  // Writes to a connection the client has closed must fail, not end the test program.
  static const bool sigpipe_ignored = [] {
    // The setting is process-wide; the static makes it run once.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)sigpipe_ignored;

  Impl& impl = *_impl;
  impl.options = options;
  auto handler = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.handle(req, req.body, res);
  };
  // Bodies are read through a content reader: httplib's plain handlers answer 413 to any
  // form body over 8 KiB (CPPHTTPLIB_FORM_URL_ENCODED_PAYLOAD_MAX_LENGTH) without
  // calling the handler.
  auto body_handler = [&impl](const httplib::Request& req, httplib::Response& res,
                              const httplib::ContentReader& read) {
    std::string body;
    read([&body](const char* data, std::size_t n) {
      body.append(data, n);
      return true;
    });
    impl.handle(req, body, res);
  };
  impl.server.set_tcp_nodelay(true);
  impl.server.set_keep_alive_timeout(options.keep_alive_timeout_s);
  impl.server.set_keep_alive_max_count(options.keep_alive_max_count);
  impl.server.Get(".*", handler);
  impl.server.Post(".*", body_handler);
  impl.server.Put(".*", body_handler);
  impl.server.Patch(".*", body_handler);
  impl.server.Delete(".*", body_handler);
  impl.server.Options(".*", handler);

  if (options.port > 0) {
    // A fixed port may still have connections of an earlier server in TIME_WAIT.
    impl.server.set_socket_options([](int sock) {
      const int yes = 1;
      ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!impl.server.bind_to_port("127.0.0.1", options.port))
      throw std::runtime_error("HttpTestServer: cannot bind 127.0.0.1:" +
                               std::to_string(options.port));
    impl.port = options.port;
  } else {
    impl.port = impl.server.bind_to_any_port("127.0.0.1");
  }
  // bind_to_any_port reports failure as a negative port.
  if (impl.port <= 0) throw std::runtime_error("HttpTestServer: cannot bind 127.0.0.1");
  impl.thread = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so wait for it.
  while (!impl.server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// Joins the accept thread, since destroying a joinable std::thread would end the program.
HttpTestServer::~HttpTestServer() { stop(); }

void HttpTestServer::stop() {
  {
    std::lock_guard lock(_impl->mutex);
    if (_impl->stopped) return;
    _impl->stopped = true;
    // Set under the mutex so that a handler about to stall cannot miss the wake-up.
    _impl->stopping = true;
  }
  _impl->changed.notify_all();
  _impl->server.stop();
  if (_impl->thread.joinable()) _impl->thread.join();
}

int HttpTestServer::port() const { return _impl->port; }

std::string HttpTestServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(_impl->port) + std::string(path);
}

void HttpTestServer::set_reply(Reply reply) {
  std::lock_guard lock(_impl->mutex);
  _impl->default_reply = std::move(reply);
}

void HttpTestServer::set_responder(Responder responder) {
  std::lock_guard lock(_impl->mutex);
  if (responder)
    _impl->responder = std::make_shared<const Responder>(std::move(responder));
  else
    _impl->responder.reset();
}

void HttpTestServer::push_reply(Reply reply) {
  std::lock_guard lock(_impl->mutex);
  _impl->queued_replies.push_back(std::move(reply));
}

std::vector<RecordedRequest> HttpTestServer::requests() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->recorded;
}

std::size_t HttpTestServer::request_count() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->count;
}

std::uint64_t HttpTestServer::body_bytes() const {
  std::lock_guard lock(_impl->mutex);
  return _impl->bytes;
}

// n counts from construction or the last clear(), so requests that came earlier satisfy it at
// once; stop() does not end the wait early.
bool HttpTestServer::wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(_impl->mutex);
  return _impl->changed.wait_for(lock, timeout, [&] { return _impl->count >= n; });
}

void HttpTestServer::clear() {
  std::lock_guard lock(_impl->mutex);
  _impl->recorded.clear();
  _impl->count = 0;
  _impl->bytes = 0;
}

}  // namespace veltra_test
