/*
 * Keeps one date-keyed point set per series name, where plotting a date again replaces its earlier
 * value.
 */
#include "veltra/plot_store.hpp"

namespace veltra {

void PlotStore::plot(const std::string& series_name, Date date, PlotValue value) {
  for (auto& [name, points] : _plots) {
    if (name == series_name) {
      points.insert_or_assign(date, std::move(value));
      return;
    }
  }
  _plots.emplace_back(series_name, Points{{date, std::move(value)}});
}

}  // namespace veltra
