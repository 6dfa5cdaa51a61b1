// Encoding a queue of feed records: our encoder beside RapidJSON's Writer (same records,
// same job: \u escapes for non-ASCII, NaN/Infinity allowed), the form field as the poster
// builds it from its compact queue, and the two digit generators for reals.

#include <benchmark/benchmark.h>

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <bit>
#include <cmath>
#include <random>
#include <variant>

#include "bench/poster/records.hpp"

namespace wire = veltra_pro::wire;
using veltra_bench::Record;

namespace {

using RapidWriter =
    rapidjson::Writer<rapidjson::StringBuffer, rapidjson::UTF8<>, rapidjson::ASCII<>,
                      rapidjson::CrtAllocator, rapidjson::kWriteNanAndInfFlag>;

// The case numbers follow the order of the variant's alternatives: null, bool, int64, double,
// string. If that order changes, the switch must change with it, or std::get throws on the
// mismatched type.
void rapid_records(RapidWriter& w, const std::vector<Record>& records) {
  w.StartArray();
  for (const Record& r : records) {
    w.StartArray();
    for (const auto& v : r) {
      switch (v.index()) {
        case 0: w.Null(); break;
        case 1: w.Bool(std::get<bool>(v)); break;
        case 2: w.Int64(std::get<std::int64_t>(v)); break;
        case 3: w.Double(std::get<double>(v)); break;
        default: {
          const auto& s = std::get<std::string>(v);
          // Passing the length spares RapidJSON a scan for the end and keeps embedded zero bytes.
          w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
        }
      }
    }
    w.EndArray();
  }
  w.EndArray();
}

void ours(benchmark::State& state, const std::vector<Record>& records) {
  std::string out;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // Clearing keeps the string's capacity, so after the first pass the loop measures encoding
    // rather than growth of the buffer. The RapidJSON loop clears its buffer for the same effect.
    out.clear();
    wire::append_records(out, records);
    benchmark::DoNotOptimize(out.data());
    bytes += out.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void rapid(benchmark::State& state, const std::vector<Record>& records) {
  rapidjson::StringBuffer buffer;
  std::size_t bytes = 0;
  for (auto _ : state) {
    buffer.Clear();
    // A Writer remembers that its root value is complete, so each document gets a new one; its
    // construction and nesting stack count towards RapidJSON's time.
    RapidWriter w(buffer);
    rapid_records(w, records);
    benchmark::DoNotOptimize(buffer.GetString());
    bytes += buffer.GetSize();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

// Built on first use and then kept. The function-local static also makes this callable while
// namespace-scope constants are being initialised, as kFeed does through feed_doubles().
const std::vector<Record>& positions() {
  static const auto r = veltra_bench::position_records(100);
  return r;
}
const std::vector<Record>& trades() {
  static const auto r = veltra_bench::trade_records(100);
  return r;
}

void BM_Encode100Positions_Ours(benchmark::State& s) { ours(s, positions()); }
void BM_Encode100Positions_RapidJSON(benchmark::State& s) { rapid(s, positions()); }
void BM_Encode100Trades_Ours(benchmark::State& s) { ours(s, trades()); }
void BM_Encode100Trades_RapidJSON(benchmark::State& s) { rapid(s, trades()); }
// A post's form field: the JSON text, then percent-encoded into the form.
void BM_FormField100Trades(benchmark::State& state) {
  std::string json, body;
  for (auto _ : state) {
    json.clear();
    body.clear();
    wire::append_records(json, trades());
    // The field name and its equals sign go in unescaped; escaping would turn the sign into %3D
    // and the form would lose its separator.
    body += "trade_feeds=";
    wire::append_form_escaped(body, json);
    benchmark::DoNotOptimize(body.data());
  }
  // The body is identical in each pass, so the size left by the last one times the iterations is
  // the total. It counts the escaped form bytes, not the shorter JSON text.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormField100Trades);

// The same field in one pass, as the poster builds it.
void BM_FormFieldOnePass100Trades(benchmark::State& state) {
  std::string body;
  for (auto _ : state) {
    // No intermediate JSON string is kept here, so the difference from the two-step benchmark is
    // the cost of writing the text and then reading it again.
    body.clear();
    body += "trade_feeds=";
    wire::append_records_form_escaped(body, trades());
    benchmark::DoNotOptimize(body.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_FormFieldOnePass100Trades);

// The poster's own path: records kept compactly, encoded into a body that keeps its memory.
// Beside it the same form field from RapidJSON's text, then percent-encoded.
wire::Records compact(const std::vector<Record>& records) {
  // Appends in order, one entry per record, so the queue encodes the same sequence as the vector
  // it came from.
  wire::Records out;
  for (const Record& r : records) out.append(r);
  return out;
}
void form_compact(benchmark::State& state, const std::vector<Record>& records) {
  // The conversion happens before the loop, so only encoding from the compact form is timed.
  const wire::Records queue = compact(records);
  wire::Body body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    body.clear();
    // The two numbers select a range of records, here the whole queue from 0 to its size. No field
    // name is written, and form_rapid leaves it out too, so both bodies hold the same kind of
    // content.
    wire::append_records_form_escaped(body, queue, 0, queue.size());
    benchmark::DoNotOptimize(body.data());
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void form_rapid(benchmark::State& state, const std::vector<Record>& records) {
  rapidjson::StringBuffer buffer;
  std::string body;
  std::size_t bytes = 0;
  for (auto _ : state) {
    buffer.Clear();
    body.clear();
    RapidWriter w(buffer);
    rapid_records(w, records);
    // The view carries the buffer's size, so the escaping pass does not search for the text's end.
    // This second pass over the text is part of what is timed.
    wire::append_form_escaped(body, std::string_view(buffer.GetString(), buffer.GetSize()));
    benchmark::DoNotOptimize(body.data());
    bytes += body.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
void BM_Form100Positions_Compact(benchmark::State& s) { form_compact(s, positions()); }
void BM_Form100Positions_RapidJSON(benchmark::State& s) { form_rapid(s, positions()); }
void BM_Form100Trades_Compact(benchmark::State& s) { form_compact(s, trades()); }
void BM_Form200HostPositions_Compact(benchmark::State& s) {
  // Built once before the timed loop and kept, since the function may be called several times
  // while the iteration count is being settled.
  static const auto records = veltra_bench::host_position_records(200);
  form_compact(s, records);
}
BENCHMARK(BM_Form200HostPositions_Compact);
void BM_Form100Trades_RapidJSON(benchmark::State& s) { form_rapid(s, trades()); }
BENCHMARK(BM_Form100Positions_Compact);
BENCHMARK(BM_Form100Positions_RapidJSON);
BENCHMARK(BM_Form100Trades_Compact);
BENCHMARK(BM_Form100Trades_RapidJSON);

// Log lines of mostly non-ASCII text (Chinese, a symbol, an emoji): the UTF-8 decoding on
// the encoder's path.
const std::vector<Record>& logs() {
  static const auto r = [] {
    std::vector<Record> out;
    for (int i = 0; i < 100; ++i) {
      std::string text = "2024-01-02 15:00:00 INFO 买入 AAPL ";
      text.append(std::to_string(i)).append(" 股，成交价 10.5 元 ✓ 😀");
      out.push_back({std::int64_t{7}, std::int64_t{42}, std::string("2024-01-02 15:00:00"),
                     std::move(text), std::int64_t{0}});
    }
    return out;
  }();
  return r;
}
void BM_Encode100Logs_Ours(benchmark::State& s) { ours(s, logs()); }
void BM_Form100Logs_Compact(benchmark::State& s) { form_compact(s, logs()); }
BENCHMARK(BM_Encode100Logs_Ours);
BENCHMARK(BM_Form100Logs_Compact);

BENCHMARK(BM_Encode100Positions_Ours);
BENCHMARK(BM_Encode100Positions_RapidJSON);
BENCHMARK(BM_Encode100Trades_Ours);
BENCHMARK(BM_Encode100Trades_RapidJSON);

// The reals alone: every double of the position records, then random bit patterns.
std::vector<double> feed_doubles() {
  // get_if gives a null pointer for the other alternatives, so integers, strings and nulls are
  // skipped and the reals keep their record order.
  std::vector<double> ds;
  for (const auto& r : positions())
    for (const auto& v : r)
      if (auto* d = std::get_if<double>(&v)) ds.push_back(*d);
  return ds;
}
std::vector<double> random_doubles() {
  // The fixed seed gives the same 2000 values on every run, so results can be compared between
  // runs.
  std::mt19937_64 rng(7);
  std::vector<double> ds;
  while (ds.size() < 2000) {
    double d = std::bit_cast<double>(rng());
    // Random bits can form an infinity or NaN, when all eleven exponent bits are set, about once
    // in 2048 draws. Those are dropped and drawn again, so the list still reaches 2000. What
    // remains spans the whole exponent range and both signs, and mostly needs 16 or 17 digits,
    // unlike the short reals of a feed.
    if (std::isfinite(d)) ds.push_back(d);
  }
  return ds;
}

// The digit generator is a template argument, so each one gets its own loop with a direct call the
// compiler may inline, not a call through a run-time pointer.
template <char* (*Write)(char*, double)>
void reals(benchmark::State& state, const std::vector<double>& ds) {
  // One buffer is reused for each number, so it must hold the longest text a generator can write.
  char buf[wire::kMaxRealLength];
  for (auto _ : state) {
    for (double d : ds) {
      benchmark::DoNotOptimize(Write(buf, d));
      // The line before lets the pointer into the buffer escape; this one makes the compiler
      // assume the memory is read, so the digits must really be stored for each value.
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ds.size()));
}

void rapid_real(benchmark::State& state, const std::vector<double>& ds) {
  rapidjson::StringBuffer buffer;
  for (auto _ : state) {
    for (double d : ds) {
      // Each number is a document of its own here, so the buffer is cleared and a new Writer made
      // per value, and that small cost is included in the per-item figure.
      buffer.Clear();
      RapidWriter w(buffer);
      w.Double(d);
      benchmark::DoNotOptimize(buffer.GetString());
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * ds.size()));
}

// The reals of the host's position records (their nulls left out).
std::vector<double> host_doubles() {
  std::vector<double> ds;
  // The temporary vector lives until the loop ends, and the doubles are copied out, so nothing
  // refers to it afterwards.
  for (const auto& r : veltra_bench::host_position_records(400))
    for (const auto& v : r)
      if (auto* d = std::get_if<double>(&v)) ds.push_back(*d);
  return ds;
}

// These are filled before main runs, in the order written, so no benchmark pays for building its
// input. All the real-number benchmarks read the same three lists, and so each generator is
// compared on identical values.
const std::vector<double> kFeed = feed_doubles();
const std::vector<double> kHost = host_doubles();
const std::vector<double> kRandom = random_doubles();
void BM_RealFeed_Fmt(benchmark::State& s) { reals<wire::detail::write_real_fmt>(s, kFeed); }
void BM_RealFeed_ToChars(benchmark::State& s) {
  reals<wire::detail::write_real_to_chars>(s, kFeed);
}
void BM_RealFeed_RapidJSON(benchmark::State& s) { rapid_real(s, kFeed); }
void BM_RealHost_Fmt(benchmark::State& s) { reals<wire::detail::write_real_fmt>(s, kHost); }
BENCHMARK(BM_RealHost_Fmt);
void BM_RealRandom_Fmt(benchmark::State& s) { reals<wire::detail::write_real_fmt>(s, kRandom); }
void BM_RealRandom_ToChars(benchmark::State& s) {
  reals<wire::detail::write_real_to_chars>(s, kRandom);
}
void BM_RealRandom_RapidJSON(benchmark::State& s) { rapid_real(s, kRandom); }
BENCHMARK(BM_RealFeed_Fmt);
BENCHMARK(BM_RealFeed_ToChars);
BENCHMARK(BM_RealFeed_RapidJSON);
BENCHMARK(BM_RealRandom_Fmt);
BENCHMARK(BM_RealRandom_ToChars);
BENCHMARK(BM_RealRandom_RapidJSON);

}  // namespace

BENCHMARK_MAIN();
