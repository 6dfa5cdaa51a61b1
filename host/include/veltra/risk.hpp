#pragma once
// The risk calculator.
//
// Inputs: daily returns r[0..n), benchmark returns b[0..n), annual risk-free rate R, and the
// day count (calendar days of the run so far; kept for callers, unused by the metrics).
// A = 252 trading days a year; rf = (1 + R)^(1/A) - 1 is the daily risk-free rate;
// mean() is the arithmetic mean, sd() the sample standard deviation (ddof 1),
// cov() the sample covariance (ddof 1); x = r - rf (excess), a = r - b (active).
//   annual_volatility     = sd(r) * sqrt(A)
//   sharpe                = mean(x) / sd(x) * sqrt(A)
//   annual_downside_risk  = sqrt(sum(min(x_i, 0)^2) / (n - 1)) * sqrt(A)
//   sortino               = mean(x) * A / annual_downside_risk
//   beta                  = cov(r, b) / sd(b)^2
//   alpha                 = (mean(r) - rf - beta * (mean(b) - rf)) * A
//   annual_tracking_error = sd(a) * sqrt(A)
//   information_ratio     = mean(a) * A / annual_tracking_error
//   max_drawdown          = max_t (1 - v_t / max_{s<=t} v_s), v_0 = 1, v_t = prod (1 + r_i)
// NaN where a metric is undefined: fewer than two returns (max_drawdown needs one), or a
// zero denominator.

#include <cstdint>
#include <span>

namespace veltra {

class Risk {
 public:
  static constexpr double trading_days_a_year = 252.0;

  Risk(std::span<const double> daily, std::span<const double> benchmark, double rate,
       std::int64_t days);

  double alpha, beta, sharpe, sortino, information_ratio, annual_volatility, max_drawdown,
      annual_tracking_error, annual_downside_risk;
};

}  // namespace veltra
