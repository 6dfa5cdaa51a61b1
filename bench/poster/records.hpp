#pragma once
// Feed-like records for the poster benchmarks: fixed seed, realistic magnitudes.

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "veltra_pro/poster/wire.hpp"

namespace veltra_bench {

using veltra_pro::wire::Record;

// Concatenation through append: GCC 12 warns falsely (-Wrestrict) on operator+ chains at -O3.
inline std::string cat(const char* a, std::size_t n, const char* b) {
  std::string s = a;
  s += std::to_string(n);
  s += b;
  return s;
}

inline double cents(std::mt19937_64& rng, double lo, double hi) {
  return std::round(std::uniform_real_distribution<double>(lo, hi)(rng) * 100.0) / 100.0;
}

// Position record, 24 fields: ids, date-time, instrument, type, then 19 numbers.
inline std::vector<Record> position_records(std::size_t n, std::uint64_t seed = 1) {
  std::mt19937_64 rng(seed);
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) {
    double qty = std::round(std::uniform_real_distribution<double>(1, 500)(rng)) * 100.0;
    double last = cents(rng, 2, 300), avg = cents(rng, 2, 300);
    double mv = qty * last;
    Record r = {std::int64_t{17},
                std::int64_t{4242},
                std::string("2024-03-15 15:00:00"),
                cat("00", 1000 + i, ".XSHE"),
                std::string("STOCK"),
                qty,
                last,
                avg,
                mv,
                mv * 0.1,
                (last - avg) * qty,
                mv * 0.05,
                qty,
                avg,
                cents(rng, -5000, 5000),
                0.0,
                0.0,
                avg * 1.01,
                mv,
                0.0,
                (last - avg) * qty,
                mv * 0.0003,
                mv * 0.00025,
                mv * 0.00005};
    out.push_back(std::move(r));
  }
  return out;
}

// Position records as the stand-in host's portfolio gives them (10 years x 200 stocks): a
// whole quantity, a last price of four decimals, an average price and a profit of full
// precision, a market value and a cost of few decimals, and nulls for the fields a stock
// position does not have. A third of the reals need the full digit generator.
inline std::vector<Record> host_position_records(std::size_t n, std::uint64_t seed = 3) {
  std::mt19937_64 rng(seed);
  auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) {
    const double qty = std::round(uniform(100, 3000));
    const double last = std::round(uniform(2, 300) * 1e4) / 1e4;
    const double avg = (last * 3 + uniform(-2, 2)) / 3;
    const double mv = qty * last;
    const double cost = std::round(mv * 0.00092 * 1e6) / 1e6;
    Record r = {std::int64_t{2},
                std::int64_t{2},
                std::string("2010-02-18 15:00:00"),
                cat("S", 1000 + i, ""),
                std::string("CS"),
                qty,
                last,
                avg,
                mv};
    for (int k = 0; k < 10; ++k) r.emplace_back(veltra::Null{});
    r.emplace_back((last - avg) * qty);
    r.emplace_back(cost);
    r.emplace_back(veltra::Null{});
    r.emplace_back(veltra::Null{});
    out.push_back(std::move(r));
  }
  return out;
}

// Trade record, 13 fields.
inline std::vector<Record> trade_records(std::size_t n, std::uint64_t seed = 2) {
  std::mt19937_64 rng(seed);
  std::vector<Record> out;
  for (std::size_t i = 0; i < n; ++i) {
    double price = cents(rng, 2, 300);
    double qty = std::round(std::uniform_real_distribution<double>(1, 50)(rng)) * 100.0;
    double commission = std::max(5.0, std::round(price * qty * 0.0003 * 100) / 100);
    Record r = {std::int64_t{17},
                std::int64_t{4242},
                std::string("2024-03-15 10:31:00"),
                cat("600", 100 + i % 900, ".XSHG"),
                cat("15872", 100000 + i, ""),
                std::string(i % 2 ? "SELL" : "BUY"),
                std::string(i % 2 ? "CLOSE" : "OPEN"),
                cat("e", 900000 + i, ""),
                commission + price * qty * 0.001,
                qty,
                price,
                commission,
                i % 2 ? price * qty * 0.001 : 0.0};
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace veltra_bench
