/*
 * Maps event kinds to names and delivers events. Listeners of all kinds share one list in order of
 * registration, and publish() calls those of the event's kind in that order, on the caller's
 * thread. An exception from a handler reaches the publisher, and the listeners after it are not
 * called.
 */
#include "veltra/events.hpp"

#include <algorithm>

namespace veltra {

const char* to_string(EVENT kind) {
  switch (kind) {
    case EVENT::POST_SYSTEM_INIT: return "POST_SYSTEM_INIT";
    case EVENT::BEFORE_TRADING: return "BEFORE_TRADING";
    case EVENT::BAR: return "BAR";
    case EVENT::AFTER_TRADING: return "AFTER_TRADING";
    case EVENT::TRADE: return "TRADE";
    case EVENT::PRE_SETTLEMENT: return "PRE_SETTLEMENT";
    case EVENT::SETTLEMENT: return "SETTLEMENT";
    case EVENT::ON_LINE_PROFILER_RESULT: return "ON_LINE_PROFILER_RESULT";
  }
  // Reached only by a value outside the cases above.
  return "UNKNOWN";
}

void EventBus::add_listener(EVENT kind, Handler handler) {
  _listeners.emplace_back(kind, std::move(handler));
}

void EventBus::publish(const Event& event) const {
  // By index: listeners added during dispatch are reached too.
  for (std::size_t i = 0; i < _listeners.size(); ++i)
    if (_listeners[i].first == event.kind) _listeners[i].second(event);
}

std::size_t EventBus::listener_count(EVENT kind) const {
  return static_cast<std::size_t>(std::count_if(_listeners.begin(), _listeners.end(),
                                                [&](const auto& l) { return l.first == kind; }));
}

}  // namespace veltra
