/*
 * Turns query parameters into checked query structs, and rows of the store into the JSON or CSV
 * bodies of the dashboard's answers. The parsing functions refuse unknown names and bad values
 * with HttpError 400; the answer functions then format what the caller has read for that query,
 * through a Cursor, a KindReader or plain structs. The code opens no database itself: totals and
 * the last reception time arrive as callbacks where they cost a query of their own, and these are
 * called on the JSON path alone. A body is built completely in memory before it is returned.
 * Nothing mutable is kept here between calls.
 */
#include "feedd/dashboard_answers.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <map>
#include <unordered_map>

#include "feedd/text.hpp"

namespace veltra_feedd::dash {
namespace {

using sql::Value;
using VT = sql::Value::Type;

constexpr const char* json_type = "application/json";
constexpr const char* csv_type = "text/csv; charset=utf-8";
// Rows of one kind in one series answer; a longer run is read in several ("more": true).
constexpr std::int64_t series_rows = 200000;

HttpResponse reply(int status, std::string_view content_type, std::string body) {
  return HttpResponse::with_type(status, content_type, std::move(body));
}

// The length is passed along because a string_view need not end in a NUL, and a NUL inside the
// text must not cut it short.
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
      // JSON has no notation for NaN or infinity; writing null keeps the value's place, so arrays
      // written side by side stay aligned.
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
  // Text is quoted only if it holds a comma, a quote, CR or LF, and a quote inside is doubled:
  // a"b,c becomes "a""b,c". Other text is appended as it stands.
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

void allow_names(const QueryParams& params, const std::vector<std::string_view>& names) {
  // Stops at the first name that is not in the list. A misspelt filter thus gives an error that
  // names the accepted ones, instead of an answer that silently ignores it.
  for (const auto& [name, value] : params) {
    if (std::find(names.begin(), names.end(), name) == names.end()) {
      std::string list;
      for (auto n : names) list += fmt::format("{}{}", list.empty() ? "" : ", ", n);
      throw HttpError(400, fmt::format("unknown query parameter '{}'; this query takes {}",
                                       valid_utf8(name), list));
    }
  }
}

// The names, with `source` after algorithm_id (`sources` after algorithm_ids) for a store
// of several machines.
std::vector<std::string_view> names_of(std::initializer_list<std::string_view> names,
                                       bool sources) {
  std::vector<std::string_view> out;
  // Without sources, `source` stays out of the list, so allow_names refuses it for a store of one
  // machine.
  for (const auto n : names) {
    out.push_back(n);
    if (sources && n == "algorithm_id") out.emplace_back("source");
    if (sources && n == "algorithm_ids") out.emplace_back("sources");
  }
  return out;
}

std::optional<std::string> text_param(const QueryParams& params, std::string_view name) {
  const auto v = params.get(name);
  return v ? std::optional<std::string>(*v) : std::nullopt;
}

std::int64_t int_param(const QueryParams& params, std::string_view name, std::int64_t fallback,
                       std::int64_t lo, std::int64_t hi) {
  return params.int_param(name, fallback, lo, hi);
}

// Empty parts are kept: "a,,b" gives three parts, "a," gives two, and empty text gives one empty
// part. parse_cursor and compare_query count on this to notice gaps and to match entries by
// position.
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

// The name must be that of a known kind, because the result of find_kind is dereferenced without a
// test. The callers here pass literals.
std::size_t kind_index(std::string_view name) { return *find_kind(name); }

bool is_live(const std::string& received) {
  // Text that parse_received cannot read counts as not live. A time slightly ahead of this clock
  // gives a negative age and so counts as live.
  const auto t = parse_received(received);
  return t && std::chrono::system_clock::now() - *t <= live_window;
}

// The order matters: make_summary takes column c + 1 of the risk row as entry c, so the row must
// hold a date-time and then these fields in this order. When a name is dropped the 9 must go down
// too, or the array ends in an empty name.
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

void put_summary(Writer& w, const Summary& s) {
  w.StartObject();
  for (const auto& [name, v] : s.values) {
    put_key(w, name);
    put_value(w, v);
  }
  w.EndObject();
}

// `source` is written only for a run that has one. The ids keep the type they hold: an integer
// comes out as a JSON number, text as a JSON string.
void put_ids(Writer& w, const RunName& run) {
  if (run.source) {
    w.Key("source");
    put_string(w, *run.source);
  }
  w.Key("algorithm_id");
  put_value(w, run.algorithm_id);
  w.Key("backtest_id");
  put_value(w, run.backtest_id);
}

// ---- series ----------------------------------------------------------------------------

// A value as an integer, the way SQLite reads a column as one (a real cut, a text's
// leading number, 0 for anything else).
std::int64_t as_int(const Value& v) {
  switch (v.type) {
    case VT::integer: return v.i;
    case VT::real: return static_cast<std::int64_t>(v.d);
    case VT::text: return std::strtoll(v.s.c_str(), nullptr, 10);
    default: return 0;
  }
}

// Rows read column by column.
struct Columns {
  // names and cols run in parallel, and the columns must be of equal length, since rows() reads
  // the length off the first one.
  std::vector<std::string> names;
  std::vector<std::vector<Value>> cols;
  std::size_t rows() const { return cols.empty() ? 0 : cols[0].size(); }
  // from[c] is the cursor column that feeds column c, which lets a caller leave out cursor
  // columns. It needs one entry per column, or the columns grow uneven.
  void add_row(Cursor& st, const std::vector<int>& from) {
    for (std::size_t c = 0; c < from.size(); ++c) cols[c].push_back(st.value(from[c]));
  }
};

Columns make_columns(std::vector<std::string> names) {
  Columns c;
  // Sized before the move below, which takes the names away.
  c.cols.resize(names.size());
  c.names = std::move(names);
  return c;
}

void put_columns(Writer& w, const Columns& c) {
  w.StartObject();
  // Written by column, so a name appears once however many rows there are. Entry r of each array
  // belongs to row r.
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
  // Relies on the two ids and the date-time being fields 0 to 2 of the kind. A kind laid out
  // otherwise would gain or lose columns here.
  for (std::size_t f = 3; f < fields.size(); ++f) {
    if (fields[f] != skip) out.emplace_back(fields[f]);
  }
  return out;
}

// One chunk of a run's series and the place to go on from. `next` goes to the client as text and
// comes back in the parameter `after`; `more` is set once any of the three kinds has filled its
// row limit.
struct Series {
  Columns risk, portfolio, benchmark, plots;
  std::array<std::int64_t, 3> next{};  // last ids read: risk, portfolio, plot
  bool more = false;
};

Series read_series(const KindReader& read, std::array<std::int64_t, 3> after) {
  Series s;
  s.next = after;
  const auto read_kind = [&](std::string_view kind, std::int64_t from,
                             const std::vector<std::string>& fields, auto&& on_row) {
    // With no new rows `last` stays at `from`, so a polling client keeps its place instead of
    // starting over. The id of the last row is kept, not the largest, so the reader has to deliver
    // rows by ascending id.
    std::int64_t rows = 0, last = from;
    read(kind, from, series_rows, fields, [&](Cursor& st) {
      while (st.step()) {
        ++rows;
        last = st.value(0).i;
        on_row(st);
      }
    });
    // A full chunk means that more may follow. If a kind had exactly 200000 rows left, the client
    // asks once more and gets none of that kind.
    if (rows == series_rows) s.more = true;
    return last;
  };

  // The reader's cursor puts id and calendar_dt ahead of the fields asked for, so cursor columns
  // and table columns are the same for risk.
  std::vector<std::string> names = {"id", "calendar_dt"};
  const auto risk_fields = value_fields("risk_feeds");
  names.insert(names.end(), risk_fields.begin(), risk_fields.end());
  s.risk = make_columns(names);
  std::vector<int> all(names.size());
  for (std::size_t c = 0; c < all.size(); ++c) all[c] = static_cast<int>(c);
  s.next[0] =
      read_kind("risk_feeds", after[0], risk_fields, [&](Cursor& st) { s.risk.add_row(st, all); });

  // is_benchmark picks the table a row goes to and is not repeated in it.
  auto pf = value_fields("portfolio_feeds", "is_benchmark");
  // Asked for first so that it sits at a fixed cursor column, 2, whatever value fields follow.
  std::vector<std::string> read_fields = {"is_benchmark"};
  read_fields.insert(read_fields.end(), pf.begin(), pf.end());
  names = {"id", "calendar_dt"};
  names.insert(names.end(), pf.begin(), pf.end());
  s.portfolio = make_columns(names);
  s.benchmark = make_columns(names);
  std::vector<int> from = {0, 1};
  // Value field c is at cursor column c + 3, as id, calendar_dt and is_benchmark come before it.
  // Cursor columns 0, 1, 3, 4 therefore feed table columns 0, 1, 2, 3.
  for (std::size_t c = 0; c < pf.size(); ++c) from.push_back(static_cast<int>(c) + 3);
  // A flag that reads as 1 sends the row to the benchmark; null, 0 or anything else makes it a
  // portfolio row. Both tables share the one id in next[1], because their rows come from the same
  // kind.
  s.next[1] = read_kind("portfolio_feeds", after[1], read_fields, [&](Cursor& st) {
    (as_int(st.value(2)) == 1 ? s.benchmark : s.portfolio).add_row(st, from);
  });

  // Plot names are data and not fields, so the points stay one per row here; series_csv turns them
  // into columns.
  s.plots = make_columns({"id", "calendar_dt", "series_name", "value"});
  const std::vector<int> plot_cols = {0, 1, 2, 3};
  s.next[2] = read_kind("plot_feeds", after[2], {"series_name", "value"},
                        [&](Cursor& st) { s.plots.add_row(st, plot_cols); });
  return s;
}

std::array<std::int64_t, 3> parse_cursor(const QueryParams& params) {
  std::array<std::int64_t, 3> after{};
  const auto text = text_param(params, "after");
  // Without `after` the three ids are 0, which reads the series from the start.
  if (!text) return after;
  const auto parts = split(*text, ',');
  bool ok = parts.size() == 3;
  // `ok` is tested before the index: with more or fewer than three parts the loop is not entered,
  // and it ends at the first bad part.
  for (std::size_t k = 0; ok && k < 3; ++k) {
    const auto* b = parts[k].data();
    const auto* e = b + parts[k].size();
    const auto r = std::from_chars(b, e, after[k]);
    // The whole part has to be a number: "12x" leaves r.ptr short of e, a number too large for 64
    // bits sets r.ec, and "-1" parses but is refused by the last test.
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
  // Joins the tables by date-time. row() gives each new date-time text the next index in order of
  // first sight, so tables with different dates end up on common rows. Columns are filled at those
  // indexes, and date order is applied only when the lines are written.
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
    // Starts at 2 because id is left out of the CSV and calendar_dt is the row key.
    for (std::size_t k = 2; k < c.names.size(); ++k) {
      head.push_back(fmt::format("{}{}", prefix, c.names[k]));
      cells.emplace_back();
      auto& col = cells.back();
      for (std::size_t r = 0; r < c.rows(); ++r) {
        const auto at = row(c.cols[1][r]);
        // A column grows only as far as its own values reach, since later tables can still add
        // date-times. What lies past its end is written as an empty cell.
        if (col.size() <= at) col.resize(at + 1);
        // A later row of the same date-time replaces the earlier one. Without the clear, 1.5 and
        // then 1.6 would run together as 1.51.6.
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
      // push_back may move the vector's storage and invalidates `it`, so the position is taken
      // anew; the new name is the last one.
      it = std::prev(plot_names.end());
    }
    // The plot columns are the tail of `cells`. With 12 table columns and 2 plots, cells has 14
    // entries and the second plot is at 14 - 2 + 1 = 13. This holds only while no table is added
    // after the first plot.
    auto& col =
        cells[cells.size() - plot_names.size() + static_cast<std::size_t>(it - plot_names.begin())];
    const auto at = row(s.plots.cols[1][r]);
    if (col.size() <= at) col.resize(at + 1);
    col[at].clear();
    csv_value(col[at], s.plots.cols[3][r]);
  }
  std::vector<std::size_t> order(dts.size());
  for (std::size_t r = 0; r < order.size(); ++r) order[r] = r;
  // Indexes are sorted rather than rows, because the values are stored by column. The comparison
  // is one of text, which is time order as long as the date-times share one year-first,
  // zero-padded form.
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return dts[a] < dts[b]; });
  std::string out;
  csv_row(out, {head.begin(), head.end()});
  for (const auto r : order) {
    csv_cell(out, dts[r]);
    for (const auto& col : cells) {
      // The comma is written even where the column has no value, so each line has as many cells as
      // the header.
      out += ',';
      if (r < col.size()) out += col[r];  // already CSV text
    }
    out += "\r\n";
  }
  return out;
}

// ---- tables: positions, trades, logs ---------------------------------------------------

// Writes the rows of a cursor whose columns are id and then `fields`.
std::string rows_csv(Cursor& st, std::span<const std::string_view> fields) {
  // The boolean field is written as the cursor holds it; turning 0 and 1 into false and true is
  // left to put_rows.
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

void put_rows(Writer& w, Cursor& st, std::span<const std::string_view> fields, int boolean_field,
              bool reverse = false) {
  std::vector<std::string> rows;  // JSON text of each row, for a reversed order
  const auto write_row = [&](Writer& out) {
    out.StartObject();
    out.Key("id");
    out.Int64(st.value(0).i);
    for (std::size_t f = 0; f < fields.size(); ++f) {
      put_key(out, fields[f]);
      // Column 0 of the cursor is the id, so field f is at column f + 1.
      const auto v = st.value(static_cast<int>(f) + 1);
      // Only the integers 0 and 1 become booleans; null, 2 or text pass through unchanged, so
      // unexpected data stays visible. The index counts within `fields`, without the id, and a
      // negative one matches no field.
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
    // The cursor is only stepped forward, so for a reversed order each row is first rendered to a
    // text of its own. The rows are then held in memory until the cursor is done.
    rapidjson::StringBuffer one;
    Writer ow(one);
    write_row(ow);
    rows.push_back(done(one));
  }
  // `rows` is empty unless `reverse` is set. RawValue copies the finished text without checking
  // it, while the writer still places the commas between the elements.
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    w.RawValue(it->data(), it->size(), rapidjson::kObjectType);
  }
  w.EndArray();
}

bool is_day(std::string_view d) {
  // The length is tested first: the fixed positions read here and below exist only in a text of 10
  // characters.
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
  // The digits have been checked, so num cannot meet anything else. ok() knows the lengths of
  // months and leap years: 2016-02-29 passes, 2015-02-29 and month 13 do not.
  return std::chrono::year_month_day(std::chrono::year(static_cast<int>(num(0, 4))),
                                     std::chrono::month(num(5, 2)), std::chrono::day(num(8, 2)))
      .ok();
}

}  // namespace

// ---- which run -------------------------------------------------------------------------

RunRequest run_request(std::string_view backtest_id, const QueryParams& params, bool sources) {
  RunRequest r{backtest_id, text_param(params, "algorithm_id"), std::nullopt};
  // Without sources the parameter is not read, and r.source stays empty.
  if (sources) r.source = text_param(params, "source");
  return r;
}

// Settles how many runs a request matched: none is a 404, several are a 409 that says what to add.
// When it returns, `found` holds exactly one run.
void check_one(const RunRequest& request, const std::vector<RunName>& found) {
  const auto bt = valid_utf8(request.backtest_id);
  if (found.empty()) {
    // The filters are repeated in the message, because the backtest id may well exist under
    // another algorithm or source.
    std::string given;
    if (request.algorithm_id) {
      given += fmt::format(" and algorithm_id '{}'", valid_utf8(*request.algorithm_id));
    }
    if (request.source) given += fmt::format(" and source '{}'", valid_utf8(*request.source));
    throw HttpError(
        404, given.empty()
                 ? fmt::format("no run with backtest_id '{}' in this database", bt)
                 : fmt::format("no run with backtest_id '{}'{} in this database", bt, given));
  }
  if (found.size() == 1) return;
  std::vector<std::string> sources, ids;
  for (const auto& run : found) {
    // Several runs can share a source, so a source is listed once, while the algorithm ids are
    // listed run by run.
    if (run.source && std::find(sources.begin(), sources.end(), *run.source) == sources.end()) {
      sources.push_back(*run.source);
    }
    ids.push_back(run.algorithm_id.text());
  }
  // Sources are dealt with first: an algorithm id alone may not separate runs of different
  // machines. With one source or none, the algorithm id is what has to tell the runs apart.
  if (sources.size() > 1) {
    throw HttpError(409, fmt::format("backtest_id '{}' belongs to runs of the sources {}; give "
                                     "source (and algorithm_id when one source has several)",
                                     bt, valid_utf8(fmt::format("{}", fmt::join(sources, ", ")))));
  }
  throw HttpError(409, fmt::format("backtest_id '{}' belongs to the runs of algorithm_id {}; "
                                   "give algorithm_id",
                                   bt, valid_utf8(fmt::format("{}", fmt::join(ids, ", ")))));
}

void allow_only(const QueryParams& params, std::initializer_list<std::string_view> names) {
  allow_names(params, std::vector<std::string_view>(names));
}

// JSON is the default. The match is exact, so format=CSV is refused rather than answered as JSON.
bool csv_wanted(const QueryParams& params) {
  const auto f = text_param(params, "format");
  if (!f || *f == "json") return false;
  if (*f == "csv") return true;
  throw HttpError(400,
                  fmt::format("query parameter format='{}' must be json or csv", valid_utf8(*f)));
}

// ---- the runs list ---------------------------------------------------------------------

std::span<const std::string_view> summary_risk_fields() { return summary_risk; }
std::span<const std::string_view> summary_portfolio_fields() { return summary_portfolio; }

// Both rows carry their date-time at index 0 and the listed fields after it. A missing or short
// row gives null values under the same names, so a summary has 1 + 9 + 1 + 4 = 15 entries in a
// fixed order whatever was found.
Summary make_summary(const std::optional<std::vector<Value>>& risk,
                     const std::optional<std::vector<Value>>& portfolio) {
  Summary s;
  const auto at = [](const std::optional<std::vector<Value>>& row, std::size_t c) {
    return row && c < row->size() ? (*row)[c] : Value{};
  };
  s.values.emplace_back("risk_dt", at(risk, 0));
  for (std::size_t c = 0; c < summary_risk.size(); ++c) {
    s.values.emplace_back(summary_risk[c], at(risk, c + 1));
  }
  s.values.emplace_back("portfolio_dt", at(portfolio, 0));
  for (std::size_t c = 0; c < summary_portfolio.size(); ++c) {
    s.values.emplace_back(summary_portfolio[c], at(portfolio, c + 1));
  }
  return s;
}

HttpResponse runs_answer(std::vector<ListedRun> runs, bool csv, bool sources) {
  // Runs without a first date-time go last. The null test has to come before the text comparison:
  // for a null a and a dated b it returns false, the other way round true. The rest sort by the
  // text, and ties keep the caller's order.
  std::stable_sort(runs.begin(), runs.end(), [](const ListedRun& a, const ListedRun& b) {
    const auto &fa = a.first_dt, &fb = b.first_dt;
    if ((fa.type == VT::null) != (fb.type == VT::null)) return fb.type == VT::null;
    return fa.s < fb.s;
  });
  const auto risk = kind_index("risk_feeds");
  // Taken once, so the status of all runs in the answer is judged against the same moment.
  const auto now = std::chrono::system_clock::now();
  if (csv) {
    std::string out;
    std::vector<std::string> head = {"algorithm_id", "backtest_id", "first_dt",         "last_dt",
                                     "days",         "records",     "last_received_at", "live"};
    if (sources) head.insert(head.begin(), "source");
    // One count column per kind. `records` of a run must be indexed like kinds(), which the rows
    // below, the `days` column and the JSON counts all rely on.
    for (const auto& k : kinds()) head.emplace_back(k.name);
    std::vector<std::string> sums;
    // The loop ends after the first run, as summaries built by make_summary share the same names.
    // With no runs the header has no summary columns.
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
    for (const auto& listed : runs) {
      const auto& f = listed.facts;
      const auto& received = f.last_received;
      std::int64_t records = 0;
      for (const auto n : listed.records) records += n;
      // The cells have to follow the order of `head`, up to the exception at the end; nothing
      // checks that the two agree. `source` is put in front in both.
      std::vector<std::string> row = {
          listed.name.algorithm_id.text(),
          listed.name.backtest_id.text(),
          listed.first_dt.type == VT::null ? "" : listed.first_dt.text(),
          listed.last_dt.type == VT::null ? "" : listed.last_dt.text(),
          fmt::format("{}", listed.records[risk]),
          fmt::format("{}", records),
          received,
          is_live(received) ? "true" : "false"};
      if (sources) row.insert(row.begin(), listed.name.source.value_or(""));
      for (const auto n : listed.records) row.push_back(fmt::format("{}", n));
      for (const auto& [name, v] : listed.summary.values) row.push_back(plain(v));
      row.emplace_back(status_name(run_status(f, now)));
      row.push_back(f.comment.value_or(""));
      const auto started = parse_received(f.first_received);
      const auto ended = parse_received(f.last_received);
      // Nineteen characters are the length of a time such as 2016-01-04T09:30:00, so a fraction or
      // zone behind it is cut off. A time that does not parse leaves the cell empty.
      row.push_back(started ? f.first_received.substr(0, 19) : "");
      // The duration is the span from first to last reception in seconds, fractions included:
      // 10:00:00 to 10:01:30 is 90. It stays empty unless both times parse.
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
  for (const auto& listed : runs) {
    w.StartObject();
    put_ids(w, listed.name);
    w.Key("first_dt");
    put_value(w, listed.first_dt);
    w.Key("last_dt");
    put_value(w, listed.last_dt);
    w.Key("days");
    w.Int64(listed.records[risk]);
    w.Key("counts");
    w.StartObject();
    std::int64_t records = 0;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      put_key(w, kinds()[k].name);
      w.Int64(listed.records[k]);
      records += listed.records[k];
    }
    w.EndObject();
    w.Key("records");
    w.Int64(records);
    const auto& received = listed.facts.last_received;
    w.Key("last_received_at");
    put_string(w, received);
    w.Key("live");
    w.Bool(is_live(received));
    w.Key("summary");
    put_summary(w, listed.summary);
    // Called while the run's object is still open, because it adds its members to that object.
    write_run_fields(w, listed.facts, now);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- the run page ----------------------------------------------------------------------

HttpResponse series_answer(const RunName& run, const QueryParams& params, const KindReader& read,
                           const std::function<std::string()>& last_received) {
  allow_names(params, names_of({"algorithm_id", "after", "format"}, run.source.has_value()));
  const bool csv = csv_wanted(params);
  // The names, the format and the cursor are all checked before the reader is called, so a bad
  // request costs no query.
  const auto s = read_series(read, parse_cursor(params));
  if (csv) return reply(200, csv_type, series_csv(s));
  // Asked for after the rows have been read, and not at all for CSV, which has no place for it.
  const auto received = last_received();
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("live");
  w.Bool(is_live(received));
  w.Key("last_received_at");
  put_string(w, received);
  w.Key("next");
  // The ids are in the order parse_cursor expects, so a client can send the text back as `after`
  // unchanged, for example "120,240,35".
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

PositionsQuery positions_query(const QueryParams& params, bool sources) {
  allow_names(params, names_of({"algorithm_id", "day", "format"}, sources));
  PositionsQuery q;
  q.csv = csv_wanted(params);
  q.day = text_param(params, "day");
  if (q.day && !is_day(*q.day)) {
    throw HttpError(
        400, fmt::format("query parameter day='{}' must be a date YYYY-MM-DD", valid_utf8(*q.day)));
  }
  return q;
}

// `day` is handed in apart from q.day, which is empty when the request named none. If there is no
// day the JSON still has the key, with null.
HttpResponse positions_answer(const RunName& run, const PositionsQuery& q,
                              const std::optional<std::string>& day, Cursor& rows) {
  const auto& kind = kinds()[kind_index("position_feeds")];
  if (q.csv) return reply(200, csv_type, rows_csv(rows, kind.fields));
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
  put_rows(w, rows, kind.fields, kind.boolean_field);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

TradesQuery trades_query(const QueryParams& params, bool sources) {
  allow_names(params, names_of({"algorithm_id", "after", "offset", "limit", "order_book_id", "side",
                                "format"},
                               sources));
  TradesQuery q;
  // Read before the limit, whose default and upper bound depend on it: 100 and 1000 rows for JSON,
  // no practical bound for CSV.
  q.csv = csv_wanted(params);
  q.after = int_param(params, "after", 0, 0, INT64_MAX);
  q.offset = int_param(params, "offset", 0, 0, INT64_MAX);
  // A CSV download is the whole filtered table unless a limit is given.
  q.limit = int_param(params, "limit", q.csv ? INT64_MAX : 100, 1, q.csv ? INT64_MAX : 1000);
  // An empty value, as a form with a blank field sends it, means no filter.
  if (const auto id = text_param(params, "order_book_id"); id && !id->empty()) q.order_book_id = id;
  if (const auto side = text_param(params, "side"); side && !side->empty()) q.side = side;
  return q;
}

HttpResponse trades_answer(const RunName& run, const TradesQuery& q, Cursor& rows,
                           const std::function<std::int64_t()>& total) {
  const auto& kind = kinds()[kind_index("trade_feeds")];
  if (q.csv) return reply(200, csv_type, rows_csv(rows, kind.fields));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("total");
  // Called only for JSON, so a CSV download does not pay for the count.
  w.Int64(total());
  w.Key("offset");
  w.Int64(q.offset);
  w.Key("records");
  put_rows(w, rows, kind.fields, kind.boolean_field);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

LogsQuery logs_query(const QueryParams& params, bool sources) {
  allow_names(params,
              names_of({"algorithm_id", "after", "before", "limit", "level", "tag", "q", "format"},
                       sources));
  LogsQuery q;
  q.csv = csv_wanted(params);
  // -1 stands for "not given". It lies outside the accepted range, so after=0 stays distinct from
  // no `after` at all, and the test below can tell whether both were sent.
  q.after = int_param(params, "after", -1, 0, INT64_MAX);
  q.before = int_param(params, "before", -1, 1, INT64_MAX);
  if (q.after >= 0 && q.before >= 0) {
    throw HttpError(400, "query parameters after and before exclude each other");
  }
  q.limit = int_param(params, "limit", q.csv ? INT64_MAX : 500, 1, q.csv ? INT64_MAX : 5000);
  if (auto level = text_param(params, "level"); level && !level->empty()) {
    // With letters alone, neither a space nor a pattern character can get into the padded word
    // built below.
    const bool word = std::all_of(level->begin(), level->end(), [](char c) {
      return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    });
    if (!word) {
      throw HttpError(400, fmt::format("query parameter level='{}' must be a level word such "
                                       "as INFO or WARNING",
                                       valid_utf8(*level)));
    }
    // Only ASCII letters are left here, so c >= 'a' is enough to tell lower case. "warning"
    // becomes " WARNING ", and the spaces keep it from matching inside a longer word.
    std::transform(level->begin(), level->end(), level->begin(),
                   [](char c) { return static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c); });
    // A line is "DATE-TIME LEVEL message": the word is among the first ones.
    q.level = fmt::format(" {} ", *level);
  }
  if (const auto tag = text_param(params, "tag"); tag && !tag->empty()) {
    // The parameter is known to be present and not empty, so the fallback 0 does not come into
    // play.
    q.tag = int_param(params, "tag", 0, 0, INT64_MAX);
  }
  if (const auto text = text_param(params, "q"); text && !text->empty()) {
    // Builds a LIKE pattern that finds the text anywhere, with its own wildcards escaped: 50%_a
    // becomes %50\%\_a%. The statement using it must name the backslash in an ESCAPE clause, since
    // SQLite has no escape character by default.
    std::string pattern = "%";
    for (char c : *text) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    q.like = std::move(pattern);
  }
  return q;
}

HttpResponse logs_answer(const RunName& run, const LogsQuery& q, Cursor& rows,
                         const std::function<std::int64_t()>& total) {
  const auto& kind = kinds()[kind_index("log_feeds")];
  if (q.csv) return reply(200, csv_type, rows_csv(rows, kind.fields));
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  w.Key("total");
  w.Int64(total());
  w.Key("records");
  // When q.newest() holds, the JSON rows are written in the reverse of the cursor's order; the CSV
  // above keeps the order as read.
  put_rows(w, rows, kind.fields, kind.boolean_field, q.newest());
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- compare ---------------------------------------------------------------------------

CompareQuery compare_query(const QueryParams& params, bool sources) {
  allow_names(params, names_of({"runs", "algorithm_ids", "format"}, sources));
  CompareQuery q;
  q.csv = csv_wanted(params);
  const auto list = text_param(params, "runs");
  if (!list || list->empty()) {
    throw HttpError(400, "query parameter runs is missing: give backtest ids, e.g. runs=17,18");
  }
  q.ids = split(*list, ',');
  // split keeps empty parts, so "17,,18" and "17," are refused here and not taken as two runs or
  // one.
  if (q.ids.size() > 20 ||
      std::any_of(q.ids.begin(), q.ids.end(), [](auto& s) { return s.empty(); })) {
    throw HttpError(400, fmt::format("query parameter runs='{}' must be 1 to 20 backtest ids "
                                     "separated by commas",
                                     valid_utf8(*list)));
  }
  // One entry (possibly empty) per run.
  const auto per_run = [&](std::string_view name) {
    // Without the parameter each run gets an empty entry, which means no filter. With it, entries
    // match by position: runs=17,18 and algorithm_ids=,5 narrows the second run alone, while
    // algorithm_ids=5 is refused for having one entry instead of two.
    std::vector<std::string> v(q.ids.size());
    if (const auto a = text_param(params, name)) {
      v = split(*a, ',');
      if (v.size() != q.ids.size()) {
        throw HttpError(400, fmt::format("query parameter {}='{}' must have one entry "
                                         "(possibly empty) per run",
                                         name, valid_utf8(*a)));
      }
    }
    return v;
  };
  const auto algs = per_run("algorithm_ids");
  // Filled with empty entries for a store of one machine, so the loop below can index it like
  // algs.
  const auto srcs = sources ? per_run("sources") : std::vector<std::string>(q.ids.size());
  for (std::size_t k = 0; k < q.ids.size(); ++k) {
    RunRequest r{q.ids[k], std::nullopt, std::nullopt};
    if (!algs[k].empty()) r.algorithm_id = algs[k];
    if (!srcs[k].empty()) r.source = srcs[k];
    q.runs.push_back(std::move(r));
  }
  return q;
}

HttpResponse compare_answer(const std::vector<ComparedRun>& runs, bool csv) {
  if (csv) {
    std::string out;
    // One column of unit net values per run, by date-time.
    std::vector<std::string> head = {"calendar_dt"};
    // The map joins the runs by the text of the date-time and gives the rows back in the order of
    // that text, so no sort is needed afterwards.
    std::map<std::string, std::vector<std::string>> rows;
    for (std::size_t k = 0; k < runs.size(); ++k) {
      const auto& name = runs[k].name;
      head.push_back(
          name.source ? fmt::format("unit_net_value:{}:{}", *name.source, name.backtest_id.text())
                      : fmt::format("unit_net_value:{}", name.backtest_id.text()));
      for (const auto& [dt, value] : runs[k].equity) {
        auto& row = rows[dt.text()];
        // The row gets one cell per run at once, so a run without a value at this date-time leaves
        // its cell empty and the columns stay in place.
        row.resize(runs.size());
        // If a run has the same date-time twice, the later value replaces the earlier one instead
        // of being appended to it.
        row[k].clear();
        csv_value(row[k], value);
      }
    }
    csv_row(out, {head.begin(), head.end()});
    for (auto& [dt, cells] : rows) {
      csv_cell(out, dt);
      cells.resize(runs.size());
      // The cells went through csv_value when they were stored, so they are joined without a
      // second quoting.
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
  for (const auto& run : runs) {
    w.StartObject();
    put_ids(w, run.name);
    w.Key("live");
    w.Bool(is_live(run.facts.last_received));
    w.Key("summary");
    put_summary(w, run.summary);
    // The pairs are turned into columns so that the client gets the same layout as in the series
    // answer.
    auto equity = make_columns({"calendar_dt", "unit_net_value"});
    for (const auto& [dt, value] : run.equity) {
      equity.cols[0].push_back(dt);
      equity.cols[1].push_back(value);
    }
    w.Key("equity");
    put_columns(w, equity);
    write_run_fields(w, run.facts, std::chrono::system_clock::now());
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return reply(200, json_type, done(buf));
}

// ---- the strategy ----------------------------------------------------------------------

HttpResponse strategy_answer(const RunName& run, const std::optional<std::string>& code,
                             const std::optional<std::string>& config,
                             const std::optional<std::string>& params) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  put_ids(w, run);
  // The key is written even without a text, so a client can tell "not recorded" (null) from an
  // empty text.
  const auto text_or_null = [&](const char* key, const std::optional<std::string>& t) {
    w.Key(key);
    if (t) {
      put_string(w, *t);
    } else {
      w.Null();
    }
  };
  text_or_null("code", code);
  text_or_null("config", config);
  w.Key("params");
  // The parameters are JSON text and go in as they stand, as an object and not as a quoted string.
  // RawValue does not check them, so the caller has to pass one complete JSON object; with none
  // given, an empty object is written.
  const std::string p = params.value_or("{}");
  w.RawValue(p.data(), p.size(), rapidjson::kObjectType);
  w.EndObject();
  return reply(200, json_type, done(buf));
}

}  // namespace veltra_feedd::dash
