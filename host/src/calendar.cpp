/*
 * Keeps trading dates strictly ascending: the constructor and push_back() both reject a date out
 * of order or repeated, because the binary search in lower_bound() relies on it.
 */
#include "veltra/calendar.hpp"

#include <algorithm>

#include "veltra/errors.hpp"
#include "veltra/time.hpp"

namespace veltra {

TradingCalendar::TradingCalendar(std::vector<Date> dates) : _dates(std::move(dates)) {
  for (std::size_t i = 1; i < _dates.size(); ++i)
    if (!(_dates[i - 1] < _dates[i]))
      throw ValueError("trading dates must be strictly ascending: " + to_text(_dates[i]) +
                       " follows " + to_text(_dates[i - 1]));
}

// A date between two entries gives the later one's index; past the last date the result equals the
// list's size, so check it before indexing.
std::size_t TradingCalendar::lower_bound(Date d) const {
  return static_cast<std::size_t>(std::lower_bound(_dates.begin(), _dates.end(), d) -
                                  _dates.begin());
}

void TradingCalendar::push_back(Date d) {
  if (!_dates.empty() && !(_dates.back() < d))
    throw ValueError("trading date " + to_text(d) + " is not after " + to_text(_dates.back()));
  _dates.push_back(d);
}

}  // namespace veltra
