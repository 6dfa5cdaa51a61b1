// The journal and the writer's store of posts with identities (Google Benchmark):
//   BM_StoreGroupIds/ids:0|1   30 settlement days in one transaction, without and with an
//                              identity per post (the cost of remembering them)
//   BM_ScanSegment/damage:0|1  reading a 64 MiB segment at start, whole and with a damaged
//                              entry in every 100 (the search for the next whole one)
//   BM_Crc32c/bytes:4096|456704  the entries' checksum over a short post and one of 446 KiB
//   BM_Append                  one entry of 446 KiB in the pieces of a post, without fsync
// Run a Release build: bench_feedd_journal.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdint>
#include <random>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/feedd/settlement_day.hpp"
#include "feedd/ingest.hpp"
#include "feedd/journal.hpp"
#include "feedd/post_id.hpp"
#include "feedd/store.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace feedd_bench {
namespace {

std::filesystem::path scratch_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "feedd-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  return t;
}

std::string day_body(int day) {
  std::map<std::string, std::vector<Record>> by_kind;
  for (auto& w : settlement_day(day)) {
    auto& q = by_kind[w.kind];
    q.insert(q.end(), w.records.begin(), w.records.end());
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto key : veltra_pro::BatchPoster::keys) {
    auto it = by_kind.find(std::string(key));
    if (it != by_kind.end()) fields.emplace_back(key, veltra_pro::wire::encode_records(it->second));
  }
  return veltra_pro::wire::form_body(fields);
}

void BM_StoreGroupIds(benchmark::State& state) {
  const bool ids = state.range(0) != 0;
  const auto dir = scratch_dir();
  {
    veltra_feedd::SqliteStore store((dir / "feeds.sqlite").string());
    std::vector<veltra_feedd::Post> posts;
    for (int d = 0; d < 30; ++d) {
      posts.push_back(veltra_feedd::parse_post(day_body(d), "application/x-www-form-urlencoded"));
    }
    const auto at = veltra_feedd::utc_now_text();
    std::vector<veltra_feedd::PostId> names(posts.size());
    std::uint64_t seq = 0, n = 0;
    std::size_t records = 0;
    for (auto _ : state) {
      std::vector<veltra_feedd::StoredPost> group;
      for (std::size_t i = 0; i < posts.size(); ++i) {
        names[i] = {"5f0c2a4e-9b1d-11ef-8c3e-0242ac120002", ++n};
        group.push_back({&posts[i], at, ids ? &names[i] : nullptr});
        records += posts[i].records();
      }
      store.insert_group(group, ++seq);
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreGroupIds)
    ->ArgName("ids")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

// A segment of entries of 10 KiB, as the journal writes them.
std::string segment(bool damaged) {
  const auto dir = scratch_dir();
  std::string bytes;
  {
    const auto base = (dir / "feeds.sqlite-ingest").string();
    {
      veltra_feedd::Journal j(base, {});
      j.replay(0, [](std::uint64_t, std::string_view) {});
      j.finish_replay();
      const std::string payload(10 << 10, 'x');
      for (int i = 0; i < 6400; ++i) j.append(payload);
    }
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().filename().string().size() == std::string("feeds.sqlite-ingest.").size() + 20) {
        std::ifstream in(e.path(), std::ios::binary);
        bytes.assign(std::istreambuf_iterator<char>(in), {});
      }
    }
  }
  std::filesystem::remove_all(dir);
  if (damaged) {
    const std::size_t entry = veltra_feedd::journal_header_bytes + (10 << 10);
    for (std::size_t at = 50 * entry; at < bytes.size(); at += 100 * entry) bytes[at + 99] ^= 1;
  }
  return bytes;
}

void BM_ScanSegment(benchmark::State& state) {
  const auto bytes = segment(state.range(0) != 0);
  for (auto _ : state) {
    auto scan = veltra_feedd::scan_segment(bytes, 1);
    benchmark::DoNotOptimize(scan.entries.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_ScanSegment)->ArgName("damage")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

std::string noise(std::size_t n) {
  std::mt19937 gen(25);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

void BM_Crc32c(benchmark::State& state) {
  const auto bytes = noise(static_cast<std::size_t>(state.range(0)));
  std::uint32_t crc = 0xffffffffu;
  for (auto _ : state) {
    crc = veltra_feedd::crc32c(crc, bytes.data(), bytes.size());
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_Crc32c)->ArgName("bytes")->Arg(4096)->Arg(std::int64_t{446} * 1024);

// The pieces of a post's entry: its head, then a 12-byte line and the JSON of each batch.
void BM_Append(benchmark::State& state) {
  const auto dir = scratch_dir();
  {
    const auto text = noise(std::size_t{446} * 1024);
    std::vector<std::string_view> pieces{std::string_view(text).substr(0, 60)};
    const std::size_t batch = (text.size() - 60) / 7 - 12;
    for (std::size_t i = 0, at = 60; i < 7; ++i, at += 12 + batch) {
      pieces.push_back(std::string_view(text).substr(at, 12));
      pieces.push_back(std::string_view(text).substr(at + 12, batch));
    }
    veltra_feedd::Journal j((dir / "feeds.sqlite-ingest").string(), {});
    j.replay(0, [](std::uint64_t, std::string_view) {});
    j.finish_replay();
    std::uint64_t seq = 0;
    for (auto _ : state) {
      seq = j.append(pieces);
      if (seq % 128 == 0) {  // as the writer does once the posts are stored
        state.PauseTiming();
        j.trim(seq);
        state.ResumeTiming();
      }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Append)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace feedd_bench

BENCHMARK_MAIN();
