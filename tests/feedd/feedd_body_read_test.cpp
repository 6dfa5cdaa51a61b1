// How the HTTP core reads a request body, in-process on 127.0.0.1, with limits of the test's
// own: bodies of a known length arriving in any pieces reach the handler whole with their
// request, a pipelined next request is not taken into the body, a client that stalls or
// goes away is cut and gives its room back, and a body that must wait for room mid-way is
// read once there is.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/listen.hpp"

namespace veltra_feedd {
namespace {

using namespace std::chrono_literals;

// A body nobody would send by chance: a shifted or truncated copy shows.
std::string pattern_body(std::size_t size, unsigned seed = 1) {
  std::string s(size, '\0');
  std::uint32_t x = seed * 2654435761u + 12345u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>('a' + (x >> 24) % 26);
  }
  return s;
}

std::string post_head(std::size_t length, std::string_view path = "/echo") {
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Tag: t\r\n" +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

struct Answer {
  int status = 0;
  std::string body;
};

// One connection written to as the test says, its answers read as they come.
class Client {
 public:
  explicit Client(int port) : _fd(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    const int one = 1;
    ::setsockopt(_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);  // each piece on its own
    timeval tv{10, 0};
    ::setsockopt(_fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(); }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  void send(std::string_view bytes) {
    while (!bytes.empty()) {
      const auto n = ::send(_fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return;  // the server closed: the answers tell
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  void close() {
    if (_fd >= 0) ::close(_fd);
    _fd = -1;
  }
  // True when an answer (or the end) has come already.
  bool answered_yet() {
    char c;
    return ::recv(_fd, &c, 1, MSG_DONTWAIT | MSG_PEEK) >= 0;
  }

  // The next answer; none when the server closed (or 10 s passed) first.
  std::optional<Answer> answer() {
    for (;;) {
      const auto end = _in.find("\r\n\r\n");
      if (end != std::string::npos) {
        Answer a;
        a.status = std::stoi(_in.substr(9, 3));
        std::size_t length = 0;
        const auto head = _in.substr(0, end);
        if (const auto at = head.find("Content-Length: "); at != std::string::npos) {
          length = std::stoul(head.substr(at + 16));
        }
        if (_in.size() >= end + 4 + length) {
          a.body = _in.substr(end + 4, length);
          _in.erase(0, end + 4 + length);
          return a;
        }
      }
      char buf[65536];
      const auto n = ::recv(_fd, buf, sizeof buf, 0);
      if (n <= 0) {
        _timed_out = n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        return std::nullopt;
      }
      _in.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True when the server closes the connection without a further answer.
  bool closed_without_answer() { return !answer() && !_timed_out; }

 private:
  int _fd;
  std::string _in;
  bool _timed_out = false;
};

// What a route's stage was given, written on the I/O thread, read by the test.
struct StageLog {
  std::mutex mutex;
  std::string expected;  // the body the client sends
  std::string content_type;
  int calls = 0;
  std::size_t seen = 0;
  bool fault = false;  // given bytes that had not come, or fewer than before
};

// A route's stage that checks what it is given against the body the test sends, and
// changes the bytes it saw to upper case (which the handler must then get).
class RecordingStage : public BodyStage {
 public:
  RecordingStage(std::shared_ptr<StageLog> log, std::string_view content_type)
      : _log(std::move(log)) {
    std::lock_guard lock(_log->mutex);
    _log->content_type = content_type;
  }
  void on_arrived(std::string& body, std::size_t arrived) noexcept override {
    std::lock_guard lock(_log->mutex);
    auto& l = *_log;
    ++l.calls;
    if (arrived < l.seen || arrived > body.size() || arrived > l.expected.size() ||
        body.compare(l.seen, arrived - l.seen, l.expected, l.seen, arrived - l.seen) != 0) {
      l.fault = true;
      return;
    }
    for (auto i = l.seen; i < arrived; ++i) body[i] = static_cast<char>(body[i] - 'a' + 'A');
    l.seen = arrived;
  }

 private:
  std::shared_ptr<StageLog> _log;
};

// The server under test with one route that answers the body it was given.
class BodyRead : public ::testing::Test {
 protected:
  void start(HttpLimits limits) {
    _server = std::make_unique<HttpServer>(
        std::vector<Route>{
            {"POST", "/staged",
             [this](HttpRequest& req) {
               std::lock_guard lock(_mutex);
               ++_handled;
               _staged = dynamic_cast<RecordingStage*>(req.body_stage.get()) != nullptr;
               return HttpResponse::with_type(200, "text/plain", req.body);
             },
             false, Access::data, false,
             [this](std::string_view content_type) {
               return std::make_unique<RecordingStage>(_stage_log, content_type);
             }},
            {"POST", "/echo",
             [this](HttpRequest& req) {
               {
                 std::lock_guard lock(_mutex);
                 ++_handled;
                 _last_tag = req.header("X-Tag").value_or("");
                 _last_length = req.header("Content-Length").value_or("");
                 _last_started_set = req.started != std::chrono::steady_clock::time_point{} &&
                                     req.started <= std::chrono::steady_clock::now();
               }
               return HttpResponse::with_type(200, "text/plain", req.body);
             }},
            {"GET", "/ok", [](HttpRequest&) { return HttpResponse::json(200, "{}"); }}},
        limits);
    port = _server->bind(parse_listen("127.0.0.1:0"));
    _runner = std::thread([this] { _server->run(); });
  }
  void TearDown() override {
    if (_server) _server->stop();
    if (_runner.joinable()) _runner.join();
  }
  int handled() {
    std::lock_guard lock(_mutex);
    return _handled;
  }

  int port = 0;
  std::mutex _mutex;
  int _handled = 0;
  std::string _last_tag, _last_length;
  bool _last_started_set = false;
  std::shared_ptr<StageLog> _stage_log = std::make_shared<StageLog>();
  bool _staged = false;  // the /staged handler got its stage

 private:
  std::unique_ptr<HttpServer> _server;
  std::thread _runner;
};

// However the bytes of a body are cut into pieces by the client and the network, the
// handler gets the body whole, and the request's header with it.
TEST_F(BodyRead, ABodyOfKnownLengthReachesTheHandlerWholeInAnyPieces) {
  start(HttpLimits{});
  struct Case {
    std::string name;
    std::size_t size;
    std::size_t head_extra;  // body bytes sent in one piece with the header
    std::size_t piece;       // then the rest in pieces of this size (0: one piece)
  };
  for (const auto& c : std::vector<Case>{
           {"header and body in one piece", 100000, 100000, 0},
           {"split exactly at the header's end", 100000, 0, 0},
           {"the header with the start of the body", 100000, 10, 0},
           {"one byte", 1, 0, 0},
           {"many small pieces", 300000, 0, 1000},
           {"a body within the header's read and one byte after", 2001, 2000, 0},
           // Larger than the room a body holds at first: held and read in several steps.
           {"several steps of room", (std::size_t{3} << 20) + 17, 0, 65536},
       }) {
    SCOPED_TRACE(c.name);
    const auto body = pattern_body(c.size);
    Client cli(port);
    cli.send(post_head(body.size()) + body.substr(0, c.head_extra));
    std::this_thread::sleep_for(20ms);  // lets the header arrive on its own
    std::string_view rest(body);
    rest.remove_prefix(c.head_extra);
    for (std::size_t i = 0; !rest.empty(); ++i) {
      const auto n = c.piece == 0 ? rest.size() : std::min(c.piece, rest.size());
      cli.send(rest.substr(0, n));
      rest.remove_prefix(n);
      if (c.piece != 0 && i % 64 == 63) std::this_thread::sleep_for(1ms);
    }
    const auto a = cli.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << a->body;
    EXPECT_EQ(a->body.size(), body.size());
    EXPECT_TRUE(a->body == body) << "the body came back changed";
    std::lock_guard lock(_mutex);
    EXPECT_EQ(_last_tag, "t");
    EXPECT_EQ(_last_length, std::to_string(body.size()));
    EXPECT_TRUE(_last_started_set);
  }
}

// A route's stage sees each piece of a body as it comes, never a byte that has not come,
// and the handler gets the stage and the body as the stage left it. A route without one
// gets none.
TEST_F(BodyRead, ARoutesStageSeesTheBodyAsItComes) {
  start(HttpLimits{});
  for (const std::size_t size : {std::size_t{1}, std::size_t{5000}, std::size_t{600000}}) {
    SCOPED_TRACE(size);
    const auto body = pattern_body(size, 3);
    {
      std::lock_guard lock(_stage_log->mutex);
      _stage_log->expected = body;
      _stage_log->content_type.clear();
      _stage_log->calls = 0;
      _stage_log->seen = 0;
      _stage_log->fault = false;
    }
    const auto seen = [&] {
      std::lock_guard lock(_stage_log->mutex);
      return _stage_log->seen;
    };
    Client cli(port);
    cli.send(
        "POST /staged HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: a/b\r\n"
        "Content-Length: " +
        std::to_string(size) + "\r\n\r\n");
    // The body in pieces; each but the last is given to the stage before the thread waits.
    std::size_t sent = 0, pieces = 0;
    for (const auto piece : {size / 3, std::size_t{100000}, std::size_t{100000}, size}) {
      const auto n = std::min(piece, size - sent);
      if (n == 0) continue;
      cli.send(std::string_view(body).substr(sent, n));
      sent += n;
      if (sent == size) break;
      ++pieces;
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (seen() < sent && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(1ms);
      }
      ASSERT_EQ(seen(), sent) << "the stage was not given a piece that came before a pause";
    }
    const auto a = cli.answer();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200);
    std::lock_guard lock(_stage_log->mutex);
    EXPECT_EQ(_stage_log->content_type, "a/b");
    EXPECT_FALSE(_stage_log->fault) << "the stage was given bytes that had not come";
    EXPECT_GE(_stage_log->calls, static_cast<int>(pieces));
    {
      std::lock_guard handled(_mutex);
      EXPECT_TRUE(_staged) << "the handler did not get the stage";
    }
    // Changed where the stage saw the bytes, as they came elsewhere.
    auto want = body;
    for (std::size_t i = 0; i < _stage_log->seen; ++i) {
      want[i] = static_cast<char>(want[i] - 'a' + 'A');
    }
    EXPECT_TRUE(a->body == want);
  }
}

// The bytes after a body are the next request's: they are neither read into the body nor
// lost, whether they come in the same piece as the body's end or with its header.
TEST_F(BodyRead, APipelinedRequestAfterABodyIsServedInItsTurn) {
  start(HttpLimits{});
  const std::string get = "GET /ok HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  struct Case {
    std::string name;
    std::size_t first;              // the first body's size
    std::vector<std::size_t> cuts;  // where the bytes of all three requests are cut
  };
  const std::size_t head = post_head(200000).size();
  for (const auto& c : std::vector<Case>{
           {"all in one piece", 200000, {}},
           {"a short body and the next requests in one piece", 100, {}},
           {"the header alone, then the rest at once", 200000, {head}},
           {"the first body's end with all of the next requests", 200000, {head + 150000}},
       }) {
    SCOPED_TRACE(c.name);
    const auto first = pattern_body(c.first, 1), second = pattern_body(70000, 2);
    const auto all = post_head(first.size()) + first + post_head(second.size()) + second + get;
    Client cli(port);
    std::size_t from = 0;
    for (const auto cut : c.cuts) {
      cli.send(std::string_view(all).substr(from, cut - from));
      from = cut;
      std::this_thread::sleep_for(20ms);
    }
    cli.send(std::string_view(all).substr(from));
    const auto a = cli.answer(), b = cli.answer(), g = cli.answer();
    ASSERT_TRUE(a && b && g);
    EXPECT_EQ(a->status, 200);
    EXPECT_TRUE(a->body == first) << "the first body came back changed";
    EXPECT_EQ(b->status, 200);
    EXPECT_TRUE(b->body == second) << "the second body came back changed";
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, "{}");
  }
}

// A body that stops coming is cut by the minimum rate; one whose client goes away ends
// there. Neither reaches the handler, and the room either held goes back: a body that
// needs all of the budget is read after them.
TEST_F(BodyRead, ABodyThatStallsOrWhoseClientGoesAwayNeverReachesTheHandler) {
  HttpLimits limits;
  limits.body_grace = 200ms;
  limits.max_body_memory = 100000;
  start(limits);
  const auto body = pattern_body(90000);
  for (const bool goes_away : {false, true}) {
    SCOPED_TRACE(goes_away ? "the client goes away" : "the client stalls");
    Client cli(port);
    cli.send(post_head(body.size()) + body.substr(0, 1000));
    std::this_thread::sleep_for(20ms);
    cli.send(body.substr(1000, 40000));
    if (goes_away) {
      cli.close();
    } else {
      EXPECT_TRUE(cli.closed_without_answer());
    }
  }
  Client whole(port);
  whole.send(post_head(body.size()) + body);
  const auto a = whole.answer();
  ASSERT_TRUE(a) << "the room of the bodies cut was not given back";
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->body == body);
  EXPECT_EQ(handled(), 1);
}

// A body that needs more room than is left mid-way waits, with nothing more of it read, and
// is read to its end once the request holding the room is done.
TEST_F(BodyRead, ABodyWaitsMidWayForRoomAndThenGoesOn) {
  HttpLimits limits;
  limits.max_body_memory = std::size_t{5} << 19;  // 2.5 MiB
  start(limits);
  // The older request holds its first step of room (1 MiB) and sends nothing more yet.
  const auto older = pattern_body(std::size_t{1} << 20, 3);
  Client first(port);
  first.send(post_head(older.size()) + older.substr(0, 100));
  std::this_thread::sleep_for(100ms);
  // The younger one gets its first MiB, then needs more than the 0.5 MiB left.
  const auto younger = pattern_body(std::size_t{3} << 20, 4);
  Client second(port);
  std::thread sender([&] { second.send(post_head(younger.size()) + younger); });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(second.answered_yet()) << "the younger body was read beside the older";
  first.send(older.substr(100));
  const auto a = first.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 200);
  EXPECT_TRUE(a->body == older);
  const auto b = second.answer();
  sender.join();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_TRUE(b->body == younger) << "the body that waited came back changed";
}

// Refusals from the header stay as they are: a length over the limit is 413 before a byte
// of the body is read, and the connection is closed after the answer.
TEST_F(BodyRead, ALengthOverTheLimitIsRefusedBeforeTheBody) {
  HttpLimits limits;
  limits.max_body = 4096;
  start(limits);
  Client cli(port);
  cli.send(post_head(4097) + pattern_body(100));
  const auto a = cli.answer();
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 413);
  EXPECT_NE(a->body.find("4096"), std::string::npos) << a->body;
  EXPECT_TRUE(cli.closed_without_answer());
  Client at_limit(port);
  const auto body = pattern_body(4096);
  at_limit.send(post_head(body.size()) + body);
  const auto b = at_limit.answer();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->status, 200);
  EXPECT_EQ(handled(), 1);
}

}  // namespace
}  // namespace veltra_feedd
