#include "feedd/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "feedd/store.hpp"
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

HttpResponse Dashboard::not_found_page() const { return asset_reply("notfound.html", 404); }

HttpResponse Dashboard::_on_runs_page(HttpRequest&) { return asset_reply("runs.html"); }

HttpResponse Dashboard::_on_compare_page(HttpRequest&) { return asset_reply("compare.html"); }

HttpResponse Dashboard::_on_asset(HttpRequest& request) {
  return asset_reply(request.path_param("name"));
}

HttpResponse Dashboard::_on_icon(HttpRequest&) { return asset_reply("icon.svg"); }

HttpResponse Dashboard::_on_run_page(HttpRequest& request) {
  // The page of a run that does not exist says so, with the status to match.
  const int status = _store.dashboard_run_status(request.path_param("backtest_id"), request.query);
  return status == 404 ? asset_reply("notfound.html", 404) : asset_reply("run.html");
}

HttpResponse Dashboard::_on_runs(HttpRequest& request) {
  return _store.dashboard_runs(request.query);
}

HttpResponse Dashboard::_on_run_view(HttpRequest& request) {
  return _store.dashboard_run_view(request.path_param("backtest_id"), request.path_param("view"),
                                   request.query);
}

HttpResponse Dashboard::_on_compare(HttpRequest& request) {
  return _store.dashboard_compare(request.query);
}

}  // namespace veltra_feedd
