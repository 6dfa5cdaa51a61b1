#pragma once
// Host events and the event bus. Listeners of a kind are called synchronously, in the
// order they were added; an exception from a listener propagates out of publish().
// Thread rule: host thread only.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "veltra/objects.hpp"

namespace veltra {

enum class EVENT {
  POST_SYSTEM_INIT,         // once, before the first trading day
  BEFORE_TRADING,           // each day, before the strategy's before_trading
  BAR,                      // each day, before the strategy's handle_bar
  AFTER_TRADING,            // each day, after the strategy's after_trading
  TRADE,                    // per fill; Event::trade
  PRE_SETTLEMENT,           // each day, before the settlement
  SETTLEMENT,               // each day, after the settlement
  ON_LINE_PROFILER_RESULT,  // Event::result
};
const char* to_string(EVENT kind);

struct Event {
  EVENT kind;
  std::shared_ptr<const AttrObject> trade;  // TRADE
  std::string result;                       // ON_LINE_PROFILER_RESULT: the report text
};

class EventBus {
 public:
  using Handler = std::function<void(const Event&)>;
  void add_listener(EVENT kind, Handler handler);
  void publish(const Event& event) const;
  std::size_t listener_count(EVENT kind) const;

 private:
  // A deque: a listener may add listeners during dispatch without moving the others.
  std::deque<std::pair<EVENT, Handler>> _listeners;
};

}  // namespace veltra
