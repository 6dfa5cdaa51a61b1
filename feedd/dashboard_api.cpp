/*
 * Answers the dashboard's queries over SQLite. Both families of public functions share the helpers
 * above them: a single database is wrapped as a set of one file, and each function runs inside a
 * guard that turns a thrown error into an answer. A query about one run goes through one_run,
 * which finds the run, lets a reply function read it and then checks that just one was found. The
 * reply functions take parsed parameters, prepare a statement and hand a cursor to the dash
 * functions, which shape the body. Statements filtered by run number their own parameters from ?3,
 * leaving the lower numbers to run.bind.
 */
#include "feedd/dashboard_api.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "feedd/dashboard_answers.hpp"
#include "feedd/http.hpp"
#include "feedd/kinds.hpp"
#include "feedd/results_db.hpp"
#include "feedd/run_status.hpp"
#include "feedd/sql.hpp"
#include "feedd/sqlite_runs.hpp"
#include "feedd/text.hpp"

// The dashboard's queries over SQLite files: which rows each answer needs, read with the
// statements of the runs' tables; dashboard_answers.cpp shapes the answers.

namespace veltra_feedd {
namespace {

using sql::Statement;
using sql::Value;
using VT = sql::Value::Type;
using Run = SqliteRun;

// The name must be a known kind, as the lookup's result is dereferenced without a test. Calls come
// through field_list, which is given literal table names.
std::size_t kind_index(std::string_view name) { return *find_kind(name); }

// A statement's rows as the answers read them.
class StatementCursor final : public dash::Cursor {
 public:
  // Keeps a reference, so the statement must outlive the cursor, and its parameters must be bound
  // before the first step.
  explicit StatementCursor(Statement& st) : _st(st) {}
  bool step() override { return _st.step(); }
  Value value(int column) override { return _st.value(column); }

 private:
  Statement& _st;
};

// No source is named: this store answers as one machine, in line with the `false` given for
// `sources` throughout these queries.
dash::RunName name_of(const Run& run) { return {std::nullopt, run.algorithm_id, run.backtest_id}; }

// The files of one database: the single file itself.
class OneFile final : public RunFileSet {
 public:
  // The id is ignored because the one file holds every run, so fn is called once. No transaction
  // is opened here either: the guard taking a connection has already started it.
  explicit OneFile(SqliteReads r) : _r(r) {}
  void read_files(std::optional<std::string_view> /*backtest_id*/,
                  const std::function<void(SqliteReads)>& fn) override {
    fn(_r);
  }

 private:
  SqliteReads _r;
};

// What `f` answers for the one run of a backtest id from a URL (and the algorithm_id
// parameter, when given), read in the run's file: 404 for none, 409 for several.
template <typename F>
auto one_run(RunFileSet& files, std::string_view backtest_id,
             const std::optional<std::string>& algorithm_id, F&& f) {
  // One result of f for each distinct algorithm id, in step with `names`. The element type is
  // whatever f returns, so f must return a value.
  std::vector<decltype(f(std::declval<SqliteReads>(), std::declval<const Run&>()))> found;
  std::vector<dash::RunName> names;
  std::vector<std::string> ids;
  // f runs inside the callback, while the file's lock and transaction hold. Its result is used
  // after they end, so it must own its data and not refer to the statement or the connection.
  files.read_files(backtest_id, [&](SqliteReads r) {
    for (const auto& run : find_runs(r.db, backtest_id, algorithm_id)) {
      const auto id = run.algorithm_id.text();
      // The same algorithm may turn up again in a later file. The first match wins, and f is not
      // run a second time for it, so a repeat does not count as a shared backtest id.
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      names.push_back(name_of(run));
      found.push_back(f(r, run));
    }
  });
  // Must come before front(): it throws for an empty list as well as for several names, so past
  // this line there is exactly one result. With two algorithms sharing the id, f has run for both
  // by now and the results are dropped.
  dash::check_one({backtest_id, algorithm_id, std::nullopt}, names);
  return std::move(found.front());
}

// Copies a given value into a string of its own; an absent one stays nullopt, which leaves the
// search open to every algorithm of the backtest id.
std::optional<std::string> text_param(const QueryParams& params, std::string_view name) {
  const auto v = params.get(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

// Reads the rows a summary is made from, each in a block of its own so that its statement is
// finished before the next. A row the run lacks stays nullopt, which make_summary accepts.
dash::Summary read_summary(sql::Connection& db, const Run& run) {
  std::optional<std::vector<Value>> risk, portfolio;
  // n counts the fields after calendar_dt, hence the inclusive bound: n = 3 copies columns 0 to 3,
  // four values.
  const auto row_of = [](Statement& st, std::size_t n) {
    std::vector<Value> row;
    for (std::size_t c = 0; c <= n; ++c) row.push_back(st.value(static_cast<int>(c)));
    return row;
  };
  {
    std::string cols = "calendar_dt";
    for (auto c : dash::summary_risk_fields()) cols += fmt::format(", \"{}\"", c);
    Statement st(db, fmt::format("SELECT {} FROM risk_feeds WHERE id = ?3", cols));
    // The run's span already holds the id of its last risk row, so this is a lookup by id and
    // needs no run clause.
    st.bind(3, run.span("risk_feeds").ids.last);
    // The count is tested first: for a run without risk rows the last id names no row of its own,
    // and the short circuit keeps the statement from being stepped.
    if (run.span("risk_feeds").records > 0 && st.step()) {
      risk = row_of(st, dash::summary_risk_fields().size());
    }
  }
  {
    std::string cols = "calendar_dt";
    for (auto c : dash::summary_portfolio_fields()) cols += fmt::format(", \"{}\"", c);
    // The span's last id would not do here, as it may belong to a benchmark row. The newest row
    // that is not one is searched from the end instead.
    Statement st(db, fmt::format("SELECT {} FROM portfolio_feeds WHERE {} AND "
                                 "is_benchmark = 0 ORDER BY id DESC LIMIT 1",
                                 cols, run.where("portfolio_feeds")));
    run.bind(st);
    if (st.step()) portfolio = row_of(st, dash::summary_portfolio_fields().size());
  }
  return dash::make_summary(risk, portfolio);
}

// The first and last date-time over the kinds that have one.
std::pair<Value, Value> run_span(const Run& run) {
  // A value that is not text counts as not set yet, so the first kind with a date-time is taken as
  // it is. Later ones compare as strings, which follows time because the text starts with the
  // year: of "2024-01-03" and "2024-01-02", the second becomes `first`.
  Value first, last;
  for (const auto& k : run.kinds) {
    if (k.first_dt.type == VT::text && (first.type != VT::text || k.first_dt.s < first.s)) {
      first = k.first_dt;
    }
    if (k.last_dt.type == VT::text && (last.type != VT::text || k.last_dt.s > last.s)) {
      last = k.last_dt;
    }
  }
  return {first, last};
}

HttpResponse runs_reply(RunFileSet& files, bool csv) {
  std::vector<dash::ListedRun> runs;
  files.read_files(std::nullopt, [&](SqliteReads r) {
    // Done once per file ahead of the loop, since run_facts is given the same logs object for each
    // run.
    r.logs.read_all(r.db);
    for (auto& run : all_runs(r.db)) {
      dash::ListedRun listed;
      listed.name = name_of(run);
      for (std::size_t k = 0; k < kind_count; ++k) listed.records[k] = run.kinds[k].records;
      std::tie(listed.first_dt, listed.last_dt) = run_span(run);
      listed.facts = run_facts(r.db, run, r.results, r.logs);
      listed.summary = read_summary(r.db, run);
      runs.push_back(std::move(listed));
    }
  });
  return dash::runs_answer(std::move(runs), csv, false);
}

// ---- the run page ----------------------------------------------------------------------

HttpResponse series_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  // series_answer picks the kind, fields and limit and calls this for the rows. Table and column
  // names cannot be bound as parameters, so they go into the SQL text in quotes and must be known
  // names by then.
  const auto read = [&](std::string_view kind, std::int64_t after, std::int64_t limit,
                        const std::vector<std::string>& fields,
                        const std::function<void(dash::Cursor&)>& each) {
    std::string cols = "id, calendar_dt";
    for (const auto& f : fields) cols += fmt::format(", \"{}\"", f);
    Statement st(db, fmt::format("SELECT {} FROM \"{}\" WHERE {} AND id > ?3 "
                                 "ORDER BY id LIMIT ?4",
                                 cols, kind, run.where(kind)));
    run.bind(st);
    // Pages by key: the last id of one page, given as `after`, starts the next page at the row
    // behind it.
    st.bind(3, after);
    st.bind(4, limit);
    // Cursor and statement end with this call, so `each` has to take what it needs before it
    // returns.
    StatementCursor rows(st);
    each(rows);
  };
  return dash::series_answer(name_of(run), params, read, [&] { return last_received(db, run); });
}

// The order is that of the kind's field table: column 0 is the id and column n is field n - 1, the
// layout a Cursor's reader counts on.
std::string field_list(std::string_view kind) {
  std::string cols = "id";
  for (auto f : kinds()[kind_index(kind)].fields) cols += fmt::format(", \"{}\"", f);
  return cols;
}

// Whether the file keeps the spans of its days' positions (a file of one run) instead of
// the single file's index of them. A file with the index is read by it: its spans may be
// behind (a run file served as a single file keeps the index, not the spans).
bool has_position_days(sql::Connection& db) {
  // Each comparison gives 1 or 0, so the sums count tables and indexes. A sum over no rows is
  // NULL, which coalesce makes 0: a file with neither name answers false, and one with both gives
  // 1 and 1, also false.
  Statement st(db,
               "SELECT coalesce(sum(type = 'table'), 0), coalesce(sum(type = 'index'), 0) "
               "FROM sqlite_master WHERE name IN ('position_days', 'position_feeds_by_day')");
  return st.step() && st.int64(0) == 1 && st.int64(1) == 0;
}

HttpResponse positions_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  const auto q = dash::positions_query(params, false);
  auto day = q.day;
  const bool spans = has_position_days(db);
  if (!day) {  // the last day with positions
    // A file with position_days holds one run, so that form has no run clause and nothing to bind.
    Statement st(db, spans ? std::string("SELECT max(calendar_dt) FROM position_days")
                           : fmt::format("SELECT max(calendar_dt) FROM position_feeds "
                                         "WHERE {}",
                                         run.where()));
    if (!spans) run.bind(st);
    // max() over no rows still returns a row, holding NULL. The type test leaves `day` empty then.
    if (st.step() && st.value(0).type == VT::text) {
      // Keeps the date alone: "2024-03-05 15:00:00" becomes "2024-03-05".
      day = st.value(0).s.substr(0, 10);
    }
  }
  // A day's date-times sort between "YYYY-MM-DD" and "YYYY-MM-DD" followed by DEL.
  const std::string lo = day.value_or(""), hi = lo + "\x7f";
  // In a run file, the day's rows lie within the spans of its date-times: a range of the
  // table's own b-tree, still filtered by the date-time (a span may hold other days).
  sql::RowRange ids;
  if (spans) {
    Statement st(db,
                 "SELECT min(first_id), max(last_id) FROM position_days "
                 "WHERE calendar_dt >= ?1 AND calendar_dt < ?2");
    st.bind_text(1, lo).bind_text(2, hi);
    // min() is NULL when no span falls on the day, and `ids` then keeps its default.
    if (st.step() && !st.is_null(0)) ids = {st.int64(0), st.int64(1)};
  }
  Statement st(db, fmt::format("SELECT {} FROM position_feeds WHERE {} AND "
                               "calendar_dt >= ?3 AND calendar_dt < ?4{} ORDER BY id",
                               field_list("position_feeds"), run.where(),
                               spans ? " AND " + ids.clause() : std::string()));
  run.bind(st);
  st.bind_text(3, lo).bind_text(4, hi);
  // Replaces the empty string bound above. No comparison with NULL is true, so nothing matches;
  // with "" as the lower bound and DEL as the upper, every date-time would.
  if (!day) st.bind_null(3);  // no positions at all: no rows
  StatementCursor rows(st);
  return dash::positions_answer(name_of(run), q, day, rows);
}

// A filtered, paged table of one kind: WHERE run AND extra, with the values bound from ?5.
struct Filter {
  std::string sql;                  // " AND ..." with parameters ?5, ?6, ...
  std::vector<std::string> values;  // bound in order from ?5
  // The inner format puts the parameter number into the clause, so the clause needs one {}. The
  // number is taken before the value is stored: the first "side = ?{}" becomes " AND side = ?5",
  // the next clause gets ?6.
  void add(std::string_view clause, std::string value) {
    sql += fmt::format(" AND {}", fmt::format(fmt::runtime(clause), 5 + values.size()));
    values.push_back(std::move(value));
  }
  // Must follow the numbering of add(): values[k] belongs to ?(5 + k).
  void bind(Statement& st) const {
    for (std::size_t k = 0; k < values.size(); ++k) {
      st.bind_text(static_cast<int>(k) + 5, values[k]);
    }
  }
};

// Counts every row that passes the filter, without the paging limits. The filter's values stay at
// ?5 onwards although ?3 and ?4 do not occur here, as SQLite allows gaps between numbered
// parameters.
std::int64_t count_rows(sql::Connection& db, const Run& run, std::string_view kind,
                        const Filter& f) {
  Statement st(db,
               fmt::format("SELECT count(*) FROM \"{}\" WHERE {}{}", kind, run.where(kind), f.sql));
  run.bind(st);
  f.bind(st);
  st.step();
  return st.int64(0);
}

HttpResponse trades_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  const auto q = dash::trades_query(params, false);
  Filter f;
  if (q.order_book_id) f.add("order_book_id = ?{}", *q.order_book_id);
  if (q.side) f.add("side = ?{}", *q.side);
  // The offset counts among rows that already pass the filter and lie beyond `after`: after 100
  // with offset 20 skips the first 20 matches above id 100.
  Statement st(db,
               fmt::format("SELECT {} FROM trade_feeds WHERE {} AND id > ?3{} "
                           "ORDER BY id LIMIT ?4 OFFSET {}",
                           field_list("trade_feeds"), run.where("trade_feeds"), f.sql, q.offset));
  run.bind(st);
  st.bind(3, q.after);
  st.bind(4, q.limit);
  f.bind(st);
  StatementCursor rows(st);
  // The total is handed over as a function, so the extra count runs only if the answer calls for
  // it.
  return dash::trades_answer(name_of(run), q, rows,
                             [&] { return count_rows(db, run, "trade_feeds", f); });
}

HttpResponse logs_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  const auto q = dash::logs_query(params, false);
  Filter f;
  // Only the first 40 characters are searched, so a level's name further along in the message does
  // not match.
  if (q.level) f.add("instr(substr(text, 1, 40), ?{}) > 0", *q.level);
  // Filter keeps its values as text; the cast makes the tag a number again for the comparison.
  if (q.tag) f.add("log_tag = CAST(?{} AS INTEGER)", fmt::format("{}", *q.tag));
  // The C++ literal holds a single backslash, the escape character of the pattern in q.like.
  if (q.like) f.add("text LIKE ?{} ESCAPE '\\'", *q.like);
  // Reading downwards makes LIMIT 500 take the last 500 lines and not the first. A CSV answer
  // reads upwards even without `after`.
  Statement st(db, fmt::format("SELECT {} FROM log_feeds WHERE {} AND id > ?3 AND id < ?4{} "
                               "ORDER BY id {} LIMIT {}",
                               field_list("log_feeds"), run.where("log_feeds"), f.sql,
                               q.newest() && !q.csv ? "DESC" : "", q.limit));
  run.bind(st);
  // A negative bound means not given: `after` then becomes 0 and `before` the largest integer, so
  // the statement keeps one form for every case.
  st.bind(3, std::max<std::int64_t>(q.after, 0));
  st.bind(4, q.before >= 0 ? q.before : INT64_MAX);
  f.bind(st);
  StatementCursor rows(st);
  return dash::logs_answer(name_of(run), q, rows,
                           [&] { return count_rows(db, run, "log_feeds", f); });
}

// ---- compare ---------------------------------------------------------------------------

HttpResponse compare_reply(RunFileSet& files, const QueryParams& params) {
  const auto q = dash::compare_query(params, false);
  std::vector<dash::ComparedRun> runs;
  // Answers in the order of the request. An id that is unknown or shared throws out of the loop,
  // so there is no comparison with some runs left out.
  for (const auto& request : q.runs) {
    runs.push_back(one_run(
        files, request.backtest_id, request.algorithm_id, [](SqliteReads r, const Run& run) {
          dash::ComparedRun c;
          c.name = name_of(run);
          // Without the is_benchmark test, the benchmark's net values would be mixed into the
          // run's curve.
          Statement st(r.db, fmt::format("SELECT calendar_dt, unit_net_value FROM "
                                         "portfolio_feeds WHERE {} AND is_benchmark = 0 "
                                         "ORDER BY id",
                                         run.where("portfolio_feeds")));
          run.bind(st);
          while (st.step()) c.equity.emplace_back(st.value(0), st.value(1));
          c.facts = run_facts(r.db, run, r.results, r.logs);
          c.summary = read_summary(r.db, run);
          return c;
        }));
  }
  return dash::compare_answer(runs, q.csv);
}

// Runs a query in one read transaction, so all its statements see the same posts; a
// transaction that cannot start answers 500 (never a query outside one).
template <typename F>
HttpResponse guarded(sql::Connection& db, F&& f) {
  // The transaction starts inside dash::guarded so that its failure also becomes an answer, and it
  // ends only after f has built its response.
  return dash::guarded([&] {
    sql::ReadTransaction read(db);
    return f();
  });
}

// The same over several files, each read in its own transaction by RunFileSet.
template <typename F>
HttpResponse guarded(F&& f) {
  return dash::guarded(f);
}

// The strategy's source and settings of the run and its parameters.
HttpResponse strategy_reply(SqliteReads r, const Run& run) {
  // Stays empty without a results database or without a row for the run. Code and config are then
  // absent, while the parameters still come from the run's log.
  std::optional<ResultsRow> row;
  if (r.results) row = r.results->find(run.algorithm_id, run.backtest_id, true);
  const auto log = r.logs.read(r.db, run);
  return dash::strategy_answer(name_of(run), row ? row->code : std::nullopt,
                               row ? row->config : std::nullopt, log.params);
}

HttpResponse run_view(RunFileSet& files, std::string_view backtest_id, std::string_view view,
                      const QueryParams& params) {
  using Fn = HttpResponse (*)(sql::Connection&, const Run&, const QueryParams&);
  // Every view shares one signature, so a new one needs a reply function and an entry here; the
  // error text below lists the names separately.
  static constexpr std::array<std::pair<std::string_view, Fn>, 4> views = {{
      {"series", series_reply},
      {"positions", positions_reply},
      {"trades", trades_reply},
      {"logs", logs_reply},
  }};
  const auto it =
      std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.first == view; });
  // Tested before any file is read, so an unknown view is reported even if the backtest id is
  // unknown too.
  if (it == views.end()) {
    throw HttpError(404, fmt::format("unknown view '{}'; one of series, positions, trades, "
                                     "logs",
                                     valid_utf8(view)));
  }
  return one_run(files, backtest_id, text_param(params, "algorithm_id"),
                 [&](SqliteReads r, const Run& run) { return it->second(r.db, run, params); });
}

// Whether the backtest id names one run: throws HttpError 404 or 409 when not.
void find_one(RunFileSet& files, std::string_view backtest_id, const QueryParams& params) {
  // The 0 is only there because one_run collects a value for each match. What counts is whether
  // its check throws.
  one_run(files, backtest_id, text_param(params, "algorithm_id"),
          [](SqliteReads /*r*/, const Run& /*run*/) { return 0; });
}

HttpResponse strategy(RunFileSet& files, std::string_view backtest_id, const QueryParams& params) {
  // Comes before the lookup, so a stray parameter answers 400 even for an unknown run.
  dash::allow_only(params, {"algorithm_id"});
  return one_run(files, backtest_id, text_param(params, "algorithm_id"),
                 [](SqliteReads r, const Run& run) { return strategy_reply(r, run); });
}

}  // namespace

HttpResponse dashboard_runs(SqliteReads r, const QueryParams& params) {
  return guarded(r.db, [&] {
    dash::allow_only(params, {"format"});
    OneFile files(r);
    return runs_reply(files, dash::csv_wanted(params));
  });
}

// A view's own parameters are checked by its reply function, which runs only for a matching run:
// an unknown backtest id answers 404 even with a bad parameter.
HttpResponse dashboard_run_view(SqliteReads r, std::string_view backtest_id, std::string_view view,
                                const QueryParams& params) {
  return guarded(r.db, [&] {
    OneFile files(r);
    return run_view(files, backtest_id, view, params);
  });
}

// One transaction covers all the compared runs, so their curves show the same state of the
// database.
HttpResponse dashboard_compare(SqliteReads r, const QueryParams& params) {
  return guarded(r.db, [&] {
    OneFile files(r);
    return compare_reply(files, params);
  });
}

// Success is a default HttpResponse, of which only the status is used; a thrown 404 or 409 arrives
// as the status of the guard's answer.
int dashboard_run_status(SqliteReads r, std::string_view backtest_id, const QueryParams& params) {
  return guarded(r.db,
                 [&] {
                   OneFile files(r);
                   find_one(files, backtest_id, params);
                   return HttpResponse{};
                 })
      .status;
}

HttpResponse dashboard_strategy(SqliteReads r, std::string_view backtest_id,
                                const QueryParams& params) {
  return guarded(r.db, [&] {
    OneFile files(r);
    return strategy(files, backtest_id, params);
  });
}

// Each file has a transaction of its own, so the list may show different files at slightly
// different moments.
HttpResponse dashboard_runs(RunFileSet& files, const QueryParams& params) {
  return guarded([&] {
    dash::allow_only(params, {"format"});
    return runs_reply(files, dash::csv_wanted(params));
  });
}

HttpResponse dashboard_run_view(RunFileSet& files, std::string_view backtest_id,
                                std::string_view view, const QueryParams& params) {
  return guarded([&] { return run_view(files, backtest_id, view, params); });
}

// The files are read anew for each requested run, so unlike the single-file form the runs may come
// from different moments.
HttpResponse dashboard_compare(RunFileSet& files, const QueryParams& params) {
  return guarded([&] { return compare_reply(files, params); });
}

int dashboard_run_status(RunFileSet& files, std::string_view backtest_id,
                         const QueryParams& params) {
  return guarded([&] {
           find_one(files, backtest_id, params);
           return HttpResponse{};
         })
      .status;
}

HttpResponse dashboard_strategy(RunFileSet& files, std::string_view backtest_id,
                                const QueryParams& params) {
  return guarded([&] { return strategy(files, backtest_id, params); });
}

}  // namespace veltra_feedd
