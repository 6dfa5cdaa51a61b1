#pragma once
// A run as the host would drive it: a real environment, configuration tree, calendar,
// portfolio and run context, with the run's poster pointed at an HTTP server on
// 127.0.0.1 that records what it receives.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/feeder_access.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "veltra/calendar.hpp"
#include "veltra/config.hpp"
#include "veltra/data_proxy.hpp"
#include "veltra/environment.hpp"
#include "veltra/objects.hpp"
#include "veltra/time.hpp"
#include "veltra_pro/feeder/feeder.hpp"
#include "veltra_pro/poster/batch_poster.hpp"
#include "veltra_pro/run_context.hpp"

namespace feeder_test {

using veltra::Date;
using veltra::DateTime;
using veltra::Null;
using veltra::Value;
using veltra_pro::wire::Record;

inline Date d(const char* text) { return veltra::parse_date(text); }
inline DateTime dt(const char* text) { return veltra::parse_datetime(text); }

// A data proxy with a fixed rate that remembers what it was asked.
class FixedRateDataProxy : public veltra::DataProxy {
 public:
  explicit FixedRateDataProxy(double rate) : _rate(rate) {}
  double get_risk_free_rate(Date start, Date end) const override {
    calls.emplace_back(start, end);
    return _rate;
  }
  mutable std::vector<std::pair<Date, Date>> calls;

 private:
  double _rate;
};

// One write() as the feed server saw it.
struct Write {
  std::string kind;
  std::vector<Record> records;
};

// Text of a value that tells the kinds apart ("i:3" vs "d:3") and shows NaN as "d:nan",
// so records compare with EXPECT_EQ and print readably.
std::string show(const Value& v);
std::string show(const Record& r);
std::string show(const std::vector<Record>& rs);
std::vector<std::string> kinds(const std::vector<Write>& writes);

// The records of every form field of the requests, in order. Each request holds at most
// one field when the poster posts before every write.
std::vector<Write> writes_of(const std::vector<veltra_test::RecordedRequest>& requests);

using veltra_test::TempDir;

enum class Posting {
  before_every_write,  // the poster's clock runs 10 s per reading: one post per write
  batched,             // the system clock: the poster batches as it does in a run
};

// Run ids: algorithm_id 7 (an integer), backtest_id "bt-42" (a text), both configured,
// so the run context records nothing and is active. Calendar 2024-01-02 .. 2024-01-05,
// 2024-01-08; start 2024-01-02, end 2024-01-08; risk-free rate 0.02. The portfolio is
// empty; trading_dt and calendar_dt are 2024-01-02 15:00.
class FeedHarness {
 public:
  explicit FeedHarness(Posting posting = Posting::before_every_write);
  ~FeedHarness();

  TempDir dir;
  veltra::Environment env;
  veltra::ConfigTable mod_config;
  veltra_test::HttpTestServer server;
  std::unique_ptr<veltra_pro::RunContext> run_context;
  std::unique_ptr<veltra_pro::Feeder> feeder;
  std::shared_ptr<veltra::TradingCalendar> calendar;
  std::shared_ptr<FixedRateDataProxy> data_proxy;

  // Sets trading_dt and calendar_dt.
  void set_day(DateTime trading, DateTime calendar_dt);
  // POST_SYSTEM_INIT through the feeder's handler.
  void prepare();
  // Flushes the poster and returns what reached the server since the last call.
  std::vector<Write> take_writes();
  // Fields 0 to 2 of every record sent at calendar_dt.
  Record head(const char* calendar_dt_text) const;
};

// Host objects with chosen values.
std::shared_ptr<veltra::StockPosition> stock(const std::string& id, double quantity, double price);
std::shared_ptr<veltra::FuturePosition> future(const std::string& id, double buy_quantity,
                                               double sell_quantity, double price);
std::shared_ptr<veltra::Account> account(veltra::DEFAULT_ACCOUNT_TYPE type, double cash,
                                         double margin);
// A portfolio whose eleven record values are base + 1 .. base + 11 in record order
// (cash, total_value, ..., starting_cash).
std::shared_ptr<veltra::Portfolio> numbered_portfolio(double base);

}  // namespace feeder_test
