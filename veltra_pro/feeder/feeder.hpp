#pragma once
// Turns host events into feed records for the run's poster.
//
// Records: the kinds and fields of veltra_feed/kinds.hpp (risk 12, portfolio 15, plot 5,
// position 24, account 9, trade 13 and log 5 fields); fields 0 to 2 are algorithm_id,
// backtest_id and a date-time text.
//
// The host's own classes (objects.hpp) are read through their typed snapshots; any other
// object by attribute name, with the same values and the same nulls.
//
// Thread rule: the event handlers (_on_post_system_init, _on_pre_settlement, _on_trade and
// _send_portfolio_feed) run on the host thread and alone touch the return arrays and the
// record buffer. send_log may run on any thread: it reads only the run's identifiers,
// which never change, and the poster, which serialises itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "veltra/calendar.hpp"
#include "veltra/environment.hpp"
#include "veltra/risk.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/export.hpp"
#include "veltra_pro/feeder/log_callback.hpp"
#include "veltra_pro/run_context.hpp"

namespace veltra_pro {

// Python float() of a text: surrounding whitespace allowed, the rest must be one
// decimal number, "inf", "infinity" or "nan" (any case, optional sign), with "_" allowed
// between digits. nullopt when the text does not parse.
VELTRA_PRO_API std::optional<double> parse_float(std::string_view text);

// A plot point as a double: doubles unchanged, integers and booleans numerically, texts by
// parse_float. nullopt for a value without a numeric form (null, a container, a text that
// does not parse).
VELTRA_PRO_API std::optional<double> plot_number(const veltra::PlotValue& value);

// Calendar days from start to day with both ends counted (weekends and holidays too):
// 1 when day is start. The day count that the settlement hands to Risk.
VELTRA_PRO_API std::int64_t run_days(veltra::Date start, veltra::Date day);

class VELTRA_PRO_API Feeder {
 public:
  explicit Feeder(RunContext& run_context);

  // Null for a NaN; any other value unchanged.
  static veltra::Value none_if_nan(const veltra::Value& v);

  void _on_post_system_init(const veltra::Event& event);
  void _on_pre_settlement(const veltra::Event& event);
  void _send_portfolio_feed();
  void _on_trade(const veltra::Event& event);
  // text null: nothing is sent.
  void send_log(const LogTime& datetime, const std::optional<std::string>& text,
                std::int64_t log_tag);
  void register_event();

 private:
  // Tests read the state through it (tests/support/feeder_access.hpp).
  friend struct FeederTestAccess;

  void _add_head(wire::Records& out, const veltra::Value& dt) const;
  void _add_position(const std::string& order_book_id, const veltra::AttrObject& position,
                     const veltra::Value& dt);

  RunContext& _run_context;
  veltra::Environment& _env;
  std::optional<std::vector<double>> _daily_returns;
  std::optional<std::vector<double>> _benchmark_daily_returns;
  std::optional<double> _risk_free_rate;
  std::shared_ptr<veltra::TradingCalendar> _trading_calendar;
  // The risk over the return arrays, kept as they grow (O(1) a day).
  veltra::RiskSeries _risk;
  // The records of the write being built (host thread); cleared, not freed, after each.
  wire::Records _records;
};

}  // namespace veltra_pro
