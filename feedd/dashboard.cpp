#include "feedd/dashboard.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <vector>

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

// The entity tag of a built-in file: a hash of its bytes, so it changes with the binary's
// files and a browser revalidates instead of keeping an old script.
std::string etag_of(const Asset& a) {
  std::uint64_t h = 1469598103934665603ULL;  // FNV-1a
  for (char c : a.data) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return fmt::format("\"{:016x}\"", h);
}

const std::string& etag(const Asset& a) {
  static const std::vector<std::string> tags = [] {
    std::vector<std::string> t;
    for (const auto& x : dashboard_assets()) t.push_back(etag_of(x));
    return t;
  }();
  return tags[static_cast<std::size_t>(&a - dashboard_assets().data())];
}

// True when If-None-Match names `tag` (or is "*").
bool matches(std::string_view if_none_match, std::string_view tag) {
  while (!if_none_match.empty()) {
    const auto comma = if_none_match.find(',');
    auto t = if_none_match.substr(0, comma);
    if_none_match =
        comma == std::string_view::npos ? std::string_view{} : if_none_match.substr(comma + 1);
    while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
    while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
    if (t.starts_with("W/")) t.remove_prefix(2);
    if (t == tag || t == "*") return true;
  }
  return false;
}

// A built-in file; with its entity tag and "revalidate each time" when found, and 304
// without a body when the request already holds it.
HttpResponse asset_reply(std::string_view name, int status = 200,
                         const HttpRequest* request = nullptr) {
  if (const auto* a = find_asset(name)) {
    if (status != 200)
      return HttpResponse::with_type(status, a->content_type, std::string(a->data));
    const auto& tag = etag(*a);
    HttpResponse r;
    const auto held = request ? request->header("If-None-Match") : std::nullopt;
    if (held && matches(*held, tag)) {
      r.status = 304;
    } else {
      r = HttpResponse::with_type(200, a->content_type, std::string(a->data));
    }
    r.headers.emplace_back("ETag", tag);
    r.headers.emplace_back("Cache-Control", "no-cache");
    return r;
  }
  return HttpResponse::with_type(404, "text/plain; charset=utf-8",
                                 fmt::format("no file '{}' in this server\n", valid_utf8(name)));
}

}  // namespace

HttpResponse Dashboard::not_found_page() const { return asset_reply("notfound.html", 404); }

HttpResponse Dashboard::_on_runs_page(HttpRequest& request) {
  return asset_reply("runs.html", 200, &request);
}

HttpResponse Dashboard::_on_compare_page(HttpRequest& request) {
  return asset_reply("compare.html", 200, &request);
}

HttpResponse Dashboard::_on_asset(HttpRequest& request) {
  return asset_reply(request.path_param("name"), 200, &request);
}

HttpResponse Dashboard::_on_icon(HttpRequest& request) {
  return asset_reply("icon.svg", 200, &request);
}

HttpResponse Dashboard::_on_run_page(HttpRequest& request) {
  // The page of a run that does not exist says so, with the status to match.
  const int status = _store.dashboard_run_status(request.path_param("backtest_id"), request.query);
  return status == 404 ? asset_reply("notfound.html", 404) : asset_reply("run.html", 200, &request);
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
