#pragma once
// The answers of the dashboard's queries, written once for every store: the parameters each
// query takes (with the 400s naming a bad value), which run a URL names (404, 409), and the
// shapes of the JSON and CSV bodies. A store reads the rows its own way (SQLite statements in
// dashboard_api.cpp, PostgreSQL in pg_dashboard.cpp) and hands them over as Cursors and
// values; docs/feedd.md, "Dashboard queries", describes the answers.
//
// A store of several machines (sources) names each run's source in its answers and takes a
// `source` parameter (`sources` for compare) that picks one of the runs sharing a backtest
// id; a store of one machine answers without them, as it always has.
//
// Thread rule: plain functions and values.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/kinds.hpp"
#include "feedd/run_status.hpp"
#include "feedd/sql.hpp"

namespace veltra_feedd::dash {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// Rows read one at a time: column 0 is the row id, then the columns asked for.
class Cursor {
 public:
  virtual ~Cursor() = default;
  virtual bool step() = 0;
  virtual sql::Value value(int column) = 0;
};

// A run as the answers name it.
struct RunName {
  std::optional<std::string> source;  // a store of several machines only
  sql::Value algorithm_id, backtest_id;
};

// The run a URL asks for: the backtest id and, when given, the algorithm id and source.
struct RunRequest {
  std::string_view backtest_id;
  std::optional<std::string> algorithm_id, source;
};
// From the algorithm_id (and, with sources, source) parameters.
RunRequest run_request(std::string_view backtest_id, const QueryParams& params, bool sources);
// Throws HttpError 404 when `found` is empty, 409 when it names several runs.
void check_one(const RunRequest& request, const std::vector<RunName>& found);

// ---- parameters ------------------------------------------------------------------------

// Throws HttpError 400 naming an unknown parameter and the ones the query takes.
void allow_only(const QueryParams& params, std::initializer_list<std::string_view> names);
// format=csv (true), json or none (false); 400 otherwise.
bool csv_wanted(const QueryParams& params);

// ---- the runs list ---------------------------------------------------------------------

// The latest values a summary shows, by name.
struct Summary {
  std::vector<std::pair<std::string_view, sql::Value>> values;
};
// The columns of the latest risk row and of the latest portfolio row (not the
// benchmark's) that a summary shows, after calendar_dt.
std::span<const std::string_view> summary_risk_fields();
std::span<const std::string_view> summary_portfolio_fields();
// A summary of those rows (calendar_dt first); none: the run has no such row.
Summary make_summary(const std::optional<std::vector<sql::Value>>& risk,
                     const std::optional<std::vector<sql::Value>>& portfolio);

struct ListedRun {
  RunName name;
  std::array<std::int64_t, kind_count> records{};
  sql::Value first_dt, last_dt;
  RunFacts facts;
  Summary summary;
};
// GET /api/v1/dashboard/runs, in the order of the runs' first date-time (runs without one
// last). `sources`: the store names each run's source.
HttpResponse runs_answer(std::vector<ListedRun> runs, bool csv, bool sources);

// ---- the run page --------------------------------------------------------------------

// Reads the rows of one kind of the run with id > after, by id, at most limit: a cursor
// whose columns are id, calendar_dt and `fields`.
using KindReader = std::function<void(std::string_view kind, std::int64_t after, std::int64_t limit,
                                      const std::vector<std::string>& fields,
                                      const std::function<void(Cursor&)>&)>;

// series: the parameters checked, the rows read with `read`, the answer.
HttpResponse series_answer(const RunName& run, const QueryParams& params, const KindReader& read,
                           const std::function<std::string()>& last_received);

struct PositionsQuery {
  bool csv = false;
  std::optional<std::string> day;  // YYYY-MM-DD; none: the last day with positions
};
PositionsQuery positions_query(const QueryParams& params, bool sources);
// `rows`: the run's positions of the day (id, then every field), by id; day: the one shown.
HttpResponse positions_answer(const RunName& run, const PositionsQuery& q,
                              const std::optional<std::string>& day, Cursor& rows);

struct TradesQuery {
  bool csv = false;
  std::int64_t after = 0, offset = 0, limit = 100;
  std::optional<std::string> order_book_id, side;  // none: every one
};
TradesQuery trades_query(const QueryParams& params, bool sources);
// `rows`: the page (id, then every field); `total`: the filtered rows of the run.
HttpResponse trades_answer(const RunName& run, const TradesQuery& q, Cursor& rows,
                           const std::function<std::int64_t()>& total);

struct LogsQuery {
  bool csv = false;
  std::int64_t after = -1, before = -1, limit = 500;  // -1: none
  std::optional<std::string> level;                   // upper case, e.g. " INFO "
  std::optional<std::int64_t> tag;
  std::optional<std::string> like;  // a LIKE pattern with \ as escape, e.g. "%a\_b%"
  // Without after: the newest lines, read newest first (answered oldest first).
  bool newest() const { return after < 0; }
};
LogsQuery logs_query(const QueryParams& params, bool sources);
HttpResponse logs_answer(const RunName& run, const LogsQuery& q, Cursor& rows,
                         const std::function<std::int64_t()>& total);

// ---- compare ---------------------------------------------------------------------------

struct CompareQuery {
  bool csv = false;
  std::vector<RunRequest> runs;
  std::vector<std::string> ids;  // the backtest ids the requests point into
};
CompareQuery compare_query(const QueryParams& params, bool sources);

struct ComparedRun {
  RunName name;
  std::vector<std::pair<sql::Value, sql::Value>> equity;  // calendar_dt, unit_net_value
  Summary summary;
  RunFacts facts;
};
HttpResponse compare_answer(const std::vector<ComparedRun>& runs, bool csv);

// ---- the strategy ----------------------------------------------------------------------

HttpResponse strategy_answer(const RunName& run, const std::optional<std::string>& code,
                             const std::optional<std::string>& config,
                             const std::optional<std::string>& params);

// ---- errors ----------------------------------------------------------------------------

// What f answers, or the error it throws as an answer (feedd/http.hpp).
using veltra_feedd::guarded;

}  // namespace veltra_feedd::dash
