#pragma once
// Writing bundles: a deterministic synthetic one, and one imported from a long-format CSV
// of daily prices (stock,date,open,high,low,close,volume).

#include <cstdint>
#include <filesystem>
#include <string>

#include "veltra/value.hpp"

namespace veltra::runner {

struct SynthOptions {
  std::filesystem::path out;
  std::uint64_t seed = 1;
  Date from = Date{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}.time_since_epoch()};
  Date to = Date{std::chrono::sys_days{std::chrono::year{2020} / 12 / 31}.time_since_epoch()};
  int stocks = 5;
  int futures = 1;
};

// Geometric random walks around a market factor: stocks S0001.., the index INDEX (type
// INDX, the market factor itself), futures F001.. on the index (multiplier 10, margin rate
// 0.12), weekday calendar, a monthly risk_free_rate.csv. The same options give the same
// bytes on every machine.
void write_synthetic_bundle(const SynthOptions& options);

struct ImportOptions {
  std::filesystem::path csv;
  std::filesystem::path out;
  std::string index_id;   // when set: an equal-weight index of the stocks (type INDX)
  std::string future_id;  // when set: a future on that index (needs index_id)
};

// The stocks of the CSV become CS instruments with their prices copied as written; the
// calendar is the union of their dates. A README.md beside the CSV is copied into the
// bundle as SOURCE.md, so the data's source and licence travel with it.
void import_bundle(const ImportOptions& options);

}  // namespace veltra::runner
