#pragma once
// Test-only access to the private state of a Feeder: the return arrays, the risk-free rate
// and the trading calendar it took at POST_SYSTEM_INIT.

#include <memory>
#include <optional>
#include <vector>

#include "veltra_pro/feeder/feeder.hpp"

namespace veltra_pro {

struct FeederTestAccess {
  static std::optional<std::vector<double>>& daily_returns(Feeder& f) { return f._daily_returns; }
  static std::optional<std::vector<double>>& benchmark_daily_returns(Feeder& f) {
    return f._benchmark_daily_returns;
  }
  static std::optional<double>& risk_free_rate(Feeder& f) { return f._risk_free_rate; }
  static std::shared_ptr<veltra::TradingCalendar>& trading_calendar(Feeder& f) {
    return f._trading_calendar;
  }
};

}  // namespace veltra_pro
