// Ingest throughput of veltra-feedd with the writes of realistic settlement days.
//
//   BM_ServerDayPosts   one post per settlement day (285 records, the body the poster
//                       writes), back to back on one persistent libcurl handle
//   BM_ServerConcurrentPosts/N   the same with N clients at once (several runs feeding
//                       one server): the server's capacity, bound by its single writer
//   BM_BatchPoster      the day's writes through the plug-in's BatchPoster, which posts by
//                       its own rules (every 100 writes, second portfolio write)
//   BM_Parse, BM_Store, BM_ParseAndStore   the server's two steps in-process, no HTTP
//   BM_RecordsComputedReals   a position field whose reals are as long as a run's
//   BM_Records, BM_RecordsSimdjson   the decoded fields of a real-size post read into the
//                       values to bind by the check's reader and by simdjson's DOM parser
//                       (when built with libsimdjson-dev; the same width check and values)
//   BM_Check, BM_CheckReference   the check of one real-size post (six settlement days in
//                       one body, about 450 KB) in its own bytes, as the server runs it (at
//                       most `workers` threads, fields read in parts of `part_kb`) and by the
//                       reference path (form decoded, then each field read): bytes/s of body
//   BM_StoreGroup/N     N posts per transaction, as the writer stores the journal
//
// FEEDD_BENCH_BODIES=FILE[:FILE...] runs the check's benchmarks on those bodies instead of
// six synthetic days (BM_CheckRecords and BM_Records on the first one's fields), such as
// posts captured from a run: their reals are as long as a run's, the synthetic days' short.
//
// Counters: records/s stored. BM_ServerDayPosts also reports the server's own time per post
// (read, check, store in ms, from its --verbose lines), so the rest is HTTP and the client.

#include <benchmark/benchmark.h>
#if defined(VELTRA_BENCH_SIMDJSON)
#include <simdjson.h>
#endif
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "bench/feedd/settlement_day.hpp"
#include "feedd/form.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/store.hpp"
#include "feedd/text.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace feedd_bench {
namespace {

constexpr int distinct_days = 28;

std::filesystem::path scratch_dir() {
  std::string t = (std::filesystem::temp_directory_path() / "feedd-bench-XXXXXX").string();
  if (!mkdtemp(t.data())) throw std::runtime_error("mkdtemp failed");
  return t;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The post body of `days` settlement days from `first`: one field per kind, as
// BatchPoster::flush writes it.
std::string days_body(int first, int days) {
  std::map<std::string, std::vector<Record>> by_kind;
  for (int day = first; day < first + days; ++day) {
    for (auto& w : settlement_day(day)) {
      auto& q = by_kind[w.kind];
      q.insert(q.end(), w.records.begin(), w.records.end());
    }
  }
  std::vector<std::pair<std::string, std::string>> fields;
  for (auto key : veltra_pro::BatchPoster::keys) {
    auto it = by_kind.find(std::string(key));
    if (it != by_kind.end()) {
      fields.emplace_back(key, veltra_pro::wire::encode_records(it->second));
    }
  }
  return veltra_pro::wire::form_body(fields);
}

std::string day_body(int day) { return days_body(day, 1); }

const std::vector<std::string>& day_bodies() {
  static const auto bodies = [] {
    std::vector<std::string> b;
    for (int d = 0; d < distinct_days; ++d) b.push_back(day_body(d));
    return b;
  }();
  return bodies;
}

// veltra-feedd of this build tree on a free port, stopped with SIGTERM at the end.
class Server {
 public:
  explicit Server(bool verbose) : _dir(scratch_dir()) {
    std::vector<std::string> args = {VELTRA_FEEDD_BIN, "--listen", "127.0.0.1:0", "--db",
                                     (_dir / "feeds.sqlite").string()};
    if (verbose) args.emplace_back("--verbose");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    _out = _dir / "out.txt";
    posix_spawn_file_actions_addopen(&fa, 1, _out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (posix_spawn(&_pid, VELTRA_FEEDD_BIN, &fa, nullptr, argv.data(), environ) != 0) {
      throw std::runtime_error("cannot start " VELTRA_FEEDD_BIN);
    }
    posix_spawn_file_actions_destroy(&fa);
    for (int i = 0; i < 2000; ++i) {
      const auto out = read_file(_out);
      if (out.find('\n') != std::string::npos) {
        port = std::stoi(out.substr(out.rfind(':', out.find('\n')) + 1));
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    throw std::runtime_error("veltra-feedd did not start");
  }
  ~Server() {
    kill(_pid, SIGTERM);
    int status = 0;
    waitpid(_pid, &status, 0);
    std::error_code ec;
    std::filesystem::remove_all(_dir, ec);
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/feedgroup";
  }
  std::string output() const { return read_file(_out); }
  int port = 0;

 private:
  std::filesystem::path _dir, _out;
  pid_t _pid = -1;
};

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Averages of "(read R, check C, store S)" over the server's --verbose lines.
void server_times(benchmark::State& state, const std::string& out) {
  static const std::regex line(
      R"(\(read ([0-9.]+), check ([0-9.]+), (?:store|journal) ([0-9.]+)\))");
  double read = 0, check = 0, store = 0;
  int n = 0;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator();
       ++it, ++n) {
    read += std::stod((*it)[1]);
    check += std::stod((*it)[2]);
    store += std::stod((*it)[3]);
  }
  if (n == 0) return;
  state.counters["srv_read_ms"] = read / n;
  state.counters["srv_check_ms"] = check / n;
  state.counters["srv_store_ms"] = store / n;
}

void BM_ServerDayPosts(benchmark::State& state) {
  const auto& bodies = day_bodies();
  const std::size_t per_post = records_of(settlement_day(0));
  Server server(true);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::unique_ptr<CURL, CurlDeleter> h(curl_easy_init());
  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
  curl_slist_append(headers.get(), "Expect:");
  const auto url = server.url();
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, discard);
  std::size_t i = 0, bytes = 0, records = 0;
  for (auto _ : state) {
    const auto& b = bodies[i++ % bodies.size()];
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, b.data());
    curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(b.size()));
    if (curl_easy_perform(h.get()) != CURLE_OK) {
      state.SkipWithError("post failed");
      break;
    }
    long status = 0;
    curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &status);
    if (status != 200) {
      state.SkipWithError("post refused");
      break;
    }
    bytes += b.size();
    records += per_post;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["records/post"] = static_cast<double>(per_post);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // last verbose line
  server_times(state, server.output());
}
BENCHMARK(BM_ServerDayPosts)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

// One libcurl handle posting pre-encoded bodies back to back.
class Client {
 public:
  explicit Client(const std::string& url) : _url(url), _h(curl_easy_init()) {
    _headers.reset(curl_slist_append(nullptr, "Content-Type: application/x-www-form-urlencoded"));
    curl_slist_append(_headers.get(), "Expect:");
    curl_easy_setopt(_h.get(), CURLOPT_URL, _url.c_str());
    curl_easy_setopt(_h.get(), CURLOPT_HTTPHEADER, _headers.get());
    curl_easy_setopt(_h.get(), CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(_h.get(), CURLOPT_WRITEFUNCTION, discard);
  }
  bool post(const std::string& body) {
    curl_easy_setopt(_h.get(), CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(_h.get(), CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    if (curl_easy_perform(_h.get()) != CURLE_OK) return false;
    long status = 0;
    curl_easy_getinfo(_h.get(), CURLINFO_RESPONSE_CODE, &status);
    return status == 200;
  }

 private:
  std::string _url;
  std::unique_ptr<CURL, CurlDeleter> _h;
  std::unique_ptr<curl_slist, SlistDeleter> _headers;
};

void BM_ServerConcurrentPosts(benchmark::State& state) {
  const int clients = static_cast<int>(state.range(0));
  constexpr int posts_per_client = 300;
  const auto& bodies = day_bodies();
  const std::size_t per_post = records_of(settlement_day(0));
  Server server(false);
  curl_global_init(CURL_GLOBAL_DEFAULT);
  std::size_t records = 0;
  for (auto _ : state) {
    std::atomic<bool> failed{false};
    const auto t0 = std::chrono::steady_clock::now();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        Client client(server.url());
        for (int p = 0; p < posts_per_client && !failed; ++p) {
          if (!client.post(bodies[static_cast<std::size_t>(c * 7 + p) % bodies.size()]))
            failed = true;
        }
      });
    }
    for (auto& t : threads) t.join();
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    if (failed) {
      state.SkipWithError("post failed");
      break;
    }
    records += per_post * posts_per_client * static_cast<std::size_t>(clients);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ServerConcurrentPosts)
    ->Arg(1)
    ->Arg(2)
    ->Arg(4)
    ->Iterations(2)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_BatchPoster(benchmark::State& state) {
  std::vector<std::vector<Write>> days;
  for (int d = 0; d < distinct_days; ++d) days.push_back(settlement_day(d));
  Server server(false);
  veltra_pro::BatchPoster poster(server.url());
  std::size_t i = 0, records = 0;
  for (auto _ : state) {
    for (const auto& w : days[i++ % days.size()]) {
      poster.write(w.kind, w.records);
      records += w.records.size();
    }
  }
  poster.flush();
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["days"] = static_cast<double>(i);
}
BENCHMARK(BM_BatchPoster)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Parse(benchmark::State& state) {
  const auto& bodies = day_bodies();
  std::size_t i = 0, records = 0;
  for (auto _ : state) {
    auto post =
        veltra_feedd::parse_post(bodies[i++ % bodies.size()], "application/x-www-form-urlencoded");
    records += post.records();
    benchmark::DoNotOptimize(post);
  }
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Parse)->Unit(benchmark::kMicrosecond);

// Real-size posts: six settlement days each, as the plug-in posts a 10-year, 200-stock run;
// or the bodies in the files that FEEDD_BENCH_BODIES names (colon-separated), such as posts
// captured from a run, whose reals are as long as a run's.
const std::vector<std::string>& large_bodies() {
  static const auto bodies = [] {
    std::vector<std::string> b;
    if (const char* files = std::getenv("FEEDD_BENCH_BODIES"); files && *files) {
      std::string_view rest(files);
      while (!rest.empty()) {
        const auto end = std::min(rest.find(':'), rest.size());
        const std::string path(rest.substr(0, end));
        b.push_back(read_file(path));
        if (b.back().empty())
          throw std::runtime_error("FEEDD_BENCH_BODIES: " + path + " cannot be read or is empty");
        rest.remove_prefix(std::min(end + 1, rest.size()));
      }
      return b;
    }
    for (int d = 0; d < 4; ++d) b.push_back(days_body(d * 6, 6));
    return b;
  }();
  return bodies;
}

template <typename Check>
void run_check(benchmark::State& state, Check check) {
  const auto& bodies = large_bodies();
  std::string body;
  std::size_t i = 0, bytes = 0, records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = bodies[i++ % bodies.size()];  // the check decodes in the body's own bytes
    state.ResumeTiming();
    auto post = check(body);
    records += post.records();
    bytes += body.size();
    benchmark::DoNotOptimize(post);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  state.counters["post_kb"] = static_cast<double>(bodies[0].size()) / 1000;
}

void BM_Check(benchmark::State& state) {
  veltra_feedd::CheckOptions options;
  options.workers = static_cast<std::size_t>(state.range(0));
  options.part_bytes = static_cast<std::size_t>(state.range(1)) << 10;
  run_check(state, [&](std::string& body) {
    return veltra_feedd::parse_post_in_place(body, "application/x-www-form-urlencoded", options);
  });
}
BENCHMARK(BM_Check)
    ->ArgsProduct({{1, 2, 4}, {16, 64}})
    ->ArgNames({"workers", "part_kb"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// The server's check before its answer: the form decoded, every field checked, no value
// read (the reader threads read them after the answer).
void BM_CheckPost(benchmark::State& state) {
  const auto& bodies = large_bodies();
  std::string body;
  std::size_t i = 0, bytes = 0, records = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = bodies[i++ % bodies.size()];
    bytes += body.size();
    state.ResumeTiming();
    auto post = veltra_feedd::check_post(std::move(body), "application/x-www-form-urlencoded");
    records += post.records();
    benchmark::DoNotOptimize(post);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["records/s"] =
      benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_CheckPost)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The decoded fields of a real-size post: (kind, JSON text).
const std::vector<std::pair<std::size_t, std::string>>& large_fields() {
  static const auto fields = [] {
    std::string body = large_bodies()[0];
    std::vector<std::pair<std::size_t, std::string>> out;
    for (const auto& f : veltra_feedd::decode_form_in_place(body)) {
      out.emplace_back(*veltra_feedd::find_kind(f.name), std::string(f.value));
    }
    return out;
  }();
  return fields;
}

void BM_Records(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [kind, json] : large_fields()) {
      auto batch = veltra_feedd::parse_records(kind, json);
      benchmark::DoNotOptimize(batch);
      bytes += json.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Records)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same fields only checked, as the server does before its answer (the values are read
// after it).
void BM_CheckRecords(benchmark::State& state) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    for (const auto& [kind, json] : large_fields()) {
      benchmark::DoNotOptimize(veltra_feedd::check_records(kind, json));
      bytes += json.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_CheckRecords)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A position field with reals as a run computes them (prices, values, costs: the shortest
// text of a double, mostly 15 to 17 digits), which the settlement days above write short:
// 1200 records of 24 values, 7 of them reals and 13 nulls, as the plug-in posts them.
void BM_RecordsComputedReals(benchmark::State& state) {
  static const std::string json = [] {
    std::mt19937_64 bits(20261219);
    std::uniform_real_distribution<double> price(1.0, 500.0);
    std::string out = "[";
    for (int r = 0; r < 1200; ++r) {
      if (r > 0) out += ", ";
      out += fmt::format(R"([2, 2, "2010-02-05 15:00:00", "S{:04}", "CS")", r % 200);
      const double p = price(bits), q = std::floor(price(bits) * 10);
      for (const double v : {q, p, p * 1.0577, p * q, p * q * 0.0009, -p * q * 0.031, 0.0}) {
        out += fmt::format(", {}", v);
      }
      for (int n = 0; n < 12; ++n) out += ", null";
      out += "]";
    }
    return out + "]";
  }();
  const auto kind = *veltra_feedd::find_kind("position_feeds");
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto batch = veltra_feedd::parse_records(kind, json);
    benchmark::DoNotOptimize(batch);
    bytes += json.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecordsComputedReals)->Unit(benchmark::kMicrosecond)->UseRealTime();

#if defined(VELTRA_BENCH_SIMDJSON)
// simdjson's DOM parser on the same fields (padded once, outside the timing), then the
// same values as the check's: each record's width checked, integers, reals, texts,
// booleans and nulls into cells. (It reads no NaN or Infinity: the bodies hold none.)
void BM_RecordsSimdjson(benchmark::State& state) {
  std::vector<std::pair<std::size_t, simdjson::padded_string>> fields;
  for (const auto& [kind, json] : large_fields()) fields.emplace_back(kind, json);
  simdjson::dom::parser parser;
  std::size_t bytes = 0;
  using veltra_feedd::Cell;
  for (auto _ : state) {
    for (const auto& [kind, json] : fields) {
      veltra_feedd::KindBatch b;
      b.cells.reserve(json.size() / 6);
      const auto width = veltra_feedd::kinds()[kind].width();
      simdjson::dom::array records;
      if (parser.parse(json).get_array().get(records) != simdjson::SUCCESS) {
        state.SkipWithError("simdjson refused a field");
        return;
      }
      for (simdjson::dom::element record : records) {
        simdjson::dom::array values;
        if (record.get_array().get(values) != simdjson::SUCCESS || values.size() != width) {
          state.SkipWithError("not a record");
          return;
        }
        for (simdjson::dom::element v : values) {
          switch (v.type()) {
            case simdjson::dom::element_type::INT64:
              b.cells.push_back(Cell::integer(v.get_int64().value_unsafe()));
              break;
            case simdjson::dom::element_type::DOUBLE:
              b.cells.push_back(Cell::real(v.get_double().value_unsafe()));
              break;
            case simdjson::dom::element_type::BOOL:
              b.cells.push_back(Cell::integer(v.get_bool().value_unsafe() ? 1 : 0));
              break;
            case simdjson::dom::element_type::STRING: {
              const auto t = v.get_string().value_unsafe();
              const auto at = b.text.size();
              b.text.insert(b.text.end(), t.begin(), t.end());
              b.cells.push_back(Cell::text(at, static_cast<std::uint32_t>(t.size())));
              break;
            }
            case simdjson::dom::element_type::NULL_VALUE: b.cells.push_back(Cell{}); break;
            default: state.SkipWithError("not a scalar"); return;
          }
        }
        ++b.records;
      }
      benchmark::DoNotOptimize(b);
      bytes += json.size();
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_RecordsSimdjson)->Unit(benchmark::kMicrosecond)->UseRealTime();
#endif

// The form's percent decoding alone, in place, over a whole real-size body.
void BM_Decode(benchmark::State& state) {
  const auto& bodies = large_bodies();
  std::string body;
  std::size_t i = 0, bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = bodies[i++ % bodies.size()];
    state.ResumeTiming();
    std::size_t n = 0;
    benchmark::DoNotOptimize(veltra_feedd::percent_decode_to(body.data(), body, true, n));
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_Decode)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_CheckReference(benchmark::State& state) {
  run_check(state, [](std::string& body) {
    return veltra_feedd::parse_post_reference(body, "application/x-www-form-urlencoded");
  });
}
BENCHMARK(BM_CheckReference)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_Store(benchmark::State& state) {
  const auto dir = scratch_dir();
  {
    veltra_feedd::SqliteStore store((dir / "feeds.sqlite").string());
    std::vector<veltra_feedd::Post> posts;
    for (const auto& b : day_bodies()) {
      posts.push_back(veltra_feedd::parse_post(b, "application/x-www-form-urlencoded"));
    }
    const auto at = veltra_feedd::utc_now_text();
    std::size_t i = 0, records = 0;
    for (auto _ : state) {
      const auto& p = posts[i++ % posts.size()];
      store.insert(p, at);
      records += p.records();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_Store)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The writer's way: many posts in one transaction (as many as state.range(0)).
void BM_StoreGroup(benchmark::State& state) {
  const auto dir = scratch_dir();
  {
    veltra_feedd::SqliteStore store((dir / "feeds.sqlite").string());
    std::vector<veltra_feedd::Post> posts;
    for (const auto& b : day_bodies()) {
      posts.push_back(veltra_feedd::parse_post(b, "application/x-www-form-urlencoded"));
    }
    const auto at = veltra_feedd::utc_now_text();
    std::vector<veltra_feedd::StoredPost> group;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      group.push_back({&posts[static_cast<std::size_t>(i) % posts.size()], at});
    }
    std::size_t records = 0;
    std::uint64_t seq = 0;
    for (auto _ : state) {
      store.insert_group(group, ++seq);
      for (const auto& g : group) records += g.post->records();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_StoreGroup)
    ->Arg(1)
    ->Arg(30)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(3.0);

void BM_ParseAndStore(benchmark::State& state) {
  const auto dir = scratch_dir();
  {
    veltra_feedd::SqliteStore store((dir / "feeds.sqlite").string());
    const auto& bodies = day_bodies();
    std::size_t i = 0, records = 0;
    for (auto _ : state) {
      const auto post = veltra_feedd::parse_post(bodies[i++ % bodies.size()],
                                                 "application/x-www-form-urlencoded");
      store.insert(post, veltra_feedd::utc_now_text());
      records += post.records();
    }
    state.counters["records/s"] =
        benchmark::Counter(static_cast<double>(records), benchmark::Counter::kIsRate);
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_ParseAndStore)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace feedd_bench

BENCHMARK_MAIN();
