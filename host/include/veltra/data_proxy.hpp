#pragma once

#include "veltra/value.hpp"

namespace veltra {

class DataProxy {
 public:
  virtual ~DataProxy();
  // The annual risk-free rate over [start, end].
  virtual double get_risk_free_rate(Date start, Date end) const = 0;
};

}  // namespace veltra
