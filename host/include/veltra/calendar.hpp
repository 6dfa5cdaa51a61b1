#pragma once
// The trading calendar: ascending trading dates, shared by whoever holds it. It can grow
// at the end. Thread rule: host thread only.

#include <cstddef>
#include <vector>

#include "veltra/value.hpp"

namespace veltra {

class TradingCalendar {
 public:
  TradingCalendar() = default;
  // Throws ValueError when the dates are not strictly ascending.
  explicit TradingCalendar(std::vector<Date> dates);

  std::size_t size() const { return _dates.size(); }
  bool empty() const { return _dates.empty(); }
  Date operator[](std::size_t i) const { return _dates[i]; }
  const std::vector<Date>& dates() const { return _dates; }

  // Number of calendar dates earlier than d: d's own position when it is a trading date,
  // else that of the next later one; size() after the last.
  std::size_t lower_bound(Date d) const;

  // Appends a date after the last one; ValueError when it is not later.
  void push_back(Date d);

 private:
  std::vector<Date> _dates;
};

}  // namespace veltra
