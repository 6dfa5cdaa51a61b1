// Risk metrics on a small table of returns. The expected values were computed
// independently with Python's statistics module from the formulas in risk.hpp.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "veltra/risk.hpp"

using veltra::Risk;

TEST(Risk, HandCheckedTable) {
  const std::vector<double> r{0.01, -0.02, 0.015, 0.003, -0.007};
  const std::vector<double> b{0.005, -0.012, 0.009, 0.002, -0.001};
  const Risk risk(r, b, 0.03, 7);
  struct Case {
    const char* name;
    double got, want;
  } cases[] = {
      {"alpha", risk.alpha, -0.1892912689168523},
      {"beta", risk.beta, 1.7274881516587677},
      {"sharpe", risk.sharpe, 0.09384061896334493},
      {"sortino", risk.sortino, 0.12303761866350522},
      {"information_ratio", risk.information_ratio, -1.000248108178982},
      {"annual_volatility", risk.annual_volatility, 0.22207296098354704},
      {"max_drawdown", risk.max_drawdown, 0.020000000000000018},
      {"annual_tracking_error", risk.annual_tracking_error, 0.10077499689903247},
      {"annual_downside_risk", risk.annual_downside_risk, 0.16937473546779636},
  };
  for (const auto& c : cases) EXPECT_NEAR(c.got, c.want, 1e-12 * (1 + std::abs(c.want))) << c.name;
}

TEST(Risk, UndefinedMetricsAreNaN) {
  const std::vector<double> one{0.01}, zero_bench{0.0};
  const Risk single(one, zero_bench, 0.0, 1);
  EXPECT_TRUE(std::isnan(single.sharpe));
  EXPECT_TRUE(std::isnan(single.beta));
  EXPECT_TRUE(std::isnan(single.annual_volatility));
  EXPECT_EQ(single.max_drawdown, 0.0);

  // Without a benchmark (all zero) beta and alpha are undefined, the rest is not.
  const std::vector<double> r{0.01, -0.01, 0.02}, zeros{0, 0, 0};
  const Risk no_bench(r, zeros, 0.0, 3);
  EXPECT_TRUE(std::isnan(no_bench.beta));
  EXPECT_TRUE(std::isnan(no_bench.alpha));
  EXPECT_FALSE(std::isnan(no_bench.sharpe));
  EXPECT_FALSE(std::isnan(no_bench.annual_tracking_error));

  // A flat run: zero variance everywhere.
  const std::vector<double> flat{0.0, 0.0, 0.0};
  const Risk still(flat, zeros, 0.0, 3);
  EXPECT_TRUE(std::isnan(still.sharpe));
  EXPECT_TRUE(std::isnan(still.sortino));
  EXPECT_TRUE(std::isnan(still.information_ratio));
  EXPECT_EQ(still.annual_volatility, 0.0);

  const std::vector<double> none;
  EXPECT_TRUE(std::isnan(Risk(none, none, 0.0, 0).max_drawdown));
  EXPECT_THROW(Risk(r, one, 0.0, 3), std::exception);
}
