#pragma once
// The data bundle: a directory with instruments.csv, trading_dates.csv, bars/<id>.csv and
// an optional risk_free_rate.csv. Reading checks every line; an error names the file and
// the line at fault.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltra/data_proxy.hpp"
#include "veltra/errors.hpp"
#include "veltra/objects.hpp"
#include "veltra/value.hpp"

namespace veltra::runner {

// The bundle directory does not exist; what() is "data bundle not found: PATH".
class BundleNotFound : public veltra::Error {
 public:
  explicit BundleNotFound(const std::filesystem::path& dir);
};

struct Bar {
  double open = 0, high = 0, low = 0, close = 0, volume = 0;
};

struct Instrument {
  std::string order_book_id;
  std::string symbol;
  INSTRUMENT_TYPE type = INSTRUMENT_TYPE::CS;
  double contract_multiplier = 1.0;
  double margin_rate = 1.0;
};

// The bars of one instrument, ascending by date.
struct BarSeries {
  std::vector<Date> dates;
  std::vector<Bar> bars;
};

struct RatePoint {
  Date date;
  double rate;
};

class Bundle {
 public:
  // Throws BundleNotFound when the directory is missing, veltra::Error naming the file
  // and line for a malformed file.
  static Bundle load(const std::filesystem::path& dir);

  const std::filesystem::path& dir() const { return _dir; }
  const std::vector<Instrument>& instruments() const { return _instruments; }
  // Index into instruments(), or -1.
  std::ptrdiff_t index_of(std::string_view order_book_id) const;
  const BarSeries& series(std::size_t index) const { return _series[index]; }
  const std::vector<Date>& trading_dates() const { return _trading_dates; }
  const std::vector<RatePoint>& risk_free_rates() const { return _rates; }

 private:
  std::filesystem::path _dir;
  std::vector<Instrument> _instruments;
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, std::size_t, Hash, std::equal_to<>> _index;
  std::vector<BarSeries> _series;
  std::vector<Date> _trading_dates;
  std::vector<RatePoint> _rates;
};

// Mean of the annual rates dated within [start, end]; when none is, the last rate before
// start (the one in force); 0.0 when there is none at all.
double mean_risk_free_rate(const std::vector<RatePoint>& rates, Date start, Date end);

class BundleDataProxy final : public veltra::DataProxy {
 public:
  explicit BundleDataProxy(std::vector<RatePoint> rates) : _rates(std::move(rates)) {}
  double get_risk_free_rate(Date start, Date end) const override {
    return mean_risk_free_rate(_rates, start, end);
  }

 private:
  std::vector<RatePoint> _rates;
};

// Strict "YYYY-MM-DD"; false when the text is not a valid date.
bool parse_iso_date(std::string_view text, Date& out);

}  // namespace veltra::runner
