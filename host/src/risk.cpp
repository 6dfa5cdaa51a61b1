#include "veltra/risk.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <optional>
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

double daily_rate(double rate) {
  return std::pow(1.0 + rate, 1.0 / Risk::trading_days_a_year) - 1.0;
}

double ratio(double num, double den) { return den == 0 || std::isnan(den) ? nan : num / den; }

// The formulas straight, in two passes: for returns out of the sums' range.
Risk two_pass(std::span<const double> daily, std::span<const double> benchmark, double rate) {
  Risk risk;
  const std::size_t n = daily.size();
  const double A = Risk::trading_days_a_year;
  const double sqrt_a = std::sqrt(A);
  const double rf = daily_rate(rate);

  std::vector<double> excess(n), active(n);
  for (std::size_t i = 0; i < n; ++i) {
    excess[i] = daily[i] - rf;
    active[i] = daily[i] - benchmark[i];
  }

  if (n == 0) return risk;
  // Max drawdown of the value curve that starts at 1.
  double v = 1, peak = 1, dd = 0;
  for (double r : daily) {
    v *= 1 + r;
    peak = std::max(peak, v);
    dd = std::max(dd, 1 - v / peak);
  }
  risk.max_drawdown = dd;
  if (n < 2) return risk;

  risk.annual_volatility = std::sqrt(cov(daily, daily)) * sqrt_a;
  const double mean_excess = mean(excess);
  risk.sharpe = ratio(mean_excess, std::sqrt(cov(excess, excess))) * sqrt_a;

  double down = 0;
  for (double x : excess) down += std::min(x, 0.0) * std::min(x, 0.0);
  risk.annual_downside_risk = std::sqrt(down / static_cast<double>(n - 1)) * sqrt_a;
  risk.sortino = ratio(mean_excess * A, risk.annual_downside_risk);

  risk.beta = ratio(cov(daily, benchmark), cov(benchmark, benchmark));
  risk.alpha =
      std::isnan(risk.beta) ? nan : (mean(daily) - rf - risk.beta * (mean(benchmark) - rf)) * A;

  risk.annual_tracking_error = std::sqrt(cov(active, active)) * sqrt_a;
  risk.information_ratio = ratio(mean(active) * A, risk.annual_tracking_error);
  return risk;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Running sums, for Risk and RiskSeries alike
//
// Risk folds every day into the sums below and RiskSeries folds each day once, in the same
// order with the same operations, so the two give the same bits. How close the sums stay to
// the formulas' two passes (two_pass above), metric by metric (u = 2^-53, the unit roundoff):
// - the means, annual_downside_risk, sortino and max_drawdown come from the same operations
//   in the same order as the two passes', so they are equal to the last bit;
// - a variance or the covariance comes from double-double sums (about 106 bits) of
//   d = x - x_0, each series shifted by its first value (exactly: d is a double-double too).
//   C = n sum(d_x d_y) - sum(d_x) sum(d_y) = n (n - 1) cov then has an error of at most
//   about 3 n 2^-105 k sd_x sd_y n (n - 1), where k = sum(d^2) / sum((d - mean d)^2); the
//   shift makes k at most n + 1, whatever the series' distance from zero. So the variances
//   and the covariance are within 2u + 3 n (n + 1) 2^-105 (about 2.3e-16 for any run
//   shorter than 10^6 days) of the exact value, relative to sd_x sd_y. The two passes
//   are within about (n + 3) u + (n u |mean| / sd)^2 of it, so the two agree within 1e-12
//   relative to sd_x sd_y for runs up to 8,000 days of any series whose |mean| / sd stays
//   below 10^5 (beyond that the two passes' rounded mean is what is off).
//   Hence annual_volatility, annual_tracking_error, sharpe and information_ratio agree within
//   1e-12 relative; beta within 1e-12 sd(r) / sd(b); alpha within 1e-12 A (|mean(r) - rf|
//   + (|beta| + sd(r) / sd(b)) |mean(b) - rf|): a difference of terms has no relative bound
//   of its own.
// - non-finite returns give the NaN (or the 0 of a constant series) that the two passes
//   give; a non-zero shifted value outside [2^-400, 2^400], where the products could
//   overflow or lose bits to subnormals, sends the day to the two passes.

namespace {

using detail::RiskSums;
using detail::Wide;

// Error-free transformations (Knuth, Dekker): the exact a + b and a * b as hi + lo.
Wide two_sum(double a, double b) {
  const double s = a + b, v = s - a;
  return {s, (a - (s - v)) + (b - v)};
}

Wide fast_two_sum(double a, double b) {  // needs |a| >= |b|
  const double s = a + b;
  return {s, b - (s - a)};
}

Wide two_prod(double a, double b) {
  const double p = a * b;
  return {p, std::fma(a, b, -p)};
}

Wide operator+(Wide a, Wide b) {
  Wide s = two_sum(a.hi, b.hi);
  const Wide t = two_sum(a.lo, b.lo);
  s = fast_two_sum(s.hi, s.lo + t.hi);
  return fast_two_sum(s.hi, s.lo + t.lo);
}

Wide operator-(Wide a) { return {-a.hi, -a.lo}; }

Wide operator*(Wide a, Wide b) {
  const Wide p = two_prod(a.hi, b.hi);
  return fast_two_sum(p.hi, p.lo + (a.hi * b.lo + a.lo * b.hi));
}

// One series' share of a fold: its flags, and its value shifted by the first one.
Wide track(double v, std::size_t n, RiskSums::Flags& f) {
  if (n == 0) {
    f.first = v;
    f.constant = v == v;  // as cov()'s test v == x[0]: false for a NaN
  } else {
    f.constant = f.constant && v == f.first;
  }
  f.finite = f.finite && std::isfinite(v);
  const Wide d = two_sum(v, -f.first);
  const double m = std::abs(d.hi);
  f.in_range = f.in_range && (m == 0 || (m >= 0x1p-400 && m <= 0x1p400));
  return d;
}

void fold(RiskSums& s, double r, double b, double rf) {
  const double x = r - rf, a = r - b;
  const Wide dr = track(r, s.n, s.r), db = track(b, s.n, s.b);
  const Wide dx = track(x, s.n, s.x), da = track(a, s.n, s.a);
  ++s.n;

  s.sum_r += r;
  s.sum_b += b;
  s.sum_x += x;
  s.sum_a += a;
  s.down += std::min(x, 0.0) * std::min(x, 0.0);

  s.value *= 1 + r;
  s.peak = std::max(s.peak, s.value);
  s.drawdown = std::max(s.drawdown, 1 - s.value / s.peak);

  s.wr = s.wr + dr;
  s.wb = s.wb + db;
  s.wx = s.wx + dx;
  s.wa = s.wa + da;
  s.rr = s.rr + dr * dr;
  s.bb = s.bb + db * db;
  s.xx = s.xx + dx * dx;
  s.aa = s.aa + da * da;
  s.rb = s.rb + dr * db;
}

// n (n - 1) cov from the shifted sums, rounded once.
double scaled_cov(std::size_t n, Wide sx, Wide sy, Wide sxy) {
  const Wide count{static_cast<double>(n), 0};
  return (count * sxy + -(sx * sy)).hi;
}

// The sample covariance, with cov()'s 0 for a constant series and NaN for a non-finite
// one; nullopt for values out of range.
std::optional<double> covariance(std::size_t n, const RiskSums::Flags& x, const RiskSums::Flags& y,
                                 Wide sx, Wide sy, Wide sxy) {
  if (x.constant || y.constant) return 0.0;
  if (!x.finite || !y.finite) return nan;
  if (!x.in_range || !y.in_range) return std::nullopt;
  const double count = static_cast<double>(n);
  return scaled_cov(n, sx, sy, sxy) / (count * (count - 1));
}

std::optional<Risk> risk_of(const RiskSums& s, double rf) {
  Risk risk;
  if (s.n == 0) return risk;
  risk.max_drawdown = s.drawdown;
  if (s.n < 2) return risk;

  const auto var_r = covariance(s.n, s.r, s.r, s.wr, s.wr, s.rr);
  const auto var_b = covariance(s.n, s.b, s.b, s.wb, s.wb, s.bb);
  const auto var_x = covariance(s.n, s.x, s.x, s.wx, s.wx, s.xx);
  const auto var_a = covariance(s.n, s.a, s.a, s.wa, s.wa, s.aa);
  const auto cov_rb = covariance(s.n, s.r, s.b, s.wr, s.wb, s.rb);
  if (!var_r || !var_b || !var_x || !var_a || !cov_rb) return std::nullopt;
  const double n = static_cast<double>(s.n);

  const double A = Risk::trading_days_a_year;
  const double sqrt_a = std::sqrt(A);
  risk.annual_volatility = std::sqrt(*var_r) * sqrt_a;
  const double mean_excess = s.sum_x / n;
  risk.sharpe = ratio(mean_excess, std::sqrt(*var_x)) * sqrt_a;
  risk.annual_downside_risk = std::sqrt(s.down / (n - 1)) * sqrt_a;
  risk.sortino = ratio(mean_excess * A, risk.annual_downside_risk);
  risk.beta = ratio(*cov_rb, *var_b);
  risk.alpha =
      std::isnan(risk.beta) ? nan : (s.sum_r / n - rf - risk.beta * (s.sum_b / n - rf)) * A;
  risk.annual_tracking_error = std::sqrt(*var_a) * sqrt_a;
  risk.information_ratio = ratio(s.sum_a / n * A, risk.annual_tracking_error);
  return risk;
}

}  // namespace

Risk::Risk(std::span<const double> daily, std::span<const double> benchmark, double rate,
           std::int64_t /*days*/) {
  if (daily.size() != benchmark.size())
    throw ValueError("Risk needs as many benchmark returns as daily returns");
  const double rf = daily_rate(rate);
  RiskSums sums;
  for (std::size_t i = 0; i < daily.size(); ++i) fold(sums, daily[i], benchmark[i], rf);
  const auto risk = risk_of(sums, rf);
  *this = risk ? *risk : two_pass(daily, benchmark, rate);
}

Risk RiskSeries::update(std::span<const double> daily, std::span<const double> benchmark,
                        double rate, std::int64_t /*days*/) {
  if (daily.size() != benchmark.size())
    throw ValueError("Risk needs as many benchmark returns as daily returns");
  const std::size_t n = daily.size();
  const bool extends = daily.data() == _daily && benchmark.data() == _benchmark &&
                       std::bit_cast<std::uint64_t>(rate) == std::bit_cast<std::uint64_t>(_rate) &&
                       n > _sums.n;
  if (!extends) {
    _sums = {};
    _daily = daily.data();
    _benchmark = benchmark.data();
    _rate = rate;
    _rf = daily_rate(rate);
  }
  if (n == 0) return Risk();

  // Every position but the last is settled for good; the last may still be rewritten.
  for (std::size_t i = _sums.n; i + 1 < n; ++i) fold(_sums, daily[i], benchmark[i], _rf);
  RiskSums today = _sums;
  fold(today, daily[n - 1], benchmark[n - 1], _rf);
  if (const auto risk = risk_of(today, _rf)) return *risk;
  return two_pass(daily, benchmark, rate);
}

void RiskSeries::reset() {
  _sums = {};
  _daily = _benchmark = nullptr;
}

}  // namespace veltra
