#pragma once
// The runs of the SQLite store as its queries read them: each run's ids and, per kind, its
// record count, date-time span and span of row ids (the runs table), the times its posts
// were received, and the facts its status is made of. Shared by the records API and the
// dashboard's queries.
//
// Thread rule: under the store's read lock (one connection, one cache).

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedd/kinds.hpp"
#include "feedd/run_status.hpp"
#include "feedd/sql.hpp"

namespace veltra_feedd {

class ResultsDb;

struct KindSpan {
  std::int64_t records = 0;
  sql::Value first_dt, last_dt;
  sql::RowRange ids;
};

struct SqliteRun {
  sql::Value algorithm_id, backtest_id;
  std::array<KindSpan, kind_count> kinds{};

  // "backtest_id = ?1 AND algorithm_id = ?2" (IS NULL for a missing algorithm id) ...
  std::string where() const;
  // ... within the run's rows of one kind: a range of the table's own b-tree, so reading
  // one run needs no index and does not slow down with the number of other runs.
  std::string where(std::string_view kind) const;
  void bind(sql::Statement& st) const;
  const KindSpan& span(std::string_view kind) const;
  // The first and last date-time over the kinds that have one.
  std::pair<sql::Value, sql::Value> dt_span() const;
  std::int64_t records() const;
};

// Every run of the runs table, in the order they first appeared.
std::vector<SqliteRun> all_runs(sql::Connection& db);

// The runs whose backtest id matches (a backtest id that reads as an integer also finds
// one posted as that integer), of the given algorithm id when there is one (compared as
// text, as a URL gives it), each once, spans filled.
std::vector<SqliteRun> find_runs(sql::Connection& db, std::string_view backtest_id,
                                 const std::optional<std::string>& algorithm_id);

// The receive times of the run's first and newest rows ("" when it has none).
std::string first_received(sql::Connection& db, const SqliteRun& run);
std::string last_received(sql::Connection& db, const SqliteRun& run);

// What the run's log lines tell (see run_status.hpp), kept by the store at ingest in the
// run_log_facts table.
class RunLogFacts {
 public:
  struct Entry {
    bool completed = false;
    std::optional<std::string> params;
  };
  // The facts of one run.
  Entry read(sql::Connection& db, const SqliteRun& run);
  // The facts of every run at once, for a list of runs: read() then answers from it.
  void read_all(sql::Connection& db);
  void forget_all() { _all.reset(); }

 private:
  std::optional<std::map<std::pair<sql::Value, sql::Value>, Entry>> _all;
};

// Everything run_status() and write_run_fields() need of a run; `results` may be null.
RunFacts run_facts(sql::Connection& db, const SqliteRun& run, ResultsDb* results,
                   RunLogFacts& logs);

// A run as GET /api/v1/runs lists it.
struct RunEntry {
  SqliteRun run;
  RunFacts facts;
};

// Every run of the file with its facts; in the caller's read transaction, so that the
// counts of all kinds belong to the same moment.
std::vector<RunEntry> run_entries(sql::Connection& db, ResultsDb* results);

// {"runs": [...]} of the runs (of one file or of several), in the order of their first
// date-time (runs without one last), then of their ids.
std::string runs_list_json(std::vector<RunEntry> runs);

}  // namespace veltra_feedd
