#pragma once
// The short summary printed at the end of a completed run, as text or JSON.

#include <cstdint>
#include <optional>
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

// How the run ended, and the ids a recording mod gave it (from its system-log line
// "created pid P, identity U, backtest_id B" of this process).
struct RunOutcome {
  int exit_code = 0;
  std::optional<std::string> error;  // the exception's text; none when the run completed
  std::optional<std::int64_t> backtest_id;
  std::optional<std::string> uuid;
};

std::string summary_text(const RunSummary& s);
// One JSON object: the summary (none for a run that did not complete: its fields are then
// absent) and the outcome; NaN numbers are null.
std::string summary_json(const RunSummary* s, const RunOutcome& outcome);

}  // namespace veltra::runner
