// The risk record over a run's settlements: the arrays the feeder keeps and the risk it
// sends from them, day after day, against Risk over the arrays as they must be.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "veltra/risk.hpp"

namespace {

using namespace feeder_test;
using veltra::EVENT;
using veltra_pro::Feeder;

Record risk_record(Record head, const std::vector<double>& daily,
                   const std::vector<double>& benchmark, std::int64_t days) {
  const veltra::Risk r(daily, benchmark, 0.02, days);
  for (const double m : {r.alpha, r.beta, r.sharpe, r.sortino, r.information_ratio,
                         r.annual_volatility, r.max_drawdown, r.annual_tracking_error,
                         r.annual_downside_risk})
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
  EXPECT_EQ(show(records),
            show(std::vector<Record>{risk_record(h.head("2024-01-05 15:00:00"), {0, 0, 0, 0.3},
                                                 {0, 0, 0, 0}, 4)}));
}

}  // namespace
