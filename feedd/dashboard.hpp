#pragma once
// The dashboard of veltra-feedd: its pages and assets (feedd/dashboard/ and
// third_party/uplot/, built into the binary) and the queries they read
// (dashboard_api.hpp), behind a list of routes that any HTTP core can register.
//
// Thread rule: handle() may be called from any thread at once; the queries share one
// read-only connection to the store's file, under a lock.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "feedd/dashboard_api.hpp"

struct sqlite3;

namespace veltra_feedd {

// A GET request as the routes see it: the path decoded, the query parameters decoded.
struct WebRequest {
  std::string path;
  QueryParams params;
};

// One route of the dashboard: a path, or every path under it when `prefix` is set.
struct DashboardRoute {
  std::string_view path;
  bool prefix = false;
};

// A file built into the binary.
struct Asset {
  std::string_view name;  // "run.js", "uPlot.iife.min.js"
  std::string_view content_type;
  std::string_view data;
};

// Every built-in file (generated from feedd/dashboard/ and third_party/uplot/).
std::span<const Asset> dashboard_assets();

class Dashboard {
 public:
  // Opens the store's file read-only. Throws std::runtime_error naming the file.
  explicit Dashboard(const std::string& db_path);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  static std::span<const DashboardRoute> routes();

  // Answers a GET of one of routes(); never throws.
  WebReply handle(const WebRequest& request);

 private:
  struct DbCloser {
    void operator()(sqlite3* db) const;
  };

  std::mutex _mutex;  // the connection is used by one request at a time
  std::unique_ptr<sqlite3, DbCloser> _db;
};

}  // namespace veltra_feedd
