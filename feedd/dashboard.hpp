#pragma once
// The dashboard of veltra-feedd: its pages and assets (feedd/dashboard/ and
// third_party/uplot/, built into the binary) and the queries they read
// (dashboard_api.hpp), as a table of routes for the HTTP core.
//
// Thread rule: the handlers may be called from any thread at once; the queries are the
// store's (FeedStore), which locks for itself.

#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedd/dashboard_api.hpp"

namespace veltra_feedd {

// A GET request as the routes see it: the pattern's "{name}" segments and the query
// parameters, both decoded.
struct WebRequest {
  std::vector<std::pair<std::string, std::string>> path_params;
  QueryParams params;

  // The value of a "{name}" segment; empty when the pattern has none of that name.
  std::string_view path_param(std::string_view name) const;
};

class Dashboard;
class FeedStore;

// One route of the dashboard: a path whose segments are literal or "{name}", its handler,
// and whether it reads the store (the HTTP core lets such a route see every post answered
// before it).
struct DashboardRoute {
  std::string_view pattern;
  WebReply (Dashboard::*handler)(const WebRequest&);
  bool reads_store = true;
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
  explicit Dashboard(FeedStore& store);
  ~Dashboard();
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Every route; a handler never throws.
  static std::span<const DashboardRoute> routes();

 private:
  WebReply _on_runs_page(const WebRequest& request);
  WebReply _on_run_page(const WebRequest& request);
  WebReply _on_compare_page(const WebRequest& request);
  WebReply _on_asset(const WebRequest& request);
  WebReply _on_icon(const WebRequest& request);
  WebReply _on_runs(const WebRequest& request);
  WebReply _on_run_view(const WebRequest& request);
  WebReply _on_compare(const WebRequest& request);

  FeedStore& _store;
};

}  // namespace veltra_feedd
