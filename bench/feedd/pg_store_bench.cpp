// The PostgreSQL store beside the embedded SQLite store, in-process, on a PostgreSQL server
// of the benchmark's own (durable: fsync on, as a deployment runs it):
//
//   BM_Store<Store>/R   groups of 32 settlement-day posts (285 records each) from R runs at
//                       once, stored as the writer stores them; counter records/s.
//                       PostgresText: COPY's text form instead of its binary form
//   BM_RunsList<Store>  the runs list (GET /api/v1/runs) of a store holding 10,000 runs
//   BM_RunRecords<Store>  a page of 1000 positions of one run among those 10,000
//   BM_DashboardRuns<Store>  the dashboard's runs list (with each run's summary) of those
//   BM_DashboardRun<Store>/V  the run page's views of the run with 5000 positions among them:
//                       V=0 its series, V=1 the positions of its last day, V=2 a page of
//                       its log
//
// The stores run one after the other for each size, so their figures come from the same
// minute of the machine; run the whole benchmark several times for rounds and take the
// medians. Run a Release build: bench_feedd_pg

#include <benchmark/benchmark.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/feedd/settlement_day.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/pg.hpp"
#include "feedd/pg_store.hpp"
#include "feedd/store.hpp"
#include "tests/support/postgres.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace feedd_bench {
namespace {

namespace vf = veltra_feedd;

constexpr int runs_listed = 10000;
constexpr std::size_t group_posts = 32;

// The post of one settlement day of run `run`.
std::string day_body(int day, int run) {
  std::map<std::string, std::vector<Record>> by_kind;
  for (auto& w : settlement_day(day)) {
    auto& q = by_kind[w.kind];
    for (auto r : w.records) {
      r[1] = veltra::Value{fmt::format("run-{}", run)};
      q.push_back(std::move(r));
    }
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto key : veltra_pro::BatchPoster::keys) {
    auto it = by_kind.find(std::string(key));
    if (it != by_kind.end()) fields.emplace_back(key, veltra_pro::wire::encode_records(it->second));
  }
  return veltra_pro::wire::form_body(fields);
}

veltra_test::PostgresServer& postgres() {
  static veltra_test::PostgresServer server(veltra_test::PostgresOptions{true, 100});
  return server;
}

// A fresh store of each kind: its own SQLite file, its own PostgreSQL database.
struct Stores {
  veltra_test::TempDir dir{"feedd-pg-bench"};
  int databases = 0;
  std::unique_ptr<vf::FeedStore> make(bool pg, bool binary = true) {
    if (!pg)
      return std::make_unique<vf::SqliteStore>(
          (dir.path() / fmt::format("s{}.sqlite", ++databases)).string());
    const auto db = fmt::format("bench{}", ++databases);
    {
      vf::pg::Connection admin(postgres().conninfo());
      admin.exec("DROP DATABASE IF EXISTS " + db);
      admin.exec("CREATE DATABASE " + db);
    }
    return std::make_unique<vf::PgStore>(
        postgres().conninfo() + " dbname=" + db,
        vf::PgStoreOptions{.source = "bench", .binary_copy = binary});
  }
};
Stores& stores() {
  static Stores s;
  return s;
}

void store_runs(benchmark::State& state, bool pg, bool binary = true) {
  const int runs = static_cast<int>(state.range(0));
  auto store = stores().make(pg, binary);
  // Run r's posts are days r, r + runs, ...: the runs take turns in every group.
  std::vector<vf::Post> posts;
  for (std::size_t i = 0; i < group_posts; ++i) {
    const int run = static_cast<int>(i) % runs;
    posts.push_back(vf::parse_post(day_body(static_cast<int>(i) / runs, run),
                                   "application/x-www-form-urlencoded"));
  }
  const auto at = vf::utc_now_text();
  std::vector<vf::StoredPost> group;
  std::size_t per_group = 0;
  for (const auto& p : posts) {
    group.push_back({&p, at});
    per_group += p.records();
  }
  std::uint64_t seq = 0;
  std::size_t records = 0;
  for (auto _ : state) {
    store->insert_group(group, ++seq);
    records += per_group;
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
void BM_StoreSqlite(benchmark::State& state) { store_runs(state, false); }
void BM_StorePostgres(benchmark::State& state) { store_runs(state, true); }
void BM_StorePostgresText(benchmark::State& state) { store_runs(state, true, false); }
BENCHMARK(BM_StoreSqlite)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StorePostgres)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StorePostgresText)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StoreSqlite)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StorePostgres)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(BM_StorePostgresText)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

// A store holding 10,000 runs of a few records each (one log line, one position, a risk
// record), filled once per kind of store.
vf::FeedStore& many_runs(bool pg) {
  static std::map<bool, std::unique_ptr<vf::FeedStore>> made;
  auto& s = made[pg];
  if (s) return *s;
  s = stores().make(pg);
  std::vector<std::string> bodies;
  for (int r = 0; r < runs_listed; ++r) {
    const auto id = fmt::format("many-{}", r);
    const auto dt = fmt::format("2024-01-{:02} 15:00:00", 1 + r % 28);
    const auto rec = [&](std::string tail) {
      return fmt::format("[[17, \"{}\", \"{}\", {}]]", id, dt, tail);
    };
    std::vector<std::pair<std::string, std::string>> fields = {
        {"risk_feeds", rec("0.01, 0.9, 1.0, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09")},
        {"log_feeds", rec("\"INFO day\", 0")},
    };
    std::string positions = "[";
    for (int p = 0; p < (r == 0 ? 5000 : 1); ++p) {
      if (p) positions += ",";
      positions += fmt::format(
          "[17, \"{}\", \"{}\", \"{:06}.XSHE\", \"CS\", 100, 10.0, 9.8, 1000.0, null, null, null, "
          "null, null, null, null, null, null, null, null, 0.0, 0.0, 0.0, 0.0]",
          id, dt, p);
    }
    fields.emplace_back("position_feeds", positions + "]");
    bodies.push_back(veltra_pro::wire::form_body(fields));
  }
  std::uint64_t seq = 0;
  for (std::size_t at = 0; at < bodies.size(); at += 500) {
    std::vector<vf::Post> posts;
    for (std::size_t i = at; i < std::min(bodies.size(), at + 500); ++i) {
      posts.push_back(vf::parse_post(bodies[i], "application/x-www-form-urlencoded"));
    }
    const auto now = vf::utc_now_text();
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, now});
    s->insert_group(group, ++seq);
  }
  return *s;
}

void runs_list(benchmark::State& state, bool pg) {
  auto& store = many_runs(pg);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += store.runs_json().size();
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
void BM_RunsListSqlite(benchmark::State& state) { runs_list(state, false); }
void BM_RunsListPostgres(benchmark::State& state) { runs_list(state, true); }
BENCHMARK(BM_RunsListSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunsListPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

void run_records(benchmark::State& state, bool pg) {
  auto& store = many_runs(pg);
  const auto kind = *vf::find_kind("position_feeds");
  for (auto _ : state) benchmark::DoNotOptimize(store.records_json("many-0", kind, 0, 1000));
}
void BM_RunRecordsSqlite(benchmark::State& state) { run_records(state, false); }
void BM_RunRecordsPostgres(benchmark::State& state) { run_records(state, true); }
BENCHMARK(BM_RunRecordsSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunRecordsPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

void dashboard_runs(benchmark::State& state, bool pg) {
  auto& store = many_runs(pg);
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto r = store.dashboard_runs({});
    if (r.status != 200) throw std::runtime_error(r.body);
    bytes += r.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes) / static_cast<double>(state.iterations());
}
void BM_DashboardRunsSqlite(benchmark::State& state) { dashboard_runs(state, false); }
void BM_DashboardRunsPostgres(benchmark::State& state) { dashboard_runs(state, true); }
BENCHMARK(BM_DashboardRunsSqlite)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DashboardRunsPostgres)->Unit(benchmark::kMillisecond)->UseRealTime();

void dashboard_run(benchmark::State& state, bool pg) {
  auto& store = many_runs(pg);
  static constexpr const char* views[] = {"series", "positions", "logs"};
  const auto* view = views[state.range(0)];
  for (auto _ : state) {
    const auto r = store.dashboard_run_view("many-0", view, {});
    if (r.status != 200) throw std::runtime_error(r.body);
    benchmark::DoNotOptimize(r.body.data());
  }
}
void BM_DashboardRunSqlite(benchmark::State& state) { dashboard_run(state, false); }
void BM_DashboardRunPostgres(benchmark::State& state) { dashboard_run(state, true); }
BENCHMARK(BM_DashboardRunSqlite)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DashboardRunPostgres)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace feedd_bench

BENCHMARK_MAIN();
