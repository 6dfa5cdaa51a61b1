#pragma once
// A strategy written in Lua 5.4, driven through the C API.
//
// Lua raises errors with longjmp. Every call into Lua goes through lua_pcall; every C
// function the strategy can call catches C++ exceptions itself and raises the Lua error
// only after its C++ objects are gone. An exception of the host (a mod's listener, say)
// that passes through a C function is kept and rethrown when the strategy call returns,
// even when the strategy caught the Lua error with pcall.
// Thread rule: host thread only.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "bundle.hpp"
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

struct LuaCloser {
  void operator()(lua_State* L) const noexcept;
};

class LuaStrategy {
 public:
  enum Function { init_fn, before_trading_fn, handle_bar_fn, after_trading_fn, function_count };

  // Loads and runs the file; StrategyError on a syntax or run-time error.
  LuaStrategy(const std::filesystem::path& file, StrategyApi& api);
  ~LuaStrategy();
  LuaStrategy(const LuaStrategy&) = delete;
  LuaStrategy& operator=(const LuaStrategy&) = delete;

  // context.now for the calls that follow.
  void set_now(const std::string& text);
  // Calls the strategy function when it is defined. StrategyError on a Lua error; a host
  // exception raised inside is rethrown as it is.
  void call(Function f, std::span<const DayBar> bars = {});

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

  void protected_call(int (*fn)(lua_State*), bool* missing);
};

}  // namespace veltra::runner
