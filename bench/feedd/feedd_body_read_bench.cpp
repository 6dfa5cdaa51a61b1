// The HTTP core's read of a post body, in-process on 127.0.0.1 (Google Benchmark): one
// keep-alive libcurl handle posts a body of `kb` KB (with a Content-Length, as the plug-in
// does) to a route that answers 200 at once, so the round trip is the core's own work.
//
//   BM_PostBody/kb   counters: read_ms   the server's time from the request's first byte to
//                                        the handler (what veltra-feedd --verbose calls
//                                        "read"), median of the iterations
//                                server_cpu_us   CPU of the server's threads per post (the
//                                        process's CPU less the client thread's)
//
// Run it pinned and interleaved against the build before a change, e.g.
//   taskset -c 4-8 bench_feedd_body_read --benchmark_repetitions=5

#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/listen.hpp"

namespace {

using veltra_feedd::HttpRequest;
using veltra_feedd::HttpResponse;

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The server, with a route that notes the read time of each post and answers at once.
class Server {
 public:
  Server()
      : _server(std::vector<veltra_feedd::Route>{{"POST", "/post",
                                                  [this](HttpRequest& req) {
                                                    const auto ms =
                                                        std::chrono::duration<double, std::milli>(
                                                            std::chrono::steady_clock::now() -
                                                            req.started)
                                                            .count();
                                                    std::lock_guard lock(_mutex);
                                                    _reads.push_back(ms);
                                                    return HttpResponse::json(200, "{}");
                                                  }}},
                veltra_feedd::HttpLimits{}) {
    port = _server.bind(veltra_feedd::parse_listen("127.0.0.1:0"));
    _runner = std::thread([this] { _server.run(); });
  }
  ~Server() {
    _server.stop();
    _runner.join();
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The median read time of the posts so far, which it forgets.
  double take_median_read() {
    std::lock_guard lock(_mutex);
    if (_reads.empty()) return 0;
    std::sort(_reads.begin(), _reads.end());
    const auto m = _reads[_reads.size() / 2];
    _reads.clear();
    return m;
  }

  int port = 0;

 private:
  std::mutex _mutex;
  std::vector<double> _reads;
  veltra_feedd::HttpServer _server;
  std::thread _runner;
};

std::size_t discard(char*, std::size_t size, std::size_t n, void*) { return size * n; }

void BM_PostBody(benchmark::State& state) {
  static Server server;
  const std::string body(static_cast<std::size_t>(state.range(0)) * 1000, 'a');
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  const auto url = "http://127.0.0.1:" + std::to_string(server.port) + "/post";
  curl_slist* headers = curl_slist_append(nullptr, "Expect:");
  headers = curl_slist_append(headers, "Content-Type: application/x-www-form-urlencoded");
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(curl.get(), CURLOPT_TCP_NODELAY, 1L);
  server.take_median_read();
  const double process0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  const double thread0 = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
  for (auto _ : state) {
    if (curl_easy_perform(curl.get()) != CURLE_OK) {
      state.SkipWithError("the post failed");
      break;
    }
    long status = 0;
    curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      state.SkipWithError("the post was not answered 200");
      break;
    }
  }
  const double server_cpu = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process0) -
                            (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread0);
  curl_slist_free_all(headers);
  const auto n = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  state.counters["read_ms"] = server.take_median_read();
  state.counters["server_cpu_us"] = server_cpu / n * 1e6;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_PostBody)->Arg(75)->Arg(446)->Arg(4000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
