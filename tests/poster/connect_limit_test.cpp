// The connect time limit of a post, against a local address whose TCP handshake never
// completes: a listening socket with a backlog of 0 that accepts nothing, its queue filled
// first, so the kernel drops every further SYN and the poster's connect stays pending.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "veltra/errors.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class Socket {
 public:
  explicit Socket(int fd) : _fd(fd) {
    if (fd < 0) throw std::runtime_error("socket() failed");
  }
  ~Socket() { ::close(_fd); }
  Socket(Socket&& other) noexcept : _fd(other._fd) { other._fd = -1; }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return _fd; }

 private:
  int _fd;
};

// 127.0.0.1:port, listening with a full accept queue.
class UnansweredListener {
 public:
  UnansweredListener() : _listener(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(_listener.fd(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::listen(_listener.fd(), 0) != 0 ||
        ::getsockname(_listener.fd(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    port = ntohs(addr.sin_port);
    // Connect until one handshake does not complete: from then on the queue is full.
    for (int i = 0; i < 16; ++i) {
      Socket& s = _fillers.emplace_back(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
      const int rc = ::connect(s.fd(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      if (rc != 0 && errno != EINPROGRESS) throw std::runtime_error("filler connect failed");
      pollfd p{s.fd(), POLLOUT, 0};
      if (rc != 0 && ::poll(&p, 1, 300) == 0) return;  // still pending: the queue is full
    }
    throw std::runtime_error("the accept queue of a backlog-0 listener never filled");
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/feeds"; }

  int port = 0;

 private:
  Socket _listener;
  std::vector<Socket> _fillers;
};

TEST(BatchPosterConnectLimit, APostToAnAddressThatNeverAnswersTheHandshakeFailsAtTheLimit) {
  const UnansweredListener listener;
  veltra_pro::BatchPosterOptions o;
  o.connect_timeout = 300ms;
  o.post_timeout = 10s;  // far beyond: without the connect limit the post would wait this
  o.retry_budget = 0ms;  // one try
  veltra_pro::BatchPoster poster(listener.url(), o);
  poster.write("risk_feeds", {{std::int64_t{1}}});

  const auto start = Clock::now();
  try {
    poster.flush();
    FAIL() << "a post whose connection never opens must fail";
  } catch (const veltra::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find(listener.url()), std::string::npos) << what;
    EXPECT_EQ(what.find("whole-post time limit"), std::string::npos) << what;
  }
  // The behaviour under test is which limit ends the post; 10 times the connect limit
  // leaves room for a slow machine and is far below the whole-post limit.
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_EQ(poster.queued("risk_feeds"), 1u);
}

}  // namespace
