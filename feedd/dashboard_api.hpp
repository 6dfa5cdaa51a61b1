#pragma once
// The queries of the dashboard: plain functions over an SQLite connection and the request's
// query parameters, each answering a status, a content type and a body (JSON; CSV with
// format=csv). docs/feedd.md, "Dashboard queries", describes them.
//
// A bad parameter answers 400, an unknown run 404, a backtest id shared by several
// algorithms without an algorithm_id 409; each with error_json's body naming the value.

#include <chrono>
#include <string_view>

#include "feedd/http.hpp"

struct sqlite3;

namespace veltra_feedd {

// A run counts as live while its last post is at most this old.
inline constexpr std::chrono::seconds live_window{10};

// GET /api/v1/dashboard/runs: every run with its span, days, latest summary and liveness.
HttpResponse dashboard_runs(sqlite3* db, const QueryParams& params);

// GET /api/v1/dashboard/runs/{backtest_id}/{view}, view one of series, positions, trades,
// logs.
HttpResponse dashboard_run_view(sqlite3* db, std::string_view backtest_id, std::string_view view,
                                const QueryParams& params);

// GET /api/v1/dashboard/compare?runs=ID,ID,...: each run's equity and latest summary.
HttpResponse dashboard_compare(sqlite3* db, const QueryParams& params);

// 200 when the run page of the backtest (and algorithm_id, when given) has a run to show,
// 404 when it has none, 409 when the backtest id is shared and no algorithm_id was given.
int dashboard_run_status(sqlite3* db, std::string_view backtest_id, const QueryParams& params);

}  // namespace veltra_feedd
