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
// zero denominator. A constant series has a variance of exactly 0.
//
// Risk computes the metrics from all the returns it is given (O(n)); RiskSeries gives the
// same bits for a run that grows a day at a time in O(1) per day. Both fold the days into
// the same running sums (risk.cpp states how close they stay to the formulas' two passes).

#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

namespace veltra {

class Risk {
 public:
  static constexpr double trading_days_a_year = 252.0;

  // The metrics of no returns: all NaN.
  Risk() = default;
  Risk(std::span<const double> daily, std::span<const double> benchmark, double rate,
       std::int64_t days);

  double alpha = _nan, beta = _nan, sharpe = _nan, sortino = _nan, information_ratio = _nan,
         annual_volatility = _nan, max_drawdown = _nan, annual_tracking_error = _nan,
         annual_downside_risk = _nan;

 private:
  static constexpr double _nan = std::numeric_limits<double>::quiet_NaN();
};

namespace detail {

// hi + lo, a double-double of about 106 bits (|lo| at most half an ulp of hi).
struct Wide {
  double hi = 0, lo = 0;
};

// The running sums behind RiskSeries over the returns folded in so far (risk.cpp).
struct RiskSums {
  std::size_t n = 0;
  // Summed in order, like the formulas' two passes, so the means agree to the last bit.
  double sum_r = 0, sum_b = 0, sum_x = 0, sum_a = 0, down = 0;
  // The value curve: value, peak, deepest drawdown so far.
  double value = 1, peak = 1, drawdown = 0;
  // Sums and sums of products of the shifted values, for the variances and the covariance.
  Wide wr, wb, wx, wa, rr, bb, xx, aa, rb;
  // What each series (r, b, x = r - rf, a = r - b) has shown so far.
  struct Flags {
    double first = 0;      // its first value: the shift
    bool constant = true;  // every value equals the first
    bool finite = true;    // no NaN or infinity
    bool in_range = true;  // every shifted value is 0 or of magnitude in [2^-400, 2^400]
  } r, b, x, a;
};

}  // namespace detail

// Risk of a run's returns as they grow a day at a time, in constant time per day.
//
// update(daily, benchmark, rate, days) returns what Risk(daily, benchmark, rate, days) gives,
// bit for bit. It keeps running sums over every position but the
// last one of its previous call. When the arrays extend those of the previous call (the same
// storage, the same rate, longer or as long: positions appended, including zero-filled
// gaps, or the last one rewritten) it folds in only the new positions. Anything else (other
// storage, another rate, shorter arrays) starts the sums again from the arrays given, O(n)
// once. The sums cannot see a change to a position before the previous call's last one:
// a caller that makes one calls reset() first.
//
// Thread rule: one thread at a time (the host's); no locks.
class RiskSeries {
 public:
  Risk update(std::span<const double> daily, std::span<const double> benchmark, double rate,
              std::int64_t days);
  // Forget the returns folded in: the next update() starts from its arrays.
  void reset();

 private:
  detail::RiskSums _sums;  // positions [0, _sums.n)
  const double* _daily = nullptr;
  const double* _benchmark = nullptr;
  double _rate = 0, _rf = 0;
};

}  // namespace veltra
