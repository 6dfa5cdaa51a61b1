// bench_instant_sink: an HTTP server that reads each request in full and answers
// "200 OK" at once, on keep-alive connections. It stores nothing and checks nothing beyond
// the framing, so a benchmark that posts to it measures the client's own cost.
//
//   bench_instant_sink --listen 127.0.0.1:PORT
//
// One thread, one epoll loop, non-blocking sockets. Requests carry a Content-Length (or
// no body); a chunked request is answered 411 and its connection closed. SIGINT/SIGTERM
// end the loop; the requests and body bytes received go to stderr on exit.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

// A file descriptor closed on destruction.
class Fd {
 public:
  explicit Fd(int fd = -1) : _fd(fd) {}
  Fd(Fd&& o) noexcept : _fd(o._fd) { o._fd = -1; }
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (_fd >= 0) ::close(_fd);
  }
  int get() const { return _fd; }

 private:
  int _fd;
};

[[noreturn]] void fail(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";
constexpr std::string_view kNoLength =
    "HTTP/1.1 411 Length Required\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

struct Stats {
  unsigned long long requests = 0, body_bytes = 0;
};

// One connection: bytes in, requests parsed off the front, replies written back.
class Connection {
 public:
  explicit Connection(Fd fd) : _fd(std::move(fd)) {}
  int fd() const { return _fd.get(); }

  // Reads what is there and answers every complete request. False: close the connection.
  // buf is the loop's read buffer: large, so a post of a megabyte takes a few reads.
  bool on_readable(Stats& stats, char* buf, std::size_t size) {
    for (;;) {
      const ssize_t n = ::recv(_fd.get(), buf, size, 0);
      if (n == 0) return false;
      if (n < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        if (errno == EINTR) continue;
        return false;
      }
      if (!consume(buf, static_cast<std::size_t>(n), stats)) return false;
    }
    return flush();
  }

 private:
  // Feeds n bytes through the request framing; a body is skipped without being kept.
  bool consume(const char* data, std::size_t n, Stats& stats) {
    while (n > 0) {
      if (_body_left > 0) {
        const std::size_t take = std::min<std::size_t>(n, _body_left);
        _body_left -= take;
        stats.body_bytes += take;
        data += take;
        n -= take;
        if (_body_left == 0) answer(stats);
        continue;
      }
      const std::size_t before = _head.size();
      _head.append(data, n);
      const std::size_t end = _head.find("\r\n\r\n", before >= 3 ? before - 3 : 0);
      if (end == std::string::npos) {
        if (_head.size() > (1 << 20)) return false;  // no end of headers in 1 MiB
        return true;
      }
      const std::size_t used = end + 4 - before;
      long long length = 0;
      if (!content_length(std::string_view(_head).substr(0, end), length)) {
        _out += kNoLength;
        flush();
        return false;
      }
      _head.clear();
      data += used;
      n -= used;
      _body_left = static_cast<unsigned long long>(length);
      if (_body_left == 0) answer(stats);
    }
    return true;
  }

  // The Content-Length of a header block (0 when there is none); false for a chunked body.
  static bool content_length(std::string_view head, long long& length) {
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos) {
      const std::size_t start = pos + 2;
      const std::size_t next = head.find("\r\n", start);
      const std::string_view line =
          head.substr(start, next == std::string_view::npos ? head.npos : next - start);
      const std::size_t colon = line.find(':');
      if (colon != std::string_view::npos) {
        const std::string_view name = line.substr(0, colon);
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (iequals(name, "content-length")) {
          if (std::from_chars(value.data(), value.data() + value.size(), length).ec != std::errc())
            return false;
        } else if (iequals(name, "transfer-encoding")) {
          return false;
        }
      }
      pos = next;
    }
    return length >= 0;
  }

  void answer(Stats& stats) {
    ++stats.requests;
    _out += kOk;
  }

  bool flush() {
    std::size_t sent = 0;
    while (sent < _out.size()) {
      const ssize_t n = ::send(_fd.get(), _out.data() + sent, _out.size() - sent, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Replies are 38 bytes and a client reads them before its next post: a full send
        // buffer means a client that does not read, which this benchmark server drops.
        return false;
      }
      sent += static_cast<std::size_t>(n);
    }
    _out.clear();
    return true;
  }

  Fd _fd;
  std::string _head, _out;
  unsigned long long _body_left = 0;
};

sockaddr_in parse_listen(const std::string& text) {
  const std::size_t colon = text.rfind(':');
  if (colon == std::string::npos)
    throw std::runtime_error("--listen '" + text + "' must be HOST:PORT, e.g. 127.0.0.1:10300");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const std::string host = text.substr(0, colon);
  if (::inet_pton(AF_INET, host.c_str(), &a.sin_addr) != 1)
    throw std::runtime_error("--listen host '" + host + "' is not an IPv4 address");
  int port = -1;
  const std::string ps = text.substr(colon + 1);
  const auto r = std::from_chars(ps.data(), ps.data() + ps.size(), port);
  if (r.ec != std::errc() || r.ptr != ps.data() + ps.size() || port < 0 || port > 65535)
    throw std::runtime_error("--listen port '" + ps + "' must be a number from 0 to 65535");
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  return a;
}

int run(const std::string& listen_at) {
  const sockaddr_in addr = parse_listen(listen_at);
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) fail("socket");
  const int one = 1;
  if (::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    fail("setsockopt SO_REUSEADDR");
  if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    fail("cannot listen on " + listen_at);
  if (::listen(listener.get(), 128) != 0) fail("listen on " + listen_at);

  Fd ep(::epoll_create1(EPOLL_CLOEXEC));
  if (ep.get() < 0) fail("epoll_create1");
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = listener.get();
  if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, listener.get(), &ev) != 0) fail("epoll_ctl");

  struct sigaction sa {};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::fprintf(stderr, "bench_instant_sink: listening on %s\n", listen_at.c_str());
  Stats stats;
  const std::size_t buffer_size = std::size_t{1} << 20;
  const auto buffer = std::make_unique<char[]>(buffer_size);
  std::unordered_map<int, std::unique_ptr<Connection>> connections;
  epoll_event events[64];
  while (!g_stop) {
    const int n = ::epoll_wait(ep.get(), events, 64, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const int fd = events[i].data.fd;
      if (fd == listener.get()) {
        for (;;) {
          Fd c(::accept4(listener.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
          if (c.get() < 0) break;
          ::setsockopt(c.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // best effort
          epoll_event cev{};
          cev.events = EPOLLIN | EPOLLRDHUP;
          cev.data.fd = c.get();
          if (::epoll_ctl(ep.get(), EPOLL_CTL_ADD, c.get(), &cev) != 0) continue;
          const int cfd = c.get();
          connections[cfd] = std::make_unique<Connection>(std::move(c));
        }
        continue;
      }
      auto it = connections.find(fd);
      if (it == connections.end()) continue;
      if (!it->second->on_readable(stats, buffer.get(), buffer_size)) {
        ::epoll_ctl(ep.get(), EPOLL_CTL_DEL, fd, nullptr);
        connections.erase(it);
      }
    }
  }
  std::fprintf(stderr, "bench_instant_sink: %llu requests, %llu body bytes\n", stats.requests,
               stats.body_bytes);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_at;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--listen" && i + 1 < argc) {
      listen_at = argv[++i];
    } else if (a == "-h" || a == "--help") {
      std::puts("usage: bench_instant_sink --listen 127.0.0.1:PORT");
      return 0;
    } else {
      std::fprintf(stderr, "bench_instant_sink: unknown argument '%s' (try --help)\n", argv[i]);
      return 2;
    }
  }
  if (listen_at.empty()) {
    std::fprintf(stderr, "bench_instant_sink: --listen 127.0.0.1:PORT is required\n");
    return 2;
  }
  try {
    return run(listen_at);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_instant_sink: %s\n", e.what());
    return 1;
  }
}
