#pragma once
// The inside of veltra-feedd's HTTP core, shared by its units: the listener (listener.cpp:
// binds, accepts, caps the connections), the session (session.cpp: one connection's
// requests, from the header to the answer) and the server (http.cpp: the loops and stop).
// Not for use outside feedd/http*.cpp, listener.cpp and session.cpp.
//
// Thread rule: as HttpServer's; members of Impl are set before run() unless atomic or
// under their mutex.

#include <algorithm>
#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feedd/body_budget.hpp"
#include "feedd/http.hpp"

namespace veltra_feedd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// The segments of a path ("/a/b" -> "a", "b").
std::vector<std::string_view> split_path(std::string_view path);

struct CompiledRoute {
  std::string method;
  std::vector<std::string> segments;  // "{name}" for a parameter
  HttpHandler handler;
  bool reads_posts = false;
  Access access = Access::data;
  bool quick = false;
  std::function<std::unique_ptr<BodyStage>(std::string_view content_type)> body_stage;
};

inline bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

class Session;

// Serves a connection just accepted (answers 503 and closes it when `counted` is false: one
// over the cap); the listener keeps the handle to stop it.
std::weak_ptr<Session> start_session(tcp::socket socket, HttpServer::Impl& server, bool counted);

struct HttpServer::Impl {
  Impl(std::vector<Route> rs, HttpLimits l, HttpHooks h, AccessPolicy a)
      : limits(l),
        hooks(std::move(h)),
        access(std::move(a)),
        workers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)),
        readers(std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 8)) {
    for (auto& r : rs) {
      CompiledRoute c;
      c.method = r.method;
      for (auto s : split_path(r.pattern)) c.segments.emplace_back(s);
      c.handler = std::move(r.handler);
      c.reads_posts = r.reads_posts;
      c.access = r.access;
      c.quick = r.quick;
      c.body_stage = std::move(r.body_stage);
      // The settle hook waits for the writer: not on an I/O thread.
      if (c.quick && c.reads_posts) throw std::logic_error("a quick route cannot read posts");
      routes.push_back(std::move(c));
    }
  }

  void accept();         // listener.cpp
  void stop_sessions();  // session.cpp: each ends now when idle, else after its answer
  void refuse(const std::string& peer, int status, std::string_view what) {
    if (hooks.on_refused) hooks.on_refused(peer, status, what);
  }

  std::vector<CompiledRoute> routes;
  const HttpLimits limits;
  const HttpHooks hooks;
  AccessPolicy access;  // its port is set by bind(), before run()
  asio::io_context ioc;
  // The acceptor and stop() meet on this strand (the loops run on two threads).
  asio::strand<asio::io_context::executor_type> accept_strand{asio::make_strand(ioc)};
  tcp::acceptor acceptor{accept_strand};
  // Handlers of reads_posts routes run on `readers`, all others on `workers`: a query that
  // waits for the writer (a locked database) must not hold a thread that posts need.
  asio::thread_pool workers;
  asio::thread_pool readers;
  // Requests whose handlers run or wait to run (a quick handler runs on an I/O thread only
  // when it is the one).
  std::atomic<std::size_t> handling{0};
  std::atomic<std::size_t> open{0};
  std::atomic<bool> running{false};
  std::atomic<bool> stop_asked{false};
  std::mutex sessions_mutex;
  std::list<std::weak_ptr<Session>> sessions;
  // Keeps the loops running while no connection is open; used on the I/O loop only.
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  // Last: waiting requests hold their sessions, which need the members above to end.
  BodyBudget bodies{limits.max_body_memory};
};

}  // namespace veltra_feedd
