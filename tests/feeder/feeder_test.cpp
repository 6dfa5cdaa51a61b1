// The feeder against real host objects and a real run context, its poster posting to a
// local HTTP server: what reaches the server, in which order.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "tests/feeder/feed_capture.hpp"
#include "tests/support/run_context_access.hpp"
#include "veltra/errors.hpp"
#include "veltra/plot_store.hpp"
#include "veltra/risk.hpp"

namespace {

using namespace feeder_test;
using veltra::EVENT;
using veltra_pro::Feeder;
using Access = veltra_pro::FeederTestAccess;

constexpr double inf = std::numeric_limits<double>::infinity();
constexpr double nan = std::numeric_limits<double>::quiet_NaN();

// The payload is null, which is enough for settlement and system init; a TRADE event made this way
// is the failing case of FeederTrade.
veltra::Event event(EVENT kind) { return veltra::Event{kind, nullptr, {}}; }

// The head is taken by value, so one head can start several expected records without being
// changed.
Record with(Record head, const std::vector<Value>& rest) {
  head.insert(head.end(), rest.begin(), rest.end());
  return head;
}

// The risk record the settlement must send for these inputs.
Record risk_record(Record head, const std::vector<double>& daily,
                   const std::vector<double>& benchmark, std::int64_t days) {
  // The rate must equal the one the harness gives its data proxy. `days` counts calendar days and
  // may differ from the length of the arrays: over a weekend it grows while they don't.
  const veltra::Risk r(daily, benchmark, 0.02, days);
  for (const double m :
       {r.alpha, r.beta, r.sharpe, r.sortino, r.information_ratio, r.annual_volatility,
        r.max_drawdown, r.annual_tracking_error, r.annual_downside_risk})
    head.push_back(Feeder::none_if_nan(m));
  // Nine measures follow the three head fields, so the record has 12 fields. Their order in the
  // loop is the order on the wire.
  return head;
}

// Counterpart of numbered_portfolio(): with base 100 and is_benchmark true the head is followed by
// true, 101, 102 up to 111, which makes 15 fields.
Record portfolio_record(Record head, double base, bool is_benchmark) {
  head.emplace_back(is_benchmark);
  for (int i = 1; i <= 11; ++i) head.emplace_back(base + i);
  return head;
}

// Returns a reference into `writes`, so a temporary vector may be passed only if the result is
// used within the same full expression. If a kind was written more than once, the first write is
// returned.
const Write& only(const std::vector<Write>& writes, const std::string& kind) {
  for (const auto& w : writes)
    if (w.kind == kind) return w;
  throw std::runtime_error("no write of " + kind);
}

// ---------------------------------------------------------------------------------------
// State and POST_SYSTEM_INIT

TEST(FeederNoneIfNan, NanBecomesNullEverythingElseStays) {
  // NaN of either sign must become null, while infinities, integers, texts and null pass through
  // with their type unchanged.
  const std::vector<std::pair<Value, Value>> cases = {{nan, Null{}},
                                                      {-nan, Null{}},
                                                      {0.0, 0.0},
                                                      {-2.5, -2.5},
                                                      {inf, inf},
                                                      {-inf, -inf},
                                                      {std::int64_t{3}, std::int64_t{3}},
                                                      {std::string("x"), std::string("x")},
                                                      {Null{}, Null{}}};
  // Comparing the texts also checks the type: an integer 3 that came back as 3.0 would read "d:3"
  // instead of "i:3".
  for (const auto& [in, out] : cases)
    EXPECT_EQ(show(Feeder::none_if_nan(in)), show(out)) << show(in);
}

TEST(FeederPostSystemInit, TakesRateAndCalendarAndMakesTwoSeparateZeroArrays) {
  FeedHarness h;
  Feeder& f = *h.feeder;
  // Before the event the four pieces of state are unset rather than zero or empty, which is how a
  // settlement without a system init can be told apart.
  EXPECT_FALSE(Access::daily_returns(f) || Access::benchmark_daily_returns(f) ||
               Access::risk_free_rate(f) || Access::trading_calendar(f));
  // Constructing a feeder subscribes nothing; that takes register_event(), and this test calls the
  // handler directly instead.
  EXPECT_EQ(h.env.event_bus.listener_count(EVENT::POST_SYSTEM_INIT), 0u);

  h.prepare();
  ASSERT_EQ(h.data_proxy->calls.size(), 1u);
  EXPECT_EQ(h.data_proxy->calls[0].first, d("2024-01-02"));  // start first
  EXPECT_EQ(h.data_proxy->calls[0].second, d("2024-01-08"));
  EXPECT_EQ(Access::risk_free_rate(f), 0.02);
  EXPECT_EQ(Access::trading_calendar(f), h.calendar);  // the host's object, not a copy
  // One position for each of the five calendar dates.
  EXPECT_EQ(*Access::daily_returns(f), std::vector<double>(5, 0.0));
  EXPECT_EQ(*Access::benchmark_daily_returns(f), std::vector<double>(5, 0.0));
  (*Access::daily_returns(f))[1] = 0.5;
  // The 0.5 written into the portfolio's array must not appear here, as it would if both pointers
  // shared one array.
  EXPECT_EQ((*Access::benchmark_daily_returns(f))[1], 0.0);

  // A second POST_SYSTEM_INIT starts over.
  h.prepare();
  EXPECT_EQ(h.data_proxy->calls.size(), 2u);
  // The 0.5 at position 1 is gone, so the arrays were made anew or cleared, not kept.
  EXPECT_EQ(*Access::daily_returns(f), std::vector<double>(5, 0.0));
}

TEST(FeederPostSystemInit, EmptyCalendarGivesEmptyArrays) {
  FeedHarness h;
  // Replaces the entry after the feeder was built, which works because the handler reads the
  // configuration when the event comes. From here on h.calendar is no longer the configured
  // calendar.
  h.env.config.set("base.trading_calendar", std::make_shared<veltra::TradingCalendar>());
  h.prepare();
  EXPECT_TRUE(Access::daily_returns(*h.feeder)->empty());
  EXPECT_TRUE(Access::benchmark_daily_returns(*h.feeder)->empty());
}

// The entry exists but holds a text, so the failure is about its type and not its absence. The
// message has to name the entry so that a user can find it in the configuration.
TEST(FeederPostSystemInit, CalendarEntryThatIsNoCalendarFailsNamingIt) {
  FeedHarness h;
  h.env.config.set("base.trading_calendar", std::string("2024-01-02"));
  try {
    h.prepare();
    FAIL() << "no failure";
  } catch (const veltra::ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("base.trading_calendar"), std::string::npos);
  }
  EXPECT_EQ(Access::risk_free_rate(*h.feeder), 0.02);  // the step before the failure stays done
  // Still unset: the arrays take their length from the calendar, so the failure comes before they
  // are made.
  EXPECT_FALSE(Access::daily_returns(*h.feeder));
}

TEST(FeederRegisterEvent, ThreeHandlersBoundToThisFeeder) {
  FeedHarness h;
  h.feeder->register_event();
  for (EVENT kind : {EVENT::TRADE, EVENT::PRE_SETTLEMENT, EVENT::POST_SYSTEM_INIT})
    EXPECT_EQ(h.env.event_bus.listener_count(kind), 1u) << veltra::to_string(kind);
  // The feeder works on PRE_SETTLEMENT; a subscription to SETTLEMENT as well would be a change of
  // behaviour that this count catches.
  EXPECT_EQ(h.env.event_bus.listener_count(EVENT::SETTLEMENT), 0u);

  // System init has to come first, because the settlement stores into the arrays it creates.
  // Publishing through the bus also shows that the handlers act on this feeder's state.
  h.env.event_bus.publish(event(EVENT::POST_SYSTEM_INIT));
  EXPECT_TRUE(Access::trading_calendar(*h.feeder));
  h.env.event_bus.publish(event(EVENT::PRE_SETTLEMENT));
  auto trade = std::make_shared<veltra::Trade>();
  h.env.event_bus.publish(veltra::Event{EVENT::TRADE, trade, {}});
  // The portfolio has no positions or accounts and there is no plot store, so those three kinds
  // are left out instead of being sent as empty arrays.
  EXPECT_EQ(kinds(h.take_writes()),
            (std::vector<std::string>{"risk_feeds", "portfolio_feeds", "trade_feeds"}));
}

// ---------------------------------------------------------------------------------------
// One settlement end to end

struct SettlementCase {
  // Becomes the suffix of the test's name, so it must hold only letters, digits and underscores
  // and be unique within the suite.
  const char* name;
  bool benchmark;
};

// Runs the same two-day settlement with and without a benchmark portfolio, which changes the risk
// input and the number of portfolio records.
class FeederSettlement : public ::testing::TestWithParam<SettlementCase> {};

TEST_P(FeederSettlement, SendsRiskThenSnapshotWithExactRecords) {
  FeedHarness h;
  auto portfolio = numbered_portfolio(0);  // daily_returns 10
  portfolio->positions = {{"AAPL", stock("AAPL", 100, 10)}};
  portfolio->accounts = {
      {veltra::DEFAULT_ACCOUNT_TYPE::STOCK, account(veltra::DEFAULT_ACCOUNT_TYPE::STOCK, 1000, 0)}};
  h.env.portfolio = portfolio;
  if (GetParam().benchmark) h.env.benchmark_portfolio = numbered_portfolio(100);
  h.env.plot_store = std::make_shared<veltra::PlotStore>();
  h.env.plot_store->plot("ma", d("2024-01-02"), 1.5);
  h.prepare();

  // The calendar date-time carries 250 microseconds that the trading date-time lacks, so the head
  // shows which of the two is sent and that the fraction survives.
  h.set_day(dt("2024-01-02 15:00:00"), dt("2024-01-02 15:00:00.000250"));
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  const Record head = h.head("2024-01-02 15:00:00.000250");
  // The benchmark is numbered from 100, so its daily return is 100 + 10 = 110. Without a benchmark
  // its array keeps the 0.0 it was created with.
  const double b1 = GetParam().benchmark ? 110.0 : 0.0;

  const auto day1 = h.take_writes();
  // The order is part of the contract: risk first, then the portfolio, plot, position and account
  // records.
  ASSERT_EQ(kinds(day1), (std::vector<std::string>{"risk_feeds", "portfolio_feeds", "plot_feeds",
                                                   "position_feeds", "account_feeds"}));
  // The start date is also the settled day, so one return and one calendar day go in.
  const Record risk1 = risk_record(head, {10.0}, {b1}, 1);
  ASSERT_EQ(risk1.size(), 12u);
  EXPECT_TRUE(veltra::is_null(risk1[3])) << "one return: alpha is NaN and goes as null";
  EXPECT_EQ(show(day1[0].records), show(std::vector<Record>{risk1}));

  // The portfolio's own record comes first, and the benchmark's goes into the same write, told
  // apart by the flag in field 3.
  std::vector<Record> portfolios = {portfolio_record(head, 0, false)};
  if (GetParam().benchmark) portfolios.push_back(portfolio_record(head, 100, true));
  EXPECT_EQ(show(day1[1].records), show(portfolios));
  for (const auto& r : day1[1].records) EXPECT_EQ(r.size(), 15u);

  EXPECT_EQ(show(day1[2].records), show(std::vector<Record>{with(head, {"ma", 1.5})}));
  // A stock lacks the margin and the buy and sell attributes, which gives the eleven nulls between
  // market value 1000 and pnl 100, and the two at the end. With the three head fields that makes
  // 24.
  const Record position = with(
      head, {"AAPL", "CS",   100.0,  10.0,   9.0,    1000.0, Null{}, Null{}, Null{}, Null{}, Null{},
             Null{}, Null{}, Null{}, Null{}, Null{}, Null{}, 100.0,  0.5,    Null{}, Null{}});
  ASSERT_EQ(position.size(), 24u);
  EXPECT_EQ(show(day1[3].records), show(std::vector<Record>{position}));
  // The last field is the margin. It is null although account() set it to 0, because a stock
  // account does not offer margin as an attribute.
  const Record stock_account = with(head, {"STOCK", 1000.0, 3.0, 4.0, 1004.0, Null{}});
  ASSERT_EQ(stock_account.size(), 9u);
  EXPECT_EQ(show(day1[4].records), show(std::vector<Record>{stock_account}));

  // Day 2: the risk covers both days; the returns are stored at position 1.
  portfolio->daily_returns = -0.05;
  // The environment holds the same portfolio objects, so changing the return here is what the next
  // settlement reads.
  if (GetParam().benchmark) h.env.benchmark_portfolio->daily_returns = 0.01;
  const double b2 = GetParam().benchmark ? 0.01 : 0.0;
  h.set_day(dt("2024-01-03 15:00:00"), dt("2024-01-03 15:00:00"));
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  const auto day2 = h.take_writes();
  ASSERT_FALSE(day2.empty());
  // The risk is the first write of the day and is computed from positions 0 and 1, not from the
  // whole five-date array; trailing zeros would otherwise count as returns.
  EXPECT_EQ(show(day2[0].records),
            show(std::vector<Record>{
                risk_record(h.head("2024-01-03 15:00:00"), {10.0, -0.05}, {b1, b2}, 2)}));
  EXPECT_EQ(*Access::daily_returns(*h.feeder), (std::vector<double>{10.0, -0.05, 0, 0, 0}));
  EXPECT_EQ(*Access::benchmark_daily_returns(*h.feeder), (std::vector<double>{b1, b2, 0, 0, 0}));
}

INSTANTIATE_TEST_SUITE_P(Benchmark, FeederSettlement,
                         ::testing::Values(SettlementCase{"with_benchmark", true},
                                           SettlementCase{"without_benchmark", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(FeederSettlementFailure, BeforePostSystemInitFailsAndSendsNothing) {
  FeedHarness h;
  // No prepare() was called, so there are no arrays to store into. The handler must fail before it
  // hands anything to the poster.
  EXPECT_THROW(h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT)), veltra::Error);
  EXPECT_TRUE(h.take_writes().empty());
}

TEST(FeederSettlementFailure, CalendarDateTimeMissingIsSentAsNull) {
  FeedHarness h;
  h.prepare();
  // A missing calendar date-time is not an error: the settlement goes through, and field 2 of its
  // risk and portfolio records is null.
  h.env.calendar_dt = std::nullopt;
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  const auto writes = h.take_writes();
  ASSERT_EQ(writes.size(), 2u);
  for (const auto& w : writes) EXPECT_TRUE(veltra::is_null(w.records.at(0).at(2))) << w.kind;
}

// ---------------------------------------------------------------------------------------
// The calendar search, the day count and the growth of the arrays

struct CalendarCase {
  const char* name;
  // The trading date decides the position in the arrays. The calendar date-time is kept fixed in
  // the test, so the head is the same in each case.
  const char* trading_date;
  std::optional<std::size_t> index;  // nullopt: the store fails
};

class FeederCalendar : public ::testing::TestWithParam<CalendarCase> {};

// The position is that of the first calendar date not before the trading date. Saturday 2024-01-06
// therefore lands at 4, on 2024-01-08, and 2023-12-29 lands at 0. A date after the last entry has
// no position and fails.
TEST_P(FeederCalendar, StoresAtLowerBoundOrFailsBeyondTheCalendar) {
  const CalendarCase& c = GetParam();
  FeedHarness h;
  h.prepare();
  h.env.portfolio->daily_returns = 0.25;
  h.env.benchmark_portfolio = numbered_portfolio(0);
  // Sign and size differ from the portfolio's 0.25, so swapped arrays would be noticed.
  h.env.benchmark_portfolio->daily_returns = -0.125;
  h.set_day(veltra::at_time(d(c.trading_date), 15), dt("2024-01-02 15:00:00"));

  if (!c.index) {
    EXPECT_THROW(h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT)), veltra::IndexError);
    EXPECT_TRUE(h.take_writes().empty());
    // The failure must come before either array is changed and before a write is handed over, so a
    // failed day leaves no trace.
    EXPECT_EQ(*Access::daily_returns(*h.feeder), std::vector<double>(5, 0.0));
    EXPECT_EQ(*Access::benchmark_daily_returns(*h.feeder), std::vector<double>(5, 0.0));
    return;
  }
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  std::vector<double> daily(5, 0.0), benchmark(5, 0.0);
  daily[*c.index] = 0.25;
  benchmark[*c.index] = -0.125;
  EXPECT_EQ(*Access::daily_returns(*h.feeder), daily);
  EXPECT_EQ(*Access::benchmark_daily_returns(*h.feeder), benchmark);
  const auto writes = h.take_writes();
  ASSERT_FALSE(writes.empty());
  // The risk sees positions 0 up to and including the day's: for index 2 that is three values, of
  // which the last is the new return.
  daily.resize(*c.index + 1);
  benchmark.resize(*c.index + 1);
  // The expected count comes from run_days() itself, so this checks that the settlement passes it
  // on; the count as such is tested in FeederRunDays.
  const auto days = veltra_pro::run_days(d("2024-01-02"), d(c.trading_date));
  EXPECT_EQ(show(writes[0].records), show(std::vector<Record>{risk_record(
                                         h.head("2024-01-02 15:00:00"), daily, benchmark, days)}));
}

INSTANTIATE_TEST_SUITE_P(Dates, FeederCalendar,
                         ::testing::Values(CalendarCase{"first_date", "2024-01-02", 0},
                                           CalendarCase{"date_in_calendar", "2024-01-04", 2},
                                           CalendarCase{"weekend_between_two_dates", "2024-01-06",
                                                        4},
                                           CalendarCase{"before_the_first_date", "2023-12-29", 0},
                                           CalendarCase{"after_the_last_date_unchanged_calendar",
                                                        "2024-01-09", std::nullopt}),
                         [](const auto& info) { return std::string(info.param.name); });

// The result is the difference in days plus one, weekends included: 2024-01-05 to 2024-01-08 is 3
// + 1 = 4. The year from 2024-01-02 holds a 29 February, hence 366 + 1 = 367.
TEST(FeederRunDays, CalendarDaysWithBothEndsCounted) {
  const struct {
    const char *start, *day;
    std::int64_t days;
  } cases[] = {{"2024-01-02", "2024-01-02", 1},
               {"2024-01-05", "2024-01-08", 4},  // over a weekend
               {"2023-12-31", "2024-01-01", 2},
               {"2024-02-28", "2024-03-01", 3},  // leap year
               {"2024-01-02", "2025-01-02", 367}};
  for (const auto& c : cases)
    EXPECT_EQ(veltra_pro::run_days(d(c.start), d(c.day)), c.days) << c.start << " " << c.day;
}

// The host may append dates to its calendar during a run. The feeder holds the same calendar
// object, so the next settlement sees them, lengthens both arrays and keeps the returns already
// stored.
TEST(FeederCalendarGrowth, GrownCalendarZeroFillsNewPositionsWithoutCopying) {
  FeedHarness h;
  h.prepare();
  const double returns[] = {0.1, 0.2};
  const char* days[] = {"2024-01-02", "2024-01-03"};
  for (int i = 0; i < 2; ++i) {
    h.env.portfolio->daily_returns = returns[i];
    h.set_day(veltra::at_time(d(days[i]), 15), veltra::at_time(d(days[i]), 15));
    h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  }
  // Drops the writes of the first two days, so that writes[0] below is the risk of the grown day.
  h.take_writes();

  // m = 5 dates grow to n = 8; the day lies at m + 2.
  for (const char* day : {"2024-01-09", "2024-01-10", "2024-01-11"}) h.calendar->push_back(d(day));
  h.env.portfolio->daily_returns = 0.3;
  h.set_day(dt("2024-01-11 15:00:00"), dt("2024-01-11 15:00:00"));
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));

  // Positions 2 to 6 belong to dates that were not settled and stay 0.0; 2024-01-11 is the eighth
  // date, at position 7.
  const std::vector<double> daily = {0.1, 0.2, 0, 0, 0, 0, 0, 0.3};
  EXPECT_EQ(*Access::daily_returns(*h.feeder), daily);
  EXPECT_EQ(*Access::benchmark_daily_returns(*h.feeder), std::vector<double>(8, 0.0));
  const auto writes = h.take_writes();
  ASSERT_FALSE(writes.empty());
  // The arrays hold 8 trading dates, but the day count is 10: 2024-01-02 to 2024-01-11 with both
  // ends counted.
  EXPECT_EQ(show(writes[0].records),
            show(std::vector<Record>{risk_record(h.head("2024-01-11 15:00:00"), daily,
                                                 std::vector<double>(8, 0.0), 10)}));
}

// One added date makes six, but 2024-01-12 lies after the last of them. Growth happens before the
// search fails, so the longer arrays remain, and the message names the date that could not be
// placed.
TEST(FeederCalendarGrowth, CalendarGrownTooLittleStillFails) {
  FeedHarness h;
  h.prepare();
  h.calendar->push_back(d("2024-01-09"));
  h.set_day(dt("2024-01-12 15:00:00"), dt("2024-01-12 15:00:00"));
  try {
    h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
    FAIL() << "no failure";
  } catch (const veltra::IndexError& e) {
    EXPECT_NE(std::string(e.what()).find("2024-01-12"), std::string::npos) << e.what();
  }
  EXPECT_EQ(*Access::daily_returns(*h.feeder),
            std::vector<double>(6, 0.0));  // grown, nothing stored
  EXPECT_TRUE(h.take_writes().empty());
}

// ---------------------------------------------------------------------------------------
// Plot points

TEST(FeederPlot, EachKindOfValueConvertedOrDropped) {
  // `sent` is the number expected on the wire, or nullopt where the point is dropped without
  // failing the settlement. Integers and booleans go out as doubles, texts go through number
  // parsing, and NaN is dropped while infinity is kept.
  const struct {
    const char* series;
    veltra::PlotValue value;
    std::optional<double> sent;
  } cases[] = {
      {"real", 1.5, 1.5},
      {"integer", std::int64_t{3}, 3.0},
      {"true", true, 1.0},
      {"false", false, 0.0},
      {"text", std::string("2.5"), 2.5},
      {"text_with_blanks", std::string(" -2.5e1\n"), -25.0},
      {"text_no_number", std::string("abc"), std::nullopt},
      {"text_number_and_more", std::string("2.5x"), std::nullopt},
      {"empty_text", std::string(""), std::nullopt},
      {"null", Null{}, std::nullopt},
      {"container", veltra::Container{}, std::nullopt},
      {"nan", nan, std::nullopt},
      {"infinity", inf, inf},
  };
  FeedHarness h;
  h.env.plot_store = std::make_shared<veltra::PlotStore>();
  auto& store = *h.env.plot_store;
  // The expected records below follow the order of the cases, so the series must come out in the
  // order in which they were first plotted.
  for (const auto& c : cases) store.plot(c.series, d("2024-01-03"), c.value);
  store.plot("yesterday_only", d("2024-01-02"), 1.0);
  store.plot("tomorrow_only", d("2024-01-04"), 1.0);
  store.plot("real", d("2024-01-02"), 99.0);  // another date of a sent series
  h.prepare();
  // Points follow the trading date; field 2 the calendar date-time, here the next day.
  h.set_day(dt("2024-01-03 15:00:00"), dt("2024-01-04 00:30:00"));
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));

  std::vector<Record> expected;
  // The head carries 2024-01-04 although the points belong to 2024-01-03, which shows that the two
  // dates are taken from different clocks of the environment.
  for (const auto& c : cases)
    if (c.sent) expected.push_back(with(h.head("2024-01-04 00:30:00"), {c.series, *c.sent}));
  EXPECT_EQ(show(only(h.take_writes(), "plot_feeds").records), show(expected));
}

// Two different reasons lead to the same result: no store at all, and a store whose one point lies
// on 2024-01-05 while the trading date is 2024-01-02. In both the write is left out, not sent
// empty.
TEST(FeederPlot, NoPlotStoreOrNoPointTodayGivesNoPlotWrite) {
  FeedHarness h;
  h.prepare();
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));  // no plot store
  EXPECT_EQ(kinds(h.take_writes()), (std::vector<std::string>{"risk_feeds", "portfolio_feeds"}));

  h.env.plot_store = std::make_shared<veltra::PlotStore>();
  h.env.plot_store->plot("ma", d("2024-01-05"), 1.0);
  h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
  EXPECT_EQ(kinds(h.take_writes()), (std::vector<std::string>{"risk_feeds", "portfolio_feeds"}));
}

TEST(FeederParseFloat, ReadsTextAsPythonFloatDoes) {
  // Blanks around the number are ignored, and an underscore counts only between two digits. Values
  // too large become infinity and values too small 0.0. Hexadecimal, a NaN with a payload and
  // leftover characters are rejected with nullopt.
  const struct {
    const char* text;
    std::optional<double> value;
  } cases[] = {
      {"2.5", 2.5},
      {"  2.5\t\n", 2.5},
      {"+1e5", 1e5},
      {"-.5", -0.5},
      {"5.", 5.0},
      {"1_000.5", 1000.5},
      {"1e1_0", 1e10},
      {"INF", inf},
      {"-Infinity", -inf},
      {"1e400", inf},
      {"1e-400", 0.0},
      {"0", 0.0},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"abc", std::nullopt},
      {"1e", std::nullopt},
      {"0x10", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"2.5 3", std::nullopt},
      {"--1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = veltra_pro::parse_float(c.text);
    // Stops the test on a mismatch, so the values are compared only when both or neither exist.
    ASSERT_EQ(got.has_value(), c.value.has_value()) << "'" << c.text << "'";
    if (got) {
      EXPECT_EQ(*got, *c.value) << "'" << c.text << "'";
    }
  }
  // NaN is tested apart from the table because it does not compare equal to itself.
  const auto n = veltra_pro::parse_float(" nan ");
  ASSERT_TRUE(n);
  EXPECT_TRUE(std::isnan(*n));
}

// ---------------------------------------------------------------------------------------
// Positions and accounts

TEST(FeederPositions, OptionalAttributesAbsentGiveNullInExactlyThoseFields) {
  FeedHarness h;
  // Offers a few attributes of mixed kinds and no price. The quantity is an integer and has to
  // arrive as one, without conversion to double.
  auto custom = std::make_shared<veltra::DictObject>(
      "CustomPosition", std::vector<std::pair<std::string, Value>>{{"type", std::string("OPTION")},
                                                                   {"quantity", std::int64_t{4}},
                                                                   {"margin", 8.0},
                                                                   {"sell_quantity", 1.0}});
  h.env.portfolio->positions = {
      {"AAPL", stock("AAPL", 100, 10)},
      {"IF2401", future("IF2401", 2, 1, 3000)},
      {"OPT1", custom},  // between two stocks: what one class lacks says nothing of another
      {"OPT2", std::make_shared<veltra::DictObject>(  // same class as OPT1, other attributes
                   "CustomPosition",
                   std::vector<std::pair<std::string, Value>>{{"type", std::string("OPTION")},
                                                              {"last_price", 2.0}})},
      {"TSLA", stock("TSLA", 5, 200)},
  };
  h.env.portfolio->accounts = {
      {veltra::DEFAULT_ACCOUNT_TYPE::STOCK, account(veltra::DEFAULT_ACCOUNT_TYPE::STOCK, 1000, 0)},
      {veltra::DEFAULT_ACCOUNT_TYPE::FUTURE,
       account(veltra::DEFAULT_ACCOUNT_TYPE::FUTURE, 2000, 55)},
  };
  h.prepare();
  for (int day = 0; day < 2; ++day) {  // the second day reads again what the first learnt
    h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
    const auto writes = h.take_writes();
    const Record head = h.head("2024-01-02 15:00:00");
    const Value n = Null{};
    // The records follow the order of the portfolio's positions. The future has no avg_price and
    // so a null there, while its 30, 6 and 2 are sums over both sides. OPT1 and OPT2 share a class
    // name, yet OPT1 fills quantity, margin and sell quantity and OPT2 the last price, so absence
    // has to be decided for each object.
    const std::vector<Record> positions = {
        with(head, {"AAPL", "CS", 100.0, 10.0, 9.0, 1000.0, n,     n,   n, n, n,
                    n,      n,    n,     n,    n,   n,      100.0, 0.5, n, n}),
        with(head, {"IF2401", "FUTURE", 1.0, 3000.0, n,      3000.0, 30.0, 4.0, 20.0, 2.0, 2998.0,
                    2.0,      10.0,     1.0, 3002.0, 6000.0, 3000.0, 6.0,  2.0, 1.25, 0.75}),
        with(head,
             {"OPT1", "OPTION", std::int64_t{4}, n, n, n, 8.0, n, n, n, n, n, n, 1.0, n, n, n, n, n,
              n,      n}),
        with(head, {"OPT2", "OPTION", n, 2.0, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n, n}),
        with(head, {"TSLA", "CS", 5.0, 200.0, 199.0, 1000.0, n,   n,   n, n, n,
                    n,      n,    n,   n,     n,     n,      5.0, 0.5, n, n}),
    };
    EXPECT_EQ(show(only(writes, "position_feeds").records), show(positions)) << "day " << day;
    // The margin is sent for the future account (55) and null for the stock account, though both
    // Account objects have the field.
    const std::vector<Record> accounts = {
        with(head, {"STOCK", 1000.0, 3.0, 4.0, 1004.0, n}),
        with(head, {"FUTURE", 2000.0, 3.0, 4.0, 2004.0, 55.0}),
    };
    EXPECT_EQ(show(only(writes, "account_feeds").records), show(accounts)) << "day " << day;
  }
}

// The host's own classes are read through their typed snapshots, other objects by name:
// both give the same records. Each host object here has a distinct value in every field
// (NaN in some), and its mirror is a DictObject holding exactly what try_attr() gives.
std::shared_ptr<veltra::DictObject> mirror(const veltra::AttrObject& object) {
  // A record attribute missing from this list would be absent from the mirrors, and the comparison
  // with the typed objects would then differ or fail. Add new ones here.
  static constexpr const char* names[] = {"type",
                                          "order_book_id",
                                          "quantity",
                                          "last_price",
                                          "avg_price",
                                          "market_value",
                                          "margin",
                                          "buy_pnl",
                                          "buy_margin",
                                          "buy_quantity",
                                          "buy_avg_open_price",
                                          "sell_pnl",
                                          "sell_margin",
                                          "sell_quantity",
                                          "sell_avg_open_price",
                                          "buy_market_value",
                                          "sell_market_value",
                                          "pnl",
                                          "transaction_cost",
                                          "buy_transaction_cost",
                                          "sell_transaction_cost",
                                          "cash",
                                          "total_value",
                                          "order_id",
                                          "exec_id",
                                          "side",
                                          "position_effect",
                                          "last_quantity",
                                          "commission",
                                          "tax"};
  auto out = std::make_shared<veltra::DictObject>(object.type_name());
  for (const char* name : names) {
    Value v;
    // An attribute the object does not offer is left out of the mirror, not stored as null,
    // because reading an absent attribute is the path to be compared.
    if (object.try_attr(name, v)) out->set(name, v);
  }
  return out;
}

TEST(FeederSnapshots, HostClassesGiveTheRecordsTheirAttributesGive) {
  double next = 1;
  // The counter is shared by all calls, so no two filled fields have the same value and a mixed-up
  // field shows. Dividing by 8 gives 0.125, 0.25, 0.375 and so on, which are exact in binary.
  auto fill = [&next](std::initializer_list<double*> fields) {
    for (double* f : fields) *f = next++ / 8;
  };
  auto stock_pos = std::make_shared<veltra::StockPosition>();
  stock_pos->order_book_id = "AAPL";
  fill({&stock_pos->quantity, &stock_pos->last_price, &stock_pos->avg_price,
        &stock_pos->market_value, &stock_pos->pnl, &stock_pos->transaction_cost});
  // Set after fill(), which would otherwise overwrite it. NaN in a present attribute is a
  // different case from an absent one, and both paths must treat it alike.
  stock_pos->avg_price = nan;
  auto future_pos = std::make_shared<veltra::FuturePosition>();
  future_pos->order_book_id = "IF2401";
  auto& f = *future_pos;
  fill({&f.last_price, &f.buy_quantity, &f.buy_avg_open_price, &f.buy_margin, &f.buy_pnl,
        &f.buy_market_value, &f.buy_transaction_cost, &f.sell_quantity, &f.sell_avg_open_price,
        &f.sell_margin, &f.sell_pnl, &f.sell_market_value, &f.sell_transaction_cost, &f.quantity,
        &f.market_value, &f.margin, &f.pnl, &f.transaction_cost});
  f.sell_pnl = nan;
  std::vector<std::shared_ptr<veltra::Account>> accounts;
  for (const auto type :
       {veltra::DEFAULT_ACCOUNT_TYPE::STOCK, veltra::DEFAULT_ACCOUNT_TYPE::FUTURE}) {
    auto a = std::make_shared<veltra::Account>();
    a->type = type;
    fill({&a->cash, &a->transaction_cost, &a->market_value, &a->total_value, &a->margin});
    accounts.push_back(a);  // the stock account's margin is set but not an attribute
  }
  std::vector<std::shared_ptr<veltra::Trade>> trades;
  // The two trades take opposite sides and effects, and each has its NaN in a different field, so
  // both enum texts and both nullable fields are covered.
  for (const bool sell : {false, true}) {
    auto t = std::make_shared<veltra::Trade>();
    t->order_book_id = sell ? "IF2401" : "AAPL";
    t->order_id = sell ? 31 : 32;
    t->exec_id = sell ? 41 : 42;
    t->side = sell ? veltra::SIDE::SELL : veltra::SIDE::BUY;
    t->position_effect = sell ? veltra::POSITION_EFFECT::CLOSE : veltra::POSITION_EFFECT::OPEN;
    fill({&t->transaction_cost, &t->last_quantity, &t->last_price, &t->commission, &t->tax});
    (sell ? t->commission : t->tax) = nan;  // sent as null
    trades.push_back(t);
  }

  // Runs one settlement and both trades in a fresh harness, with either the typed objects or their
  // mirrors. Risk and portfolio writes are left out because they are not made from the objects
  // under comparison.
  auto day = [&](bool mirrored) {
    auto as = [mirrored](const std::shared_ptr<const veltra::AttrObject>& o) {
      return mirrored ? mirror(*o) : o;
    };
    FeedHarness h;
    h.env.portfolio->positions = {{"AAPL", as(stock_pos)}, {"IF2401", as(future_pos)}};
    h.env.portfolio->accounts = {{veltra::DEFAULT_ACCOUNT_TYPE::STOCK, as(accounts[0])},
                                 {veltra::DEFAULT_ACCOUNT_TYPE::FUTURE, as(accounts[1])}};
    h.prepare();
    h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT));
    // The handler is called directly, so no registration on the event bus is needed.
    for (const auto& t : trades) h.feeder->_on_trade(veltra::Event{EVENT::TRADE, as(t), {}});
    std::vector<std::string> out;
    for (const auto& w : h.take_writes())
      if (w.kind != "risk_feeds" && w.kind != "portfolio_feeds")
        out.push_back(w.kind + " " + show(w.records));
    return out;
  };
  const auto typed = day(false), by_name = day(true);
  // Guards the comparison: two empty results would be equal too.
  ASSERT_EQ(typed.size(), 4u);  // positions, accounts, two trades
  EXPECT_EQ(typed, by_name);
}

// An attribute read that fails for another reason than absence is not absorbed.
class FailingPosition : public veltra::AttrObject {
 public:
  const char* type_name() const override { return "FailingPosition"; }
  // The type can be read, so the feeder gets as far as the optional attributes. AttributeError
  // means absent and becomes null; the ValueError for the margin means that the read itself went
  // wrong and must reach the caller.
  Value attr(std::string_view name) const override {
    if (name == "type") return std::string("CS");
    if (name == "margin") throw veltra::ValueError("margin cannot be computed");
    throw veltra::AttributeError(type_name(), std::string(name));
  }
};

TEST(FeederPositions, OptionalReadFailingOtherwisePropagates) {
  FeedHarness h;
  h.env.portfolio->positions = {{"X", std::make_shared<FailingPosition>()}};
  h.prepare();
  EXPECT_THROW(h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT)), veltra::ValueError);
  // Risk and portfolio records are handed over before the positions are read, so they are sent
  // even though the settlement ends in an exception.
  EXPECT_EQ(kinds(h.take_writes()), (std::vector<std::string>{"risk_feeds", "portfolio_feeds"}));
}

TEST(FeederPositions, PositionWithoutTypeFailsAfterPortfolioAndPlotWereHandedOver) {
  FeedHarness h;
  h.env.plot_store = std::make_shared<veltra::PlotStore>();
  h.env.plot_store->plot("ma", d("2024-01-02"), 1.0);
  // The first position is complete and the second lacks its type, which is required. No position
  // write appears at all, so the records are handed over together after the last one has been
  // built, and the accounts that follow are not reached.
  h.env.portfolio->positions = {
      {"AAPL", stock("AAPL", 1, 1)},
      {"ODD", std::make_shared<veltra::DictObject>(
                  "OddPosition", std::vector<std::pair<std::string, Value>>{{"quantity", 1.0}})}};
  h.env.portfolio->accounts = {
      {veltra::DEFAULT_ACCOUNT_TYPE::STOCK, account(veltra::DEFAULT_ACCOUNT_TYPE::STOCK, 1, 0)}};
  h.prepare();
  EXPECT_THROW(h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT)), veltra::AttributeError);
  EXPECT_EQ(kinds(h.take_writes()),
            (std::vector<std::string>{"risk_feeds", "portfolio_feeds", "plot_feeds"}));
}

TEST(FeederPositions, AccountWithoutRequiredValueFails) {
  FeedHarness h;
  // The account offers cash and nothing else. Unlike the margin, the other values of an account
  // are required, so their absence raises an error instead of giving null.
  h.env.portfolio->accounts = {
      {veltra::DEFAULT_ACCOUNT_TYPE::STOCK,
       std::make_shared<veltra::DictObject>(
           "Account", std::vector<std::pair<std::string, Value>>{{"cash", 1.0}})}};
  h.prepare();
  EXPECT_THROW(h.feeder->_on_pre_settlement(event(EVENT::PRE_SETTLEMENT)), veltra::AttributeError);
  EXPECT_EQ(kinds(h.take_writes()), (std::vector<std::string>{"risk_feeds", "portfolio_feeds"}));
}

// ---------------------------------------------------------------------------------------
// Trades and log lines

TEST(FeederTrade, RecordsInEventOrderNanCommissionAndTaxAsNull) {
  FeedHarness h;
  h.feeder->register_event();
  // Side and position effect keep the defaults of a new Trade, which the expected record shows as
  // BUY and OPEN.
  auto buy = std::make_shared<veltra::Trade>();
  buy->order_book_id = "AAPL";
  buy->order_id = 11;
  buy->exec_id = 21;
  buy->transaction_cost = 5;
  buy->last_quantity = 100;
  buy->last_price = 10.5;
  buy->commission = nan;
  buy->tax = nan;
  auto sell = std::make_shared<veltra::Trade>();
  sell->order_book_id = "IF2401";
  sell->order_id = 12;
  sell->exec_id = 22;
  sell->side = veltra::SIDE::SELL;
  sell->position_effect = veltra::POSITION_EFFECT::CLOSE;
  // NaN is turned into null for commission and tax only. Transaction cost and last price go out as
  // NaN, which this trade checks with both fields.
  sell->transaction_cost = nan;
  sell->last_quantity = 0;  // no filter: a zero fill is sent too
  sell->last_price = nan;
  sell->commission = 1.5;
  sell->tax = 0;
  h.env.event_bus.publish(veltra::Event{EVENT::TRADE, buy, {}});
  // Moves the calendar date-time between the two events. The records must carry different times,
  // so the time is taken when the trade arrives.
  h.set_day(dt("2024-01-02 15:00:00"), dt("2024-01-02 14:59:59.999999"));
  h.env.event_bus.publish(veltra::Event{EVENT::TRADE, sell, {}});

  const auto writes = h.take_writes();
  // One write for each trade, in the order in which they were published.
  ASSERT_EQ(kinds(writes), (std::vector<std::string>{"trade_feeds", "trade_feeds"}));
  EXPECT_EQ(show(writes[0].records),
            show(std::vector<Record>{with(h.head("2024-01-02 15:00:00"),
                                          {"AAPL", std::int64_t{11}, "BUY", "OPEN",
                                           std::int64_t{21}, 5.0, 100.0, 10.5, Null{}, Null{}})}));
  EXPECT_EQ(show(writes[1].records),
            show(std::vector<Record>{with(h.head("2024-01-02 14:59:59.999999"),
                                          {"IF2401", std::int64_t{12}, "SELL", "CLOSE",
                                           std::int64_t{22}, nan, 0.0, nan, 1.5, 0.0})}));
  // Three head fields and ten of the trade.
  EXPECT_EQ(writes[0].records[0].size(), 13u);
}

TEST(FeederTrade, EventWithoutTradeFails) {
  FeedHarness h;
  // The event has a null payload, so the handler must raise an error before it makes a record.
  EXPECT_THROW(h.feeder->_on_trade(event(EVENT::TRADE)), veltra::Error);
  EXPECT_TRUE(h.take_writes().empty());
}

TEST(FeederSendLog, EachKindOfDateTimeAndText) {
  // field2 is the expected date-time text: a fraction is shown if there is one, a text passes
  // unchanged, and null becomes the word "None" and not a JSON null. An empty log text is still a
  // line and is sent.
  const struct {
    const char* name;
    veltra_pro::LogTime datetime;
    std::optional<std::string> text;
    std::int64_t tag;
    Value field2;
  } cases[] = {
      {"date_time", dt("2024-01-02 15:00:00"), "hello", 0, "2024-01-02 15:00:00"},
      {"microseconds", dt("2024-01-02 15:00:00.000123"), "hello", 0, "2024-01-02 15:00:00.000123"},
      {"text", std::string("yesterday noon"), "x", 1, "yesterday noon"},
      {"null", Null{}, "x", 0, "None"},
      {"empty_text", dt("2024-01-02 09:30:05"), "", 0, "2024-01-02 09:30:05"},
      {"non_ascii_text", Null{}, "\xe6\x97\xa5 \xc3\xa9", 0, "None"},
  };
  FeedHarness h;
  for (const auto& c : cases) {
    h.feeder->send_log(c.datetime, c.text, c.tag);
    const auto writes = h.take_writes();
    ASSERT_EQ(kinds(writes), std::vector<std::string>{"log_feeds"}) << c.name;
    // A log record has five fields: both run ids, the date-time given to send_log(), the text and
    // the tag. The head helper is not used, because the time comes from the caller and not from
    // the environment.
    EXPECT_EQ(show(writes[0].records),
              show(std::vector<Record>{
                  Record{std::int64_t{7}, std::string("bt-42"), c.field2, *c.text, c.tag}}))
        << c.name;
  }
}

TEST(FeederSendLog, NullTextTouchesNeitherRunContextNorPoster) {
  FeedHarness h;
  auto& slot = veltra_pro::RunContextTestAccess::feeds_writer(*h.run_context);
  // Moving the poster out leaves the context's slot empty, so a send is bound to show up as an
  // exception.
  auto poster = std::move(slot);  // a send would fail now
  EXPECT_NO_THROW(h.feeder->send_log(dt("2024-01-02 15:00:00"), std::nullopt, 0));
  // Confirms the premise: with a text the same call does need the poster and fails, so the silence
  // of the null text above means that nothing was attempted.
  EXPECT_THROW(h.feeder->send_log(Null{}, std::string("x"), 0), veltra::Error);
  // The poster has to be back before take_writes(), which flushes it through the run context.
  slot = std::move(poster);
  EXPECT_TRUE(h.take_writes().empty());
}

}  // namespace
