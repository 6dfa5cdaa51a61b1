#include "veltra/risk.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

#include "veltra/errors.hpp"

namespace veltra {

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();

double mean(std::span<const double> x) {
  double s = 0;
  for (double v : x) s += v;
  return s / static_cast<double>(x.size());
}

bool constant(std::span<const double> x) {
  return std::all_of(x.begin(), x.end(), [&](double v) { return v == x[0]; });
}

// Sample covariance (ddof 1); NaN with fewer than two values. Exactly 0 for a constant
// series, so rounding in the mean cannot turn a zero variance into a tiny one.
double cov(std::span<const double> x, std::span<const double> y) {
  const std::size_t n = x.size();
  if (n < 2) return nan;
  if (constant(x) || constant(y)) return 0;
  const double mx = mean(x), my = mean(y);
  double s = 0;
  for (std::size_t i = 0; i < n; ++i) s += (x[i] - mx) * (y[i] - my);
  return s / static_cast<double>(n - 1);
}

double ratio(double num, double den) { return den == 0 || std::isnan(den) ? nan : num / den; }

}  // namespace

Risk::Risk(std::span<const double> daily, std::span<const double> benchmark, double rate,
           std::int64_t /*days*/) {
  if (daily.size() != benchmark.size())
    throw ValueError("Risk needs as many benchmark returns as daily returns");
  const std::size_t n = daily.size();
  const double A = trading_days_a_year;
  const double sqrt_a = std::sqrt(A);
  const double rf = std::pow(1.0 + rate, 1.0 / A) - 1.0;

  std::vector<double> excess(n), active(n);
  for (std::size_t i = 0; i < n; ++i) {
    excess[i] = daily[i] - rf;
    active[i] = daily[i] - benchmark[i];
  }

  // Max drawdown of the value curve that starts at 1.
  if (n == 0) {
    max_drawdown = nan;
  } else {
    double v = 1, peak = 1, dd = 0;
    for (double r : daily) {
      v *= 1 + r;
      peak = std::max(peak, v);
      dd = std::max(dd, 1 - v / peak);
    }
    max_drawdown = dd;
  }

  if (n < 2) {
    alpha = beta = sharpe = sortino = information_ratio = annual_volatility =
        annual_tracking_error = annual_downside_risk = nan;
    return;
  }

  annual_volatility = std::sqrt(cov(daily, daily)) * sqrt_a;
  const double mean_excess = mean(excess);
  sharpe = ratio(mean_excess, std::sqrt(cov(excess, excess))) * sqrt_a;

  double down = 0;
  for (double x : excess) down += std::min(x, 0.0) * std::min(x, 0.0);
  annual_downside_risk = std::sqrt(down / static_cast<double>(n - 1)) * sqrt_a;
  sortino = ratio(mean_excess * A, annual_downside_risk);

  beta = ratio(cov(daily, benchmark), cov(benchmark, benchmark));
  alpha = std::isnan(beta) ? nan : (mean(daily) - rf - beta * (mean(benchmark) - rf)) * A;

  annual_tracking_error = std::sqrt(cov(active, active)) * sqrt_a;
  information_ratio = ratio(mean(active) * A, annual_tracking_error);
}

}  // namespace veltra
