#pragma once
// The seven feed kinds: their names (the form field of a post and veltra-feedd's table),
// the order in which the poster posts them, and the names of their record fields in record
// order (veltra-feedd's columns). A record of a kind has exactly width() values; fields 0
// to 2 are algorithm_id, backtest_id and a date-time text.
//
// The one definition for the poster, the feeder's tests and veltra-feedd; feedd/schema.sql
// is checked against it by the test feed_schema_test.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

namespace veltra_feed {

struct FeedKind {
  std::string_view name;
  std::span<const std::string_view> fields;

  constexpr std::size_t width() const { return fields.size(); }
};

namespace fields {
using namespace std::string_view_literals;

inline constexpr std::array risk = {"algorithm_id"sv,
                                    "backtest_id"sv,
                                    "calendar_dt"sv,
                                    "alpha"sv,
                                    "beta"sv,
                                    "sharpe"sv,
                                    "sortino"sv,
                                    "information_ratio"sv,
                                    "annual_volatility"sv,
                                    "max_drawdown"sv,
                                    "annual_tracking_error"sv,
                                    "annual_downside_risk"sv};

inline constexpr std::array account = {"algorithm_id"sv, "backtest_id"sv, "calendar_dt"sv,
                                       "account_type"sv, "cash"sv,        "transaction_cost"sv,
                                       "market_value"sv, "total_value"sv, "margin"sv};

inline constexpr std::array position = {"algorithm_id"sv,
                                        "backtest_id"sv,
                                        "calendar_dt"sv,
                                        "order_book_id"sv,
                                        "type"sv,
                                        "quantity"sv,
                                        "last_price"sv,
                                        "avg_price"sv,
                                        "market_value"sv,
                                        "margin"sv,
                                        "buy_pnl"sv,
                                        "buy_margin"sv,
                                        "buy_quantity"sv,
                                        "buy_avg_open_price"sv,
                                        "sell_pnl"sv,
                                        "sell_margin"sv,
                                        "sell_quantity"sv,
                                        "sell_avg_open_price"sv,
                                        "buy_market_value"sv,
                                        "sell_market_value"sv,
                                        "pnl"sv,
                                        "transaction_cost"sv,
                                        "buy_transaction_cost"sv,
                                        "sell_transaction_cost"sv};

inline constexpr std::array plot = {"algorithm_id"sv, "backtest_id"sv, "calendar_dt"sv,
                                    "series_name"sv, "value"sv};

inline constexpr std::array log = {"algorithm_id"sv, "backtest_id"sv, "datetime"sv, "text"sv,
                                   "log_tag"sv};

inline constexpr std::array trade = {
    "algorithm_id"sv, "backtest_id"sv,     "calendar_dt"sv, "order_book_id"sv,    "order_id"sv,
    "side"sv,         "position_effect"sv, "exec_id"sv,     "transaction_cost"sv, "last_quantity"sv,
    "last_price"sv,   "commission"sv,      "tax"sv};

inline constexpr std::array portfolio = {
    "algorithm_id"sv,          "backtest_id"sv,    "calendar_dt"sv,
    "is_benchmark"sv,          "cash"sv,           "total_value"sv,
    "market_value"sv,          "unit_net_value"sv, "units"sv,
    "static_unit_net_value"sv, "total_returns"sv,  "annualized_returns"sv,
    "portfolio_value"sv,       "daily_returns"sv,  "starting_cash"sv};

}  // namespace fields

// In the order the poster posts them.
inline constexpr std::array<FeedKind, 7> feed_kinds = {{
    {"risk_feeds", fields::risk},
    {"account_feeds", fields::account},
    {"position_feeds", fields::position},
    {"plot_feeds", fields::plot},
    {"log_feeds", fields::log},
    {"trade_feeds", fields::trade},
    {"portfolio_feeds", fields::portfolio},
}};

// The position of the kind of that name in feed_kinds, or none.
constexpr std::optional<std::size_t> find_feed_kind(std::string_view name) {
  for (std::size_t i = 0; i < feed_kinds.size(); ++i) {
    if (feed_kinds[i].name == name) return i;
  }
  return std::nullopt;
}

// The kind of that name; the name must be one of the seven (checked where it is constant).
constexpr const FeedKind& feed_kind(std::string_view name) {
  return feed_kinds.at(find_feed_kind(name).value());
}

// The kinds' names in feed_kinds' order.
inline constexpr std::array<std::string_view, feed_kinds.size()> feed_kind_names = [] {
  std::array<std::string_view, feed_kinds.size()> names{};
  for (std::size_t i = 0; i < feed_kinds.size(); ++i) names[i] = feed_kinds[i].name;
  return names;
}();

}  // namespace veltra_feed
