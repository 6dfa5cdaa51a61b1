#pragma once
// Turns host events into feed records for the run's poster.
// Thread rule: the event handlers run on the host thread; send_log may run on any thread
// (the poster serialises itself and send_log touches no feeder state).

#include <memory>
#include <optional>
#include <variant>
#include <vector>

#include "veltra/calendar.hpp"
#include "veltra/environment.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/run_context.hpp"

namespace veltra_pro {

// The date-time argument of send_log: a date-time, a text, or null.
using LogTime = std::variant<veltra::Null, veltra::DateTime, std::string>;

class Feeder {
 public:
  explicit Feeder(RunContext& run_context);

  RunContext& run_context;
  veltra::Environment& _env;
  std::optional<std::vector<double>> _daily_returns;
  std::optional<std::vector<double>> _benchmark_daily_returns;
  std::optional<double> _risk_free_rate;
  std::shared_ptr<veltra::TradingCalendar> _trading_calendar;

  static veltra::Value none_if_nan(const veltra::Value& v);

  void _on_post_system_init(const veltra::Event& event);
  void _on_pre_settlement(const veltra::Event& event);
  void _send_portfolio_feed();
  void _on_trade(const veltra::Event& event);
  // text null: nothing is sent.
  void send_log(const LogTime& datetime, const std::optional<std::string>& text,
                std::int64_t log_tag);
  void register_event();
};

}  // namespace veltra_pro
