#pragma once
// The run's environment. One is current per process at a time (get_instance()); there may
// be none. Thread rule: everything is host-thread only except calendar_dt and the logs,
// which log handlers read on any thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "veltra/config.hpp"
#include "veltra/data_proxy.hpp"
#include "veltra/events.hpp"
#include "veltra/logging.hpp"
#include "veltra/objects.hpp"
#include "veltra/plot_store.hpp"
#include "veltra/value.hpp"

namespace veltra {

// A date-time or null that one thread writes while others read.
class AtomicDateTime {
 public:
  AtomicDateTime() = default;
  std::optional<DateTime> load() const;
  void store(std::optional<DateTime> value);
  AtomicDateTime& operator=(std::optional<DateTime> value) {
    store(value);
    return *this;
  }

 private:
  static constexpr std::int64_t null_ = INT64_MIN;
  std::atomic<std::int64_t> _us{null_};
};

class Environment {
 public:
  // The new environment becomes the current one.
  Environment();
  // Clears the current instance when it is this one.
  ~Environment();
  Environment(const Environment&) = delete;
  Environment& operator=(const Environment&) = delete;

  static Environment* get_instance();
  static void set_instance(Environment* env);

  ConfigTable config;
  EventBus event_bus;
  std::shared_ptr<Portfolio> portfolio;
  std::shared_ptr<Portfolio> benchmark_portfolio;  // null without a benchmark
  std::shared_ptr<PlotStore> plot_store;           // null without plots
  DateTime trading_dt{};
  AtomicDateTime calendar_dt;  // may be null
  std::shared_ptr<DataProxy> data_proxy;
  logging::Logger user_log{"user_log"};
};

// The host's system log.
logging::Logger& user_system_log();

}  // namespace veltra
