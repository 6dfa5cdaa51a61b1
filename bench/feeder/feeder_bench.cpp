// One settlement day: 200 positions (150 stocks, 50 futures), 2 accounts, 10 plot series
// and a benchmark portfolio over a calendar of 262 dates.
//
//   BM_SettlementDayNoPost    _on_pre_settlement with its records queued, no post: the
//                             feeder's own share (reads, records, Risk, queueing)
//   BM_SettlementDay          _on_pre_settlement with the run's poster posting to a
//                             loopback server as it does in a run (every 100 writes,
//                             encoding included): the whole cost of a day
//   BM_SettlementDay/dict     the same with positions as DictObjects
//   BM_EncodeDay              wire::encode_records of one day's records, as the poster
//                             encodes them when it posts

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/http_server.hpp"
#include "tests/support/json.hpp"
#include "tests/support/run_context_access.hpp"
#include "veltra/environment.hpp"
#include "veltra/objects.hpp"
#include "veltra/plot_store.hpp"
#include "veltra/time.hpp"
#include "veltra_pro/feeder/feeder.hpp"
#include "veltra_pro/poster/wire.hpp"
#include "veltra_pro/run_context.hpp"

namespace {

using veltra::Date;
using veltra::Value;
using veltra_pro::wire::Record;
namespace fs = std::filesystem;

// The stock and future counts add up to the 200 positions of a day; the Run constructor loops over
// all three constants.
constexpr int kStocks = 150, kFutures = 50, kSeries = 10;

// Walks 2024 day by day up to but not including 2025-01-01 and drops Saturdays and Sundays. Public
// holidays stay in. The year has 52 full weeks plus a Monday and a Tuesday, hence 52 * 5 + 2 = 262
// dates, in ascending order.
std::vector<Date> weekdays_of_2024() {
  std::vector<Date> out;
  for (Date d = veltra::parse_date("2024-01-01"); d < veltra::parse_date("2025-01-01");
       d += std::chrono::days{1}) {
    const std::chrono::weekday w{d};
    if (w != std::chrono::Saturday && w != std::chrono::Sunday) out.push_back(d);
  }
  return out;
}

// With a base of 1e6 the cash and market value are 1e6 each and the total 2e6. Positions and
// accounts are left empty for the caller to fill.
std::shared_ptr<veltra::Portfolio> portfolio(double base) {
  auto p = std::make_shared<veltra::Portfolio>();
  p->cash = base;
  p->total_value = base * 2;
  p->market_value = base;
  p->units = base;
  p->daily_returns = 0.001;
  p->starting_cash = base;
  return p;
}

std::string stock_id(int i) { return "S" + std::to_string(100000 + i) + ".XSHE"; }

// Both forms carry the same figures, so the two dict settings differ in how fields are looked up
// and not in the data. The dictionary has no id of its own: the key beside it in the portfolio's
// positions supplies it.
std::shared_ptr<const veltra::AttrObject> stock_position(int i, bool as_dict) {
  const std::string id = stock_id(i);
  if (as_dict)
    return std::make_shared<veltra::DictObject>(
        "StockPosition", std::vector<std::pair<std::string, Value>>{{"type", std::string("CS")},
                                                                    {"quantity", 100.0 + i},
                                                                    {"last_price", 10.5},
                                                                    {"avg_price", 9.75},
                                                                    {"market_value", 1050.0 + i},
                                                                    {"pnl", 75.0},
                                                                    {"transaction_cost", 1.25}});
  auto p = std::make_shared<veltra::StockPosition>();
  p->order_book_id = id;
  p->quantity = 100 + i;
  p->last_price = 10.5;
  p->avg_price = 9.75;
  p->market_value = 1050 + i;
  p->pnl = 75;
  p->transaction_cost = 1.25;
  return p;
}

// The buy side grows with i against a sell side of 1, and the market value follows the net: i = 0
// gives -3500.2, i = 1 gives 0 and i = 3 gives 7000.4. Negative, zero and positive values are thus
// all present.
std::shared_ptr<const veltra::AttrObject> future_position(int i) {
  auto p = std::make_shared<veltra::FuturePosition>();
  p->order_book_id = "IF24" + std::to_string(10 + i);
  p->last_price = 3500.2;
  p->buy_quantity = i;
  p->sell_quantity = 1;
  p->buy_avg_open_price = 3490.4;
  p->sell_avg_open_price = 3510.6;
  p->margin = 1e5 + i;
  p->market_value = 3500.2 * (i - 1);
  return p;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "veltra-feeder-bench-XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters in place, so it needs a writable
    // string, and the path is taken from it only after the call.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec, so the destructor does not
    // throw for it.
    fs::remove_all(path, ec);
  }
  fs::path path;
};

// A prepared run whose poster posts to `server`.
struct Run {
  // The order matters: the configuration, calendar, portfolios and plots are filled in first, then
  // the run context is built over them, then its writer is replaced, and only then is the feeder
  // created and sent its init event.
  Run(veltra_test::HttpTestServer& server, bool dict_positions,
      veltra_pro::BatchPosterOptions poster = {}) {
    mod_config.set("algorithm_id", std::int64_t{101});
    mod_config.set("backtest_id", std::int64_t{202});
    calendar = std::make_shared<veltra::TradingCalendar>(weekdays_of_2024());
    env.config.ensure_table("base");
    env.config.set("base.start_date", calendar->dates().front());
    env.config.set("base.end_date", calendar->dates().back());
    env.config.set("base.trading_calendar", calendar);
    env.data_proxy = std::make_shared<Rate>();
    env.portfolio = portfolio(1e6);
    env.benchmark_portfolio = portfolio(1e6);
    for (int i = 0; i < kStocks; ++i)
      env.portfolio->positions.emplace_back(stock_id(i), stock_position(i, dict_positions));
    // The key repeats the id built inside future_position; the two expressions must be changed
    // together.
    for (int i = 0; i < kFutures; ++i)
      env.portfolio->positions.emplace_back("IF24" + std::to_string(10 + i), future_position(i));
    for (auto type : {veltra::DEFAULT_ACCOUNT_TYPE::STOCK, veltra::DEFAULT_ACCOUNT_TYPE::FUTURE}) {
      auto a = std::make_shared<veltra::Account>();
      a->type = type;
      a->cash = 5e5;
      a->total_value = 1e6;
      a->margin = 2e4;
      env.portfolio->accounts.emplace_back(type, a);
    }
    env.plot_store = std::make_shared<veltra::PlotStore>();
    // Every series gets a point for all 262 dates up front, so no plot() call falls into a timed
    // stretch. Series 3 at date index 10 holds 0.5 * 3 + 10 = 11.5.
    for (int s = 0; s < kSeries; ++s)
      for (std::size_t i = 0; i < calendar->size(); ++i)
        env.plot_store->plot("series_" + std::to_string(s), (*calendar)[i],
                             0.5 * s + static_cast<double>(i));

    veltra_pro::RunContextOptions options;
    // Both files live in this run's own temporary directory, so runs do not share a database or
    // pid file, and they go away with it.
    options.conf = veltra_pro::conf::Conf{{"sqlite_path", (dir.path / "results.db").string()},
                                          {"pid_path", (dir.path / "pid").string()}};
    run_context = std::make_unique<veltra_pro::RunContext>(env, mod_config, std::move(options));
    // The accessor yields the context's writer slot itself, so the assignment swaps in a poster
    // bound to the test server with the options given.
    veltra_pro::RunContextTestAccess::feeds_writer(*run_context) =
        std::make_unique<veltra_pro::BatchPoster>(server.url(), std::move(poster));
    feeder = std::make_unique<veltra_pro::Feeder>(*run_context);
    feeder->_on_post_system_init(veltra::Event{veltra::EVENT::POST_SYSTEM_INIT, {}, {}});
  }
  ~Run() {
    // The feeder was built from the run context, and the context from env and mod_config, so they
    // go in that order while what they were built on is still alive.
    feeder.reset();
    run_context.reset();
  }

  // Settles calendar date i (i cycles through the year).
  void settle(std::size_t i) {
    // The time is 15:00 on the chosen date, and index 262 comes back to the first one. Both clocks
    // of the environment are set before the event is raised, so the handler sees the new date.
    const auto at = veltra::at_time((*calendar)[i % calendar->size()], 15);
    env.trading_dt = at;
    env.calendar_dt = at;
    feeder->_on_pre_settlement(veltra::Event{veltra::EVENT::PRE_SETTLEMENT, {}, {}});
  }

  // A flat rate for any pair of dates, so no market data is loaded and no lookup cost enters the
  // figures.
  struct Rate : veltra::DataProxy {
    double get_risk_free_rate(Date, Date) const override { return 0.025; }
  };

  // Members are destroyed in reverse order, so the directory, declared first, is removed after
  // everything that may have files in it.
  TempDir dir;
  veltra::Environment env;
  veltra::ConfigTable mod_config;
  std::shared_ptr<veltra::TradingCalendar> calendar;
  std::unique_ptr<veltra_pro::RunContext> run_context;
  std::unique_ptr<veltra_pro::Feeder> feeder;
};

// One server for the whole process, started on first use. Recording is off so that bodies from
// thousands of posts do not pile up in memory.
veltra_test::HttpTestServer& quiet_server() {
  static veltra_test::HttpTestServer s(veltra_test::HttpTestServerOptions{.record = false});
  return s;
}

void per_day(benchmark::State& state) {
  // Rate and invert together turn the count into time divided by iterations: 50 days in 0.01 s
  // show as 200u, that is 200 microseconds a day.
  state.SetItemsProcessed(state.iterations());
  state.counters["per_day"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// The feeder's share: the settlement with its writes queued, every post outside the timed
// stretch (one flush per 19 days keeps the poster below its 100-write threshold).
void BM_SettlementDayNoPost(benchmark::State& state) {
  Run run(quiet_server(), /*dict_positions=*/false);
  run.settle(0);
  run.settle(1);  // the run's second portfolio write posts: not part of a usual day
  run.run_context->feeds_writer().flush();
  // Days 0 and 1 were the warm-up, so the timed days start at 2.
  std::size_t day = 2;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    run.settle(day++);
    const auto stop = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    // A settlement makes five writes (risk, portfolio, plot, positions, accounts), so 19 days
    // queue 95 and a twentieth would reach 100. The counter has already moved on here, so the
    // first flush comes after day 18, with 17 days queued.
    if (day % 19 == 0) run.run_context->feeds_writer().flush();
  }
  run.run_context->feeds_writer().flush();
  per_day(state);
}
BENCHMARK(BM_SettlementDayNoPost)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SettlementDay(benchmark::State& state) {
  Run run(quiet_server(), /*dict_positions=*/state.range(0) != 0);
  std::size_t day = 0;
  for (auto _ : state) run.settle(day++);
  // Sends what is still queued once the loop has ended, so this last post is not in the measured
  // time.
  run.run_context->feeds_writer().flush();
  per_day(state);
}
BENCHMARK(BM_SettlementDay)->Arg(0)->Arg(1)->ArgName("dict")->Unit(benchmark::kMicrosecond);

Value value_of(const rapidjson::Value& j) {
  if (j.IsNull()) return veltra::Null{};
  if (j.IsBool()) return j.GetBool();
  if (j.IsInt64()) return j.GetInt64();
  if (j.IsDouble()) return j.GetDouble();
  return std::string(j.GetString(), j.GetStringLength());
}

void BM_EncodeDay(benchmark::State& state) {
  // One day's records as the server received them, one post per kind.
  veltra_test::HttpTestServer server;
  std::vector<std::vector<Record>> day;
  {
    veltra_pro::BatchPosterOptions options;
    // Each reading is 10.0 later than the one before: 10, 20, 30. The counter sits behind a shared
    // pointer so that copies of the function go on from the same time.
    options.clock = [t = std::make_shared<double>(0)] { return *t += 10.0; };
    Run run(server, false, std::move(options));
    run.settle(100);
    // The flush must come before the requests are read, or records still in the queue would be
    // missing from the day.
    run.run_context->feeds_writer().flush();
    for (const auto& request : server.requests())
      for (const auto& [kind, json] : request.form) {
        const auto doc = veltra_test::parse_json(json);
        std::vector<Record> records;
        for (const auto& r : doc.GetArray()) {
          Record rec;
          for (const auto& f : r.GetArray()) rec.push_back(value_of(f));
          records.push_back(std::move(rec));
        }
        // One entry per form field received, so each later encode call covers what one field of a
        // post carried. The strings were copied out of the parsed document, which ends with this
        // pass.
        day.push_back(std::move(records));
      }
  }
  std::size_t records = 0, bytes = 0;
  for (const auto& kind : day) records += kind.size();
  for (auto _ : state)
    for (const auto& kind : day) {
      // Returns a fresh string on each call, so its allocation is part of the time.
      const std::string json = veltra_pro::wire::encode_records(kind);
      bytes += json.size();
      benchmark::DoNotOptimize(json.data());
    }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records"] = static_cast<double>(records);
  per_day(state);
}
BENCHMARK(BM_EncodeDay)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
