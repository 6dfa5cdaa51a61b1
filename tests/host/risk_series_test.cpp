// RiskSeries and Risk at every day of random and adversarial runs, fed the way a run feeds
// them: a day at a time, zero-filled gaps, a rewritten last day, a step back, arrays that
// move. RiskSeries must give Risk's bits; both must agree with the formulas computed
// directly in two passes within the bounds stated in risk.cpp.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "veltra/risk.hpp"

namespace {

using veltra::Risk;
using veltra::RiskSeries;

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double A = Risk::trading_days_a_year;

struct Series {
  std::vector<double> daily, benchmark;
};

// The formulas of risk.hpp, directly: two passes over the values.
double mean(std::span<const double> x) {
  double s = 0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

double cov(std::span<const double> x, std::span<const double> y) {
  const auto constant = [](std::span<const double> v) {
    return std::all_of(v.begin(), v.end(), [&](double e) { return e == v[0]; });
  };
  if (constant(x) || constant(y)) return 0;
  const double mx = mean(x), my = mean(y);
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) s += (x[i] - mx) * (y[i] - my);
  return s / static_cast<double>(x.size() - 1);
}

double ratio(double num, double den) { return den == 0 || std::isnan(den) ? nan : num / den; }

Risk direct(std::span<const double> r, std::span<const double> b, double rate) {
  Risk risk;
  const std::size_t n = r.size();
  if (n == 0) return risk;
  double v = 1, peak = 1, dd = 0;
  for (double x : r) {
    v *= 1 + x;
    peak = std::max(peak, v);
    dd = std::max(dd, 1 - v / peak);
  }
  risk.max_drawdown = dd;
  if (n < 2) return risk;
  const double rf = std::pow(1.0 + rate, 1.0 / A) - 1.0;
  std::vector<double> x(n), a(n);
  double down = 0;
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = r[i] - rf;
    a[i] = r[i] - b[i];
    down += std::min(x[i], 0.0) * std::min(x[i], 0.0);
  }
  risk.annual_volatility = std::sqrt(cov(r, r)) * std::sqrt(A);
  risk.sharpe = ratio(mean(x), std::sqrt(cov(x, x))) * std::sqrt(A);
  risk.annual_downside_risk = std::sqrt(down / static_cast<double>(n - 1)) * std::sqrt(A);
  risk.sortino = ratio(mean(x) * A, risk.annual_downside_risk);
  risk.beta = ratio(cov(r, b), cov(b, b));
  risk.alpha = std::isnan(risk.beta) ? nan : (mean(r) - rf - risk.beta * (mean(b) - rf)) * A;
  risk.annual_tracking_error = std::sqrt(cov(a, a)) * std::sqrt(A);
  risk.information_ratio = ratio(mean(a) * A, risk.annual_tracking_error);
  return risk;
}

// mean and sample sd of x[0, n), two passes in long double: the scales of the bounds.
std::pair<double, double> mean_sd(const std::vector<double>& x, std::size_t n) {
  long double s = 0, q = 0;
  for (std::size_t i = 0; i < n; ++i) s += x[i];
  const long double m = s / static_cast<long double>(n);
  for (std::size_t i = 0; i < n; ++i) q += (x[i] - m) * (x[i] - m);
  return {static_cast<double>(m),
          static_cast<double>(std::sqrt(q / static_cast<long double>(n - 1)))};
}

void expect_agrees(const Risk& got, const Risk& want, const std::vector<double>& daily,
                   const std::vector<double>& benchmark, std::size_t n, double rate,
                   const std::string& where) {
  const double rf = std::pow(1.0 + rate, 1.0 / A) - 1.0;
  double beta_scale = 0, alpha_scale = 0;
  if (n >= 2 && std::isfinite(want.beta)) {
    const auto [mr, sr] = mean_sd(daily, n);
    const auto [mb, sb] = mean_sd(benchmark, n);
    beta_scale = sr / sb;
    alpha_scale = A * (std::abs(mr - rf) + (std::abs(want.beta) + beta_scale) * std::abs(mb - rf));
  }
  const struct {
    const char* name;
    double got, want, scale;
  } metrics[] = {
      {"alpha", got.alpha, want.alpha, alpha_scale},
      {"beta", got.beta, want.beta, beta_scale},
      {"sharpe", got.sharpe, want.sharpe, 0},
      {"sortino", got.sortino, want.sortino, 0},
      {"information_ratio", got.information_ratio, want.information_ratio, 0},
      {"annual_volatility", got.annual_volatility, want.annual_volatility, 0},
      {"max_drawdown", got.max_drawdown, want.max_drawdown, 0},
      {"annual_tracking_error", got.annual_tracking_error, want.annual_tracking_error, 0},
      {"annual_downside_risk", got.annual_downside_risk, want.annual_downside_risk, 0},
  };
  for (const auto& m : metrics) {
    if (std::isnan(m.want) || std::isinf(m.want)) {
      if (std::isinf(m.want)) {
        EXPECT_EQ(m.got, m.want) << m.name << " " << where;
      } else {
        EXPECT_TRUE(std::isnan(m.got)) << m.name << " " << where << ": " << m.got;
      }
      continue;
    }
    EXPECT_NEAR(m.got, m.want, 1e-12 * (std::abs(m.want) + m.scale)) << m.name << " " << where;
  }
}

bool same_bits(double a, double b) {
  return std::isnan(a) ? std::isnan(b)
                       : std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// The day's result of a RiskSeries against Risk and the formulas, over [0, n) of the arrays.
void check_day(const Risk& from_series, const std::vector<double>& daily,
               const std::vector<double>& benchmark, std::size_t n, double rate,
               const std::string& where) {
  const std::span<const double> r(daily.data(), n), b(benchmark.data(), n);
  const Risk risk(r, b, rate, 1);
  const double got[] = {from_series.alpha,
                        from_series.beta,
                        from_series.sharpe,
                        from_series.sortino,
                        from_series.information_ratio,
                        from_series.annual_volatility,
                        from_series.max_drawdown,
                        from_series.annual_tracking_error,
                        from_series.annual_downside_risk};
  const double want[] = {risk.alpha,
                         risk.beta,
                         risk.sharpe,
                         risk.sortino,
                         risk.information_ratio,
                         risk.annual_volatility,
                         risk.max_drawdown,
                         risk.annual_tracking_error,
                         risk.annual_downside_risk};
  for (std::size_t i = 0; i < std::size(got); ++i)
    EXPECT_TRUE(same_bits(got[i], want[i]))
        << "metric " << i << " " << where << ": " << got[i] << " vs Risk's " << want[i];
  expect_agrees(risk, direct(r, b, rate), daily, benchmark, n, rate, where);
}

std::vector<double> normal(std::mt19937_64& rng, std::size_t n, double mean, double sd) {
  std::normal_distribution<double> dist(mean, sd);
  std::vector<double> v(n);
  for (double& x : v) x = dist(rng);
  return v;
}

// A benchmark that moves with the portfolio, as a market index does.
Series market(std::mt19937_64& rng, std::size_t n, double scale) {
  Series s{normal(rng, n, 0.0004 * scale, 0.01 * scale), {}};
  s.benchmark = normal(rng, n, 0.0, 0.006 * scale);
  for (std::size_t i = 0; i < n; ++i) s.benchmark[i] += 0.5 * s.daily[i];
  return s;
}

struct Case {
  const char* name;
  double rate;
  std::function<Series(std::mt19937_64&)> make;
};

constexpr std::size_t days = 250;

std::vector<Case> cases() {
  return {
      {"random", 0.03, [](auto& rng) { return market(rng, days, 1); }},
      {"no rate", 0.0, [](auto& rng) { return market(rng, days, 1); }},
      {"constant portfolio", 0.02,
       [](auto& rng) {
         return Series{std::vector<double>(days, 0.001), market(rng, days, 1).benchmark};
       }},
      {"constant benchmark", 0.02,
       [](auto& rng) {
         return Series{market(rng, days, 1).daily, std::vector<double>(days, 0.0004)};
       }},
      {"flat run", 0.0,
       [](auto&) {
         return Series{std::vector<double>(days, 0), std::vector<double>(days, 0)};
       }},
      {"portfolio is the benchmark", 0.01,
       [](auto& rng) {
         auto r = market(rng, days, 1).daily;
         return Series{r, r};
       }},
      {"huge returns", 0.03, [](auto& rng) { return market(rng, days, 1e100); }},
      {"tiny returns", 0.0, [](auto& rng) { return market(rng, days, 1e-100); }},
      // r - rf rounds to -rf: the excess is constant although the returns are not.
      {"tiny returns under a rate", 0.03, [](auto& rng) { return market(rng, days, 1e-100); }},
      // Squares that overflow, or that are subnormal.
      {"returns beyond the double-double range", 0.0,
       [](auto& rng) { return market(rng, days, 1e160); }},
      {"returns below the double-double range", 0.0,
       [](auto& rng) { return market(rng, days, 1e-160); }},
      {"outliers", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 1);
         s.daily[100] = 1e-130;
         s.benchmark[180] = 3e125;
         return s;
       }},
      {"near constant", 0.02,
       [](auto& rng) {
         return Series{normal(rng, days, 0.01, 1e-7), normal(rng, days, 0.005, 1e-7)};
       }},
      {"trend", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 0.1);
         for (std::size_t i = 0; i < days; ++i) s.daily[i] += 1e-4 * static_cast<double>(i);
         return s;
       }},
      {"crash and rebound", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 3);
         s.daily[50] = -0.99;
         s.daily[51] = 5.0;
         s.daily[200] = -1.0;  // the value curve reaches 0
         return s;
       }},
      {"a NaN return", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 1);
         s.daily[40] = nan;
         return s;
       }},
      {"a NaN benchmark return", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 1);
         s.benchmark[3] = nan;
         return s;
       }},
      {"an infinite return", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 1);
         s.daily[10] = inf;
         return s;
       }},
      {"constant infinite returns", 0.02,
       [](auto&) {
         return Series{std::vector<double>(days, inf), std::vector<double>(days, -inf)};
       }},
      {"a NaN first return", 0.02,
       [](auto& rng) {
         Series s = market(rng, days, 1);
         s.daily[0] = nan;
         return s;
       }},
      {"NaN rate", nan, [](auto& rng) { return market(rng, days, 1); }},
  };
}

// One run a day at a time: after each store, the series and Risk over positions [0, index].
TEST(RiskSeries, AgreesWithRiskEveryDayOfADayByDayRun) {
  for (const Case& c : cases()) {
    std::mt19937_64 rng(7);
    const Series s = c.make(rng);
    RiskSeries series;
    for (std::size_t n = 1; n <= s.daily.size(); ++n) {
      const std::span<const double> r(s.daily.data(), n), b(s.benchmark.data(), n);
      check_day(series.update(r, b, c.rate, 1), s.daily, s.benchmark, n, c.rate,
                std::string(c.name) + " day " + std::to_string(n));
    }
  }
}

// The moves a run's arrays make: dates never settled (zero-filled gaps), the same date
// settled twice (the last value rewritten), an earlier date settled again (a step back),
// and arrays that grow into new storage.
TEST(RiskSeries, AgreesWithRiskWhenDaysAreSkippedRewrittenOrTheArraysMove) {
  for (const Case& c : cases()) {
    std::mt19937_64 rng(11);
    const Series s = c.make(rng);
    std::vector<double> daily(s.daily.size(), 0.0), benchmark(s.daily.size(), 0.0);
    RiskSeries series;
    std::uniform_int_distribution<int> move(0, 99);
    std::size_t index = 0, source = 0;
    for (int step = 0; step < 500 && source < s.daily.size(); ++step) {
      const int m = move(rng);
      std::string what = "next day";
      if (step == 0) {
      } else if (m < 70) {
        ++index;
      } else if (m < 80) {
        index += 2 + static_cast<std::size_t>(m % 4);
        what = "gap";
      } else if (m < 88) {
        what = "rewrite";
      } else if (m < 94 && index > 3) {
        index -= 1 + static_cast<std::size_t>(m % 3);
        what = "step back";
      } else {
        daily = std::vector<double>(daily.begin(), daily.end());
        benchmark = std::vector<double>(benchmark.begin(), benchmark.end());
        ++index;
        what = "moved";
      }
      if (index >= daily.size()) break;
      daily[index] = s.daily[source];
      benchmark[index] = s.benchmark[source];
      ++source;
      const std::span<const double> r(daily.data(), index + 1), b(benchmark.data(), index + 1);
      check_day(series.update(r, b, c.rate, 1), daily, benchmark, index + 1, c.rate,
                std::string(c.name) + " step " + std::to_string(step) + " (" + what + ")");
    }
  }
}

// Ten-year runs: the bounds hold over the length of real runs, also when the first day
// lies far from all the others (the sums shift each series by its first value).
TEST(RiskSeries, AgreesWithRiskOverTenYears) {
  std::mt19937_64 rng(3);
  Series outlier = market(rng, 2520, 0.01);
  outlier.daily[0] = 1.0;
  outlier.benchmark[0] = -0.5;
  for (const Series& s : {market(rng, 2520, 1), outlier}) {
    RiskSeries series;
    for (std::size_t n = 1; n <= s.daily.size(); ++n) {
      const std::span<const double> r(s.daily.data(), n), b(s.benchmark.data(), n);
      const Risk got = series.update(r, b, 0.03, 1);
      if (n % 20 == 0 || n == s.daily.size())  // the O(n) checks are the cost here
        check_day(got, s.daily, s.benchmark, n, 0.03, "day " + std::to_string(n));
    }
  }
}

// Where Risk's two passes lose digits (mean / sd = 10^10, so its rounded mean is off by
// more than a sd squared can carry), the sums still give the exact volatility.
TEST(RiskSeries, StaysExactWhereTwoPassesLoseDigits) {
  std::mt19937_64 rng(13);
  const std::vector<double> r = normal(rng, days, 0.01, 1e-12), b(days, 0.0);
  RiskSeries series;
  for (std::size_t n = 2; n <= days; ++n) {
    const Risk got = series.update(std::span(r).first(n), std::span(b).first(n), 0.0, 1);
    const double want = mean_sd(r, n).second * std::sqrt(A);
    ASSERT_NEAR(got.annual_volatility, want, 1e-12 * want) << "day " << n;
  }
}

TEST(RiskSeries, RateChangeResetOtherArraysAndBadLengths) {
  std::mt19937_64 rng(5);
  const Series s = market(rng, 50, 1);
  const std::span<const double> r(s.daily), b(s.benchmark);
  RiskSeries series;
  series.update(r.first(30), b.first(30), 0.02, 1);
  // Another rate on the same arrays: the excess returns all change.
  check_day(series.update(r.first(31), b.first(31), 0.05, 1), s.daily, s.benchmark, 31, 0.05,
            "new rate");

  // A past position changed in place: the caller says so with reset().
  std::vector<double> daily = s.daily;
  const std::span<const double> changed(daily);
  series.update(changed.first(40), b.first(40), 0.02, 1);
  daily[5] = 0.3;
  series.reset();
  check_day(series.update(changed.first(41), b.first(41), 0.02, 1), daily, s.benchmark, 41, 0.02,
            "after reset");

  EXPECT_THROW(series.update(r.first(3), b.first(2), 0.02, 1), std::exception);
  EXPECT_THROW(Risk(r.first(3), b.first(2), 0.02, 1), std::exception);
  // The refused call changed nothing.
  check_day(series.update(changed.first(42), b.first(42), 0.02, 1), daily, s.benchmark, 42, 0.02,
            "after a refused call");

  // Other arrays of the right length: not an extension of the last ones.
  const Series other = market(rng, 50, 2);
  check_day(series.update(std::span(other.daily).first(43), std::span(other.benchmark).first(43),
                          0.02, 1),
            other.daily, other.benchmark, 43, 0.02, "other arrays");

  const Risk none = series.update({}, {}, 0.02, 0);
  EXPECT_TRUE(std::isnan(none.max_drawdown) && std::isnan(none.sharpe));
}

}  // namespace
