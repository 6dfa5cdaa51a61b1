/*
 * Turns a run's events into records and hands them to the run's poster, one named feed per kind of
 * record. The system-init event must arrive before the first settlement, because it fetches the
 * risk-free rate and the calendar and sizes the two daily-return arrays. Each settlement stores
 * the day's returns, posts the risk over the run so far, then posts the portfolio, plot, position
 * and account feeds; a trade event posts one trade record. The event handlers share the _records
 * buffer and clear it before each set, while send_log builds its own.
 */
#include "veltra_pro/feeder/feeder.hpp"

#include <locale.h>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <utility>

#include "veltra/errors.hpp"
#include "veltra/objects.hpp"
#include "veltra/risk.hpp"
#include "veltra/time.hpp"

namespace veltra_pro {

using veltra::AttrObject;
using veltra::Null;
using veltra::Value;
using wire::Record;

namespace {

// Tests the six ASCII whitespace characters directly, so the host's locale has no say, and a char
// with a negative value is simply not a space.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Folds only a to lower case, so b must be given in lower case already: ("INF", "inf") match,
// ("inf", "INF") do not.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

// strtod in the C locale, whatever locale the host has set: only for numbers beyond the
// range of a double, where from_chars gives no value but Python gives inf or 0.0.
double strtod_c(const std::string& text) {
  // Created once, on first use, and kept for the life of the process. If creation fails, the null
  // handle stays, and every later call throws as well.
  static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", locale_t{});
  if (c_locale == locale_t{})
    throw veltra::Error("cannot read the number '" + text + "': newlocale(\"C\") failed");
  return strtod_l(text.c_str(), nullptr, c_locale);
}

// The date-time text of the environment's calendar_dt. A settlement or a trade without a
// calendar date-time is a host fault; the field is then sent as null instead of failing.
Value calendar_dt_text(const veltra::Environment& env) {
  const auto dt = env.calendar_dt.load();
  if (!dt) return Null{};
  return veltra::to_text(*dt);
}

// Accepts a real, an integer or a boolean (true gives 1.0); null or text throws, with `what`
// naming the offending value in the message.
double as_number(const Value& v, const char* what) {
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1.0 : 0.0;
  throw veltra::ValueError(std::string(what) + " must be a number, not '" + veltra::to_display(v) +
                           "'");
}

BatchPoster& poster_of(RunContext& rc) { return rc.feeds_writer(); }

veltra::Portfolio& portfolio_of(veltra::Environment& env) {
  if (!env.portfolio) throw veltra::Error("the environment has no portfolio");
  return *env.portfolio;
}

// Fields 4 to 14 of a portfolio record. The environment holds the host's own class, which
// always has its snapshot.
void add_portfolio(wire::Records& out, const veltra::Portfolio& portfolio) {
  veltra::PortfolioSnapshot p;
  portfolio.snapshot(p);
  // The order of this list is the record's field order: cash is field 4 and starting_cash field
  // 14. Moving an entry would shift values into the wrong fields without any error.
  for (const double v :
       {p.cash, p.total_value, p.market_value, p.unit_net_value, p.units, p.static_unit_net_value,
        p.total_returns, p.annualized_returns, p.portfolio_value, p.daily_returns, p.starting_cash})
    out.add(v);
}

// The optional fields 5 to 23 of a position record, in record order.
constexpr std::array<std::string_view, 19> kPositionOptional = {"quantity",
                                                                "last_price",
                                                                "avg_price",
                                                                "market_value",
                                                                "margin",
                                                                "buy_pnl",
                                                                "buy_margin",
                                                                "buy_quantity",
                                                                "buy_avg_open_price",
                                                                "sell_pnl",
                                                                "sell_margin",
                                                                "sell_quantity",
                                                                "sell_avg_open_price",
                                                                "buy_market_value",
                                                                "sell_market_value",
                                                                "pnl",
                                                                "transaction_cost",
                                                                "buy_transaction_cost",
                                                                "sell_transaction_cost"};

// Null when, and only when, the object has no such attribute.
Value optional_attr(const AttrObject& object, std::string_view name) {
  Value v;
  if (!object.try_attr(name, v)) return Null{};
  return v;
}

void add_optional(wire::Records& out, const std::optional<double>& v) {
  if (v)
    out.add(*v);
  else
    out.add(Null{});
}

// Fields 4 to 8 of an account record (field 3 is the account type).
void add_account(wire::Records& out, const AttrObject& account) {
  veltra::AccountSnapshot a;
  // An account that gives no snapshot is read attribute by attribute instead. Both paths must add
  // the same five fields in the same order; margin is the one that may be absent, and it then goes
  // out as null.
  if (!account.snapshot(a)) {
    out.add(account.attr("cash"));
    out.add(account.attr("transaction_cost"));
    out.add(account.attr("market_value"));
    out.add(account.attr("total_value"));
    out.add(optional_attr(account, "margin"));
    return;
  }
  out.add(a.cash);
  out.add(a.transaction_cost);
  out.add(a.market_value);
  out.add(a.total_value);
  add_optional(out, a.margin);
}

// A real that is NaN goes out as null.
void add_none_if_nan(wire::Records& out, double d) {
  if (std::isnan(d))
    out.add(Null{});
  else
    out.add(d);
}

// Fields 3 to 12 of a trade record.
void add_trade(wire::Records& out, const AttrObject& trade) {
  veltra::TradeSnapshot t;
  // As for accounts, a trade without a snapshot is read by attribute, and the two paths must keep
  // the same ten fields in step. Only commission and tax have NaN turned into null.
  if (!trade.snapshot(t)) {
    out.add(trade.attr("order_book_id"));
    out.add(trade.attr("order_id"));
    out.add(trade.attr("side"));             // the host's text form
    out.add(trade.attr("position_effect"));  // the host's text form
    out.add(trade.attr("exec_id"));
    out.add(trade.attr("transaction_cost"));
    out.add(trade.attr("last_quantity"));
    out.add(trade.attr("last_price"));
    out.add(Feeder::none_if_nan(trade.attr("commission")));
    out.add(Feeder::none_if_nan(trade.attr("tax")));
    return;
  }
  out.add(t.order_book_id);
  out.add(t.order_id);
  out.add(t.side);
  out.add(t.position_effect);
  out.add(t.exec_id);
  out.add(t.transaction_cost);
  out.add(t.last_quantity);
  out.add(t.last_price);
  add_none_if_nan(out, t.commission);
  add_none_if_nan(out, t.tax);
}

}  // namespace

// Reads the whole text as one number, or gives nullopt when any part of it does not fit. For "
// -1_000.5 " the spaces go first, then the sign is noted and removed, the underscore is dropped,
// "1000.5" is parsed and the result is -1000.5. The sign is handled here because from_chars
// refuses a leading plus.
std::optional<double> parse_float(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;

  bool negative = false;
  std::string_view body = text;
  if (body.front() == '+' || body.front() == '-') {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (iequals(body, "inf") || iequals(body, "infinity")) return negative ? -HUGE_VAL : HUGE_VAL;
  if (iequals(body, "nan")) return negative ? -std::nan("") : std::nan("");
  // The first character after the sign must be a digit or a point. Without this check from_chars
  // would accept a minus of its own, as in "+-5", or forms such as "nan(1)".
  if (body.empty() || !(is_digit(body.front()) || body.front() == '.')) return std::nullopt;

  // "_" may stand only between two digits; it is dropped before parsing.
  std::string digits;
  if (body.find('_') != std::string_view::npos) {
    digits.reserve(body.size());
    for (std::size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '_') {
        digits += body[i];
        continue;
      }
      // Accepts "1_000" but rejects "_1", "1_" and "1__0". The first two tests also keep the
      // neighbour lookups inside the text.
      if (i == 0 || i + 1 == body.size() || !is_digit(body[i - 1]) || !is_digit(body[i + 1]))
        return std::nullopt;
    }
    // body now views digits, which is declared outside this block so that the characters are still
    // there when the parser reads them.
    body = digits;
  }

  double value = 0;
  const char* const end = body.data() + body.size();
  // "12abc" stops at the "a", so ptr differs from end and the text is rejected. "1e400" is
  // consumed whole but reported out of range with value left untouched, so strtod_c supplies
  // infinity; "1e-400" takes the same way and gives 0.0. The end check comes first so that an
  // out-of-range number with trailing characters is rejected too.
  const auto [ptr, ec] = std::from_chars(body.data(), end, value, std::chars_format::general);
  if (ptr != end) return std::nullopt;
  if (ec == std::errc::result_out_of_range)
    value = strtod_c(std::string(body));
  else if (ec != std::errc())
    return std::nullopt;
  return negative ? -value : value;
}

// The cases are positions in the PlotValue variant: 1 boolean, 2 integer, 3 real, 4 text. If the
// alternatives are reordered, these must follow, or std::get throws.
std::optional<double> plot_number(const veltra::PlotValue& value) {
  switch (value.index()) {
    case 1: return std::get<bool>(value) ? 1.0 : 0.0;
    case 2: return static_cast<double>(std::get<std::int64_t>(value));
    case 3: return std::get<double>(value);
    case 4: return parse_float(std::get<std::string>(value));
    default: return std::nullopt;  // null, a container
  }
}

// Counts both ends: from the 3rd to the 5th of a month is 2 + 1 = 3 days, and a run's first day
// counts as 1.
std::int64_t run_days(veltra::Date start, veltra::Date day) { return (day - start).count() + 1; }

// The arrays, the rate and the calendar start out empty; _on_pre_settlement relies on that to
// detect that system init has not happened yet.
Feeder::Feeder(RunContext& run_context_)
    : _run_context(run_context_),
      _env(run_context_.env()),
      _daily_returns(std::nullopt),
      _benchmark_daily_returns(std::nullopt),
      _risk_free_rate(std::nullopt),
      _trading_calendar(nullptr) {}

// Only a real that is NaN becomes null. Infinities, and values of other types, pass through
// unchanged.
Value Feeder::none_if_nan(const Value& v) {
  if (const auto* d = std::get_if<double>(&v); d && std::isnan(*d)) return Null{};
  return v;
}

// Prepares what settlement needs. When the event comes again, both arrays are rebuilt as zeros, so
// returns stored earlier are dropped together with the risk state.
void Feeder::_on_post_system_init(const veltra::Event&) {
  if (!_env.data_proxy)
    throw veltra::Error("the environment has no data proxy for the risk-free rate");
  const veltra::Date start = _env.config.get_date("base.start_date");
  const veltra::Date end = _env.config.get_date("base.end_date");
  _risk_free_rate = _env.data_proxy->get_risk_free_rate(start, end);

  const veltra::ConfigValue& leaf = _env.config.at("base.trading_calendar");
  // Two things can be wrong here: the entry holds another type, or it holds a calendar pointer
  // that is null. Both end in the same configuration error.
  const auto* calendar = std::get_if<std::shared_ptr<veltra::TradingCalendar>>(&leaf);
  if (!calendar || !*calendar)
    throw veltra::ConfigError(std::string("configuration entry 'base.trading_calendar' must be a "
                                          "trading calendar, not ") +
                              veltra::type_name(leaf));
  // Copying the shared pointer keeps the calendar alive for the feeder even if the configuration
  // entry is replaced later.
  _trading_calendar = *calendar;

  // Both arrays get the same length because one index addresses the same date in each.
  _daily_returns.emplace(_trading_calendar->size(), 0.0);
  _benchmark_daily_returns.emplace(_trading_calendar->size(), 0.0);
  _risk.reset();  // new arrays, perhaps in the old ones' storage
}

// Runs once per settlement event. The returns are read before anything is stored, so a failing
// read leaves the arrays as they were.
void Feeder::_on_pre_settlement(const veltra::Event&) {
  // 1-3: the day's returns.
  const veltra::Portfolio& portfolio = portfolio_of(_env);
  const veltra::Date trading_date = veltra::date_of(_env.trading_dt);
  const double day_return = as_number(portfolio.attr("daily_returns"), "Portfolio.daily_returns");
  // Without a benchmark the day's slot is filled with 0.0, which keeps the two arrays aligned.
  double benchmark_return = 0.0;
  if (_env.benchmark_portfolio)
    benchmark_return = as_number(_env.benchmark_portfolio->attr("daily_returns"),
                                 "benchmark Portfolio.daily_returns");

  // 4: the day's position in the calendar.
  if (!_trading_calendar || !_daily_returns || !_benchmark_daily_returns || !_risk_free_rate)
    throw veltra::Error(
        "PRE_SETTLEMENT before POST_SYSTEM_INIT: the feeder has no trading "
        "calendar yet");
  const std::size_t index = _trading_calendar->lower_bound(trading_date);

  // 5: room. A calendar that has grown since the arrays were sized gives them its current
  // length; the new positions start at 0.0 like every date not yet settled.
  std::vector<double>& daily = *_daily_returns;
  std::vector<double>& benchmark = *_benchmark_daily_returns;
  // With 250 slots, a calendar grown to 260 dates and index 255, both arrays become 260 long. If
  // the calendar has not grown, nothing changes here and the range check below throws.
  if (index >= daily.size() && _trading_calendar->size() > daily.size()) {
    daily.resize(_trading_calendar->size(), 0.0);
    benchmark.resize(_trading_calendar->size(), 0.0);
  }

  // 6: store.
  if (index >= daily.size())
    throw veltra::IndexError("trading date " + veltra::to_text(trading_date) +
                             " lies after the trading calendar: position " + std::to_string(index) +
                             " of daily returns of length " + std::to_string(daily.size()));
  // One range check covers both writes, since the arrays are always sized together.
  daily[index] = day_return;
  benchmark[index] = benchmark_return;

  // 7: the risk over the run so far; days counts calendar days with both ends.
  const veltra::Date start = _env.config.get_date("base.start_date");
  const std::int64_t days = run_days(start, trading_date);
  // With index 4 the spans cover positions 0 to 4, five returns, so later dates still at 0.0 stay
  // out of the figures. They are taken after any resize, which may move the storage and would
  // leave earlier spans dangling.
  const std::span<const double> daily_so_far(daily.data(), index + 1);
  const std::span<const double> benchmark_so_far(benchmark.data(), index + 1);
  const veltra::Risk risk = _risk.update(daily_so_far, benchmark_so_far, *_risk_free_rate, days);

  // 8-9: the risk record.
  const Value dt = calendar_dt_text(_run_context.env());
  _records.clear();
  _add_head(_records, dt);
  // Nine metrics follow the three head fields, so they are fields 3 to 11 in exactly this order.
  for (const double metric : {risk.alpha, risk.beta, risk.sharpe, risk.sortino,
                              risk.information_ratio, risk.annual_volatility, risk.max_drawdown,
                              risk.annual_tracking_error, risk.annual_downside_risk})
    add_none_if_nan(_records, metric);
  _records.end_record();
  // Must come before _send_portfolio_feed, which clears the same buffer as it starts building its
  // own records.
  poster_of(_run_context).write_records("risk_feeds", _records);

  // 10.
  _send_portfolio_feed();
}

// Fields 0 to 2 of every record.
void Feeder::_add_head(wire::Records& out, const Value& dt) const {
  out.add(_run_context.algorithm_id());
  out.add(_run_context.backtest_id());
  out.add(dt);
}

// Appends one record to _records without clearing or posting it; the caller does both around its
// loop.
void Feeder::_add_position(const std::string& order_book_id, const AttrObject& position,
                           const Value& dt) {
  _add_head(_records, dt);
  _records.add(std::string_view(order_book_id));
  veltra::PositionSnapshot p;
  if (!position.snapshot(p)) {
    _records.add(position.attr("type"));
    for (const auto name : kPositionOptional) _records.add(optional_attr(position, name));
    _records.end_record();
    return;
  }
  _records.add(p.type);
  // These pointers must follow the order of kPositionOptional, because the attribute path above
  // writes the same fields by name. An empty optional goes out as null, so the record keeps its
  // full width.
  for (const auto* field :
       {&p.quantity, &p.last_price, &p.avg_price, &p.market_value, &p.margin, &p.buy_pnl,
        &p.buy_margin, &p.buy_quantity, &p.buy_avg_open_price, &p.sell_pnl, &p.sell_margin,
        &p.sell_quantity, &p.sell_avg_open_price, &p.buy_market_value, &p.sell_market_value, &p.pnl,
        &p.transaction_cost, &p.buy_transaction_cost, &p.sell_transaction_cost})
    add_optional(_records, *field);
  _records.end_record();
}

// Builds and posts each feed in turn. An exception part way leaves the feeds before it already
// handed to the poster: a missing account object, for example, is noticed after portfolio, plots
// and positions have gone.
void Feeder::_send_portfolio_feed() {
  veltra::Environment& env = _run_context.env();
  BatchPoster& poster = poster_of(_run_context);
  const veltra::Portfolio& portfolio = portfolio_of(env);
  // calendar_dt changes only on this (the host's) thread, so one reading serves every
  // record of the call.
  const Value dt = calendar_dt_text(env);

  _records.clear();
  _add_head(_records, dt);
  // Field 3 tells the two portfolio records apart: false for the run's own portfolio, true for the
  // benchmark.
  _records.add(false);
  add_portfolio(_records, portfolio);
  _records.end_record();
  if (env.benchmark_portfolio) {
    _add_head(_records, dt);
    _records.add(true);
    add_portfolio(_records, *env.benchmark_portfolio);
    _records.end_record();
  }
  poster.write_records("portfolio_feeds", _records);

  if (env.plot_store) {
    _records.clear();
    const veltra::Date today = veltra::date_of(env.trading_dt);
    // Each series yields at most one record, its point for the current trading date. Points of
    // other dates are not sent, and a series without one for today is passed over.
    for (const auto& [series_name, dt_points] : env.plot_store->get_plots()) {
      const auto point = dt_points.find(today);
      if (point == dt_points.end()) continue;
      const veltra::PlotValue& value = point->second;
      if (const auto* d = std::get_if<double>(&value); d && std::isnan(*d)) continue;
      // The feed carries reals only: true is sent as 1.0 and the text "2.5" as 2.5.
      const std::optional<double> number = plot_number(value);
      if (!number) continue;  // no numeric form: dropped without a message
      _add_head(_records, dt);
      _records.add(std::string_view(series_name));
      _records.add(*number);
      _records.end_record();
    }
    if (!_records.empty()) poster.write_records("plot_feeds", _records);
  }

  _records.clear();
  for (const auto& [order_book_id, position] : portfolio.positions) {
    // Thrown before the write below, so no partial set of positions is posted.
    if (!position)
      throw veltra::Error("the portfolio holds no position object for '" + order_book_id + "'");
    _add_position(order_book_id, *position, dt);
  }
  if (!_records.empty()) poster.write_records("position_feeds", _records);

  _records.clear();
  for (const auto& [account_type, account] : portfolio.accounts) {
    if (!account)
      throw veltra::Error(std::string("the portfolio holds no account object for '") +
                          veltra::to_string(account_type) + "'");
    _add_head(_records, dt);
    _records.add(veltra::to_string(account_type));
    add_account(_records, *account);
    _records.end_record();
  }
  if (!_records.empty()) poster.write_records("account_feeds", _records);
}

// Posts one record per trade: the three head fields, then the ten from add_trade.
void Feeder::_on_trade(const veltra::Event& event) {
  if (!event.trade) throw veltra::Error("a TRADE event without a trade");
  _records.clear();
  _add_head(_records, calendar_dt_text(_run_context.env()));
  add_trade(_records, *event.trade);
  _records.end_record();
  poster_of(_run_context).write_records("trade_feeds", _records);
}

// Missing text sends nothing, but an empty string is still sent. The time field comes from the
// caller, not from calendar_dt: a DateTime is formatted, a string goes out as it stands, and
// anything else becomes the text "None".
void Feeder::send_log(const LogTime& datetime, const std::optional<std::string>& text,
                      std::int64_t log_tag) {
  if (!text) return;
  // Any thread: a set of its own, not the host thread's buffer.
  wire::Records records;
  records.add(_run_context.algorithm_id());
  records.add(_run_context.backtest_id());
  if (const auto* dt = std::get_if<veltra::DateTime>(&datetime))
    records.add(std::string_view(veltra::to_text(*dt)));
  else if (const auto* s = std::get_if<std::string>(&datetime))
    records.add(std::string_view(*s));
  else
    records.add("None");
  records.add(std::string_view(*text));
  records.add(log_tag);
  records.end_record();
  poster_of(_run_context).write_records("log_feeds", records);
}

// The listeners capture this, so the feeder must stay alive and at the same address for as long as
// the bus may deliver events to it.
void Feeder::register_event() {
  veltra::EventBus& bus = _env.event_bus;
  bus.add_listener(veltra::EVENT::TRADE, [this](const veltra::Event& e) { _on_trade(e); });
  bus.add_listener(veltra::EVENT::PRE_SETTLEMENT,
                   [this](const veltra::Event& e) { _on_pre_settlement(e); });
  bus.add_listener(veltra::EVENT::POST_SYSTEM_INIT,
                   [this](const veltra::Event& e) { _on_post_system_init(e); });
}

}  // namespace veltra_pro
