#include "feedd/dashboard.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

const Asset* find_asset(std::string_view name) {
  const auto assets = dashboard_assets();
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.name == name; });
  return it == assets.end() ? nullptr : &*it;
}

WebReply asset_reply(std::string_view name, int status = 200) {
  if (const auto* a = find_asset(name))
    return {status, std::string(a->content_type), std::string(a->data)};
  return {404, "text/plain; charset=utf-8",
          fmt::format("no file '{}' in this server\n", valid_utf8(name))};
}

}  // namespace

void Dashboard::DbCloser::operator()(sqlite3* db) const { sqlite3_close(db); }

Dashboard::Dashboard(const std::string& db_path) {
  sqlite3* db = nullptr;
  const int rc =
      sqlite3_open_v2(db_path.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr);
  _db.reset(db);
  if (rc != SQLITE_OK) {
    throw std::runtime_error(fmt::format("database {}: cannot open it for the dashboard: {}",
                                         db_path, db ? sqlite3_errmsg(db) : "out of memory"));
  }
  sqlite3_busy_timeout(db, 5000);
}

Dashboard::~Dashboard() = default;

std::string_view WebRequest::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

std::span<const DashboardRoute> Dashboard::routes() {
  static constexpr std::array<DashboardRoute, 8> all = {{
      {"/", &Dashboard::_on_runs_page, false},
      {"/compare", &Dashboard::_on_compare_page, false},
      {"/runs/{backtest_id}", &Dashboard::_on_run_page},
      {"/assets/{name}", &Dashboard::_on_asset, false},
      {"/favicon.ico", &Dashboard::_on_icon, false},
      {"/api/v1/dashboard/runs", &Dashboard::_on_runs},
      {"/api/v1/dashboard/runs/{backtest_id}/{view}", &Dashboard::_on_run_view},
      {"/api/v1/dashboard/compare", &Dashboard::_on_compare},
  }};
  return all;
}

WebReply Dashboard::_on_runs_page(const WebRequest&) { return asset_reply("runs.html"); }

WebReply Dashboard::_on_compare_page(const WebRequest&) { return asset_reply("compare.html"); }

WebReply Dashboard::_on_asset(const WebRequest& request) {
  return asset_reply(request.path_param("name"));
}

WebReply Dashboard::_on_icon(const WebRequest&) { return asset_reply("icon.svg"); }

WebReply Dashboard::_on_run_page(const WebRequest& request) {
  // The page of a run that does not exist says so, with the status to match.
  std::lock_guard lock(_mutex);
  const int status =
      dashboard_run_status(_db.get(), request.path_param("backtest_id"), request.params);
  return status == 404 ? asset_reply("notfound.html", 404) : asset_reply("run.html");
}

WebReply Dashboard::_on_runs(const WebRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_runs(_db.get(), request.params);
}

WebReply Dashboard::_on_run_view(const WebRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_run_view(_db.get(), request.path_param("backtest_id"),
                            request.path_param("view"), request.params);
}

WebReply Dashboard::_on_compare(const WebRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_compare(_db.get(), request.params);
}

}  // namespace veltra_feedd
