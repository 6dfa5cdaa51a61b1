#pragma once
// veltra-feedd's routes on the HTTP core: the post endpoint, the queries and the dashboard's
// pages, views and assets, in one table.
//
// Adding a route: one handler member (here, or in Dashboard for the dashboard) and one line
// in FeedServer::routes(). A route that reads the store is marked reads_posts: the core then
// runs _settle() first, which waits until the writer has stored every post answered before
// the request arrived, so that a client sees its own posts.
//
// Thread rule: handlers run on the HTTP core's workers, several at once; they share the
// store (which locks for itself), the writer (which locks for itself) and the output
// streams (one write per line). stop() may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/listen.hpp"
#include "feedd/remote_access.hpp"

namespace veltra_feedd {

class Dashboard;
class FeedStore;
class IngestWriter;

struct ServerOptions {
  ListenAddress listen{"127.0.0.1", 10300};
  std::size_t max_body = std::size_t{64} << 20;  // bytes; a longer body gets 413
  bool verbose = false;                          // one line per post on standard output
  HttpLimits limits;                             // max_body is taken from above
  // Host names the server is also known by (--allow-host), besides the loopback names and
  // the listen address; a request naming another gets 421 (feedd/access.hpp).
  std::vector<std::string> allow_hosts;
  // Peers beyond loopback: their access token (--token-file) and what they may do.
  RemoteAccess remote;
  // A query waits at most this long for the writer before it answers 503.
  std::chrono::milliseconds query_wait{10000};
};

class FeedServer {
 public:
  FeedServer(FeedStore& store, IngestWriter& writer, ServerOptions options);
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
  std::vector<Route> routes();
  std::optional<HttpResponse> _settle(const HttpRequest& req);

  HttpResponse _on_post(HttpRequest& req);
  HttpResponse _on_healthz(HttpRequest& req);
  HttpResponse _on_runs(HttpRequest& req);
  HttpResponse _on_records(HttpRequest& req);
  HttpResponse _on_strategy(HttpRequest& req);

  FeedStore& _store;
  IngestWriter& _writer;
  const ServerOptions _options;
  std::unique_ptr<Dashboard> _dashboard;  // its queries are the store's
  std::unique_ptr<HttpServer> _http;
};

}  // namespace veltra_feedd
