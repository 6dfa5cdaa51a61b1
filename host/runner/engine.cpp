/*
 * Runs one backtest from its config file to an exit code. run_backtest reads the settings,
 * attaches the log handlers, loads and starts the mods, then passes the shared Environment to a
 * Backtest, whose run() loads the data, creates the strategy and steps through the calendar. The
 * strategy calls back through StrategyApi: an order is executed against the Book at once or waits
 * in _pending for the next day's open. The cursors per instrument decide which bars are visible,
 * so advance_to must come before a day's price lookups. Mods follow the run through events and are
 * torn down in reverse order, also after a failure.
 */
#include "engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "accounting.hpp"
#include "bundle.hpp"
#include "interrupt.hpp"
#include "lua_strategy.hpp"
#include "mods.hpp"
#include "run_config.hpp"
#include "veltra/environment.hpp"
#include "veltra/risk.hpp"
#include "veltra/time.hpp"

namespace veltra::runner {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// "day n of N", elapsed time and time left on a terminal; nothing otherwise. A status line
// of the host's logging, so that log lines never share its line.
class Progress {
 public:
  explicit Progress(bool enabled) : _enabled(enabled), _start(Clock::now()) {}
  ~Progress() { finish(); }
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;
  // Redraws at most every 100 ms, but the last day skips that limit so the bar ends full. Time
  // left assumes days of equal length: 50 of 200 days in 10 s gives 10 / 50 * 150 = 30 s, and 30 *
  // 50 / 200 fills 7 of the 30 cells.
  void update(std::size_t day, std::size_t days) {
    if (!_enabled) return;
    const auto now = Clock::now();
    if (day != days && now - _last < std::chrono::milliseconds(100)) return;
    _last = now;
    constexpr int width = 30;
    const int filled = days ? static_cast<int>(width * day / days) : width;
    const double elapsed = seconds_since(_start);
    const double left =
        day ? elapsed / static_cast<double>(day) * static_cast<double>(days - day) : 0.0;
    logging::show_stderr_status(
        fmt::format("[{}{}] day {} of {}  {:.1f} s, {:.1f} s left", std::string(filled, '#'),
                    std::string(width - filled, '.'), day, days, elapsed, left));
    _shown = true;
  }
  // Ends the status line once. run() calls this after its loop and the destructor calls it again;
  // _shown turns the second call into nothing. If a day throws, the destructor's call is the one
  // that ends the line.
  void finish() {
    if (_shown) logging::end_stderr_status();
    _shown = false;
  }

 private:
  bool _enabled;
  bool _shown = false;
  Clock::time_point _start, _last{};
};

// order() accepts an order only in handle_bar. run() sets that phase around the one callback, so
// calls from init, before_trading, after_trading or a Lua finalizer are rejected.
enum class Phase { other, handle_bar };

// An order waiting for the next day's open (next_bar matching).
struct PendingOrder {
  std::int64_t order_id;
  OrderKind kind;
  // Index into the bundle's instruments; the same index selects the series, _cursor and
  // _bar_today.
  std::size_t instrument;
  SIDE side;
  POSITION_EFFECT effect;
  // Whole and above zero once order() has passed it; the direction is in side alone.
  double quantity;
};

// The daily loop and the strategy's view of the engine.
class Backtest final : public StrategyApi {
 public:
  // Keeps references to the settings and the environment, so both must outlive this object.
  Backtest(const RunSettings& settings, Environment& env, bool show_progress, bool show_report)
      : _s(settings), _env(env), _show_progress(show_progress), _show_report(show_report) {}
  // The strategy goes first: closing its Lua state runs finalizers that may call back into
  // this object while every member is still alive.
  ~Backtest() override { _strategy.reset(); }

  RunSummary run();

  // StrategyApi
  std::optional<std::int64_t> order(OrderKind kind, const std::string& id, double amount) override;
  bool history(const std::string& id, std::int64_t n, std::vector<double>& out) override;
  void plot(const std::string& name, PlotValue value) override;
  void log(logging::Level level, std::string message) override {
    _env.user_log.log(level, std::move(message));
  }
  // Needs _book, which load_data() creates. The strategy is constructed after that, so its calls
  // find a book.
  const Portfolio& portfolio() const override { return *_book->portfolio(); }
  const AttrObject* position(const std::string& id) const override;
  std::optional<INSTRUMENT_TYPE> instrument_type(const std::string& id) const override;

 private:
  const RunSettings& _s;
  Environment& _env;
  bool _show_progress, _show_report;
  std::optional<Bundle> _bundle;
  std::shared_ptr<TradingCalendar> _calendar;
  std::optional<Book> _book, _benchmark;
  // Stays -1 without a benchmark. mark_all() converts it to an unsigned index only when _benchmark
  // is set, which needs an index of 0 or more.
  std::ptrdiff_t _benchmark_index = -1;
  bool _benchmark_bought = false;
  std::unique_ptr<LuaStrategy> _strategy;
  // Per instrument: how many of its bars are dated up to today, and whether one is today.
  std::vector<std::size_t> _cursor;
  std::vector<char> _bar_today;
  // Pointers into _bundle for the instruments with a bar today; advance_to() rebuilds the list
  // each day.
  std::vector<DayBar> _day_bars;
  Date _today{};
  Phase _phase = Phase::other;
  std::deque<PendingOrder> _pending;
  std::int64_t _next_order_id = 0, _next_exec_id = 0, _trades = 0;
  // One entry per day run in both vectors, so that Risk gets series of equal length.
  std::vector<double> _returns, _benchmark_returns;

  void load_data();
  void advance_to(Date day);
  // The cursor counts the bars dated up to today, so today's bar sits just before it. Null means
  // that the instrument has no bar today.
  const Bar* bar_today(std::size_t i) const {
    return _bar_today[i] ? &_bundle->series(i).bars[_cursor[i] - 1] : nullptr;
  }
  // Unlike bar_today(), this falls back to an older bar when the instrument does not trade today.
  // Nothing is returned until the first bar has been reached.
  std::optional<double> last_close(std::size_t i) const {
    if (_cursor[i] == 0) return std::nullopt;
    return _bundle->series(i).bars[_cursor[i] - 1].close;
  }
  std::string describe(OrderKind kind, const std::string& id, double amount) const {
    return fmt::format("{}({}, {})", to_string(kind), id, amount);
  }
  void reject(const std::string& what, const std::string& why) {
    _env.user_log.warning(fmt::format("{} rejected: {}", what, why));
  }
  bool execute(const PendingOrder& o, double base_price, const std::string& what);
  void fill_next_bar_orders();
  void mark_all();
  std::string profiler_report() const;
};

// The steps depend on each other: the bundle gives the dates, the book needs the first date, the
// benchmark takes its cash from the book, and the cursors need both the bundle and the calendar.
void Backtest::load_data() {
  const ConfigValue* path_value = _env.config.find("base.data_bundle_path");
  if (!path_value || std::holds_alternative<Null>(*path_value))
    throw veltra::Error(
        fmt::format("{}: base.data_bundle_path is not set (the folder of the data bundle)",
                    _s.config_file.string()));
  const auto* text = std::get_if<std::string>(path_value);
  if (!text)
    throw veltra::Error(
        fmt::format("base.data_bundle_path: expected text, got {}", type_name(*path_value)));
  // The config's own path is absolute already; a relative one was written by a mod and,
  // like any path a program is handed, is relative to the working directory.
  std::error_code ec;
  // With the error_code overload a failed lookup does not throw; the path is then used as it was
  // written.
  fs::path dir = fs::absolute(fs::path(*text), ec);
  if (ec) dir = *text;
  _bundle.emplace(Bundle::load(dir.lexically_normal()));
  user_system_log().info(fmt::format("data bundle {}: {} instruments, {} trading dates",
                                     _bundle->dir().string(), _bundle->instruments().size(),
                                     _bundle->trading_dates().size()));
  _env.data_proxy = std::make_shared<BundleDataProxy>(_bundle->risk_free_rates());

  std::vector<Date> days;
  // Both ends of the date range are included.
  for (Date d : _bundle->trading_dates())
    if (d >= _s.start_date && d <= _s.end_date) days.push_back(d);
  // Guarantees a calendar with at least one day; cal[0] is read below and in run() without another
  // check.
  if (days.empty())
    throw veltra::Error(fmt::format("{}: no trading dates between {} and {}",
                                    (_bundle->dir() / "trading_dates.csv").string(),
                                    to_text(_s.start_date), to_text(_s.end_date)));
  _calendar = std::make_shared<TradingCalendar>(std::move(days));
  _env.config.set("base.trading_calendar", _calendar);

  CostModel model;
  model.commission_multiplier = _s.commission_multiplier;
  model.margin_multiplier = _s.margin_multiplier;
  _book.emplace(_s.accounts, model, (*_calendar)[0]);
  _env.portfolio = _book->portfolio();
  if (_s.benchmark) {
    _benchmark_index = _bundle->index_of(*_s.benchmark);
    if (_benchmark_index < 0)
      throw veltra::Error(fmt::format("base.benchmark: instrument '{}' is not in {}", *_s.benchmark,
                                      (_bundle->dir() / "instruments.csv").string()));
    CostModel free;  // the benchmark trades without costs
    free.stock_commission_rate = free.stock_min_commission = free.stock_tax_rate = 0;
    // One STOCK account with the portfolio's whole starting cash, whatever accounts the run itself
    // has.
    _benchmark.emplace(
        std::vector{std::pair{DEFAULT_ACCOUNT_TYPE::STOCK, _book->portfolio()->starting_cash}},
        free, (*_calendar)[0]);
    _env.benchmark_portfolio = _benchmark->portfolio();
  }

  const std::size_t n = _bundle->instruments().size();
  _cursor.assign(n, 0);
  _bar_today.assign(n, 0);
  const Date first = (*_calendar)[0];
  for (std::size_t i = 0; i < n; ++i) {
    const auto& dates = _bundle->series(i).dates;
    // Starts the cursor at the number of bars dated before the first trading day, so history() can
    // already return them in init. With bars on the 2nd, 3rd and 6th and a first day on the 6th,
    // it starts at 2.
    _cursor[i] = static_cast<std::size_t>(std::lower_bound(dates.begin(), dates.end(), first) -
                                          dates.begin());
  }
}

// Cursors only move forward, so days must come in ascending order. With bars on the 3rd, 4th and
// 6th, day 4 moves the cursor to 2 and finds today's bar; day 5 leaves it at 2 and finds none,
// because the bar before the cursor is still the 4th.
void Backtest::advance_to(Date day) {
  _today = day;
  _day_bars.clear();
  for (std::size_t i = 0; i < _cursor.size(); ++i) {
    const auto& s = _bundle->series(i);
    while (_cursor[i] < s.dates.size() && s.dates[_cursor[i]] <= day) ++_cursor[i];
    // The test for zero comes first: without it an instrument that has not started trading would
    // read the date at index -1.
    _bar_today[i] = static_cast<char>(_cursor[i] > 0 && s.dates[_cursor[i] - 1] == day);
    // bar_today() reads the flag set just above, so the two steps cannot be swapped.
    if (_bar_today[i])
      _day_bars.push_back(DayBar{&_bundle->instruments()[i].order_book_id, bar_today(i)});
  }
}

// Values held positions at today's close and then updates the totals. A held instrument without a
// bar today gets no new price from the lookup.
void Backtest::mark_all() {
  _book->mark_held([this](const std::string& id) -> std::optional<double> {
    const std::ptrdiff_t i = _bundle->index_of(id);
    const Bar* bar = i < 0 ? nullptr : bar_today(static_cast<std::size_t>(i));
    return bar ? std::optional<double>(bar->close) : std::nullopt;
  });
  _book->update(_today);
  if (_benchmark) {
    const auto i = static_cast<std::size_t>(_benchmark_index);
    if (const Bar* bar = bar_today(i)) {
      const auto& id = _bundle->instruments()[i].order_book_id;
      if (!_benchmark_bought) {
        // The benchmark holds the index from the first open it has.
        const double cash = _benchmark->portfolio()->starting_cash;
        // The quantity may be fractional: 100000 in cash at an open of 3200 buys 31.25 units. No
        // cash is left over and there are no costs, so from here the benchmark's value moves with
        // the index.
        _benchmark->fill_stock(id, SIDE::BUY, cash / bar->open, bar->open);
        _benchmark_bought = true;
      }
      _benchmark->mark(id, bar->close);
    }
    _benchmark->update(_today);
  }
}

// Shared by both matching types; the caller chooses the base price, today's close or today's open.
// False means that the check refused the order and the fill was not reached.
bool Backtest::execute(const PendingOrder& o, double base_price, const std::string& what) {
  const Instrument& ins = _bundle->instruments()[o.instrument];
  // Slippage works against the order: with a base price of 10 and a slippage of 0.001 a buy pays
  // 10.01 and a sale gets 9.99.
  const double price =
      o.side == SIDE::BUY ? base_price * (1 + _s.slippage) : base_price * (1 - _s.slippage);
  // Everything that is not CS takes the futures path. That holds because order() lets through CS
  // for stock orders and FUTURE for the others.
  const bool stock = ins.type == INSTRUMENT_TYPE::CS;
  const ContractTerms terms{ins.contract_multiplier, ins.margin_rate};
  const auto why =
      stock ? _book->check_stock(ins.order_book_id, o.side, o.quantity, price, _s.validate_position)
            : _book->check_future(ins.order_book_id, terms, o.side, o.effect, o.quantity, price);
  if (why) {
    reject(what, *why);
    return false;
  }
  const Costs costs =
      stock ? _book->fill_stock(ins.order_book_id, o.side, o.quantity, price)
            : _book->fill_future(ins.order_book_id, terms, o.side, o.effect, o.quantity, price);
  // The fill price can differ from the close through slippage or because it was the open, so the
  // position is revalued at the close. The totals are updated before TRADE goes out, so its
  // subscribers see a portfolio that includes this fill.
  if (const Bar* bar = bar_today(o.instrument)) _book->mark(ins.order_book_id, bar->close);
  _book->update(_today);

  auto trade = std::make_shared<Trade>();
  trade->order_book_id = ins.order_book_id;
  trade->order_id = o.order_id;
  trade->exec_id = ++_next_exec_id;
  trade->side = o.side;
  trade->position_effect = o.effect;
  trade->transaction_cost = costs.total();
  trade->last_quantity = o.quantity;
  trade->last_price = price;
  trade->commission = costs.commission;
  trade->tax = costs.tax;
  ++_trades;
  _env.event_bus.publish(Event{EVENT::TRADE, trade, {}});
  return true;
}

// Returns the order id, or nothing when no order came about. Each refusal is logged as a warning
// with its reason; a target that is already met is only a debug line.
std::optional<std::int64_t> Backtest::order(OrderKind kind, const std::string& id, double amount) {
  const std::string what = describe(kind, id, amount);
  if (_phase != Phase::handle_bar) {
    reject(what, "orders can be placed in handle_bar only");
    return std::nullopt;
  }
  const std::ptrdiff_t index = _bundle->index_of(id);
  if (index < 0) {
    reject(what, fmt::format("unknown instrument '{}'", id));
    return std::nullopt;
  }
  const auto i = static_cast<std::size_t>(index);
  const Instrument& ins = _bundle->instruments()[i];
  const bool stock_order = kind == OrderKind::shares || kind == OrderKind::target_percent;
  if (stock_order && ins.type != INSTRUMENT_TYPE::CS) {
    reject(what, fmt::format("{} is a {}, {} trades stocks", id, veltra::to_string(ins.type),
                             to_string(kind)));
    return std::nullopt;
  }
  if (!stock_order && ins.type != INSTRUMENT_TYPE::FUTURE) {
    reject(what, fmt::format("{} is a {}, {} trades futures", id, veltra::to_string(ins.type),
                             to_string(kind)));
    return std::nullopt;
  }
  // NaN would slip through the sign tests below, since each comparison with it is false, so it is
  // stopped before any quantity is computed.
  if (!std::isfinite(amount)) {
    reject(what, "the amount is not a finite number");
    return std::nullopt;
  }
  const Bar* bar = bar_today(i);
  // current_bar matching fills at today's close and needs the bar; the execute() call at the end
  // relies on this check when it reads bar->close. next_bar matching accepts the order, as the
  // next day may have a bar.
  if (_s.matching_type == MatchingType::current_bar && !bar) {
    reject(what, fmt::format("{} is suspended on {}", id, to_text(_today)));
    return std::nullopt;
  }

  PendingOrder o{0, kind, i, SIDE::BUY, POSITION_EFFECT::OPEN, 0};
  switch (kind) {
    case OrderKind::shares:
      o.side = amount >= 0 ? SIDE::BUY : SIDE::SELL;
      // Fractions are cut towards zero and the sign becomes the side: -150.7 is a sale of 150.
      o.quantity = std::trunc(std::abs(amount));
      break;
    case OrderKind::target_percent: {
      // Under next_bar matching an instrument without a bar today is sized at its last known
      // close.
      const auto price = bar ? std::optional<double>(bar->close) : last_close(i);
      if (!price) {
        reject(what, fmt::format("{} has no price yet", id));
        return std::nullopt;
      }
      const Account* account = _book->account(DEFAULT_ACCOUNT_TYPE::STOCK);
      if (!account) {
        reject(what, "the run has no STOCK account (base.accounts)");
        return std::nullopt;
      }
      const StockPosition* held = _book->stock_position(id);
      const double delta = amount * account->total_value - (held ? held->quantity : 0.0) * *price;
      // The amount is a fraction of the account's total value. For 0.5 of 100000 with 1000 shares
      // held at 20, delta is 50000 - 20000 = 30000, which buys 1500 shares. Truncation goes
      // towards zero, so a gap smaller than one share gives no order in either direction.
      const double quantity = std::trunc(delta / *price);
      if (quantity == 0) {
        _env.user_log.debug(fmt::format("{}: already at the target, nothing to order", what));
        return std::nullopt;
      }
      o.side = quantity > 0 ? SIDE::BUY : SIDE::SELL;
      o.quantity = std::abs(quantity);
      break;
    }
    case OrderKind::buy_open:
      o.side = SIDE::BUY;
      o.effect = POSITION_EFFECT::OPEN;
      break;
    case OrderKind::sell_close:
      o.side = SIDE::SELL;
      o.effect = POSITION_EFFECT::CLOSE;
      break;
    case OrderKind::sell_open:
      o.side = SIDE::SELL;
      o.effect = POSITION_EFFECT::OPEN;
      break;
    case OrderKind::buy_close:
      o.side = SIDE::BUY;
      o.effect = POSITION_EFFECT::CLOSE;
      break;
  }
  // Futures orders name their direction through the kind, so a negative amount has no meaning
  // here, unlike for shares.
  if (!stock_order) {
    if (amount <= 0) {
      reject(what, "the amount must be positive");
      return std::nullopt;
    }
    o.quantity = std::trunc(amount);
  }
  // For stocks the effect follows from the side: a buy opens and a sale closes.
  if (stock_order) o.effect = o.side == SIDE::BUY ? POSITION_EFFECT::OPEN : POSITION_EFFECT::CLOSE;
  // Catches what truncation reduced to nothing, such as 0.4 shares or 0.9 contracts.
  if (o.quantity <= 0) {
    reject(what, "the quantity is zero");
    return std::nullopt;
  }
  // The id is provisional until the counter moves. A queued order uses it up at once, even if it
  // is refused the next day; an immediate order uses it up only after its fill, so a refused one
  // leaves no gap.
  o.order_id = _next_order_id + 1;
  if (_s.matching_type == MatchingType::next_bar) {
    ++_next_order_id;
    _pending.push_back(o);
    return o.order_id;
  }
  if (!execute(o, bar->close, what)) return std::nullopt;
  ++_next_order_id;
  return o.order_id;
}

// Each order gets one attempt. The swap empties the queue first, so an order that is refused or
// whose instrument has no bar today is dropped, not carried to another day.
void Backtest::fill_next_bar_orders() {
  std::deque<PendingOrder> orders;
  orders.swap(_pending);
  for (const PendingOrder& o : orders) {
    const auto& id = _bundle->instruments()[o.instrument].order_book_id;
    // The strategy's original amount is not stored, so the message names the id and the computed
    // quantity instead.
    const std::string what =
        fmt::format("order {} ({} {} {})", o.order_id, to_string(o.kind), id, o.quantity);
    if (const Bar* bar = bar_today(o.instrument))
      execute(o, bar->open, what);
    else
      reject(what, fmt::format("{} is suspended on {}", id, to_text(_today)));
  }
}

// Appends closes to out, oldest first, ending with the newest bar dated up to today. False means
// an unknown instrument; a series shorter than n simply gives fewer values.
bool Backtest::history(const std::string& id, std::int64_t n, std::vector<double>& out) {
  const std::ptrdiff_t index = _bundle->index_of(id);
  if (index < 0) return false;
  const auto i = static_cast<std::size_t>(index);
  const auto& bars = _bundle->series(i).bars;
  const std::size_t end = _cursor[i];
  // With a cursor of 10 and n of 3 the loop below reads bars 7, 8 and 9. The limit keeps end -
  // count from going below zero.
  const std::size_t count = std::min<std::size_t>(end, static_cast<std::size_t>(n));
  out.reserve(count);
  for (std::size_t k = end - count; k < end; ++k) out.push_back(bars[k].close);
  return true;
}

void Backtest::plot(const std::string& name, PlotValue value) {
  // The store is created by the first plotted value, so a strategy that plots nothing creates none
  // here.
  if (!_env.plot_store) _env.plot_store = std::make_shared<PlotStore>();
  _env.plot_store->plot(name, _today, std::move(value));
}

// Looks among the stock positions first and then among the futures. The pointer belongs to the
// book, not to the caller.
const AttrObject* Backtest::position(const std::string& id) const {
  if (const auto* p = _book->stock_position(id)) return p;
  return _book->future_position(id);
}

std::optional<INSTRUMENT_TYPE> Backtest::instrument_type(const std::string& id) const {
  const std::ptrdiff_t index = _bundle->index_of(id);
  if (index < 0) return std::nullopt;
  return _bundle->instruments()[static_cast<std::size_t>(index)].type;
}

std::string Backtest::profiler_report() const {
  std::string out =
      fmt::format("line profiler: strategy functions of {}\n", _strategy->file().string());
  out +=
      fmt::format("{:<16} {:>10} {:>14} {:>16}\n", "function", "calls", "total s", "per call ms");
  for (int f = 0; f < LuaStrategy::function_count; ++f) {
    const auto& st = _strategy->stats(static_cast<LuaStrategy::Function>(f));
    // Leaves out functions that were not called, which also keeps the division below from having a
    // zero divisor. A total of 0.002 s over 4 calls shows as 0.5 ms per call.
    if (st.calls == 0) continue;
    const double total = std::chrono::duration<double>(st.total).count();
    out += fmt::format("{:<16} {:>10} {:>14.6f} {:>16.4f}\n", st.name, st.calls, total,
                       total * 1000.0 / static_cast<double>(st.calls));
  }
  return out;
}

RunSummary Backtest::run() {
  load_data();
  const TradingCalendar& cal = *_calendar;
  _today = cal[0];
  // During init the clock stands at midnight of the first trading day; the loop then sets it to
  // 15:00 of each day.
  _env.trading_dt = at_time(cal[0], 0);
  stop_if_interrupted();
  LuaStrategyOptions lua_options;
  lua_options.max_callback_seconds = _s.max_callback_seconds;
  for (const auto& p : _s.params) lua_options.params.emplace_back(p.name, p.value);
  // Created after load_data(), because the script may already ask for prices, positions or
  // instruments through this object.
  _strategy = std::make_unique<LuaStrategy>(_s.strategy_file, *this, lua_options);
  _strategy->set_now(to_text(_env.trading_dt));
  _strategy->call(LuaStrategy::init_fn);
  _env.event_bus.publish(Event{EVENT::POST_SYSTEM_INIT, nullptr, {}});

  Progress progress(_show_progress);
  // Days run: all of them, unless the strategy ended itself with os.exit(0).
  std::size_t days_run = 0;
  // finished() is tested between days, so the day on which the strategy ends the run still goes
  // through settlement and counts in days_run.
  for (std::size_t d = 0; d < cal.size() && !_strategy->finished(); ++d) {
    // The safe point between days: a signal stops the run here.
    stop_if_interrupted();
    const Date day = cal[d];
    const DateTime close = at_time(day, 15);
    _env.trading_dt = close;
    _env.calendar_dt = close;
    advance_to(day);
    _strategy->set_now(to_text(close));

    _env.event_bus.publish(Event{EVENT::BEFORE_TRADING, nullptr, {}});
    _strategy->call(LuaStrategy::before_trading_fn);
    // Waiting orders fill before mark_all(), so that positions opened at today's open are valued
    // at today's close before handle_bar sees them.
    if (_s.matching_type == MatchingType::next_bar) fill_next_bar_orders();
    mark_all();
    _env.event_bus.publish(Event{EVENT::BAR, nullptr, {}});
    _phase = Phase::handle_bar;
    _strategy->call(LuaStrategy::handle_bar_fn, _day_bars);
    _phase = Phase::other;
    _strategy->call(LuaStrategy::after_trading_fn);
    _env.event_bus.publish(Event{EVENT::AFTER_TRADING, nullptr, {}});
    _book->update(_today);  // prices are the close already; fills since then are in
    _env.event_bus.publish(Event{EVENT::PRE_SETTLEMENT, nullptr, {}});
    // Read after the day's last update and before settle(), so the return covers the fills made in
    // handle_bar.
    _returns.push_back(_book->portfolio()->daily_returns);
    // A run without a benchmark records zeros to keep both series the same length.
    _benchmark_returns.push_back(_benchmark ? _benchmark->portfolio()->daily_returns : 0.0);
    _book->settle();
    if (_benchmark) _benchmark->settle();
    _env.event_bus.publish(Event{EVENT::SETTLEMENT, nullptr, {}});
    progress.update(d + 1, cal.size());
    days_run = d + 1;
  }
  progress.finish();
  if (days_run < cal.size())
    user_system_log().info(
        fmt::format("the strategy ended the run with os.exit after {} of {} "
                    "trading days",
                    days_run, cal.size()));
  if (!_pending.empty())
    user_system_log().info(
        fmt::format("{} orders still waiting for the next open are dropped "
                    "at the end of the run",
                    _pending.size()));

  if (_s.enable_profiler) {
    const std::string report = profiler_report();
    _env.event_bus.publish(Event{EVENT::ON_LINE_PROFILER_RESULT, nullptr, report});
    // Shown on standard error too (not through the logs: mods that capture them already
    // have the event).
    if (_show_report) std::fprintf(stderr, "%s", report.c_str());
  }

  RunSummary sum;
  sum.start_date = cal[0];
  // A strategy that ends in init runs no day; the first date then stands for both ends of the
  // period.
  sum.end_date = cal[days_run == 0 ? 0 : days_run - 1];
  sum.trading_days = static_cast<std::int64_t>(days_run);
  const Portfolio& pf = *_book->portfolio();
  sum.starting_cash = pf.starting_cash;
  sum.final_value = pf.total_value;
  sum.total_returns = pf.total_returns;
  sum.annualized_returns = pf.annualized_returns;
  const double rate = _env.data_proxy->get_risk_free_rate(sum.start_date, sum.end_date);
  // The period is counted in calendar days with both ends included: from the 1st to the 3rd is 3
  // days.
  const Risk risk(_returns, _benchmark_returns, rate, (sum.end_date - sum.start_date).count() + 1);
  sum.sharpe = risk.sharpe;
  sum.max_drawdown = risk.max_drawdown;
  sum.trades = _trades;
  // How a run ended, for mods that capture the system log (at any log level): only here,
  // never after an exception, a signal or os.exit with a failure.
  user_system_log().log_always(
      logging::Level::INFO,
      fmt::format("run completed normally: {} of {} trading days", days_run, cal.size()));
  return sum;
}

}  // namespace

namespace {

// Notes the ids a recording mod logs for this process's run: "created pid P, identity U,
// backtest_id B" (the veltra-pro plug-in's line). Any thread may log: the state is locked.
class RecordedRunWatcher final : public logging::Handler {
 public:
  RecordedRunWatcher()
      : logging::Handler(logging::Level::INFO, {}, true),
        _prefix(fmt::format("created pid {}, identity ", static_cast<long>(getpid()))) {}
  // Takes the text between the prefix and ", backtest_id " as the identity and the rest as the
  // number. Lines with another pid, without the marker, or with anything after the digits are
  // ignored. A later matching line replaces the earlier values.
  void emit(const logging::LogRecord& record) override {
    const std::string& m = record.message;
    if (m.rfind(_prefix, 0) != 0) return;
    const auto comma = m.find(", backtest_id ", _prefix.size());
    if (comma == std::string::npos) return;
    std::int64_t id = 0;
    // 14 is the length of ", backtest_id ", so this points at the first digit.
    const char* first = m.data() + comma + 14;
    const char* last = m.data() + m.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc() || end != last) return;
    std::lock_guard lock(_mutex);
    // Both values are set under one lock, so fill() cannot pair the identity of one line with the
    // number of another.
    _uuid = m.substr(_prefix.size(), comma - _prefix.size());
    _backtest_id = id;
  }
  void fill(RunOutcome& outcome) const {
    std::lock_guard lock(_mutex);
    outcome.backtest_id = _backtest_id;
    outcome.uuid = _uuid;
  }

 private:
  const std::string _prefix;
  mutable std::mutex _mutex;
  std::optional<std::int64_t> _backtest_id;
  std::optional<std::string> _uuid;
};

// The end of run_backtest: the outcome on standard output with --json, the exit code.
int finish(const RunOptions& options, const RunSummary* summary, RunOutcome outcome,
           const RecordedRunWatcher* watcher) {
  // Runs that end before the mods start pass no watcher, and their outcome keeps its ids empty.
  if (watcher) watcher->fill(outcome);
  // JSON is printed for failed runs as well, with a null summary; the text form needs a summary
  // and is left out when quiet.
  if (options.json)
    std::printf("%s\n", summary_json(summary, outcome).c_str());
  else if (summary && !options.quiet)
    std::printf("%s", summary_text(*summary).c_str());
  std::fflush(stdout);
  return outcome.exit_code;
}

}  // namespace

// Configuration and loading errors return 2 before any mod has started, so nothing is torn down.
// Later a failure of the run decides the exit code first, then a signal during the tear-down, then
// a tear-down failure.
int run_backtest(const fs::path& config_file, const RunOptions& options) {
  const auto started = Clock::now();
  // Declared before the mods, so it also outlives them on the early returns.
  Environment env;
  RunSettings settings;
  try {
    settings = read_run_config(config_file, env.config, options.params);
  } catch (const UsageError& e) {
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return finish(options, nullptr, RunOutcome{2, e.what(), {}, {}}, nullptr);
  }

  // The host's own output of both logs.
  const auto stderr_level =
      options.quiet ? std::max(settings.log_level, logging::Level::WARNING) : settings.log_level;
  // The loggers keep the configured level even when quiet; just the stderr handlers are raised to
  // at least WARNING, so other handlers still receive the lower levels.
  env.user_log.level = settings.log_level;
  user_system_log().level = settings.log_level;
  env.user_log.handlers.push_back(std::make_shared<logging::StderrHandler>(stderr_level));
  user_system_log().handlers.push_back(std::make_shared<logging::StderrHandler>(stderr_level));
  const auto watcher = std::make_shared<RecordedRunWatcher>();
  user_system_log().handlers.push_back(watcher);
  for (const auto& w : settings.warnings) user_system_log().warning(w);

  // All libraries load before any mod starts: a missing one is a configuration error.
  std::vector<LoadedMod> mods;
  try {
    for (const auto& wanted : settings.mods) {
      mods.push_back(load_mod(wanted));
      user_system_log().debug(fmt::format("mod {}: {}", wanted.name, mods.back().path.string()));
    }
  } catch (const UsageError& e) {
    std::fprintf(stderr, "veltra: %s\n", e.what());
    return finish(options, nullptr, RunOutcome{2, e.what(), {}, {}}, nullptr);
  } catch (const std::exception& e) {
    // When load_mod throws, mods.size() is the number loaded so far and therefore the index of the
    // one that failed.
    const std::string text =
        fmt::format("creating mod {} failed: {}", settings.mods[mods.size()].name, e.what());
    std::fprintf(stderr, "veltra: %s\n", text.c_str());
    return finish(options, nullptr, RunOutcome{2, text, {}, {}}, nullptr);
  }

  // From here on SIGINT and SIGTERM stop the run at its next safe point and the mods tear
  // down; a second signal ends the process at once.
  InterruptHandlers interrupts;
  std::exception_ptr failure;
  RunSummary summary;
  int code = 0;
  try {
    for (auto& m : mods) {
      // Set before start_up, so a mod whose start_up throws halfway is still torn down, while the
      // mods after it are skipped.
      m.started = true;
      const ConfigTable* section = env.config.find_table("mod." + m.name);
      m.mod->start_up(env, *section);
      stop_if_interrupted();
    }
    // Logged after the start_up calls, so that a mod which began capturing the system log there
    // receives the line.
    if (!settings.params.empty())
      user_system_log().log_always(logging::Level::INFO,
                                   "run parameters: " + params_json(settings.params));
    // A local of the try block: the strategy and its Lua state are destroyed before any mod's
    // tear_down runs. Progress needs a terminal on standard error.
    Backtest backtest(settings, env, !options.quiet && isatty(STDERR_FILENO), !options.quiet);
    summary = backtest.run();
  } catch (const Interrupted& e) {
    failure = std::current_exception();
    code = e.exit_code();
  } catch (...) {
    failure = std::current_exception();
    code = 1;
  }

  std::exception_ptr teardown_failure;
  for (auto it = mods.rbegin(); it != mods.rend(); ++it) {
    if (!it->started) continue;
    try {
      it->mod->tear_down(code, failure);
    } catch (...) {
      // Keeps the first tear-down failure for the exit text; later ones are printed, and the
      // remaining mods are still torn down.
      if (!teardown_failure) teardown_failure = std::current_exception();
      std::fprintf(stderr, "veltra: tear_down of mod %s failed: %s\n", it->name.c_str(),
                   exception_text(std::current_exception()).c_str());
    }
  }
  // Mods go in reverse order of loading, before the environment they were given.
  while (!mods.empty()) mods.pop_back();

  if (failure) {
    const std::string text = exception_text(failure);
    std::fprintf(stderr, "veltra: the run ended with an exception: %s\n", text.c_str());
    return finish(options, nullptr, RunOutcome{code, text, {}, {}}, watcher.get());
  }
  // Covers the time from the entry of run_backtest to the end of the tear-down, not just the daily
  // loop.
  summary.wall_seconds = seconds_since(started);
  // A signal during the tear-down of a completed run changes nothing the mods saw, but the
  // caller asked the process to stop.
  if (const int sig = interrupt_signal()) {
    const std::string text =
        fmt::format("{} came while the mods tore down a completed run", signal_name(sig));
    std::fprintf(stderr, "veltra: %s\n", text.c_str());
    // Follows the shell's convention for signals: SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    // The summary is still printed, since the run itself completed.
    return finish(options, &summary, RunOutcome{128 + sig, text, {}, {}}, watcher.get());
  }
  if (teardown_failure)
    return finish(options, &summary,
                  RunOutcome{1, "tear_down failed: " + exception_text(teardown_failure), {}, {}},
                  watcher.get());
  return finish(options, &summary, RunOutcome{}, watcher.get());
}

}  // namespace veltra::runner
