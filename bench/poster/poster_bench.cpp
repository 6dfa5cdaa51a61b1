// The poster's own costs: write() when no post is due, and the end-to-end rate of
// 200,000 trade records posted to a loopback server that reads and drops each body,
// beside raw libcurl posting bodies of the same size over one kept-alive connection.

#include <benchmark/benchmark.h>

#include <curl/curl.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "bench/poster/records.hpp"
#include "tests/support/http_server.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

using veltra_bench::Record;
using Clock = std::chrono::steady_clock;

namespace {

veltra_test::HttpTestServer& server() {
  static veltra_test::HttpTestServer s(veltra_test::HttpTestServerOptions{.record = false});
  return s;
}

constexpr int kBatch = 99;  // writes per timed stretch: the 100th would post

// ns per write() of one trade record, with the system clock as the poster's clock.
void BM_WriteOneRecordNoPost(benchmark::State& state) {
  veltra_pro::BatchPoster poster(server().url());
  const auto templates = veltra_bench::trade_records(kBatch);
  std::vector<std::vector<Record>> args(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) args[i] = {templates[i]};
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) poster.write("trade_feeds", args[i]);
    auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    poster.flush();  // outside the timed stretch
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Seconds per write, printed with an SI prefix ("95n" is 95 ns).
  state.counters["per_write"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// ns per write_records() of one trade record in the compact form the feeder builds; the
// records are built outside the timed stretch.
void BM_WriteRecordsOneRecordNoPost(benchmark::State& state) {
  veltra_pro::BatchPoster poster(server().url());
  const auto templates = veltra_bench::trade_records(kBatch);
  std::vector<veltra_pro::wire::Records> args(kBatch);
  for (int i = 0; i < kBatch; ++i) args[i].append(templates[i]);
  for (auto _ : state) {
    auto start = Clock::now();
    for (int i = 0; i < kBatch; ++i) poster.write_records("trade_feeds", args[i]);
    auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    poster.flush();  // outside the timed stretch
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  state.counters["per_write"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int kRecords = 200'000;
constexpr int kChunk = 100;

// 200,000 trade records written one per call; the poster posts every 100 writes. The
// records are built outside the timed stretches (that is the producer's work).
double poster_pass(const std::vector<Record>& templates) {
  std::vector<std::vector<Record>> args(kChunk);
  veltra_pro::BatchPoster poster(server().url());
  double seconds = 0;
  for (int done = 0; done < kRecords; done += kChunk) {
    for (int i = 0; i < kChunk; ++i) args[i] = {templates[i]};
    auto start = Clock::now();
    for (int i = 0; i < kChunk; ++i) poster.write("trade_feeds", args[i]);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  auto start = Clock::now();
  poster.flush();
  return seconds + std::chrono::duration<double>(Clock::now() - start).count();
}

// The same with the records in the compact form the feeder builds and hands over through
// write_records(): the plug-in's own path.
double poster_pass_compact(const std::vector<veltra_pro::wire::Records>& records) {
  veltra_pro::BatchPoster poster(server().url());
  double seconds = 0;
  for (int done = 0; done < kRecords; done += kChunk) {
    auto start = Clock::now();
    for (int i = 0; i < kChunk; ++i) poster.write_records("trade_feeds", records[i]);
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  auto start = Clock::now();
  poster.flush();
  return seconds + std::chrono::duration<double>(Clock::now() - start).count();
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Raw libcurl: the same number of posts of a body of the same size, over one kept-alive
// connection, with nothing encoded.
// With poster_options, the handle is also set up as the poster sets up its own (cookie
// engine, no proxy, keep-alive probes, time limits, error buffer, another header), so the
// two raw rates tell what those options cost. With a gap, each post starts after that much
// busy work, as the poster's posts start after its writes and the encoding: on this
// machine the server's thread then sleeps between posts and takes longer to wake than the
// gap itself.
class RawCurl {
 public:
  explicit RawCurl(const std::vector<Record>& templates, bool poster_options = false,
                   std::chrono::microseconds gap = {})
      : _gap(gap),
        _h(curl_easy_init(), curl_easy_cleanup),
        _headers(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
                 curl_slist_free_all) {
    _body = "trade_feeds=";
    veltra_pro::wire::append_form_escaped(_body, veltra_pro::wire::encode_records(templates));
    curl_slist_append(_headers.get(), "Expect:");
    _url = server().url();
    curl_easy_setopt(_h.get(), CURLOPT_URL, _url.c_str());
    curl_easy_setopt(_h.get(), CURLOPT_HTTPHEADER, _headers.get());
    curl_easy_setopt(_h.get(), CURLOPT_POSTFIELDS, _body.data());
    curl_easy_setopt(_h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(_body.size()));
    curl_easy_setopt(_h.get(), CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(_h.get(), CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(_h.get(), CURLOPT_WRITEFUNCTION, discard);
    if (poster_options) {
      curl_slist_append(_headers.get(), "Veltra-Post-Id: 00000000-0000-4000-8000-000000000000:1");
      curl_easy_setopt(_h.get(), CURLOPT_POST, 1L);
      curl_easy_setopt(_h.get(), CURLOPT_COOKIEFILE, "");
      curl_easy_setopt(_h.get(), CURLOPT_PROXY, "");
      curl_easy_setopt(_h.get(), CURLOPT_TCP_KEEPALIVE, 1L);
      curl_easy_setopt(_h.get(), CURLOPT_CONNECTTIMEOUT_MS, 5000L);
      curl_easy_setopt(_h.get(), CURLOPT_TIMEOUT_MS, 30000L);
      curl_easy_setopt(_h.get(), CURLOPT_ERRORBUFFER, _error);
    }
  }
  double pass() {
    auto start = Clock::now();
    for (int done = 0; done < kRecords; done += kChunk) {
      if (_gap.count() > 0)
        for (const auto from = Clock::now(); Clock::now() - from < _gap;) {
        }
      if (curl_easy_perform(_h.get()) != CURLE_OK) throw std::runtime_error("raw post failed");
    }
    return std::chrono::duration<double>(Clock::now() - start).count();
  }
  std::size_t body_size() const { return _body.size(); }

 private:
  std::chrono::microseconds _gap;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> _h;
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> _headers;
  std::string _body, _url;
  char _error[CURL_ERROR_SIZE] = {};
};

// Both in each iteration, alternating, so a busy machine slows both alike; the ratio is
// the figure.
void BM_EndToEnd_PosterVsRawCurl(benchmark::State& state) {
  const auto templates = veltra_bench::trade_records(kChunk);
  // About the poster's own work per post of 100 trade records here (99 writes that do not
  // post, the encoding), measured apart.
  constexpr std::chrono::microseconds kPosterWork{30};
  RawCurl raw(templates), raw_options(templates, true), raw_gap(templates, true, kPosterWork);
  std::vector<veltra_pro::wire::Records> compact(kChunk);
  for (int i = 0; i < kChunk; ++i) compact[i].append(templates[i]);
  const std::uint64_t bytes_before = server().body_bytes();
  const std::size_t posts_before = server().request_count();
  double poster_s = 0, raw_s = 0, raw_options_s = 0, compact_s = 0, raw_gap_s = 0;
  for (auto _ : state) {
    double p = poster_pass(templates);
    double r = raw.pass();
    raw_options_s += raw_options.pass();
    raw_gap_s += raw_gap.pass();
    compact_s += poster_pass_compact(compact);
    poster_s += p;
    raw_s += r;
    state.SetIterationTime(p);
  }
  const double n = static_cast<double>(state.iterations());
  const int whole_chunks = kRecords / kChunk;  // per iteration
  const auto chunks = static_cast<double>(whole_chunks);
  const double poster_posts =
      (static_cast<double>(server().request_count() - posts_before) / n - 3 * chunks) / 2;
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["poster_rec_per_s"] = kRecords * n / poster_s;
  state.counters["raw_rec_per_s"] = kRecords * n / raw_s;
  state.counters["ratio"] = raw_s / poster_s;
  // Raw libcurl with the poster's session options, and the poster against it.
  state.counters["raw_options_ratio"] = raw_s / raw_options_s;
  state.counters["ratio_same_options"] = raw_options_s / poster_s;
  // write_records() of compact records, as the feeder writes.
  state.counters["compact_ratio"] = raw_s / compact_s;
  // Raw libcurl with the options and a gap of busy work before each post, against plain raw
  // libcurl and against the poster's compact path.
  state.counters["raw_gap_ratio"] = raw_s / raw_gap_s;
  state.counters["compact_vs_raw_gap"] = raw_gap_s / compact_s;
  state.counters["posts"] = poster_posts;
  state.counters["poster_body_bytes"] =
      (static_cast<double>(server().body_bytes() - bytes_before) / n -
       static_cast<double>(raw.body_size()) * 3 * chunks) /
      (2 * poster_posts);
  state.counters["raw_body_bytes"] = static_cast<double>(raw.body_size());
}

}  // namespace

BENCHMARK(BM_WriteOneRecordNoPost)->UseManualTime();
BENCHMARK(BM_WriteRecordsOneRecordNoPost)->UseManualTime();
BENCHMARK(BM_EndToEnd_PosterVsRawCurl)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(8);

BENCHMARK_MAIN();
