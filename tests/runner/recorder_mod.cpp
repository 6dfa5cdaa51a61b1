// A mod for the runner's tests: appends one line per call and event to the file named by
// its section's `record_file`. Keys: `label` (prefix of its lines, default "recorder"),
// `fail_at` (start_up, POST_SYSTEM_INIT, TRADE, PRE_SETTLEMENT or tear_down: throws
// there), `set_bundle_path` (written to base.data_bundle_path at start-up), `wait_at`
// (SETTLEMENT, the first one, or tear_down: prints "<label> waiting at <where>" on standard
// output and waits there until a signal is handled), `capture_log` (true: every record of
// the system log, whatever its level, as "<label> log <LEVEL> <message>"; the section's
// `comment`, when there is one, as "<label> comment <text>" after start_up).

#include <pthread.h>
#include <signal.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "veltra/errors.hpp"
#include "veltra/logging.hpp"
#include "veltra/mod.hpp"
#include "veltra/time.hpp"

namespace {

using namespace veltra;

// Gives the fallback both when the key is absent and when its value is not text, so a number under
// `label` reads as the default.
std::string text_or(const ConfigTable& t, const char* key, std::string fallback) {
  const ConfigValue* v = t.find(key);
  if (v)
    if (const auto* s = std::get_if<std::string>(v)) return *s;
  return fallback;
}

// fmt prints the shortest decimal that reads back as the same double, so a test can format its own
// expected price and compare the text.
std::string number(const Value& v) {
  if (const auto* d = std::get_if<double>(&v)) return fmt::format("{}", *d);
  return to_display(v);
}

// Rests on the order of PlotValue's alternatives: index 0 to 4 are the scalars and whatever
// follows counts as a container. PlotKeepsTheLuaValueAsItIs compares these names.
const char* plot_type(const PlotValue& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "bool";
    case 2: return "int64";
    case 3: return "double";
    case 4: return "text";
    default: return "container";
  }
}

// Opens and closes the file for each line, so a line is on record even when a signal kills the
// process right after, and several mods can share one file. Append mode keeps the lines of earlier
// runs.
void append_line(const std::string& file, const std::string& label, const std::string& line) {
  std::FILE* f = std::fopen(file.c_str(), "a");
  if (!f) throw Error("recorder: cannot open " + file);
  std::fprintf(f, "%s %s\n", label.c_str(), line.c_str());
  std::fclose(f);
}

// Holds its own copies: the host's logs keep handlers after the mod is gone.
class CaptureHandler final : public logging::Handler {
 public:
  // NOTSET lets records below the run's own log level through, which the parameter test needs for
  // its case at log level warning.
  CaptureHandler(std::string file, std::string label)
      : logging::Handler(logging::Level::NOTSET, {}, true),
        _file(std::move(file)),
        _label(std::move(label)) {}
  void emit(const logging::LogRecord& record) override {
    append_line(_file, _label, fmt::format("log {} {}", record.level_name, record.message));
  }

 private:
  std::string _file, _label;
};

class RecorderMod final : public AbstractMod {
 public:
  void start_up(Environment& env, const ConfigTable& section) override {
    // Kept before anything here can throw, because tear_down also runs after a failed start_up and
    // looks for plot_store through it.
    _env = &env;
    _file = text_or(section, "record_file", "");
    _label = text_or(section, "label", "recorder");
    _fail_at = text_or(section, "fail_at", "");
    _wait_at = text_or(section, "wait_at", "");
    if (_file.empty()) throw Error("recorder: record_file is not set");
    write("start_up");
    if (const ConfigValue* comment = section.find("comment"))
      write("comment " + to_display(to_value(*comment)));
    if (const ConfigValue* capture = section.find("capture_log");
        capture && std::holds_alternative<bool>(*capture) && std::get<bool>(*capture))
      user_system_log().handlers.push_back(std::make_shared<CaptureHandler>(_file, _label));
    // Thrown after the start_up line and before this mod adds its listeners, so the record of such
    // a run holds no event lines.
    if (_fail_at == "start_up") throw Error(fmt::format("{} fails in start_up", _label));
    const std::string bundle = text_or(section, "set_bundle_path", "");
    if (!bundle.empty()) env.config.set("base.data_bundle_path", bundle);

    env.event_bus.add_listener(EVENT::POST_SYSTEM_INIT, [this](const Event&) {
      const ConfigValue* cal = _env->config.find("base.trading_calendar");
      std::size_t days = 0;
      if (cal)
        if (const auto* c = std::get_if<std::shared_ptr<TradingCalendar>>(cal); c && *c)
          days = (*c)->size();
      // Stays -1 without a data proxy, which tells that apart from the rate of 0 of a bundle with
      // no rate file.
      double rate = -1;
      if (_env->data_proxy) {
        const auto& c = *std::get<std::shared_ptr<TradingCalendar>>(*cal);
        rate = _env->data_proxy->get_risk_free_rate(c[0], c[c.size() - 1]);
      }
      write(fmt::format(
          "POST_SYSTEM_INIT calendar={} portfolio={} benchmark={} plot_store={} "
          "rate={} dt={}",
          days, int{_env->portfolio != nullptr}, int{_env->benchmark_portfolio != nullptr},
          int{_env->plot_store != nullptr}, rate, to_text(_env->trading_dt)));
      if (_fail_at == "POST_SYSTEM_INIT")
        throw Error(fmt::format("{} fails in POST_SYSTEM_INIT", _label));
    });
    // `kind` is captured by value, as the loop variable is gone when an event arrives.
    for (EVENT kind : {EVENT::BEFORE_TRADING, EVENT::BAR, EVENT::AFTER_TRADING, EVENT::SETTLEMENT})
      env.event_bus.add_listener(kind, [this, kind](const Event&) {
        write(fmt::format("{} {}", to_string(kind), calendar_dt()));
      });
    if (_wait_at == "SETTLEMENT")
      env.event_bus.add_listener(EVENT::SETTLEMENT, [this](const Event&) {
        if (!_waited) wait_for_signal("SETTLEMENT");
        _waited = true;
      });
    env.event_bus.add_listener(EVENT::PRE_SETTLEMENT, [this](const Event&) {
      const Portfolio& pf = *_env->portfolio;
      std::string positions;
      // Joins positions as id:quantity:last_price with semicolons; the separator comes before an
      // entry once the text is no longer empty, as in "S0001:10:5.2;S0002:3:7".
      for (const auto& [id, p] : pf.positions)
        positions += fmt::format("{}{}:{}:{}", positions.empty() ? "" : ";", id,
                                 number(p->attr("quantity")), number(p->attr("last_price")));
      std::string bench = "none";
      if (_env->benchmark_portfolio)
        bench = fmt::format("{}", _env->benchmark_portfolio->total_value);
      write(
          fmt::format("PRE_SETTLEMENT {} total_value={} cash={} daily_returns={} "
                      "unit_net_value={} benchmark={} positions={}",
                      calendar_dt(), pf.total_value, pf.cash, pf.daily_returns, pf.unit_net_value,
                      bench, positions));
      if (_fail_at == "PRE_SETTLEMENT")
        throw Error(fmt::format("{} fails in PRE_SETTLEMENT", _label));
    });
    env.event_bus.add_listener(EVENT::TRADE, [this](const Event& e) {
      const AttrObject& t = *e.trade;
      write(fmt::format(
          "TRADE {} {} {} {} qty={} price={} commission={} tax={} cost={} "
          "order_id={} exec_id={}",
          calendar_dt(), to_display(t.attr("order_book_id")), to_display(t.attr("side")),
          to_display(t.attr("position_effect")), number(t.attr("last_quantity")),
          number(t.attr("last_price")), number(t.attr("commission")), number(t.attr("tax")),
          number(t.attr("transaction_cost")), to_display(t.attr("order_id")),
          to_display(t.attr("exec_id"))));
      // The throw comes after the TRADE line and, for an order filled at once, passes up through
      // the strategy's own order call.
      if (_fail_at == "TRADE") throw Error(fmt::format("{} fails in TRADE", _label));
    });
    env.event_bus.add_listener(EVENT::ON_LINE_PROFILER_RESULT, [this](const Event& e) {
      // The report spans several lines; joined by '|' it stays one record, so tests can count
      // reports by lines.
      std::string flat = e.result;
      for (char& c : flat)
        if (c == '\n') c = '|';
      write("ON_LINE_PROFILER_RESULT " + flat);
    });
  }

  void tear_down(int code, std::exception_ptr exception) override {
    if (_wait_at == "tear_down") {
      // Written before the wait, so it is the last line left when a second signal kills the
      // process here.
      write(fmt::format("tear_down begins code={}", code));
      wait_for_signal("tear_down");
    }
    // The store can appear after POST_SYSTEM_INIT, so it is looked up only now. Each line gives a
    // plot's point count and the type of its last point.
    if (_env && _env->plot_store)
      for (const auto& [name, points] : _env->plot_store->get_plots())
        write(fmt::format("plot {} {} {}", name, points.size(),
                          points.empty() ? "none" : plot_type(points.rbegin()->second)));
    write(fmt::format("tear_down code={} exception={}", code,
                      exception ? exception_text(exception) : "null"));
    if (_fail_at == "tear_down") throw Error(fmt::format("{} fails in tear_down", _label));
  }

 private:
  Environment* _env = nullptr;
  std::string _file, _label, _fail_at, _wait_at;
  bool _waited = false;

  // SIGINT and SIGTERM are held back while the line goes out and let through only inside
  // sigsuspend, so a signal sent on seeing the line is never missed.
  void wait_for_signal(const char* where) const {
    sigset_t held, old;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigaddset(&held, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &held, &old);
    std::printf("%s waiting at %s\n", _label.c_str(), where);
    // Standard output may be a pipe, which is fully buffered: without the flush the test would
    // wait for the line and the mod for the signal.
    std::fflush(stdout);
    sigset_t open = old;
    sigdelset(&open, SIGINT);
    sigdelset(&open, SIGTERM);
    // Swaps the mask and sleeps in one step, and returns once a handler has run. Signals the host
    // had blocked besides these two stay blocked.
    sigsuspend(&open);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }

  std::string calendar_dt() const {
    const auto dt = _env->calendar_dt.load();
    return dt ? to_text(*dt) : "null";
  }

  void write(const std::string& line) const { append_line(_file, _label, line); }
};

}  // namespace

// C linkage keeps the symbol name plain for lookup in the shared library; the caller takes
// ownership of the released object.
extern "C" veltra::AbstractMod* veltra_mod_create() {
  return std::make_unique<RecorderMod>().release();
}
