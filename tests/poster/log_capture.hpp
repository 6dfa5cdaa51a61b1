#pragma once
// Sees the records of the host's system log in a test. The host's logger keeps its
// handlers for the whole process, so one forwarding handler is installed once and each
// test points it at its own callback for as long as a LogCapture lives.

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "veltra/environment.hpp"
#include "veltra/logging.hpp"

namespace veltra_test {

class LogCapture {
 public:
  using Callback = std::function<void(const veltra::logging::LogRecord&)>;

  // Keeps every record; `also` (when given) runs after the record is kept, on the
  // logging thread, outside any lock of this class.
  explicit LogCapture(Callback also = {}) {
    auto cb = std::make_shared<Callback>([this, also = std::move(also)](const auto& record) {
      {
        std::lock_guard lock(_mutex);
        _records.push_back(record);
      }
      if (also) also(record);
    });
    std::lock_guard lock(slot().mutex);
    slot().callback = std::move(cb);
  }
  ~LogCapture() {
    std::lock_guard lock(slot().mutex);
    slot().callback.reset();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<veltra::logging::LogRecord> records() const {
    std::lock_guard lock(_mutex);
    return _records;
  }

 private:
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<Callback> callback;
  };
  class Forwarder : public veltra::logging::Handler {
   public:
    Forwarder() : Handler(veltra::logging::Level::NOTSET, {}, true) {}
    void emit(const veltra::logging::LogRecord& record) override {
      std::shared_ptr<Callback> cb;
      {
        std::lock_guard lock(slot().mutex);
        cb = slot().callback;
      }
      if (cb) (*cb)(record);
    }
  };
  static Slot& slot() {
    static Slot s;
    static const bool installed = [] {
      veltra::user_system_log().handlers.push_back(std::make_shared<Forwarder>());
      return true;
    }();
    (void)installed;
    return s;
  }

  mutable std::mutex _mutex;
  std::vector<veltra::logging::LogRecord> _records;
};

}  // namespace veltra_test
