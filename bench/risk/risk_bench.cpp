// The host's risk per settled day: Risk over all days so far (what the feeder computed each
// day before it kept a RiskSeries) against RiskSeries::update, at day 100 and day 2,500 of
// a run, and over a whole 20-year run (5,040 trading days). The series' cost must not grow
// with the day.
#include <benchmark/benchmark.h>

#include <random>
#include <span>
#include <vector>

#include "veltra/risk.hpp"

namespace {

constexpr double rate = 0.03;
constexpr std::size_t window = 256;  // days settled per priming of the series

struct Returns {
  std::vector<double> daily, benchmark;
};

Returns returns(std::size_t n) {
  std::mt19937_64 rng(1);
  std::normal_distribution<double> r(0.0004, 0.01), b(0.0, 0.006);
  Returns out;
  for (std::size_t i = 0; i < n; ++i) {
    out.daily.push_back(r(rng));
    out.benchmark.push_back(b(rng) + 0.5 * out.daily.back());
  }
  return out;
}

// Risk over days [0, n) for the days from state.range(0) on.
void BM_RiskDay(benchmark::State& state) {
  const std::size_t first = static_cast<std::size_t>(state.range(0));
  const Returns x = returns(first + window);
  std::size_t day = first;
  for (auto _ : state) {
    if (day == first + window) day = first;
    ++day;
    const veltra::Risk risk(std::span(x.daily).first(day), std::span(x.benchmark).first(day), rate,
                            static_cast<std::int64_t>(day));
    benchmark::DoNotOptimize(risk);
  }
}

// RiskSeries::update as a run settles the days from state.range(0) on, one a day.
void BM_RiskSeriesDay(benchmark::State& state) {
  const std::size_t first = static_cast<std::size_t>(state.range(0));
  const Returns x = returns(first + window);
  veltra::RiskSeries series;
  std::size_t day = first + window;
  for (auto _ : state) {
    if (day == first + window) {
      state.PauseTiming();
      series.reset();
      series.update(std::span(x.daily).first(first), std::span(x.benchmark).first(first), rate, 1);
      day = first;
      state.ResumeTiming();
    }
    ++day;
    const veltra::Risk risk =
        series.update(std::span(x.daily).first(day), std::span(x.benchmark).first(day), rate,
                      static_cast<std::int64_t>(day));
    benchmark::DoNotOptimize(risk);
  }
}

// A whole run of state.range(0) days, the risk of every day.
template <bool incremental>
void BM_Run(benchmark::State& state) {
  const std::size_t days = static_cast<std::size_t>(state.range(0));
  const Returns x = returns(days);
  for (auto _ : state) {
    veltra::RiskSeries series;
    for (std::size_t day = 1; day <= days; ++day) {
      const auto r = std::span(x.daily).first(day), b = std::span(x.benchmark).first(day);
      const veltra::Risk risk =
          incremental ? series.update(r, b, rate, 1) : veltra::Risk(r, b, rate, 1);
      benchmark::DoNotOptimize(risk);
    }
  }
}

}  // namespace

// Interleaved: each direct figure beside the series' one.
BENCHMARK(BM_RiskDay)->Arg(100);
BENCHMARK(BM_RiskSeriesDay)->Arg(100);
BENCHMARK(BM_RiskDay)->Arg(2500);
BENCHMARK(BM_RiskSeriesDay)->Arg(2500);
BENCHMARK(BM_Run<false>)->Name("BM_RunRisk")->Arg(5040)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Run<true>)->Name("BM_RunRiskSeries")->Arg(5040)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
