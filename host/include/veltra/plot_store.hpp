#pragma once
// The strategy's plotted series: name -> (date -> value), series in first-plot order.

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "veltra/value.hpp"

namespace veltra {

class PlotStore {
 public:
  using Points = std::map<Date, PlotValue>;
  using Plots = std::vector<std::pair<std::string, Points>>;

  // Stores value under date in the named series; a later value for the same date wins.
  void plot(const std::string& series_name, Date date, PlotValue value);
  const Plots& get_plots() const { return _plots; }

 private:
  Plots _plots;
};

}  // namespace veltra
