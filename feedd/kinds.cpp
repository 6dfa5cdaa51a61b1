#include "feedd/kinds.hpp"

namespace veltra_feedd {
namespace {

using namespace std::string_view_literals;

constexpr std::array risk_fields = {
    "algorithm_id"sv,      "backtest_id"sv,       "calendar_dt"sv,          "alpha"sv,
    "beta"sv,              "sharpe"sv,            "sortino"sv,              "information_ratio"sv,
    "annual_volatility"sv, "max_drawdown"sv,      "annual_tracking_error"sv, "annual_downside_risk"sv};

constexpr std::array account_fields = {
    "algorithm_id"sv, "backtest_id"sv,  "calendar_dt"sv, "account_type"sv, "cash"sv,
    "transaction_cost"sv, "market_value"sv, "total_value"sv, "margin"sv};

constexpr std::array position_fields = {
    "algorithm_id"sv,       "backtest_id"sv,        "calendar_dt"sv,
    "order_book_id"sv,      "type"sv,               "quantity"sv,
    "last_price"sv,         "avg_price"sv,          "market_value"sv,
    "margin"sv,             "buy_pnl"sv,            "buy_margin"sv,
    "buy_quantity"sv,       "buy_avg_open_price"sv, "sell_pnl"sv,
    "sell_margin"sv,        "sell_quantity"sv,      "sell_avg_open_price"sv,
    "buy_market_value"sv,   "sell_market_value"sv,  "pnl"sv,
    "transaction_cost"sv,   "buy_transaction_cost"sv, "sell_transaction_cost"sv};

constexpr std::array plot_fields = {"algorithm_id"sv, "backtest_id"sv, "calendar_dt"sv,
                                    "series_name"sv, "value"sv};

constexpr std::array log_fields = {"algorithm_id"sv, "backtest_id"sv, "datetime"sv, "text"sv,
                                   "log_tag"sv};

constexpr std::array trade_fields = {
    "algorithm_id"sv, "backtest_id"sv,      "calendar_dt"sv,      "order_book_id"sv,
    "order_id"sv,     "side"sv,             "position_effect"sv,  "exec_id"sv,
    "transaction_cost"sv, "last_quantity"sv, "last_price"sv,      "commission"sv,
    "tax"sv};

constexpr std::array portfolio_fields = {
    "algorithm_id"sv,   "backtest_id"sv,      "calendar_dt"sv,     "is_benchmark"sv,
    "cash"sv,           "total_value"sv,      "market_value"sv,    "unit_net_value"sv,
    "units"sv,          "static_unit_net_value"sv, "total_returns"sv, "annualized_returns"sv,
    "portfolio_value"sv, "daily_returns"sv,   "starting_cash"sv};

static_assert(risk_fields.size() == 12 && account_fields.size() == 9 &&
              position_fields.size() == 24 && plot_fields.size() == 5 &&
              log_fields.size() == 5 && trade_fields.size() == 13 &&
              portfolio_fields.size() == 15);

// The log date-time may be "None" or the wall clock of a notice, so it does not mark the
// span of a run.
const std::array<Kind, 7> all_kinds = {{
    {"risk_feeds", risk_fields},
    {"account_feeds", account_fields},
    {"position_feeds", position_fields},
    {"plot_feeds", plot_fields},
    {"log_feeds", log_fields, -1, -1},
    {"trade_feeds", trade_fields},
    {"portfolio_feeds", portfolio_fields, 3},
}};

}  // namespace

const std::array<Kind, 7>& kinds() { return all_kinds; }

std::optional<std::size_t> find_kind(std::string_view name) {
  for (std::size_t i = 0; i < all_kinds.size(); ++i) {
    if (all_kinds[i].name == name) return i;
  }
  return std::nullopt;
}

std::string_view kind_list() {
  return "risk_feeds, account_feeds, position_feeds, plot_feeds, log_feeds, trade_feeds, "
         "portfolio_feeds";
}

}  // namespace veltra_feedd
