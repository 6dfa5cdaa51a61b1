/*
 * Builds a fixed, repeatable day of feed traffic as a list of writes, each a feed kind with the
 * records that one call hands over. The day number moves the dates, the identifiers and some of
 * the reals, so two days differ in content but not in shape: 75 writes holding 285 records. Trades
 * and log lines come first, one record to a write, and the per-kind batches follow in a fixed
 * order. Everything is made in memory from the argument alone, and the counting helper works on
 * the finished list.
 */
#pragma once
// The feed writes of one settlement day of a realistic run, as the producer makes them:
// 50 trades and 20 log lines one write each, then risk (1), portfolio (2, with the
// benchmark), plot (10 series), position (200) and account (2) one write per kind.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "veltra_pro/poster/wire.hpp"

namespace feedd_bench {

using veltra::Value;
using veltra_pro::wire::Record;

struct Write {
  std::string kind;
  std::vector<Record> records;
};

inline std::vector<Write> settlement_day(int day) {
  const Value algo = std::int64_t{17};
  const Value bt = std::string("5f0c2a4e-9b1d-11ef-8c3e-0242ac120002");
  // Months are taken as 28 days long, so the date exists in every month. Day 0 gives 2024-01-01,
  // day 30 gives 2024-02-03, and day 336 wraps round to 2024-01-01. The day must not be negative.
  const Value dt = fmt::format("2024-{:02}-{:02} 15:00:00", 1 + (day / 28) % 12, 1 + day % 28);
  const double d = day;
  std::vector<Write> w;
  for (int t = 0; t < 50; ++t) {
    // The inner braces make a vector of one record. The integer identifier is day * 1000 + t, so
    // day 2 and trade 5 give 2005, and it stays unique across days because t is below 1000. Odd
    // trades close with a real in the last field, even ones leave it null.
    w.push_back({"trade_feeds",
                 {{algo, bt, dt, fmt::format("{:06}.XSHE", t * 7), std::int64_t{day} * 1000 + t,
                   std::string(t % 2 ? "SELL" : "BUY"), std::string(t % 2 ? "CLOSE" : "OPEN"),
                   fmt::format("{}-{}", day, t), 5.0 + t * 0.25, 100 * std::int64_t{t + 1},
                   10.5 + t * 0.01, 5.0 + t * 0.25, t % 2 ? Value{0.001 * t} : Value{}}}});
  }
  for (int l = 0; l < 20; ++l) {
    w.push_back(
        {"log_feeds",
         {{algo, bt, dt,
           fmt::format("[{}] INFO rebalance: order {} filled, 仓位 {:.2f}%", day, l, l * 1.37),
           std::int64_t{0}}}});
  }
  w.push_back({"risk_feeds",
               {{algo, bt, dt, 0.0123 + d * 1e-5, 0.98, 1.234, 1.567, 0.456, 0.187, -0.123, 0.045,
                 0.111}}});
  Write portfolio{"portfolio_feeds", {}};
  for (int b = 0; b < 2; ++b) {
    portfolio.records.push_back({algo, bt, dt, b == 1, 123456.78 + d, 1000000.0 + d * 37.5,
                                 876543.21, 1.0 + d * 1e-4, 1000000.0, 1.0, 0.0375 + d * 1e-5,
                                 0.0812, 1000000.0 + d * 37.5, 0.00123, 1000000.0});
  }
  w.push_back(std::move(portfolio));
  Write plot{"plot_feeds", {}};
  for (int s = 0; s < 10; ++s) {
    plot.records.push_back({algo, bt, dt, fmt::format("series_{}", s), 100.0 + s + d * 0.01});
  }
  w.push_back(std::move(plot));
  Write pos{"position_feeds", {}};
  for (int p = 0; p < 200; ++p) {
    const double price = 10.0 + p * 0.37;
    // Thirteen of the 24 fields are null, so nulls weigh heavily in this batch. With p = 1 the
    // price is 10.37, the quantity 200 and the value 10.37 * 200 = 2074.
    pos.records.push_back({algo,
                           bt,
                           dt,
                           fmt::format("{:06}.XSHE", p * 7),
                           std::string("CS"),
                           100 * std::int64_t{p + 1},
                           price,
                           price * 0.98,
                           price * 100 * (p + 1),
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           Value{},
                           price * 2.5 - 1.0,
                           5.0 + p * 0.01,
                           Value{},
                           Value{}});
  }
  w.push_back(std::move(pos));
  w.push_back({"account_feeds",
               {{algo, bt, dt, std::string("STOCK"), 123456.78, 12.5, 876543.21, 1000000.0, 0.0},
                {algo, bt, dt, std::string("FUTURE"), 50000.0, 0.0, 0.0, 50000.0, 0.0}}});
  return w;
}

inline std::size_t records_of(const std::vector<Write>& day) {
  std::size_t n = 0;
  for (const auto& w : day) n += w.records.size();
  return n;
}

}  // namespace feedd_bench
