#pragma once
// The HTTP side of veltra-feedd: the post endpoint and the queries, on cpp-httplib.
//
// Thread rule: the server handles each connection on a thread of its pool; the handlers
// share only the store (which locks for itself) and the output streams (one write per
// line). stop() may be called from any thread once is_running() is true.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "feedd/listen.hpp"

namespace httplib {
class Server;
}

namespace veltra_feedd {

class FeedStore;

struct ServerOptions {
  ListenAddress listen{"127.0.0.1", 10300};
  std::size_t max_body = std::size_t{64} << 20;  // bytes; a longer body gets 413
  bool verbose = false;  // one line per post on standard output
};

class FeedServer {
 public:
  FeedServer(FeedStore& store, ServerOptions options);
  ~FeedServer();
  FeedServer(const FeedServer&) = delete;
  FeedServer& operator=(const FeedServer&) = delete;

  // Binds the address; returns the port (the free port chosen for port 0). Throws
  // std::runtime_error naming the address.
  int bind();
  // Serves until stop(); requests in progress finish first.
  void run();
  bool is_running() const;
  void stop();

 private:
  void setup();

  FeedStore& _store;
  const ServerOptions _options;
  std::unique_ptr<httplib::Server> _server;
};

}  // namespace veltra_feedd
