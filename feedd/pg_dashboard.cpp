// The dashboard's queries over the PostgreSQL store: which rows each answer needs, read from
// the kinds' tables (values as their JSON texts) within one read-only snapshot;
// dashboard_answers.cpp shapes the answers as for every store.

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <string>
#include <vector>

#include "feedd/dashboard_answers.hpp"
#include "feedd/pg.hpp"
#include "feedd/pg_store.hpp"
#include "feedd/results_db.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

using sql::Value;
using VT = sql::Value::Type;

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// A stored value (its JSON text: null, a number, a string) as the answers read values.
Value value_of(std::string_view json) {
  if (json.empty() || json == "null") return {};
  if (json.front() == '"') {
    // Without a backslash nothing is escaped, so cutting off the two quotes is enough and the JSON
    // parser is skipped.
    if (json.find('\\') == std::string_view::npos) {
      return Value::of_text(std::string(json.substr(1, json.size() - 2)));
    }
    rapidjson::Document d;
    d.Parse(json.data(), json.size());
    if (d.HasParseError() || !d.IsString()) return Value::of_text(std::string(json));
    return Value::of_text(std::string(d.GetString(), d.GetStringLength()));
  }
  // A point, an exponent or the n of nan and inf rules an integer out. 42 becomes an integer and
  // 42.0 a real; 9223372036854775808 passes this test but overflows from_chars and falls through
  // to a real.
  if (json.find_first_of(".eEn") == std::string_view::npos) {
    std::int64_t i = 0;
    const auto r = std::from_chars(json.data(), json.data() + json.size(), i);
    if (r.ec == std::errc{} && r.ptr == json.data() + json.size()) return Value::of(i);
  }
  Value v;
  v.type = VT::real;
  v.d = std::strtod(std::string(json).c_str(), nullptr);  // also nan and inf
  return v;
}

Value value_at(const pg::Result& r, int row, int col) {
  return r.is_null(row, col) ? Value{} : value_of(r.text(row, col));
}

// The rows of a result as the answers read them.
class ResultCursor final : public dash::Cursor {
 public:
  explicit ResultCursor(const pg::Result& r) : _r(r) {}
  bool step() override { return ++_row < _r.rows(); }
  Value value(int column) override { return value_at(_r, _row, column); }

 private:
  // Only refers to the result, which must outlive the cursor.
  const pg::Result& _r;
  // Before the first row: step() has to succeed once before value() may be called.
  int _row = -1;
};

dash::RunName name_of(const PgRun& run) {
  // A PgRun holds its ids as JSON texts and they are decoded here for the answers; the queries
  // compare the raw texts, since that is how the tables store them.
  return {run.source, value_of(run.algorithm_id), value_of(run.backtest_id)};
}

// The JSON text of a text, as stored.
std::string json_text(std::string_view s) {
  rapidjson::StringBuffer buf;
  dash::Writer w(buf);
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
  return {buf.GetString(), buf.GetSize()};
}

// A run's rows in a kind's table: WHERE on $1..$4, further parameters from $5.
struct RunQuery {
  // All four must match, so rows found under the key still have to carry the run's exact stored
  // ids. The constructor fills params in the order of these placeholders.
  std::string where =
      "run_key = $1::bigint AND backtest_id = $2 AND algorithm_id = $3 AND source = $4";
  std::vector<std::optional<std::string>> params;
  explicit RunQuery(const PgRun& run, std::int64_t key)
      : params{fmt::format("{}", key), run.backtest_id, run.algorithm_id, run.source} {}
  // Adds a parameter; returns its placeholder.
  std::string add(std::optional<std::string> value) {
    // Placeholders are numbered by position, so the size after the push is the number: the first
    // addition to a fresh query gives $5. The returned name is valid only with the params of this
    // same query.
    params.push_back(std::move(value));
    return fmt::format("${}", params.size());
  }
};

std::string field_list(std::string_view kind_name) {
  std::string cols = "id";
  // id comes first and the kind's fields follow in their listed order, so field n, counted from 0,
  // is column n + 1. The name has to be a known kind, because the lookup is dereferenced without a
  // test.
  for (auto f : kinds()[*find_kind(kind_name)].fields) cols += ", " + quoted(f);
  return cols;
}

// A PostgreSQL array literal of texts.
std::string array_of(const std::vector<std::string>& items) {
  std::string out = "{";
  for (std::size_t k = 0; k < items.size(); ++k) {
    if (k) out += ',';
    out += '"';
    for (const char c : items[k]) {
      // Ids are JSON texts and may bring their own quotes: the stored text "17", quotes included,
      // is written as "\"17\"", so the server reads back the same characters.
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  return out + "}";
}

// The summaries of runs: the latest risk row and the latest portfolio row of each, read
// from the end of its rows in the index, so that a list of many runs reads two rows of each.
std::vector<dash::Summary> read_summaries(pg::Connection& c, const std::vector<const PgRun*>& runs,
                                          const std::function<std::int64_t(const PgRun&)>& key) {
  std::vector<std::string> keys, sources, algs, bts;
  for (const auto* run : runs) {
    keys.push_back(fmt::format("{}", key(*run)));
    sources.push_back(run->source);
    algs.push_back(run->algorithm_id);
    bts.push_back(run->backtest_id);
  }
  // Four parallel arrays, so the statement has the same four parameters however many runs are
  // asked about; unnest puts entry n of each back together as one run.
  const std::vector<std::optional<std::string>> params = {array_of(keys), array_of(sources),
                                                          array_of(algs), array_of(bts)};
  const auto latest = [&](std::string_view kind, std::span<const std::string_view> fields,
                          std::string_view extra) {
    std::string cols = "t.calendar_dt";
    for (auto f : fields) cols += ", t." + quoted(f);
    // WITH ORDINALITY numbers the runs from 1, and that number comes back as the first column to
    // tell whose row it is. The lateral subquery takes the matching row with the highest id; a run
    // without one yields no line at all, and its slot below stays nullopt.
    const auto r = c.exec(
        fmt::format("SELECT r.i, {} FROM unnest($1::bigint[], $2::text[], $3::text[], "
                    "$4::text[]) WITH ORDINALITY AS r(k, s, a, b, i) CROSS JOIN LATERAL "
                    "(SELECT * FROM {} t WHERE t.run_key = r.k AND t.backtest_id = r.b AND "
                    "t.algorithm_id = r.a AND t.source = r.s{} ORDER BY t.id DESC LIMIT 1) t",
                    cols, quoted(kind), extra),
        params);
    std::vector<std::optional<std::vector<Value>>> rows(runs.size());
    for (int i = 0; i < r.rows(); ++i) {
      const auto at = static_cast<std::size_t>(r.int64(i, 0) - 1);
      std::vector<Value> row;
      // Column 0 is the run's number and column 1 the date-time, hence the <= and the + 1: with
      // two fields, columns 1 to 3 are read.
      for (std::size_t f = 0; f <= fields.size(); ++f) {
        row.push_back(value_at(r, i, static_cast<int>(f) + 1));
      }
      if (at < rows.size()) rows[at] = std::move(row);
    }
    return rows;
  };
  const auto risk = latest("risk_feeds", dash::summary_risk_fields(), "");
  const auto portfolio =
      latest("portfolio_feeds", dash::summary_portfolio_fields(), " AND t.is_benchmark = '0'");
  std::vector<dash::Summary> out;
  out.reserve(runs.size());
  for (std::size_t k = 0; k < runs.size(); ++k) {
    out.push_back(dash::make_summary(risk[k], portfolio[k]));
  }
  return out;
}

// dashboard_run_view() tests for the first three and treats what is left as logs, so a name added
// here needs a branch there too.
constexpr std::array<std::string_view, 4> views = {"series", "positions", "trades", "logs"};

}  // namespace

namespace {

// The one run of a request among the runs of its backtest id: 404 for none, 409 for
// several (of several sources, or several algorithm ids).
PgRun pick_run(std::vector<PgRun> runs, const dash::RunRequest& request) {
  std::vector<PgRun> found;
  std::vector<dash::RunName> names;
  for (auto& run : runs) {
    auto name = name_of(run);
    if (request.source && run.source != *request.source) continue;
    // The request's id is compared with the decoded text, so 17 matches both a stored number 17
    // and a stored string "17".
    if (request.algorithm_id && name.algorithm_id.text() != *request.algorithm_id) continue;
    // A backtest id stored both as 17 and "17": one run per source and algorithm id.
    const bool seen = std::any_of(names.begin(), names.end(), [&](const dash::RunName& n) {
      return n.source == name.source && n.algorithm_id.text() == name.algorithm_id.text();
    });
    if (seen) continue;
    names.push_back(std::move(name));
    found.push_back(std::move(run));
  }
  // Has to throw unless exactly one run is left: front() below relies on the list not being empty.
  dash::check_one(request, names);
  return std::move(found.front());
}

}  // namespace

HttpResponse PgStore::dashboard_runs(const QueryParams& params) {
  return dash::guarded([&] {
    dash::allow_only(params, {"format"});
    const bool csv = dash::csv_wanted(params);
    std::vector<dash::ListedRun> listed;
    snapshot("reading the runs", [&](pg::Connection& c) {
      const auto runs = load_runs(c, std::nullopt);
      std::vector<const PgRun*> all;
      all.reserve(runs.size());
      for (const auto& run : runs) all.push_back(&run);
      auto summaries = read_summaries(c, all, [](const PgRun& r) { return key_of(r.backtest_id); });
      // Cleared so that a second pass through this body, should snapshot() make one, starts from
      // an empty list.
      listed.clear();
      for (std::size_t k = 0; k < runs.size(); ++k) {
        dash::ListedRun l;
        l.name = name_of(runs[k]);
        l.records = runs[k].counts;
        l.first_dt = runs[k].first ? value_of(*runs[k].first) : Value{};
        l.last_dt = runs[k].last ? value_of(*runs[k].last) : Value{};
        l.facts = runs[k].facts;
        l.summary = std::move(summaries[k]);
        listed.push_back(std::move(l));
      }
    });
    return dash::runs_answer(std::move(listed), csv, true);
  });
}

HttpResponse PgStore::dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                         const QueryParams& params) {
  return dash::guarded([&] {
    if (std::find(views.begin(), views.end(), view) == views.end()) {
      throw HttpError(404, fmt::format("unknown view '{}'; one of series, positions, trades, "
                                       "logs",
                                       valid_utf8(view)));
    }
    const auto request = dash::run_request(backtest_id, params, true);
    HttpResponse out;
    snapshot("reading a run", [&](pg::Connection& c) {
      const auto run = pick_run(load_runs(c, backtest_id), request);
      const auto key = key_of(run.backtest_id);
      const auto name = name_of(run);
      if (view == "series") {
        // Reads up to limit rows of a kind with ids above after, and passes them on through a
        // cursor. The Result lives only for the length of one call, so each() has to finish with
        // the cursor before it returns.
        const auto read = [&](std::string_view kind, std::int64_t after, std::int64_t limit,
                              const std::vector<std::string>& fields,
                              const std::function<void(dash::Cursor&)>& each) {
          RunQuery q(run, key);
          std::string cols = "id, calendar_dt";
          for (const auto& f : fields) cols += ", " + quoted(f);
          const auto a = q.add(fmt::format("{}", after));
          const auto l = q.add(fmt::format("{}", limit));
          const auto r = c.exec(fmt::format("SELECT {} FROM {} WHERE {} AND id > {} ORDER BY id "
                                            "LIMIT {}",
                                            cols, quoted(kind), q.where, a, l),
                                q.params);
          ResultCursor rows(r);
          each(rows);
        };
        out = dash::series_answer(name, params, read, [&] { return run.facts.last_received; });
      } else if (view == "positions") {
        const auto pq = dash::positions_query(params, true);
        auto day = pq.day;
        if (!day) {  // the last day with positions
          RunQuery q(run, key);
          // Only JSON strings begin with a quote, so null and numeric date-times cannot win the
          // max.
          const auto r =
              c.exec(fmt::format("SELECT max(calendar_dt) FROM position_feeds WHERE {} AND "
                                 "calendar_dt LIKE '\"%'",
                                 q.where),
                     q.params);
          // max() without GROUP BY gives one row even over nothing, so row 0 exists; its value is
          // then NULL and day stays unset. Otherwise the first ten characters of the decoded text
          // are the date.
          if (const auto v = value_at(r, 0, 0); v.type == VT::text) day = v.s.substr(0, 10);
        }
        // A day's date-times (JSON texts) sort between "YYYY-MM-DD and the same followed by
        // DEL; no positions at all: no rows.
        RunQuery q(run, key);
        // Without a day both parameters are NULL, which makes the comparisons unknown and lets no
        // row through.
        const auto lo = q.add(day ? std::optional<std::string>("\"" + *day) : std::nullopt);
        const auto hi =
            q.add(day ? std::optional<std::string>("\"" + *day + "\x7f") : std::nullopt);
        const auto r = c.exec(fmt::format("SELECT {} FROM position_feeds WHERE {} AND "
                                          "calendar_dt >= {} AND calendar_dt < {} ORDER BY id",
                                          field_list("position_feeds"), q.where, lo, hi),
                              q.params);
        ResultCursor rows(r);
        out = dash::positions_answer(name, pq, day, rows);
      } else if (view == "trades") {
        const auto tq = dash::trades_query(params, true);
        RunQuery q(run, key);
        std::string filter;
        // order_book_id and side are stored with their JSON quotes, so the wanted text is encoded
        // the same way before comparing: BUY is looked up as "BUY", quotes included.
        if (tq.order_book_id)
          filter += " AND order_book_id = " + q.add(json_text(*tq.order_book_id));
        if (tq.side) filter += " AND side = " + q.add(json_text(*tq.side));
        // Copied before the paging parameters are added: the count uses only the placeholders so
        // far, and PostgreSQL rejects a call that binds more parameters than the statement has.
        const auto base = q;
        const auto a = q.add(fmt::format("{}", tq.after));
        const auto l = q.add(fmt::format("{}", tq.limit));
        const auto o = q.add(fmt::format("{}", tq.offset));
        const auto r = c.exec(fmt::format("SELECT {} FROM trade_feeds WHERE {} AND id > {}{} "
                                          "ORDER BY id LIMIT {} OFFSET {}",
                                          field_list("trade_feeds"), q.where, a, filter, l, o),
                              q.params);
        ResultCursor rows(r);
        // The count is handed over as a function, so its query runs only if trades_answer() calls
        // it. It covers all rows that pass the filter, regardless of after, limit and offset.
        out = dash::trades_answer(name, tq, rows, [&] {
          return c
              .exec(fmt::format("SELECT count(*) FROM trade_feeds WHERE {}{}", base.where, filter),
                    base.params)
              .int64(0, 0);
        });
      } else {
        const auto lq = dash::logs_query(params, true);
        RunQuery q(run, key);
        // The line's text itself, not its JSON text.
        std::string filter;
        if (lq.level) {
          // The braces reach PostgreSQL as the empty path of #>>, which yields the decoded text;
          // they survive because filter is an argument of fmt::format and not its format string.
          // Only the first 40 characters are searched for the level.
          filter += " AND strpos(substr(text::json #>> '{}', 1, 40), " + q.add(*lq.level) + ") > 0";
        }
        if (lq.tag) filter += " AND log_tag = " + q.add(fmt::format("{}", *lq.tag));
        if (lq.like) filter += " AND (text::json #>> '{}') ILIKE " + q.add(*lq.like);
        const auto base = q;
        // A negative after becomes 0 and a negative before turns into the largest id, so both
        // conditions can stay in the statement whatever was asked.
        const auto a = q.add(fmt::format("{}", std::max<std::int64_t>(lq.after, 0)));
        const auto b = q.add(fmt::format("{}", lq.before >= 0 ? lq.before : INT64_MAX));
        const auto l = q.add(fmt::format("{}", lq.limit));
        // For newest() the highest ids come first, so LIMIT keeps the end of the log; a CSV answer
        // is read in ascending order even then.
        const auto r = c.exec(fmt::format("SELECT {} FROM log_feeds WHERE {} AND id > {} AND "
                                          "id < {}{} ORDER BY id {} LIMIT {}",
                                          field_list("log_feeds"), q.where, a, b, filter,
                                          lq.newest() && !lq.csv ? "DESC" : "", l),
                              q.params);
        ResultCursor rows(r);
        out = dash::logs_answer(name, lq, rows, [&] {
          return c
              .exec(fmt::format("SELECT count(*) FROM log_feeds WHERE {}{}", base.where, filter),
                    base.params)
              .int64(0, 0);
        });
      }
    });
    return out;
  });
}

HttpResponse PgStore::dashboard_compare(const QueryParams& params) {
  return dash::guarded([&] {
    const auto cq = dash::compare_query(params, true);
    std::vector<dash::ComparedRun> compared;
    snapshot("comparing runs", [&](pg::Connection& c) {
      compared.clear();
      for (const auto& request : cq.runs) {
        // Each request is resolved by itself but within the one snapshot, so the runs are compared
        // as of the same moment. A request that matches no run, or several, fails the whole
        // comparison.
        const auto run = pick_run(load_runs(c, request.backtest_id), request);
        dash::ComparedRun one;
        one.name = name_of(run);
        RunQuery q(run, key_of(run.backtest_id));
        const auto r = c.exec(fmt::format("SELECT calendar_dt, unit_net_value FROM "
                                          "portfolio_feeds WHERE {} AND is_benchmark = '0' "
                                          "ORDER BY id",
                                          q.where),
                              q.params);
        for (int i = 0; i < r.rows(); ++i)
          one.equity.emplace_back(value_at(r, i, 0), value_at(r, i, 1));
        one.facts = run.facts;
        one.summary = std::move(read_summaries(c, {&run}, [](const PgRun& p) {
                                  return key_of(p.backtest_id);
                                }).front());
        compared.push_back(std::move(one));
      }
    });
    return dash::compare_answer(compared, cq.csv);
  });
}

int PgStore::dashboard_run_status(std::string_view backtest_id, const QueryParams& params) {
  // Does the same lookup as the views and throws the run away: what counts is whether pick_run()
  // throws. A default response stands for success, and only the status of what guarded() returns
  // is passed on.
  return dash::guarded([&] {
           const auto request = dash::run_request(backtest_id, params, true);
           snapshot("reading a run",
                    [&](pg::Connection& c) { pick_run(load_runs(c, backtest_id), request); });
           return HttpResponse{};
         })
      .status;
}

HttpResponse PgStore::strategy(std::string_view backtest_id, const QueryParams& params) {
  return dash::guarded([&] {
    dash::allow_only(params, {"algorithm_id", "source"});
    const auto request = dash::run_request(backtest_id, params, true);
    PgRun run;
    snapshot("reading a run",
             [&](pg::Connection& c) { run = pick_run(load_runs(c, backtest_id), request); });
    const auto name = name_of(run);
    std::optional<ResultsRow> row;
    // The results database is asked only about runs of this store's own source. For other runs, or
    // when there is no such database or row, code and config are passed on as absent, while the
    // parameters come from the run's facts in either case.
    if (_results && run.source == _options.source) {
      row = _results->find(name.algorithm_id, name.backtest_id, true);
    }
    return dash::strategy_answer(name, row ? row->code : std::nullopt,
                                 row ? row->config : std::nullopt, run.facts.params);
  });
}

}  // namespace veltra_feedd
