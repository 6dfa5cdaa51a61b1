#include "feedd/dashboard.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "feedd/dashboard_api.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

const Asset* find_asset(std::string_view name) {
  const auto assets = dashboard_assets();
  const auto it =
      std::find_if(assets.begin(), assets.end(), [&](const Asset& a) { return a.name == name; });
  return it == assets.end() ? nullptr : &*it;
}

HttpResponse asset_reply(std::string_view name, int status = 200) {
  if (const auto* a = find_asset(name)) {
    return HttpResponse::with_type(status, a->content_type, std::string(a->data));
  }
  return HttpResponse::with_type(404, "text/plain; charset=utf-8",
                                 fmt::format("no file '{}' in this server\n", valid_utf8(name)));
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

HttpResponse Dashboard::_on_runs_page(HttpRequest&) { return asset_reply("runs.html"); }

HttpResponse Dashboard::_on_compare_page(HttpRequest&) { return asset_reply("compare.html"); }

HttpResponse Dashboard::_on_asset(HttpRequest& request) {
  return asset_reply(request.path_param("name"));
}

HttpResponse Dashboard::_on_icon(HttpRequest&) { return asset_reply("icon.svg"); }

HttpResponse Dashboard::_on_run_page(HttpRequest& request) {
  // The page of a run that does not exist says so, with the status to match.
  std::lock_guard lock(_mutex);
  const int status =
      dashboard_run_status(_db.get(), request.path_param("backtest_id"), request.query);
  return status == 404 ? asset_reply("notfound.html", 404) : asset_reply("run.html");
}

HttpResponse Dashboard::_on_runs(HttpRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_runs(_db.get(), request.query);
}

HttpResponse Dashboard::_on_run_view(HttpRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_run_view(_db.get(), request.path_param("backtest_id"),
                            request.path_param("view"), request.query);
}

HttpResponse Dashboard::_on_compare(HttpRequest& request) {
  std::lock_guard lock(_mutex);
  return dashboard_compare(_db.get(), request.query);
}

}  // namespace veltra_feedd
