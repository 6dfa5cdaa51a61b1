// A record page of one run (GET /api/v1/runs/{id}/position_feeds) with 1 and with 50 other
// runs in the store, in-process on a real SQLite file.
//
//   BM_RecordsPage/first/N     the run's first page (after=0, limit 1000)
//   BM_RecordsPage/tail/N      the poll of a live run's page after its last record: the
//                              page that finds nothing new
//   BM_WholeTablePage/...      the same pages read the way the store read them before, by
//                              row id from `after` across every run, for the ratio
//
// N = other runs of the same size, stored after the run read (each 2000 days x 10
// positions). Run it as
//   bench_feedd_records --benchmark_enable_random_interleaving=true --benchmark_repetitions=5
// so that both ways are measured interleaved in one run.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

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

// One post per 100 days of one run: its positions.
std::vector<std::string> run_bodies(int backtest_id) {
  std::vector<std::string> bodies;
  for (int d0 = 0; d0 < days; d0 += 100) {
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
    bodies.push_back("position_feeds=" + form_escape(json));
  }
  return bodies;
}

struct Fixture {
  std::filesystem::path dir;
  std::unique_ptr<vf::SqliteStore> store;
  std::int64_t last_id = 0;  // of the run read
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
  vf::sql::Statement q(db, "SELECT max(id) FROM position_feeds WHERE backtest_id = 1");
  q.step();
  f->last_id = q.int64(0);
  return *f;
}

void BM_RecordsPage(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(1)));
  const auto kind = *vf::find_kind("position_feeds");
  const std::int64_t after = state.range(0) == 0 ? 0 : f.last_id;
  std::size_t bytes = 0;
  for (auto _ : state) bytes += f.store->records_json("1", kind, after, 1000).size();
  benchmark::DoNotOptimize(bytes);
}

// The store's former statement: by row id from `after`, whatever run the rows are of.
void BM_WholeTablePage(benchmark::State& state) {
  auto& f = fixture(static_cast<int>(state.range(1)));
  vf::sql::Connection db((f.dir / "feeds.sqlite").string(), vf::sql::Connection::Mode::read_only);
  vf::sql::Statement st(db,
                        "SELECT * FROM position_feeds WHERE backtest_id IN (?1, ?2) AND id > ?3 "
                        "ORDER BY id LIMIT ?4");
  const std::int64_t after = state.range(0) == 0 ? 0 : f.last_id;
  std::int64_t rows = 0;
  for (auto _ : state) {
    st.bind_text(1, "1").bind(2, std::int64_t{1}).bind(3, after).bind(4, std::int64_t{1000});
    while (st.step()) ++rows;
    st.reset();
  }
  benchmark::DoNotOptimize(rows);
}

void pages(benchmark::internal::Benchmark* b) {
  b->ArgNames({"tail", "others"});
  for (int tail : {0, 1}) {
    for (int others : {1, 50}) b->Args({tail, others});
  }
  b->Unit(benchmark::kMicrosecond);
}
BENCHMARK(BM_RecordsPage)->Apply(pages);
BENCHMARK(BM_WholeTablePage)->Apply(pages);

}  // namespace
}  // namespace feedd_bench

BENCHMARK_MAIN();
