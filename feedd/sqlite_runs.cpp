/*
 * Gathers the runs table's rows, one per run and kind, into SqliteRun objects and writes them out
 * as a JSON list. all_runs() reads the whole table in one pass, while find_runs() first picks the
 * ids that match and then reads the spans of each run it keeps. The row ids in those spans lead
 * straight to the rows holding the receive times, and run_facts() adds the log facts and the
 * results row. Nothing here locks or opens a transaction, so a caller that needs one consistent
 * moment must hold a ReadTransaction around the calls.
 */
#include "feedd/sqlite_runs.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <chrono>
#include <cmath>

#include "feedd/results_db.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

void write_value(Writer& w, const sql::Value& v) {
  switch (v.type) {
    case sql::Value::Type::integer: w.Int64(v.i); break;
    case sql::Value::Type::real:
      // JSON has no infinity or NaN, and the writer's Double() refuses them, which would leave the
      // key without a value.
      if (std::isfinite(v.d)) {
        w.Double(v.d);
      } else {
        w.Null();
      }
      break;
    case sql::Value::Type::text:
      w.String(v.s.data(), static_cast<rapidjson::SizeType>(v.s.size()));
      break;
    default: w.Null();
  }
}

// Expects five columns from `col` on, in this order: records, first_dt, last_dt, first_id,
// last_id. Both SELECTs that feed it must keep that order.
void read_span(const sql::Statement& st, int col, KindSpan& k) {
  k.records += st.int64(col);
  k.first_dt = st.value(col + 1);
  k.last_dt = st.value(col + 2);
  k.ids = {st.int64(col + 3), st.int64(col + 4)};
}

// The receive time of the run's row at `id` of each kind; the least or the greatest.
std::string received(sql::Connection& db, const SqliteRun& run, bool newest) {
  std::string out;
  for (std::size_t k = 0; k < kinds().size(); ++k) {
    const auto& span = run.kinds[k];
    if (span.records == 0) continue;
    auto st = db.cached(
        fmt::format("SELECT received_at FROM {} WHERE id = ?1", sql::quoted(kinds()[k].name)));
    // Only the end rows of the span are looked up: with ids 10 to 25, row 25 for the newest and
    // row 10 for the first.
    st->bind(1, newest ? span.ids.last : span.ids.first);
    if (!st->step() || st->is_null(0)) continue;
    const auto t = st->text(0);
    // Times are compared as text, so this relies on their byte order being their time order. `t`
    // points into the statement's row and is copied before the cached handle resets it at the end
    // of the pass.
    if (out.empty() || (newest ? t > out : t < out)) out = t;
  }
  return out;
}

}  // namespace

std::string SqliteRun::where() const {
  // "= NULL" is never true in SQL, hence the IS NULL form. That form has no ?2, so bind() must
  // make the same choice: binding a parameter the statement lacks throws.
  return algorithm_id.is_null() ? "backtest_id = ?1 AND algorithm_id IS NULL"
                                : "backtest_id = ?1 AND algorithm_id = ?2";
}

std::string SqliteRun::where(std::string_view kind) const {
  return fmt::format("{} AND {}", where(), span(kind).ids.clause());
}

void SqliteRun::bind(sql::Statement& st) const {
  st.bind(1, backtest_id);
  if (!algorithm_id.is_null()) st.bind(2, algorithm_id);
}

// `kind` must be a name find_kind() knows, since its result is dereferenced without a check.
const KindSpan& SqliteRun::span(std::string_view kind) const { return kinds.at(*find_kind(kind)); }

std::pair<sql::Value, sql::Value> SqliteRun::dt_span() const {
  sql::Value first, last;
  for (const auto& k : kinds) {
    // NULL sorts below every other value, so without these tests a kind lacking date-times would
    // win the minimum. If no kind has one, both ends stay NULL.
    if (!k.first_dt.is_null() && (first.is_null() || k.first_dt < first)) first = k.first_dt;
    if (!k.last_dt.is_null() && (last.is_null() || last < k.last_dt)) last = k.last_dt;
  }
  return {first, last};
}

std::int64_t SqliteRun::records() const {
  std::int64_t n = 0;
  for (const auto& k : kinds) n += k.records;
  return n;
}

std::vector<SqliteRun> all_runs(sql::Connection& db) {
  std::vector<SqliteRun> runs;
  std::map<std::pair<sql::Value, sql::Value>, std::size_t> index;
  sql::Statement st(db,
                    "SELECT algorithm_id, backtest_id, kind, records, first_dt, last_dt, "
                    "first_id, last_id FROM runs ORDER BY rowid");
  while (st.step()) {
    const auto kind = find_kind(st.text(2));
    if (!kind) continue;  // a row this server did not write
    auto key = std::make_pair(st.value(0), st.value(1));
    // The map holds positions in `runs`, not pointers, because push_back may move the elements.
    // try_emplace copies the key, so its parts can still be moved into the new run below.
    auto [it, fresh] = index.try_emplace(key, runs.size());
    if (fresh) runs.push_back(SqliteRun{std::move(key.first), std::move(key.second), {}});
    read_span(st, 3, runs[it->second].kinds[*kind]);
  }
  return runs;
}

std::vector<SqliteRun> find_runs(sql::Connection& db, std::string_view backtest_id,
                                 const std::optional<std::string>& algorithm_id) {
  sql::Statement st(db, "SELECT DISTINCT algorithm_id, backtest_id FROM runs WHERE " +
                            sql::RunIdMatch::clause("backtest_id", 1) + " ORDER BY rowid");
  // The temporary may go at once: bind() has SQLite copy the text.
  sql::RunIdMatch(backtest_id).bind(st, 1);
  std::vector<SqliteRun> found;
  while (st.step()) {
    SqliteRun run{st.value(0), st.value(1), {}};
    if (algorithm_id && run.algorithm_id.text() != *algorithm_id) continue;
    // A request for 17 can find both the integer 17 and the text "17" under one algorithm id; the
    // one stored first is kept.
    const bool seen = std::any_of(found.begin(), found.end(), [&](const SqliteRun& f) {
      return f.algorithm_id.text() == run.algorithm_id.text();
    });
    if (!seen) found.push_back(std::move(run));
  }
  for (auto& run : found) {
    sql::Statement spans(db,
                         "SELECT kind, records, first_dt, last_dt, first_id, last_id FROM runs "
                         "WHERE " +
                             run.where());
    // Binds the ids with their stored types, so the spans read here belong to the kept run and not
    // to its namesake of another type.
    run.bind(spans);
    while (spans.step()) {
      if (const auto kind = find_kind(spans.text(0))) read_span(spans, 1, run.kinds[*kind]);
    }
  }
  return found;
}

std::string first_received(sql::Connection& db, const SqliteRun& run) {
  return received(db, run, false);
}

std::string last_received(sql::Connection& db, const SqliteRun& run) {
  return received(db, run, true);
}

RunLogFacts::Entry RunLogFacts::read(sql::Connection& db, const SqliteRun& run) {
  // Once read_all() has run, a run absent from the map simply has no facts; no query is made for
  // it.
  if (_all) {
    const auto it = _all->find({run.algorithm_id, run.backtest_id});
    return it == _all->end() ? Entry{} : it->second;
  }
  sql::Statement st(db,
                    "SELECT completed, params FROM run_log_facts "
                    "WHERE backtest_id = ?1 AND algorithm_id IS ?2");
  // IS also matches NULL with NULL, so ?2 is bound even for a missing algorithm id, unlike in
  // SqliteRun::where().
  st.bind(1, run.backtest_id).bind(2, run.algorithm_id);
  Entry e;
  if (st.step()) {
    e.completed = st.int64(0) != 0;
    if (!st.is_null(1)) e.params = std::string(st.text(1));
  }
  return e;
}

void RunLogFacts::read_all(sql::Connection& db) {
  // Drops what an earlier call loaded. Facts stored later stay unseen until the next read_all() or
  // forget_all().
  _all.emplace();
  sql::Statement st(db, "SELECT algorithm_id, backtest_id, completed, params FROM run_log_facts");
  while (st.step()) {
    auto& e = (*_all)[{st.value(0), st.value(1)}];
    e.completed = st.int64(2) != 0;
    if (!st.is_null(3)) e.params = std::string(st.text(3));
  }
}

RunFacts run_facts(sql::Connection& db, const SqliteRun& run, ResultsDb* results,
                   RunLogFacts& logs) {
  RunFacts f;
  if (results) {
    if (auto row = results->find(run.algorithm_id, run.backtest_id, false)) {
      f.has_row = true;
      f.comment = std::move(row->comment);
      f.exception = std::move(row->exception);
      f.uuid = std::move(row->uuid);
    }
  }
  const auto log = logs.read(db, run);
  f.completed_log = log.completed;
  f.params = log.params;
  f.first_received = first_received(db, run);
  f.last_received = last_received(db, run);
  return f;
}

std::vector<RunEntry> run_entries(sql::Connection& db, ResultsDb* results) {
  std::vector<RunEntry> out;
  auto runs = all_runs(db);
  RunLogFacts logs;
  // One query for the whole list; without it run_facts() would query run_log_facts once per run.
  logs.read_all(db);
  out.reserve(runs.size());
  for (auto& run : runs) {
    // Must come before the push_back, which moves `run` away.
    auto facts = run_facts(db, run, results, logs);
    out.push_back({std::move(run), std::move(facts)});
  }
  return out;
}

std::string runs_list_json(std::vector<RunEntry> runs) {
  // Taken once, so that every run of the list is judged against the same time.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::pair<sql::Value, sql::Value>> spans;
  spans.reserve(runs.size());
  for (const auto& e : runs) spans.push_back(e.run.dt_span());
  // Positions are sorted instead of the runs, so that spans[k] keeps belonging to runs[k].
  std::vector<std::size_t> order(runs.size());
  for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    const bool an = spans[a].first.is_null(), bn = spans[b].first.is_null();
    // With exactly one date missing, `a` goes first when it is `b` that lacks one, which puts runs
    // without a date-time last.
    if (an != bn) return bn;
    if (spans[a].first < spans[b].first) return true;
    if (spans[b].first < spans[a].first) return false;
    const auto& x = runs[a].run;
    const auto& y = runs[b].run;
    if (x.algorithm_id < y.algorithm_id) return true;
    if (y.algorithm_id < x.algorithm_id) return false;
    return x.backtest_id < y.backtest_id;
  });
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("runs");
  w.StartArray();
  for (const auto k : order) {
    const auto& run = runs[k].run;
    w.StartObject();
    w.Key("algorithm_id");
    write_value(w, run.algorithm_id);
    w.Key("backtest_id");
    write_value(w, run.backtest_id);
    w.Key("first_dt");
    write_value(w, spans[k].first);
    w.Key("last_dt");
    write_value(w, spans[k].second);
    w.Key("counts");
    w.StartObject();
    for (std::size_t j = 0; j < kinds().size(); ++j) {
      w.Key(kinds()[j].name.data(), static_cast<rapidjson::SizeType>(kinds()[j].name.size()));
      w.Int64(run.kinds[j].records);
    }
    w.EndObject();
    w.Key("records");
    w.Int64(run.records());
    write_run_fields(w, runs[k].facts, now);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace veltra_feedd
