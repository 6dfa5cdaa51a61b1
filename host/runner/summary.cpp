/*
 * Turns a run's figures into two forms: aligned lines of text for a reader and one compact JSON
 * object for a program. Both send money, returns and ratios through small helpers that catch NaN
 * and infinity, so an undefined figure shows as n/a in the text and as null in the JSON. The JSON
 * form writes the outcome first and adds the figures only when it is given a summary.
 */
#include "summary.hpp"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "veltra/time.hpp"

namespace veltra::runner {

namespace {

// Takes a fraction: 0.1234 becomes 12.34%.
std::string percent(double v) { return std::isfinite(v) ? fmt::format("{:.2f}%", v * 100) : "n/a"; }
std::string real(double v, int digits) {
  return std::isfinite(v) ? fmt::format("{:.{}f}", v, digits) : "n/a";
}
// A default-constructed json is null; JSON has no way to write NaN or infinity.
nlohmann::json number(double v) { return std::isfinite(v) ? nlohmann::json(v) : nlohmann::json(); }

}  // namespace

std::string summary_text(const RunSummary& s) {
  std::string out;
  out += fmt::format("period         {} .. {} ({} trading days)\n", to_text(s.start_date),
                     to_text(s.end_date), s.trading_days);
  out += fmt::format("final value    {} (from {})\n", real(s.final_value, 2),
                     real(s.starting_cash, 2));
  out += fmt::format("total return   {}\n", percent(s.total_returns));
  out += fmt::format("annual return  {}\n", percent(s.annualized_returns));
  out += fmt::format("sharpe         {}\n", real(s.sharpe, 3));
  out += fmt::format("max drawdown   {}\n", percent(s.max_drawdown));
  out += fmt::format("trades         {}\n", s.trades);
  out += fmt::format("wall time      {:.3f} s\n", s.wall_seconds);
  return out;
}

std::string summary_json(const RunSummary* summary, const RunOutcome& outcome) {
  nlohmann::json j;
  j["exit_code"] = outcome.exit_code;
  j["error"] = outcome.error ? nlohmann::json(*outcome.error) : nlohmann::json();
  j["backtest_id"] = outcome.backtest_id ? nlohmann::json(*outcome.backtest_id) : nlohmann::json();
  j["uuid"] = outcome.uuid ? nlohmann::json(*outcome.uuid) : nlohmann::json();
  // A null summary ends the object here, with the four outcome keys present and the figures left
  // out.
  if (!summary) return j.dump();
  const RunSummary& s = *summary;
  j["start_date"] = to_text(s.start_date);
  j["end_date"] = to_text(s.end_date);
  j["trading_days"] = s.trading_days;
  j["starting_cash"] = number(s.starting_cash);
  j["final_value"] = number(s.final_value);
  j["total_returns"] = number(s.total_returns);
  j["annualized_returns"] = number(s.annualized_returns);
  j["sharpe"] = number(s.sharpe);
  j["max_drawdown"] = number(s.max_drawdown);
  j["trades"] = s.trades;
  j["wall_seconds"] = s.wall_seconds;
  return j.dump();
}

}  // namespace veltra::runner
