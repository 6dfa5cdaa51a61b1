#pragma once
// A strategy written in Lua 5.4, driven through the C API.
//
// Lua raises errors with longjmp. Every call into Lua goes through lua_pcall; every C
// function the strategy can call catches C++ exceptions itself and raises the Lua error
// only after its C++ objects are gone. An exception of the host (a mod's listener, say)
// that passes through a C function is kept and rethrown when the strategy call returns,
// even when the strategy caught the Lua error with pcall.
//
// Stops: a signal (see interrupt.hpp), `os.exit` and a call that runs past
// `max_callback_seconds` stop the strategy through a count hook that raises a Lua error on
// every instruction from then on, so a `pcall` in the strategy cannot go on running. The
// call then ends with Interrupted, or StrategyError naming the cause; `os.exit(0)` (or
// `os.exit()`, `os.exit(true)`) instead ends the strategy cleanly: finished() turns true and
// later calls do nothing. No hook is set until a stop: the time limit is a timer whose
// signal sets it (a Lua hook slows every instruction).
// Loaders reachable from the strategy (load, loadfile, dofile, require's Lua searcher,
// debug.debug) take text only: binary chunks are not checked by Lua.
// Thread rule: host thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "bundle.hpp"
#include "interrupt.hpp"
#include "veltra/errors.hpp"
#include "veltra/logging.hpp"
#include "veltra/objects.hpp"
#include "veltra/value.hpp"

struct lua_State;

namespace veltra::runner {

// A Lua error (syntax or run time); what() is Lua's message with file and line.
class StrategyError : public veltra::Error {
 public:
  using veltra::Error::Error;
};

enum class OrderKind { shares, target_percent, buy_open, sell_close, sell_open, buy_close };
const char* to_string(OrderKind kind);  // the Lua function's name

// What strategy code reaches of the engine.
class StrategyApi {
 public:
  virtual ~StrategyApi() = default;
  // The order id, or nullopt after a warning on the user log.
  virtual std::optional<std::int64_t> order(OrderKind kind, const std::string& id,
                                            double amount) = 0;
  // Closes of the instrument up to today, oldest first, at most n; false when the bundle
  // has no such instrument.
  virtual bool history(const std::string& id, std::int64_t n, std::vector<double>& out) = 0;
  virtual void plot(const std::string& name, PlotValue value) = 0;
  virtual void log(logging::Level level, std::string message) = 0;
  virtual const Portfolio& portfolio() const = 0;
  // The held position of the instrument, or nullptr.
  virtual const AttrObject* position(const std::string& id) const = 0;
  // The instrument's type, or nullopt when the bundle has no such instrument.
  virtual std::optional<INSTRUMENT_TYPE> instrument_type(const std::string& id) const = 0;
};

// One instrument's bar of the day, as handle_bar sees it.
struct DayBar {
  const std::string* order_book_id;
  const Bar* bar;
};

// Unregisters the state from the signal handler, then closes it.
struct LuaCloser {
  void operator()(lua_State* L) const noexcept;
};

struct LuaStrategyOptions {
  // A call (or the file's top level) that runs longer fails the run; 0: no limit.
  double max_callback_seconds = 0;
  // context.params, in order.
  std::vector<std::pair<std::string, Value>> params;
};

class LuaStrategy {
 public:
  enum Function { init_fn, before_trading_fn, handle_bar_fn, after_trading_fn, function_count };

  // Loads and runs the file; StrategyError on a syntax or run-time error.
  LuaStrategy(const std::filesystem::path& file, StrategyApi& api,
              const LuaStrategyOptions& options = {});
  ~LuaStrategy();
  LuaStrategy(const LuaStrategy&) = delete;
  LuaStrategy& operator=(const LuaStrategy&) = delete;

  // context.now for the calls that follow.
  void set_now(const std::string& text);
  // Calls the strategy function when it is defined. StrategyError on a Lua error; a host
  // exception raised inside is rethrown as it is; Interrupted after a signal. Does nothing
  // once finished().
  void call(Function f, std::span<const DayBar> bars = {});
  // The strategy called os.exit with a success code: it gets no more calls.
  bool finished() const { return _finished; }

  struct Stats {
    const char* name;
    std::int64_t calls = 0;
    std::chrono::nanoseconds total{0};
  };
  const Stats& stats(Function f) const { return _stats[f]; }
  const std::filesystem::path& file() const { return _file; }

 private:
  friend struct LuaAccess;
  std::filesystem::path _file;
  std::string _chunk;  // the file's name in Lua's messages
  StrategyApi& _api;
  std::unique_ptr<lua_State, LuaCloser> _lua;
  int _context_ref = 0;
  Stats _stats[function_count];
  // Set by the C functions; read after each protected call.
  std::exception_ptr _pending;
  std::string _error_text;
  // Arguments of the call being dispatched.
  Function _calling = init_fn;
  std::span<const DayBar> _bars;
  std::vector<double> _history_buffer;
  // Stops (see the class comment).
  enum class Stop { none, timeout, exit };
  double _max_seconds = 0;
  std::unique_ptr<CallAlarm> _alarm;  // with a time limit only
  const char* _running = "";
  Stop _stop = Stop::none;
  int _exit_code = 0;
  std::string _stop_text;
  bool _finished = false;

  // lua_pcall of fn (with this as argument 1) under the time limit; then every way the call
  // can have failed, in order: a signal, a host exception, a stop, a Lua error.
  // Returns the boolean fn left (whether the strategy function exists).
  bool run_protected(int (*fn)(lua_State*));
};

}  // namespace veltra::runner
