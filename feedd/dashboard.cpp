#include "feedd/dashboard.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "feedd/ingest.hpp"

namespace veltra_feedd {
namespace {

constexpr std::string_view api = "/api/v1/dashboard/";

constexpr std::array<DashboardRoute, 6> all_routes = {{
    {"/"},
    {"/compare"},
    {"/runs/", true},
    {"/assets/", true},
    {"/favicon.ico"},
    {api, true},
}};

const Asset* find_asset(std::string_view name) {
  const auto assets = dashboard_assets();
  const auto it = std::find_if(assets.begin(), assets.end(),
                               [&](const Asset& a) { return a.name == name; });
  return it == assets.end() ? nullptr : &*it;
}

WebReply asset_reply(std::string_view name, int status = 200) {
  if (const auto* a = find_asset(name)) return {status, std::string(a->content_type), std::string(a->data)};
  return {404, "text/plain; charset=utf-8", fmt::format("no file '{}' in this server\n", valid_utf8(name))};
}

WebReply not_found(std::string_view what) {
  return {404, "application/json", dashboard_error_json(what)};
}

}  // namespace

void Dashboard::DbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

Dashboard::Dashboard(const std::string& db_path) {
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX,
                                 nullptr);
  _db.reset(db);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(fmt::format("database {}: cannot open it for the dashboard: {}",
                                         db_path, db ? sqlite3_errmsg(db) : "out of memory"));
  }
  sqlite3_busy_timeout(db, 5000);
}

Dashboard::~Dashboard() = default;

std::span<const DashboardRoute> Dashboard::routes() { return all_routes; }

WebReply Dashboard::handle(const WebRequest& request) {
  const std::string_view path = request.path;
  if (path == "/") return asset_reply("runs.html");
  if (path == "/compare") return asset_reply("compare.html");
  if (path == "/favicon.ico") return asset_reply("icon.svg");
  if (path.starts_with("/assets/")) return asset_reply(path.substr(8));
  std::lock_guard lock(_mutex);
  if (path.starts_with("/runs/")) {
    // The page of a run that does not exist says so, with the status to match.
    const auto backtest_id = path.substr(6);
    const int status = backtest_id.empty() ? 404
                                           : dashboard_run_status(_db.get(), backtest_id,
                                                                  request.params);
    return asset_reply(status == 404 ? "notfound.html" : "run.html", status == 404 ? 404 : 200);
  }
  if (path.starts_with(api)) {
    const auto rest = path.substr(api.size());
    if (rest == "runs") return dashboard_runs(_db.get(), request.params);
    if (rest == "compare") return dashboard_compare(_db.get(), request.params);
    // runs/{backtest_id}/{view}; the backtest id may itself hold a '/'.
    const auto slash = rest.rfind('/');
    if (rest.starts_with("runs/") && slash != std::string_view::npos && slash > 5) {
      return dashboard_run_view(_db.get(), rest.substr(5, slash - 5), rest.substr(slash + 1),
                                request.params);
    }
  }
  return not_found(fmt::format("GET {}: no such resource", valid_utf8(path)));
}

}  // namespace veltra_feedd
