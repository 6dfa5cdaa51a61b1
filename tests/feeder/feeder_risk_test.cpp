// The risk record over a run's settlements: the arrays the feeder keeps and the risk it
// sends from them, day after day, against Risk over the arrays as they must be.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "tests/support/feeder_access.hpp"
#include "veltra/risk.hpp"

namespace {

using namespace feeder_test;
using veltra::EVENT;
using veltra_pro::Feeder;

Record risk_record(Record head, const std::vector<double>& daily,
                   const std::vector<double>& benchmark, std::int64_t days) {
  const veltra::Risk r(daily, benchmark, 0.02, days);
  for (const double m :
       {r.alpha, r.beta, r.sharpe, r.sortino, r.information_ratio, r.annual_volatility,
        r.max_drawdown, r.annual_tracking_error, r.annual_downside_risk})
    head.push_back(Feeder::none_if_nan(m));
  return head;
}

// Settles the day at 15:00 with this portfolio return; returns the day's risk records.
std::vector<Record> settle(FeedHarness& h, const char* day, double portfolio_return) {
  h.env.portfolio->daily_returns = portfolio_return;
  const auto at = veltra::at_time(d(day), 15);
  h.set_day(at, at);
  h.feeder->_on_pre_settlement(veltra::Event{EVENT::PRE_SETTLEMENT, nullptr, {}});
  for (const Write& w : h.take_writes())
    if (w.kind == "risk_feeds") return w.records;
  return {};
}

TEST(FeederRisk, ASecondPostSystemInitStartsTheRiskAfresh) {
  FeedHarness h;
  h.prepare();
  settle(h, "2024-01-02", 0.1);
  settle(h, "2024-01-03", -0.2);
  settle(h, "2024-01-04", 0.05);

  h.prepare();  // new arrays of 0.0, perhaps where the old ones were
  const auto records = settle(h, "2024-01-05", 0.3);
  EXPECT_EQ(show(records), show(std::vector<Record>{risk_record(h.head("2024-01-05 15:00:00"),
                                                                {0, 0, 0, 0.3}, {0, 0, 0, 0}, 4)}));
}

// The grown positions start at 0.0 however the old arrays end: here on a settled,
// non-zero day, so a fill with the last value would show in both arrays and the risk.
TEST(FeederRisk, GrownArraysStartAtZeroAfterASettledLastDay) {
  FeedHarness h;
  h.env.benchmark_portfolio = numbered_portfolio(0);
  h.prepare();
  const char* days[] = {"2024-01-02", "2024-01-03", "2024-01-04", "2024-01-05", "2024-01-08"};
  const std::vector<double> returns = {0.01, -0.02, 0.03, 0.015, 0.04};
  const std::vector<double> benchmark_returns = {0.005, 0.002, -0.01, 0.02, 0.03};
  for (std::size_t i = 0; i < 5; ++i) {
    h.env.benchmark_portfolio->daily_returns = benchmark_returns[i];
    settle(h, days[i], returns[i]);
  }

  for (const char* day : {"2024-01-09", "2024-01-10", "2024-01-11"}) h.calendar->push_back(d(day));
  h.env.benchmark_portfolio->daily_returns = -0.01;
  const auto records = settle(h, "2024-01-11", 0.05);

  const std::vector<double> daily = {0.01, -0.02, 0.03, 0.015, 0.04, 0, 0, 0.05};
  const std::vector<double> benchmark = {0.005, 0.002, -0.01, 0.02, 0.03, 0, 0, -0.01};
  using Access = veltra_pro::FeederTestAccess;
  EXPECT_EQ(*Access::daily_returns(*h.feeder), daily);
  EXPECT_EQ(*Access::benchmark_daily_returns(*h.feeder), benchmark);
  EXPECT_EQ(
      show(records),
      show(std::vector<Record>{risk_record(h.head("2024-01-11 15:00:00"), daily, benchmark, 10)}));
}

}  // namespace
