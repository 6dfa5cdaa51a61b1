#pragma once
// One backtest run: config, mods, bundle, calendar, strategy, the daily loop, tear-down.
//
// A day, in order: trading_dt and calendar_dt at 15:00:00; BEFORE_TRADING, before_trading;
// with next_bar matching, yesterday's orders fill at today's open; positions marked at
// today's close; BAR, handle_bar (with current_bar matching an order fills at once at
// today's close); after_trading, AFTER_TRADING; PRE_SETTLEMENT; the settlement;
// SETTLEMENT. Orders are placed in handle_bar only.
// Thread rule: host thread only.

#include <filesystem>
#include <string>
#include <vector>

#include "run_config.hpp"

#include "summary.hpp"

namespace veltra::runner {

struct RunOptions {
  bool quiet = false;                 // no progress, no text summary, log lines from warnings up
  bool json = false;                  // the summary as JSON on standard output
  std::vector<ParamOverride> params;  // over the run config's [params]
};

// Runs the backtest of the config file. Returns the exit code: 0 the run completed, 1 it
// ended with an exception (after the mods' tear-down), 2 bad configuration.
int run_backtest(const std::filesystem::path& config_file, const RunOptions& options);

}  // namespace veltra::runner
