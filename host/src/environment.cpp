/*
 * Holds the process-wide pointer to the current environment, set by the newest constructor or by
 * set_instance(), and an optional time kept in one atomic.
 */
#include "veltra/environment.hpp"

#include "veltra/data_proxy.hpp"
#include "veltra/mod.hpp"

namespace veltra {

namespace {
std::atomic<Environment*> current{nullptr};
}

// null_ stands for no time. The acquire pairs with the release in store().
std::optional<DateTime> AtomicDateTime::load() const {
  const std::int64_t us = _us.load(std::memory_order_acquire);
  if (us == null_) return std::nullopt;
  return DateTime{std::chrono::microseconds{us}};
}

void AtomicDateTime::store(std::optional<DateTime> value) {
  _us.store(value ? value->time_since_epoch().count() : null_, std::memory_order_release);
}

Environment::Environment() { current.store(this); }

Environment::~Environment() {
  Environment* self = this;
  // Clears the pointer only if it still names this object, so a later environment stays current.
  current.compare_exchange_strong(self, nullptr);
}

Environment* Environment::get_instance() { return current.load(); }
void Environment::set_instance(Environment* env) { current.store(env); }

logging::Logger& user_system_log() {
  static logging::Logger log{"user_system_log"};
  return log;
}

DataProxy::~DataProxy() = default;
AbstractMod::~AbstractMod() = default;

}  // namespace veltra
