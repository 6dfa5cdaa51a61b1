#pragma once
// The dashboard of veltra-feedd: the handlers of its pages and assets (feedd/dashboard/ and
// third_party/uplot/, built into the binary) and of the queries they read
// (dashboard_api.hpp). Their routes are lines of FeedServer::routes(), the server's one
// route table.
//
// Thread rule: the handlers may be called from any thread at once; the queries share one
// read-only connection to the store's file, under a lock.

#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "feedd/http.hpp"

struct sqlite3;

namespace veltra_feedd {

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

 private:
  friend class FeedServer;  // lists the handlers in its route table

  HttpResponse _on_runs_page(HttpRequest& request);
  HttpResponse _on_run_page(HttpRequest& request);
  HttpResponse _on_compare_page(HttpRequest& request);
  HttpResponse _on_asset(HttpRequest& request);
  HttpResponse _on_icon(HttpRequest& request);
  HttpResponse _on_runs(HttpRequest& request);
  HttpResponse _on_run_view(HttpRequest& request);
  HttpResponse _on_compare(HttpRequest& request);

  struct DbCloser {
    void operator()(sqlite3* db) const;
  };

  std::mutex _mutex;  // the connection is used by one request at a time
  std::unique_ptr<sqlite3, DbCloser> _db;
};

}  // namespace veltra_feedd
