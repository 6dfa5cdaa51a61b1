// A record page of one run (GET /api/v1/runs/{id}/{kind}) with 1 and with 50 other runs in
// the store, in-process on a real SQLite file.
//
//   BM_RecordsPage/kind/tail/others   the store's answer, JSON included
//   BM_RunRangePage/...               its statement alone, stepped over the page's rows
//   BM_WholeTablePage/...             the statement the store ran before, by row id from
//                                     `after` across every run, stepped the same way
// kind: 0 trade_feeds (no index but the row id), 1 position_feeds (which has an index by
// backtest and day); tail: 0 the run's first page (after=0, limit 1000), 1 the poll of a
// live run's page after its last record, the page that finds nothing new; others: runs of
// the same size stored after the run read (each 2000 days x 10 positions and 5 trades).
// Run it as
//   bench_feedd_records --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so that both ways are measured interleaved in one run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/sql.hpp"
#include "feedd/store.hpp"

namespace feedd_bench {
namespace {

namespace vf = veltra_feedd;
constexpr int days = 2000;
constexpr int positions = 10;
const std::array<std::string, 2> kind_names = {"trade_feeds", "position_feeds"};

std::string form_escape(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// One post per 100 days of one run: its positions and trades.
std::vector<std::string> run_bodies(int backtest_id) {
  std::vector<std::string> bodies;
  for (int d0 = 0; d0 < days; d0 += 100) {
    std::string trades = "[";
    for (int d = d0; d < d0 + 100; ++d) {
      for (int t = 0; t < positions / 2; ++t) {
        if (trades.size() > 1) trades += ',';
        trades += fmt::format(
            R"([7,{},"2010-01-01 15:00:00","S{:04}",{},"BUY","OPEN","{}",1.0,100,10.5,0.5,0.0])",
            backtest_id, t, d * 10 + t, d * 10 + t);
      }
    }
    trades += ']';
    std::string json = "[";
    for (int d = d0; d < d0 + 100; ++d) {
      for (int p = 0; p < positions; ++p) {
        if (json.size() > 1) json += ',';
        json += fmt::format(
            R"([7,{},"2010-01-01 15:00:{:02}.{:06}","S{:04}","CS",{},10.5,9.5,1000.0,null,)"
            R"(null,null,null,null,null,null,null,null,null,null,null,null,null,null])",
            backtest_id, d % 60, d, p, 100 + d);
      }
    }
    json += ']';
    bodies.push_back("position_feeds=" + form_escape(json) + "&trade_feeds=" + form_escape(trades));
  }
  return bodies;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<vf::SqliteStore> store;
  std::array<std::int64_t, 2> last_id{};  // of the run read, per kind
};

// One store per number of other runs, built once.
Fixture& fixture(int others) {
  static std::map<int, std::unique_ptr<Fixture>> built;
  auto& f = built[others];
  if (f) return *f;
  f = std::make_unique<Fixture>();
  std::string t = (std::filesystem::temp_directory_path() / "feedd-records-XXXXXX").string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  f->dir = t;
  f->store = std::make_unique<vf::SqliteStore>((f->dir / "feeds.sqlite").string());
  std::uint64_t seq = 0;
  const auto at = vf::utc_now_text();
  for (int run = 1; run <= others + 1; ++run) {
    std::vector<vf::Post> posts;
    for (const auto& b : run_bodies(run)) {
      posts.push_back(vf::parse_post(b, "application/x-www-form-urlencoded"));
    }
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    f->store->insert_group(group, ++seq);
  }
  vf::sql::Connection db((f->dir / "feeds.sqlite").string(), vf::sql::Connection::Mode::read_only);
  for (std::size_t k = 0; k < kind_names.size(); ++k) {
    vf::sql::Statement q(
        db, fmt::format("SELECT max(id) FROM {} WHERE backtest_id = 1", kind_names[k]));
    q.step();
    f->last_id[k] = q.int64(0);
  }
  return *f;
}

std::int64_t after_of(const benchmark::State& state, const Fixture& f) {
  return state.range(1) == 0 ? 0 : f.last_id[static_cast<std::size_t>(state.range(0))];
}

// Steps a page's statement over its rows.
void step_pages(benchmark::State& state, vf::sql::Statement& st, bool range) {
  auto& f = fixture(static_cast<int>(state.range(2)));
  const auto kind = static_cast<std::size_t>(state.range(0));
  const auto after = after_of(state, f);
  std::int64_t rows = 0;
  for (auto _ : state) {
    st.bind_text(1, "1").bind(2, std::int64_t{1}).bind(3, after);
    if (range) {
      st.bind(4, f.last_id[kind]).bind(5, std::int64_t{1000});
    } else {
      st.bind(4, std::int64_t{1000});
    }
    while (st.step()) ++rows;
    st.reset();
  }
  benchmark::DoNotOptimize(rows);
}

void BM_RecordsPage(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(2)));
  const auto kind = *vf::find_kind(kind_names[static_cast<std::size_t>(state.range(0))]);
  const auto after = after_of(state, f);
  std::size_t bytes = 0;
  for (auto _ : state) bytes += f.store->records_json("1", kind, after, 1000).size();
  benchmark::DoNotOptimize(bytes);
}

vf::sql::Connection& reader(int others) {
  static std::map<int, std::unique_ptr<vf::sql::Connection>> open;
  auto& c = open[others];
  if (!c) {
    c = std::make_unique<vf::sql::Connection>((fixture(others).dir / "feeds.sqlite").string(),
                                              vf::sql::Connection::Mode::read_only);
  }
  return *c;
}

// The store's statement: within the run's span of row ids.
void BM_RunRangePage(benchmark::State& state) {
  const auto kind = *vf::find_kind(kind_names[static_cast<std::size_t>(state.range(0))]);
  vf::sql::Statement st(reader(static_cast<int>(state.range(2))),
                        vf::SqliteStore::records_sql(kind));
  step_pages(state, st, true);
}

// The store's former statement: by row id from `after`, whatever run the rows are of.
void BM_WholeTablePage(benchmark::State& state) {
  const auto& kind = kind_names[static_cast<std::size_t>(state.range(0))];
  vf::sql::Statement st(reader(static_cast<int>(state.range(2))),
                        fmt::format("SELECT * FROM {} WHERE backtest_id IN (?1, ?2) AND id > ?3 "
                                    "ORDER BY id LIMIT ?4",
                                    kind));
  step_pages(state, st, false);
}

void pages(benchmark::internal::Benchmark* b) {
  b->ArgNames({"kind", "tail", "others"});
  for (int kind : {0, 1}) {
    for (int tail : {0, 1}) {
      for (int others : {1, 50}) b->Args({kind, tail, others});
    }
  }
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RecordsPage)->Apply(pages);
BENCHMARK(BM_RunRangePage)->Apply(pages);
BENCHMARK(BM_WholeTablePage)->Apply(pages);

}  // namespace
}  // namespace feedd_bench

BENCHMARK_MAIN();
