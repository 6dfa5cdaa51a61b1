#include "feedd/dashboard_api.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <unordered_map>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/kinds.hpp"
#include "feedd/results_db.hpp"
#include "feedd/run_status.hpp"
#include "feedd/sql.hpp"
#include "feedd/sqlite_runs.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr const char* json_type = "application/json";
constexpr const char* csv_type = "text/csv; charset=utf-8";
// Rows of one kind in one series answer; a longer run is read in several ("more": true).
constexpr std::int64_t series_rows = 200000;

HttpResponse reply(int status, std::string_view content_type, std::string body) {
  return HttpResponse::with_type(status, content_type, std::move(body));
}

using sql::Statement;
using sql::Value;
using VT = sql::Value::Type;
using Run = SqliteRun;

void put_string(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

void put_key(Writer& w, std::string_view s) {
  w.Key(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// Non-finite reals as null, like the records API.
void put_value(Writer& w, const Value& v) {
  switch (v.type) {
    case VT::integer: w.Int64(v.i); break;
    case VT::real:
      if (std::isfinite(v.d)) {
        w.Double(v.d);
      } else {
        w.Null();
      }
      break;
    case VT::text: put_string(w, v.s); break;
    default: w.Null();
  }
}

std::string done(rapidjson::StringBuffer& buf) { return {buf.GetString(), buf.GetSize()}; }

// ---- CSV -------------------------------------------------------------------------------

void csv_cell(std::string& out, std::string_view s) {
  if (s.find_first_of(",\"\r\n") == std::string_view::npos) {
    out += s;
    return;
  }
  out += '"';
  for (char c : s) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

// A value as CSV text: empty for null and non-finite reals.
std::string plain(const Value& v) {
  if (v.type == VT::null || (v.type == VT::real && !std::isfinite(v.d))) return {};
  return v.text();
}

void csv_value(std::string& out, const Value& v) { csv_cell(out, plain(v)); }

void csv_row(std::string& out, const std::vector<std::string_view>& cells) {
  for (std::size_t c = 0; c < cells.size(); ++c) {
    if (c) out += ',';
    csv_cell(out, cells[c]);
  }
  out += "\r\n";
}

// ---- parameters ------------------------------------------------------------------------

void allow_only(const QueryParams& params, std::initializer_list<std::string_view> names) {
  for (const auto& [name, value] : params) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      std::string list;
      for (auto n : names) list += fmt::format("{}{}", list.empty() ? "" : ", ", n);
      throw HttpError(400, fmt::format("unknown query parameter '{}'; this query takes {}",
                                       valid_utf8(name), list));
    }
  }
}

std::optional<std::string> text_param(const QueryParams& params, std::string_view name) {
  const auto v = params.get(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::int64_t int_param(const QueryParams& params, std::string_view name, std::int64_t fallback,
                       std::int64_t lo, std::int64_t hi) {
  return params.int_param(name, fallback, lo, hi);
}

bool csv_wanted(const QueryParams& params) {
  const auto f = text_param(params, "format");
  if (!f || *f == "json") return false;
  if (*f == "csv") return true;
  throw HttpError(400,
                  fmt::format("query parameter format='{}' must be json or csv", valid_utf8(*f)));
}

std::vector<std::string> split(std::string_view text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    const auto end = text.find(sep, start);
    parts.emplace_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// ---- runs ------------------------------------------------------------------------------

std::size_t kind_index(std::string_view name) { return *find_kind(name); }

// The files of one database: the single file itself.
class OneFile final : public RunFileSet {
 public:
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
  std::vector<decltype(f(std::declval<SqliteReads>(), std::declval<const Run&>()))> found;
  std::vector<std::string> ids;
  files.read_files(backtest_id, [&](SqliteReads r) {
    for (const auto& run : find_runs(r.db, backtest_id, algorithm_id)) {
      const auto id = run.algorithm_id.text();
      if (std::find(ids.begin(), ids.end(), id) != ids.end()) continue;
      ids.push_back(id);
      found.push_back(f(r, run));
    }
  });
  if (found.empty()) {
    throw HttpError(404, algorithm_id
                             ? fmt::format("no run with backtest_id '{}' and "
                                           "algorithm_id '{}' in this database",
                                           valid_utf8(backtest_id), valid_utf8(*algorithm_id))
                             : fmt::format("no run with backtest_id '{}' in this "
                                           "database",
                                           valid_utf8(backtest_id)));
  }
  if (found.size() > 1) {
    throw HttpError(409, fmt::format("backtest_id '{}' belongs to the runs of algorithm_id {}; "
                                     "give algorithm_id",
                                     valid_utf8(backtest_id),
                                     valid_utf8(fmt::format("{}", fmt::join(ids, ", ")))));
  }
  return std::move(found.front());
}

bool is_live(const std::string& received) {
  const auto t = parse_received(received);
  return t && std::chrono::system_clock::now() - *t <= live_window;
}

// The latest values a summary shows, by name.
struct Summary {
  std::vector<std::pair<std::string_view, Value>> values;
};

constexpr std::array<std::string_view, 9> summary_risk = {"alpha",
                                                          "beta",
                                                          "sharpe",
                                                          "sortino",
                                                          "information_ratio",
                                                          "annual_volatility",
                                                          "max_drawdown",
                                                          "annual_tracking_error",
                                                          "annual_downside_risk"};
constexpr std::array<std::string_view, 4> summary_portfolio = {
    "total_returns", "annualized_returns", "unit_net_value", "total_value"};

Summary read_summary(sql::Connection& db, const Run& run) {
  Summary s;
  {
    std::string cols = "calendar_dt";
    for (auto c : summary_risk) cols += fmt::format(", \"{}\"", c);
    Statement st(db, fmt::format("SELECT {} FROM risk_feeds WHERE id = ?3", cols));
    st.bind(3, run.span("risk_feeds").ids.last);
    const bool row = run.span("risk_feeds").records > 0 && st.step();
    s.values.emplace_back("risk_dt", row ? st.value(0) : Value{});
    for (std::size_t c = 0; c < summary_risk.size(); ++c) {
      s.values.emplace_back(summary_risk[c], row ? st.value(static_cast<int>(c) + 1) : Value{});
    }
  }
  {
    std::string cols = "calendar_dt";
    for (auto c : summary_portfolio) cols += fmt::format(", \"{}\"", c);
    Statement st(db, fmt::format("SELECT {} FROM portfolio_feeds WHERE {} AND "
                                 "is_benchmark = 0 ORDER BY id DESC LIMIT 1",
                                 cols, run.where("portfolio_feeds")));
    run.bind(st);
    const bool row = st.step();
    s.values.emplace_back("portfolio_dt", row ? st.value(0) : Value{});
    for (std::size_t c = 0; c < summary_portfolio.size(); ++c) {
      s.values.emplace_back(summary_portfolio[c],
                            row ? st.value(static_cast<int>(c) + 1) : Value{});
    }
  }
  return s;
}

void put_summary(Writer& w, const Summary& s) {
  w.StartObject();
  for (const auto& [name, v] : s.values) {
    put_key(w, name);
    put_value(w, v);
  }
  w.EndObject();
}

void put_ids(Writer& w, const Run& run) {
  w.Key("algorithm_id");
  put_value(w, run.algorithm_id);
  w.Key("backtest_id");
  put_value(w, run.backtest_id);
}

// The first and last date-time over the kinds that have one.
std::pair<Value, Value> run_span(const Run& run) {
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

// A run of the list with what its row shows.
struct ListedRun {
  Run run;
  RunFacts facts;
  Summary summary;
};

HttpResponse runs_reply(RunFileSet& files, bool csv) {
  std::vector<ListedRun> runs;
  files.read_files(std::nullopt, [&](SqliteReads r) {
    r.logs.read_all(r.db);
    for (auto& run : all_runs(r.db)) {
      auto facts = run_facts(r.db, run, r.results, r.logs);
      auto summary = read_summary(r.db, run);
      runs.push_back({std::move(run), std::move(facts), std::move(summary)});
    }
  });
  std::stable_sort(runs.begin(), runs.end(), [](const ListedRun& a, const ListedRun& b) {
    const auto fa = run_span(a.run).first, fb = run_span(b.run).first;
    if ((fa.type == VT::null) != (fb.type == VT::null)) return fb.type == VT::null;
    return fa.s < fb.s;
  });
  const auto now = std::chrono::system_clock::now();
  if (csv) {
    std::string out;
    std::vector<std::string> head = {"algorithm_id", "backtest_id", "first_dt",         "last_dt",
                                     "days",         "records",     "last_received_at", "live"};
    for (const auto& k : kinds()) head.emplace_back(k.name);
    std::vector<std::string> sums;
    for (const auto& listed : runs) {
      for (const auto& [name, v] : listed.summary.values) {
        if (std::find(sums.begin(), sums.end(), name) == sums.end()) sums.emplace_back(name);
      }
      break;
    }
    head.insert(head.end(), sums.begin(), sums.end());
    for (const char* f : {"status", "comment", "started_at", "duration_s", "uuid", "exception"}) {
      head.emplace_back(f);
    }
    csv_row(out, {head.begin(), head.end()});
    for (std::size_t n = 0; n < runs.size(); ++n) {
      const auto& run = runs[n].run;
      const auto& f = runs[n].facts;
      const auto [first, last] = run_span(run);
      const auto& received = f.last_received;
      std::int64_t records = 0;
      for (const auto& k : run.kinds) records += k.records;
      std::vector<std::string> row = {run.algorithm_id.text(),
                                      run.backtest_id.text(),
                                      first.type == VT::null ? "" : first.text(),
                                      last.type == VT::null ? "" : last.text(),
                                      fmt::format("{}", run.span("risk_feeds").records),
                                      fmt::format("{}", records),
                                      received,
                                      is_live(received) ? "true" : "false"};
      for (const auto& k : run.kinds) row.push_back(fmt::format("{}", k.records));
      for (const auto& [name, v] : runs[n].summary.values) row.push_back(plain(v));
      row.emplace_back(status_name(run_status(f, now)));
      row.push_back(f.comment.value_or(""));
      const auto started = parse_received(f.first_received);
      const auto ended = parse_received(f.last_received);
      row.push_back(started ? f.first_received.substr(0, 19) : "");
      row.push_back(
          started && ended
              ? fmt::format("{}", std::chrono::duration<double>(*ended - *started).count())
              : "");
      row.push_back(f.uuid.value_or(""));
      row.push_back(f.exception.value_or(""));
      csv_row(out, {row.begin(), row.end()});
    }
    return reply(200, csv_type, std::move(out));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("runs");
  w.StartArray();
  for (std::size_t n = 0; n < runs.size(); ++n) {
    const auto& run = runs[n].run;
    w.StartObject();
    put_ids(w, run);
    const auto [first, last] = run_span(run);
    w.Key("first_dt");
    put_value(w, first);
    w.Key("last_dt");
    put_value(w, last);
    w.Key("days");
    w.Int64(run.span("risk_feeds").records);
    w.Key("counts");
    w.StartObject();
    std::int64_t records = 0;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      put_key(w, kinds()[k].name);
      w.Int64(run.kinds[k].records);
      records += run.kinds[k].records;
    }
    w.EndObject();
    w.Key("records");
    w.Int64(records);
    const auto& received = runs[n].facts.last_received;
    w.Key("last_received_at");
    put_string(w, received);
    w.Key("live");
    w.Bool(is_live(received));
    w.Key("summary");
    put_summary(w, runs[n].summary);
    write_run_fields(w, runs[n].facts, now);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- series ----------------------------------------------------------------------------

// Rows read column by column.
struct Columns {
  std::vector<std::string> names;
  std::vector<std::vector<Value>> cols;
  std::size_t rows() const { return cols.empty() ? 0 : cols[0].size(); }
  void add_row(Statement& st, const std::vector<int>& from) {
    for (std::size_t c = 0; c < from.size(); ++c) cols[c].push_back(st.value(from[c]));
  }
};

Columns make_columns(std::vector<std::string> names) {
  Columns c;
  c.cols.resize(names.size());
  c.names = std::move(names);
  return c;
}

void put_columns(Writer& w, const Columns& c) {
  w.StartObject();
  for (std::size_t k = 0; k < c.names.size(); ++k) {
    put_key(w, c.names[k]);
    w.StartArray();
    for (const auto& v : c.cols[k]) put_value(w, v);
    w.EndArray();
  }
  w.EndObject();
}

// The fields of a kind after the ids and its date-time.
std::vector<std::string> value_fields(std::string_view kind, std::string_view skip = {}) {
  std::vector<std::string> out;
  const auto& fields = kinds()[kind_index(kind)].fields;
  for (std::size_t f = 3; f < fields.size(); ++f) {
    if (fields[f] != skip) out.emplace_back(fields[f]);
  }
  return out;
}

struct Series {
  Columns risk, portfolio, benchmark, plots;
  std::array<std::int64_t, 3> next{};  // last ids read: risk, portfolio, plot
  bool more = false;
};

Series read_series(sql::Connection& db, const Run& run, std::array<std::int64_t, 3> after) {
  Series s;
  s.next = after;
  const auto read_kind = [&](std::string_view kind, std::int64_t from,
                             const std::vector<std::string>& fields, auto&& on_row) {
    std::string cols = "id, calendar_dt";
    for (const auto& f : fields) cols += fmt::format(", \"{}\"", f);
    Statement st(db, fmt::format("SELECT {} FROM \"{}\" WHERE {} AND id > ?3 "
                                 "ORDER BY id LIMIT ?4",
                                 cols, kind, run.where(kind)));
    run.bind(st);
    st.bind(3, from);
    st.bind(4, series_rows);
    std::int64_t rows = 0, last = from;
    while (st.step()) {
      ++rows;
      last = st.int64(0);
      on_row(st);
    }
    if (rows == series_rows) s.more = true;
    return last;
  };

  std::vector<std::string> names = {"id", "calendar_dt"};
  const auto risk_fields = value_fields("risk_feeds");
  names.insert(names.end(), risk_fields.begin(), risk_fields.end());
  s.risk = make_columns(names);
  std::vector<int> all(names.size());
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = static_cast<int>(c);
  s.next[0] = read_kind("risk_feeds", after[0], risk_fields,
                        [&](Statement& st) { s.risk.add_row(st, all); });

  // is_benchmark picks the table a row goes to and is not repeated in it.
  auto pf = value_fields("portfolio_feeds", "is_benchmark");
  std::vector<std::string> read_fields = {"is_benchmark"};
  read_fields.insert(read_fields.end(), pf.begin(), pf.end());
  names = {"id", "calendar_dt"};
  names.insert(names.end(), pf.begin(), pf.end());
  s.portfolio = make_columns(names);
  s.benchmark = make_columns(names);
  std::vector<int> from = {0, 1};
  for (std::size_t c = 0; c < pf.size(); ++c) from.push_back(static_cast<int>(c) + 3);
  s.next[1] = read_kind("portfolio_feeds", after[1], read_fields, [&](Statement& st) {
    (st.int64(2) == 1 ? s.benchmark : s.portfolio).add_row(st, from);
  });

  s.plots = make_columns({"id", "calendar_dt", "series_name", "value"});
  const std::vector<int> plot_cols = {0, 1, 2, 3};
  s.next[2] = read_kind("plot_feeds", after[2], {"series_name", "value"},
                        [&](Statement& st) { s.plots.add_row(st, plot_cols); });
  return s;
}

std::array<std::int64_t, 3> parse_cursor(const QueryParams& params) {
  std::array<std::int64_t, 3> after{};
  const auto text = text_param(params, "after");
  if (!text) return after;
  const auto parts = split(*text, ',');
  bool ok = parts.size() == 3;
  for (std::size_t k = 0; ok && k < 3; ++k) {
    const auto* b = parts[k].data();
    const auto* e = b + parts[k].size();
    const auto r = std::from_chars(b, e, after[k]);
    ok = !parts[k].empty() && r.ec == std::errc{} && r.ptr == e && after[k] >= 0;
  }
  if (!ok) {
    throw HttpError(400, fmt::format("query parameter after='{}' must be three row ids "
                                     "RISK,PORTFOLIO,PLOT as given by \"next\"",
                                     valid_utf8(*text)));
  }
  return after;
}

// One row per date-time: portfolio values, the benchmark's, risk values, then each plot.
std::string series_csv(const Series& s) {
  std::vector<std::string> dts;
  std::unordered_map<std::string, std::size_t> row_of;
  const auto row = [&](const Value& dt) {
    const auto key = dt.text();
    const auto [it, fresh] = row_of.emplace(key, dts.size());
    if (fresh) dts.push_back(key);
    return it->second;
  };
  std::vector<std::string> head = {"calendar_dt"};
  std::vector<std::vector<std::string>> cells;  // [column][row]
  const auto add_table = [&](const Columns& c, std::string_view prefix) {
    for (std::size_t k = 2; k < c.names.size(); ++k) {
      head.push_back(fmt::format("{}{}", prefix, c.names[k]));
      cells.emplace_back();
      auto& col = cells.back();
      for (std::size_t r = 0; r < c.rows(); ++r) {
        const auto at = row(c.cols[1][r]);
        if (col.size() <= at) col.resize(at + 1);
        col[at].clear();
        csv_value(col[at], c.cols[k][r]);
      }
    }
  };
  add_table(s.portfolio, "");
  add_table(s.benchmark, "benchmark_");
  add_table(s.risk, "");
  std::vector<std::string> plot_names;
  for (std::size_t r = 0; r < s.plots.rows(); ++r) {
    const auto name = s.plots.cols[2][r].text();
    auto it = std::find(plot_names.begin(), plot_names.end(), name);
    if (it == plot_names.end()) {
      plot_names.push_back(name);
      head.push_back("plot:" + name);
      cells.emplace_back();
      it = std::prev(plot_names.end());
    }
    auto& col =
        cells[cells.size() - plot_names.size() + static_cast<std::size_t>(it - plot_names.begin())];
    const auto at = row(s.plots.cols[1][r]);
    if (col.size() <= at) col.resize(at + 1);
    col[at].clear();
    csv_value(col[at], s.plots.cols[3][r]);
  }
  std::vector<std::size_t> order(dts.size());
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dts[a] < dts[b]; });
  std::string out;
  csv_row(out, {head.begin(), head.end()});
  for (const auto r : order) {
    csv_cell(out, dts[r]);
    for (const auto& col : cells) {
      out += ',';
      if (r < col.size()) out += col[r];  // already CSV text
    }
    out += "\r\n";
  }
  return out;
}

HttpResponse series_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  allow_only(params, {"algorithm_id", "after", "format"});
  const bool csv = csv_wanted(params);
  const auto s = read_series(db, run, parse_cursor(params));
  if (csv) return reply(200, csv_type, series_csv(s));
  const auto received = last_received(db, run);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("live");
  w.Bool(is_live(received));
  w.Key("last_received_at");
  put_string(w, received);
  w.Key("next");
  put_string(w, fmt::format("{},{},{}", s.next[0], s.next[1], s.next[2]));
  w.Key("more");
  w.Bool(s.more);
  w.Key("risk");
  put_columns(w, s.risk);
  w.Key("portfolio");
  put_columns(w, s.portfolio);
  w.Key("benchmark");
  put_columns(w, s.benchmark);
  w.Key("plots");
  put_columns(w, s.plots);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- tables: positions, trades, logs ---------------------------------------------------

// Writes the rows of a statement whose columns are id and then `fields`.
std::string rows_csv(Statement& st, std::span<const std::string_view> fields) {
  std::string out;
  std::vector<std::string_view> head = {"id"};
  head.insert(head.end(), fields.begin(), fields.end());
  csv_row(out, head);
  const int n = static_cast<int>(head.size());
  while (st.step()) {
    for (int c = 0; c < n; ++c) {
      if (c) out += ',';
      csv_value(out, st.value(c));
    }
    out += "\r\n";
  }
  return out;
}

void put_rows(Writer& w, Statement& st, std::span<const std::string_view> fields, int boolean_field,
              bool reverse = false) {
  std::vector<std::string> rows;  // JSON text of each row, for a reversed order
  const auto write_row = [&](Writer& out) {
    out.StartObject();
    out.Key("id");
    out.Int64(st.int64(0));
    for (std::size_t f = 0; f < fields.size(); ++f) {
      put_key(out, fields[f]);
      const auto v = st.value(static_cast<int>(f) + 1);
      if (static_cast<int>(f) == boolean_field && v.type == VT::integer && (v.i == 0 || v.i == 1)) {
        out.Bool(v.i == 1);
      } else {
        put_value(out, v);
      }
    }
    out.EndObject();
  };
  w.StartArray();
  while (st.step()) {
    if (!reverse) {
      write_row(w);
      continue;
    }
    rapidjson::StringBuffer one;
    Writer ow(one);
    write_row(ow);
    rows.push_back(done(one));
  }
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    w.RawValue(it->data(), it->size(), rapidjson::kObjectType);
  }
  w.EndArray();
}

std::string field_list(std::string_view kind) {
  std::string cols = "id";
  for (auto f : kinds()[kind_index(kind)].fields) cols += fmt::format(", \"{}\"", f);
  return cols;
}

bool is_day(std::string_view d) {
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (d[i] < '0' || d[i] > '9') return false;
  }
  // A day of the calendar: 2016-02-30 is not one.
  const auto num = [&](std::size_t at, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = at; i < at + n; ++i) v = v * 10 + static_cast<unsigned>(d[i] - '0');
    return v;
  };
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(num(0, 4))),
                                     std::chrono::month(num(5, 2)), std::chrono::day(num(8, 2)))
      .ok();
}

HttpResponse positions_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  allow_only(params, {"algorithm_id", "day", "format"});
  const bool csv = csv_wanted(params);
  auto day = text_param(params, "day");
  if (day && !is_day(*day)) {
    throw HttpError(
        400, fmt::format("query parameter day='{}' must be a date YYYY-MM-DD", valid_utf8(*day)));
  }
  if (!day) {  // the last day with positions
    Statement st(db, fmt::format("SELECT max(calendar_dt) FROM position_feeds "
                                 "WHERE {}",
                                 run.where()));
    run.bind(st);
    if (st.step() && st.value(0).type == VT::text) {
      day = st.value(0).s.substr(0, 10);
    }
  }
  const auto& kind = kinds()[kind_index("position_feeds")];
  // A day's date-times sort between "YYYY-MM-DD" and "YYYY-MM-DD" followed by DEL.
  Statement st(db, fmt::format("SELECT {} FROM position_feeds WHERE {} AND "
                               "calendar_dt >= ?3 AND calendar_dt < ?4 ORDER BY id",
                               field_list("position_feeds"), run.where()));
  run.bind(st);
  const std::string lo = day.value_or(""), hi = lo + "\x7f";
  st.bind_text(3, lo).bind_text(4, hi);
  if (!day) st.bind_null(3);  // no positions at all: no rows
  if (csv) return reply(200, csv_type, rows_csv(st, kind.fields));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("day");
  if (day) {
    put_string(w, *day);
  } else {
    w.Null();
  }
  w.Key("records");
  put_rows(w, st, kind.fields, kind.boolean_field);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// A filtered, paged table of one kind: WHERE run AND extra, with the values bound from ?5.
struct Filter {
  std::string sql;                  // " AND ..." with parameters ?5, ?6, ...
  std::vector<std::string> values;  // bound in order from ?5
  void add(std::string_view clause, std::string value) {
    sql += fmt::format(" AND {}", fmt::format(fmt::runtime(clause), 5 + values.size()));
    values.push_back(std::move(value));
  }
  void bind(Statement& st) const {
    for (std::size_t k = 0; k < values.size(); ++k) {
      st.bind_text(static_cast<int>(k) + 5, values[k]);
    }
  }
};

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
  allow_only(params,
             {"algorithm_id", "after", "offset", "limit", "order_book_id", "side", "format"});
  const bool csv = csv_wanted(params);
  const auto after = int_param(params, "after", 0, 0, INT64_MAX);
  const auto offset = int_param(params, "offset", 0, 0, INT64_MAX);
  // A CSV download is the whole filtered table unless a limit is given.
  const auto limit = int_param(params, "limit", csv ? INT64_MAX : 100, 1, csv ? INT64_MAX : 1000);
  Filter f;
  if (const auto id = text_param(params, "order_book_id"); id && !id->empty()) {
    f.add("order_book_id = ?{}", *id);
  }
  if (const auto side = text_param(params, "side"); side && !side->empty()) {
    f.add("side = ?{}", *side);
  }
  const auto& kind = kinds()[kind_index("trade_feeds")];
  Statement st(db, fmt::format("SELECT {} FROM trade_feeds WHERE {} AND id > ?3{} "
                               "ORDER BY id LIMIT ?4 OFFSET {}",
                               field_list("trade_feeds"), run.where("trade_feeds"), f.sql, offset));
  run.bind(st);
  st.bind(3, after);
  st.bind(4, limit);
  f.bind(st);
  if (csv) return reply(200, csv_type, rows_csv(st, kind.fields));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("total");
  w.Int64(count_rows(db, run, "trade_feeds", f));
  w.Key("offset");
  w.Int64(offset);
  w.Key("records");
  put_rows(w, st, kind.fields, kind.boolean_field);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

HttpResponse logs_reply(sql::Connection& db, const Run& run, const QueryParams& params) {
  allow_only(params, {"algorithm_id", "after", "before", "limit", "level", "tag", "q", "format"});
  const bool csv = csv_wanted(params);
  const auto after = int_param(params, "after", -1, 0, INT64_MAX);
  const auto before = int_param(params, "before", -1, 1, INT64_MAX);
  if (after >= 0 && before >= 0) {
    throw HttpError(400, "query parameters after and before exclude each other");
  }
  const auto limit = int_param(params, "limit", csv ? INT64_MAX : 500, 1, csv ? INT64_MAX : 5000);
  Filter f;
  if (auto level = text_param(params, "level"); level && !level->empty()) {
    const bool word = std::all_of(level->begin(), level->end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (!word) {
      throw HttpError(400, fmt::format("query parameter level='{}' must be a level word such "
                                       "as INFO or WARNING",
                                       valid_utf8(*level)));
    }
    std::transform(level->begin(), level->end(), level->begin(),
                   [](char c) { return static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c); });
    // A line is "DATE-TIME LEVEL message": the word is among the first ones.
    f.add("instr(substr(text, 1, 40), ?{}) > 0", fmt::format(" {} ", *level));
  }
  if (const auto tag = text_param(params, "tag"); tag && !tag->empty()) {
    const auto t = int_param(params, "tag", 0, 0, INT64_MAX);
    f.add("log_tag = CAST(?{} AS INTEGER)", fmt::format("{}", t));
  }
  if (const auto q = text_param(params, "q"); q && !q->empty()) {
    std::string pattern = "%";
    for (char c : *q) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    f.add("text LIKE ?{} ESCAPE '\\'", pattern);
  }
  // Without after: the newest lines (before the given id), answered oldest first.
  const bool newest = after < 0;
  const auto& kind = kinds()[kind_index("log_feeds")];
  Statement st(db, fmt::format("SELECT {} FROM log_feeds WHERE {} AND id > ?3 AND id < ?4{} "
                               "ORDER BY id {} LIMIT {}",
                               field_list("log_feeds"), run.where("log_feeds"), f.sql,
                               newest && !csv ? "DESC" : "", limit));
  run.bind(st);
  st.bind(3, std::max<std::int64_t>(after, 0));
  st.bind(4, before >= 0 ? before : INT64_MAX);
  f.bind(st);
  if (csv) return reply(200, csv_type, rows_csv(st, kind.fields));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("total");
  w.Int64(count_rows(db, run, "log_feeds", f));
  w.Key("records");
  put_rows(w, st, kind.fields, kind.boolean_field, newest);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- compare ---------------------------------------------------------------------------

// A run of a comparison with what it shows.
struct ComparedRun {
  Run run;
  Columns equity;
  bool live;
  Summary summary;
  RunFacts facts;
};

HttpResponse compare_reply(RunFileSet& files, const QueryParams& params) {
  allow_only(params, {"runs", "algorithm_ids", "format"});
  const bool csv = csv_wanted(params);
  const auto list = text_param(params, "runs");
  if (!list || list->empty()) {
    throw HttpError(400, "query parameter runs is missing: give backtest ids, e.g. runs=17,18");
  }
  const auto ids = split(*list, ',');
  if (ids.size() > 20 || std::any_of(ids.begin(), ids.end(), [](auto& s) { return s.empty(); })) {
    throw HttpError(400, fmt::format("query parameter runs='{}' must be 1 to 20 backtest ids "
                                     "separated by commas",
                                     valid_utf8(*list)));
  }
  std::vector<std::string> algs(ids.size());
  if (const auto a = text_param(params, "algorithm_ids")) {
    algs = split(*a, ',');
    if (algs.size() != ids.size()) {
      throw HttpError(400, fmt::format("query parameter algorithm_ids='{}' must have one entry "
                                       "(possibly empty) per run",
                                       valid_utf8(*a)));
    }
  }
  std::vector<ComparedRun> runs;
  for (std::size_t k = 0; k < ids.size(); ++k) {
    const auto alg = algs[k].empty() ? std::nullopt : std::optional<std::string>(algs[k]);
    runs.push_back(one_run(files, ids[k], alg, [](SqliteReads r, const Run& run) {
      auto c = make_columns({"calendar_dt", "unit_net_value"});
      Statement st(r.db, fmt::format("SELECT calendar_dt, unit_net_value FROM "
                                     "portfolio_feeds WHERE {} AND is_benchmark = 0 "
                                     "ORDER BY id",
                                     run.where("portfolio_feeds")));
      run.bind(st);
      while (st.step()) c.add_row(st, {0, 1});
      auto facts = run_facts(r.db, run, r.results, r.logs);
      const bool live = is_live(facts.last_received);
      return ComparedRun{run, std::move(c), live, read_summary(r.db, run), std::move(facts)};
    }));
  }
  if (csv) {
    std::string out;
    // One column of unit net values per run, by date-time.
    std::vector<std::string> head = {"calendar_dt"};
    std::map<std::string, std::vector<std::string>> rows;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      head.push_back(fmt::format("unit_net_value:{}", runs[k].run.backtest_id.text()));
      const auto& equity = runs[k].equity;
      for (std::size_t r = 0; r < equity.rows(); ++r) {
        auto& row = rows[equity.cols[0][r].text()];
        row.resize(runs.size());
        row[k].clear();
        csv_value(row[k], equity.cols[1][r]);
      }
    }
    csv_row(out, {head.begin(), head.end()});
    for (auto& [dt, cells] : rows) {
      csv_cell(out, dt);
      cells.resize(runs.size());
      for (const auto& c : cells) out += "," + c;
      out += "\r\n";
    }
    return reply(200, csv_type, std::move(out));
  }
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("runs");
  w.StartArray();
  for (std::size_t k = 0; k < runs.size(); ++k) {
    w.StartObject();
    put_ids(w, runs[k].run);
    w.Key("live");
    w.Bool(runs[k].live);
    w.Key("summary");
    put_summary(w, runs[k].summary);
    w.Key("equity");
    put_columns(w, runs[k].equity);
    write_run_fields(w, runs[k].facts, std::chrono::system_clock::now());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return reply(200, json_type, done(buf));
}

HttpResponse error_reply(int status, std::string_view what) {
  return HttpResponse::error(status, what);
}

// Runs a query in one read transaction, so all its statements see the same posts; a
// transaction that cannot start answers 500 (never a query outside one).
template <typename F>
HttpResponse guarded(sql::Connection& db, F&& f) {
  try {
    sql::ReadTransaction read(db);
    return f();
  } catch (const HttpError& e) {
    return error_reply(e.status, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

// The same over several files, each read in its own transaction by RunFileSet.
template <typename F>
HttpResponse guarded(F&& f) {
  try {
    return f();
  } catch (const HttpError& e) {
    return error_reply(e.status, e.what());
  } catch (const std::exception& e) {
    return error_reply(500, e.what());
  }
}

// The strategy's source and settings of the run and its parameters.
HttpResponse strategy_reply(SqliteReads r, const Run& run) {
  std::optional<ResultsRow> row;
  if (r.results) row = r.results->find(run.algorithm_id, run.backtest_id, true);
  const auto log = r.logs.read(r.db, run);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  const auto text_or_null = [&](const char* key, const std::optional<std::string>& t) {
    w.Key(key);
    if (t) {
      put_string(w, *t);
    } else {
      w.Null();
    }
  };
  text_or_null("code", row ? row->code : std::nullopt);
  text_or_null("config", row ? row->config : std::nullopt);
  w.Key("params");
  const std::string params = log.params.value_or("{}");
  w.RawValue(params.data(), params.size(), rapidjson::kObjectType);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

HttpResponse run_view(RunFileSet& files, std::string_view backtest_id, std::string_view view,
                      const QueryParams& params) {
  using Fn = HttpResponse (*)(sql::Connection&, const Run&, const QueryParams&);
  static constexpr std::array<std::pair<std::string_view, Fn>, 4> views = {{
      {"series", series_reply},
      {"positions", positions_reply},
      {"trades", trades_reply},
      {"logs", logs_reply},
  }};
  const auto it =
      std::find_if(views.begin(), views.end(), [&](const auto& v) { return v.first == view; });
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
  one_run(files, backtest_id, text_param(params, "algorithm_id"),
          [](SqliteReads /*r*/, const Run& /*run*/) { return 0; });
}

HttpResponse strategy(RunFileSet& files, std::string_view backtest_id, const QueryParams& params) {
  allow_only(params, {"algorithm_id"});
  return one_run(files, backtest_id, text_param(params, "algorithm_id"),
                 [](SqliteReads r, const Run& run) { return strategy_reply(r, run); });
}

}  // namespace

HttpResponse dashboard_runs(SqliteReads r, const QueryParams& params) {
  return guarded(r.db, [&] {
    allow_only(params, {"format"});
    OneFile files(r);
    return runs_reply(files, csv_wanted(params));
  });
}

HttpResponse dashboard_run_view(SqliteReads r, std::string_view backtest_id, std::string_view view,
                                const QueryParams& params) {
  return guarded(r.db, [&] {
    OneFile files(r);
    return run_view(files, backtest_id, view, params);
  });
}

HttpResponse dashboard_compare(SqliteReads r, const QueryParams& params) {
  return guarded(r.db, [&] {
    OneFile files(r);
    return compare_reply(files, params);
  });
}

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

HttpResponse dashboard_runs(RunFileSet& files, const QueryParams& params) {
  return guarded([&] {
    allow_only(params, {"format"});
    return runs_reply(files, csv_wanted(params));
  });
}

HttpResponse dashboard_run_view(RunFileSet& files, std::string_view backtest_id,
                                std::string_view view, const QueryParams& params) {
  return guarded([&] { return run_view(files, backtest_id, view, params); });
}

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
