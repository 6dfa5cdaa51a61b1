#pragma once
// The short summary printed at the end of a completed run, as text or JSON.

#include <cstdint>
#include <string>

#include "veltra/value.hpp"

namespace veltra::runner {

struct RunSummary {
  Date start_date{}, end_date{};  // first and last trading day run
  std::int64_t trading_days = 0;
  double starting_cash = 0;
  double final_value = 0;
  double total_returns = 0;
  double annualized_returns = 0;
  double sharpe = 0;        // NaN when undefined
  double max_drawdown = 0;  // NaN when undefined
  std::int64_t trades = 0;
  double wall_seconds = 0;
};

std::string summary_text(const RunSummary& s);
// One JSON object; NaN numbers are null.
std::string summary_json(const RunSummary& s);

}  // namespace veltra::runner
