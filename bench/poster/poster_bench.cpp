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
#include "veltra_pro/feeder/batch_poster.hpp"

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
    for (int i = 0; i < kBatch; ++i) poster.write("trade_feeds", std::move(args[i]));
    auto stop = Clock::now();
    state.SetIterationTime(std::chrono::duration<double>(stop - start).count());
    poster.flush();  // outside the timed stretch
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  // Seconds per write, printed with an SI prefix ("95n" is 95 ns).
  state.counters["per_write"] = benchmark::Counter(
      static_cast<double>(state.iterations() * kBatch),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int kRecords = 200'000;
constexpr int kChunk = 100;

void BM_EndToEnd_Poster(benchmark::State& state) {
  const auto templates = veltra_bench::trade_records(kChunk);
  std::vector<std::vector<Record>> args(kChunk);
  std::uint64_t bytes_before = server().body_bytes();
  std::size_t posts_before = server().request_count();
  for (auto _ : state) {
    veltra_pro::BatchPoster poster(server().url());
    double seconds = 0;
    for (int done = 0; done < kRecords; done += kChunk) {
      for (int i = 0; i < kChunk; ++i) args[i] = {templates[i]};  // the producer's part
      auto start = Clock::now();
      for (int i = 0; i < kChunk; ++i) poster.write("trade_feeds", std::move(args[i]));
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
    }
    auto start = Clock::now();
    poster.flush();
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
    state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  auto posts = server().request_count() - posts_before;
  state.counters["posts"] = static_cast<double>(posts) / static_cast<double>(state.iterations());
  state.counters["body_bytes_per_post"] =
      static_cast<double>(server().body_bytes() - bytes_before) / static_cast<double>(posts);
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// The same number of posts and body bytes as the poster sends for 200,000 trade records.
void BM_EndToEnd_RawCurl(benchmark::State& state) {
  std::string json = veltra_pro::wire::encode_records(veltra_bench::trade_records(kChunk));
  std::string body = "trade_feeds=";
  veltra_pro::wire::append_form_escaped(body, json);
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"),
      curl_slist_free_all);
  curl_slist_append(headers.get(), "Expect:");
  const std::string url = server().url();
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  for (auto _ : state) {
    auto start = Clock::now();
    for (int done = 0; done < kRecords; done += kChunk) {
      if (curl_easy_perform(h.get()) != CURLE_OK) throw std::runtime_error("raw post failed");
    }
    state.SetIterationTime(std::chrono::duration<double>(Clock::now() - start).count());
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  state.counters["body_bytes_per_post"] = static_cast<double>(body.size());
}

}  // namespace

BENCHMARK(BM_WriteOneRecordNoPost)->UseManualTime();
BENCHMARK(BM_EndToEnd_Poster)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EndToEnd_RawCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

BENCHMARK_MAIN();
