#pragma once
// The queries of the dashboard over the SQLite store: plain functions over its read
// connection (or the read connections of its files, one per run) (with the results database and the
// cache of what the runs' logs tell) and the request's query parameters, each answering a status, a
// content type and a body (JSON; CSV with format=csv). docs/feedd.md, "Dashboard queries",
// describes them. The store calls them under its read lock (SqliteStore in store.hpp).
//
// A bad parameter answers 400, an unknown run 404, a backtest id shared by several
// algorithms without an algorithm_id 409; each with error_json's body naming the value.

#include <functional>
#include <optional>
#include <string_view>

#include "feedd/http.hpp"

namespace veltra_feedd {

namespace sql {
class Connection;
}
class ResultsDb;
class RunLogFacts;

// What a query reads: the store's read connection, the results database (may be null) and
// what the runs' log lines tell.
struct SqliteReads {
  sql::Connection& db;
  ResultsDb* results;
  RunLogFacts& logs;
};

// The files of a store that keeps each run in a file of its own (RunFilesStore): the
// queries read them one at a time. The functions below taking SqliteReads read one file
// that holds every run.
class RunFileSet {
 public:
  virtual ~RunFileSet() = default;
  // Calls fn with the reads of each file that may hold a run of the backtest id (of every
  // file when none is given), each under its file's read lock and in a read transaction.
  virtual void read_files(std::optional<std::string_view> backtest_id,
                          const std::function<void(SqliteReads)>& fn) = 0;
};

// GET /api/v1/dashboard/runs: every run with its span, days, latest summary, liveness and
// run fields.
HttpResponse dashboard_runs(SqliteReads db, const QueryParams& params);

// GET /api/v1/dashboard/runs/{backtest_id}/{view}, view one of series, positions, trades,
// logs.
HttpResponse dashboard_run_view(SqliteReads db, std::string_view backtest_id, std::string_view view,
                                const QueryParams& params);

// GET /api/v1/dashboard/compare?runs=ID,ID,...: each run's equity, latest summary and run
// fields.
HttpResponse dashboard_compare(SqliteReads db, const QueryParams& params);

// 200 when the run page of the backtest (and algorithm_id, when given) has a run to show,
// 404 when it has none, 409 when the backtest id is shared and no algorithm_id was given.
int dashboard_run_status(SqliteReads db, std::string_view backtest_id, const QueryParams& params);

// GET /api/v1/runs/{backtest_id}/strategy: {"code", "config", "params"} of the run (the
// algorithm_id parameter picks one of several runs of that backtest id).
HttpResponse dashboard_strategy(SqliteReads db, std::string_view backtest_id,
                                const QueryParams& params);

// The same queries over the files of a RunFileSet.
HttpResponse dashboard_runs(RunFileSet& files, const QueryParams& params);
HttpResponse dashboard_run_view(RunFileSet& files, std::string_view backtest_id,
                                std::string_view view, const QueryParams& params);
HttpResponse dashboard_compare(RunFileSet& files, const QueryParams& params);
int dashboard_run_status(RunFileSet& files, std::string_view backtest_id,
                         const QueryParams& params);
HttpResponse dashboard_strategy(RunFileSet& files, std::string_view backtest_id,
                                const QueryParams& params);

}  // namespace veltra_feedd
