#pragma once
// The dashboard of veltra-feedd: the handlers of its pages and assets (feedd/dashboard/ and
// third_party/uplot/, built into the binary) and of the queries they read
// (dashboard_api.hpp). Their routes are lines of FeedServer::routes(), the server's one
// route table.
//
// Thread rule: the handlers may be called from any thread at once; the queries are the
// store's (FeedStore), which locks for itself.

#include <span>
#include <string>
#include <string_view>

#include "feedd/http.hpp"

namespace veltra_feedd {

class FeedStore;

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
  explicit Dashboard(FeedStore& store) : _store(store) {}
  ~Dashboard() = default;
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // The page of a path with nothing behind it (status 404); any thread, never blocks.
  HttpResponse not_found_page() const;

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

  FeedStore& _store;
};

}  // namespace veltra_feedd
