// The host layer as the plug-in relies on it: date-time text, config paths, the event
// bus, attribute reads, the calendar search and the plot store.
#include <gtest/gtest.h>

#include <chrono>

#include "veltra/calendar.hpp"
#include "veltra/config.hpp"
#include "veltra/environment.hpp"
#include "veltra/errors.hpp"
#include "veltra/events.hpp"
#include "veltra/objects.hpp"
#include "veltra/plot_store.hpp"
#include "veltra/time.hpp"

using namespace veltra;
using namespace std::chrono;

// Checks the host library's building blocks one at a time, mostly on small objects built inside
// the test. Text and config tests go from input to parsed value and expect typed errors on bad
// input. The event bus, calendar and plot store tests fill a container and then check order,
// growth or replacement. The Environment test depends on process-wide state: it expects no current
// instance at its start, so an Environment left alive by earlier code would fail it.
TEST(DateTimeText, MicrosecondsOnlyWhenNotZero) {
  const Date d = parse_date("2017-03-05");
  struct Case {
    DateTime dt;
    const char* text;
  } cases[] = {
      {at_time(d, 9, 30, 7), "2017-03-05 09:30:07"},
      {at_time(d, 0, 0, 0), "2017-03-05 00:00:00"},
      {at_time(d, 23, 59, 59) + microseconds{1}, "2017-03-05 23:59:59.000001"},
      {at_time(d, 15) + microseconds{250000}, "2017-03-05 15:00:00.250000"},
      {at_time(parse_date("0999-01-02"), 1, 2, 3), "0999-01-02 01:02:03"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_text(c.dt), c.text);
    EXPECT_EQ(parse_datetime(c.text), c.dt) << c.text;
  }
  EXPECT_EQ(to_text(d), "2017-03-05");
}

TEST(DateTimeText, RejectsMalformedText) {
  // Covers both wrong shape and wrong value: "2017-02-30" has the right form but names no real
  // day, and "2017-03-05x" shows that trailing characters are not ignored.
  for (const char* bad : {"2017-3-05", "2017-02-30", "20170305", "2017-03-05x", ""})
    EXPECT_THROW(parse_date(bad), ValueError) << bad;
  // A bare date is refused here although parse_date takes it. Hour 24, a one-digit fraction and a
  // "T" separator are refused as well.
  for (const char* bad :
       {"2017-03-05", "2017-03-05 24:00:00", "2017-03-05 10:00:00.5", "2017-03-05T10:00:00"})
    EXPECT_THROW(parse_datetime(bad), ValueError) << bad;
}

TEST(DateTimeText, StrftimePattern) {
  const DateTime dt = at_time(parse_date("2018-01-01"), 4, 5, 6) + microseconds{7};
  // The 7 microseconds do not show up, because the pattern alone decides what is printed, unlike
  // to_text, which adds them when they are not zero.
  EXPECT_EQ(format_datetime(dt, "%Y-%m-%d %H:%M:%S"), "2018-01-01 04:05:06");
  EXPECT_EQ(format_datetime(dt, "%a %j"), "Mon 001");
}

TEST(Config, PathsTablesAndGivenKeys) {
  ConfigTable config;
  // Creates the missing parent "mod" on the way; set() below does not do this for its path.
  config.ensure_table("mod.tolvane_data");
  config.ensure_table("base.accounts");
  config.set("base.start_date", parse_date("2017-01-03"));
  config.set("base.accounts.STOCK", std::int64_t{100000});
  config.set("base.benchmark", Null{});
  config.set("mod.tolvane_data.dalvex_client_port", std::int64_t{8888});

  EXPECT_EQ(config.get_date("base.start_date"), parse_date("2017-01-03"));
  // Stored as an integer but read as a double: get_number converts.
  EXPECT_EQ(config.get_number("base.accounts.STOCK"), 100000.0);
  EXPECT_TRUE(config.given("base.accounts.STOCK"));
  EXPECT_FALSE(config.given("base.accounts.FUTURE"));  // absent
  EXPECT_FALSE(config.given("base.benchmark"));        // null
  // A null leaf is still present, so find() returns it while given() reports false. Code that must
  // tell null from absent needs find().
  EXPECT_NE(config.find("base.benchmark"), nullptr);
  EXPECT_EQ(config.find("base.accounts"), nullptr);  // a table, not a leaf
  ASSERT_NE(config.find_table("base.accounts"), nullptr);
  EXPECT_EQ(config.find_table("base.accounts")->keys(), std::vector<std::string>{"STOCK"});
  EXPECT_EQ(config.find_table("nope.deeper"), nullptr);

  // Overwrite keeps the position; insertion order is kept.
  config.set("base.accounts.FUTURE", 5.5);
  config.set("base.accounts.STOCK", std::int64_t{1});
  EXPECT_EQ(config.find_table("base.accounts")->keys(),
            (std::vector<std::string>{"STOCK", "FUTURE"}));
}

TEST(Config, LeafOnlyInsideExistingTable) {
  ConfigTable config;
  config.ensure_table("mod");
  try {
    // Only "mod" exists, so the direct parent "mod.tolvane_data" is missing and the error has to
    // name it.
    config.set("mod.tolvane_data.dalvex_client_addr", std::string("x"));
    FAIL() << "set without a parent table must fail";
  } catch (const ConfigError& e) {
    EXPECT_NE(std::string(e.what()).find("mod.tolvane_data"), std::string::npos) << e.what();
  }
  // The refused set() must leave nothing behind, not even an empty parent table.
  EXPECT_EQ(config.find_table("mod.tolvane_data"), nullptr);
}

TEST(Config, TypedReadsNameThePath) {
  ConfigTable config;
  config.ensure_table("base");
  config.set("base.frequency", std::int64_t{1});
  // Month 13 cannot be parsed. The helper below catches only ConfigError, so the date failure has
  // to arrive as that type with the path in its text.
  config.set("base.end_date", std::string("2017-13-01"));
  const auto message = [&](auto read) {
    try {
      read();
    } catch (const ConfigError& e) {
      return std::string(e.what());
    }
    // Reached only when the read did not throw; this text contains no path, so the find() checks
    // then fail.
    return std::string("no error");
  };
  EXPECT_NE(message([&] { config.get_string("base.frequency"); }).find("base.frequency"),
            std::string::npos);
  EXPECT_NE(message([&] { config.get_date("base.end_date"); }).find("base.end_date"),
            std::string::npos);
  EXPECT_NE(message([&] { config.at("base.missing"); }).find("base.missing"), std::string::npos);
}

TEST(Config, CopyIsDeep) {
  ConfigTable a;
  a.ensure_table("x.y");
  a.set("x.y.z", std::int64_t{1});
  // Copied while the nested table already holds a value; if the copy shared "x.y", the write
  // through b would also change a.
  ConfigTable b = a;
  b.set("x.y.z", std::int64_t{2});
  EXPECT_EQ(std::get<std::int64_t>(a.at("x.y.z")), 1);
  EXPECT_EQ(std::get<std::int64_t>(b.at("x.y.z")), 2);
}

TEST(EventBus, ListenersInOrderPerKindAndFailuresPropagate) {
  EventBus bus;
  std::vector<std::string> calls;
  bus.add_listener(EVENT::TRADE, [&](const Event&) { calls.push_back("trade1"); });
  bus.add_listener(EVENT::PRE_SETTLEMENT, [&](const Event&) { calls.push_back("settle"); });
  bus.add_listener(EVENT::TRADE, [&](const Event& e) {
    // Dereferences the trade, which is null in the settlement event below, so this listener relies
    // on being called for its own kind only.
    calls.push_back("trade2:" + std::get<std::string>(e.trade->attr("order_book_id")));
  });
  auto trade = std::make_shared<Trade>();
  trade->order_book_id = "AAPL";
  bus.publish(Event{EVENT::TRADE, trade, {}});
  bus.publish(Event{EVENT::PRE_SETTLEMENT, nullptr, {}});
  EXPECT_EQ(calls, (std::vector<std::string>{"trade1", "trade2:AAPL", "settle"}));
  EXPECT_EQ(bus.listener_count(EVENT::TRADE), 2u);

  bus.add_listener(EVENT::POST_SYSTEM_INIT, [](const Event&) { throw Error("boom"); });
  bus.add_listener(EVENT::POST_SYSTEM_INIT, [&](const Event&) { calls.push_back("after"); });
  // The first listener's exception leaves publish() and ends the dispatch, so "after" is never
  // recorded and the last entry stays "settle".
  EXPECT_THROW(bus.publish(Event{EVENT::POST_SYSTEM_INIT, nullptr, {}}), Error);
  EXPECT_EQ(calls.back(), "settle");
}

TEST(EventBus, ListenerAddedDuringDispatchIsSafe) {
  EventBus bus;
  int seen = 0;
  bus.add_listener(EVENT::BAR, [&](const Event&) {
    // A hundred additions would make a vector-like store move its elements while this listener is
    // still running, so dispatch must not depend on references into that store.
    for (int i = 0; i < 100; ++i) bus.add_listener(EVENT::SETTLEMENT, [](const Event&) {});
    ++seen;
  });
  bus.publish(Event{EVENT::BAR, nullptr, {}});
  EXPECT_EQ(seen, 1);
  EXPECT_EQ(bus.listener_count(EVENT::SETTLEMENT), 100u);
}

TEST(Objects, AttributesAndMissingOnes) {
  StockPosition stock;
  stock.order_book_id = "AAPL";
  stock.quantity = 100;
  FuturePosition future;
  future.buy_quantity = 2;
  Account stock_account, future_account;
  future_account.type = DEFAULT_ACCOUNT_TYPE::FUTURE;
  future_account.margin = 1234.5;
  Trade trade;
  trade.side = SIDE::SELL;

  EXPECT_EQ(std::get<std::string>(stock.attr("type")), "CS");
  EXPECT_EQ(std::get<double>(stock.attr("quantity")), 100.0);
  EXPECT_EQ(std::get<std::string>(future.attr("type")), "FUTURE");
  EXPECT_EQ(std::get<double>(future.attr("buy_quantity")), 2.0);
  EXPECT_EQ(std::get<double>(future_account.attr("margin")), 1234.5);
  EXPECT_EQ(std::get<std::string>(trade.attr("side")), "SELL");
  EXPECT_EQ(std::get<std::string>(trade.attr("position_effect")), "OPEN");

  struct Missing {
    // Held by reference, so the objects above must outlive this table; copying into the base type
    // would slice them.
    const AttrObject& object;
    const char* name;
  } missing[] = {{stock, "buy_pnl"},
                 {stock, "margin"},
                 {future, "avg_price"},
                 {stock_account, "margin"},
                 {trade, "nope"}};
  for (const auto& m : missing) {
    try {
      m.object.attr(m.name);
      // Records the failure without leaving the test, so the remaining rows are still checked.
      ADD_FAILURE() << m.name;
    } catch (const AttributeError& e) {
      EXPECT_NE(std::string(e.what()).find(m.name), std::string::npos);
    }
  }

  // try_attr: the non-throwing read gives false exactly where attr() throws.
  Value v;
  EXPECT_FALSE(stock.try_attr("buy_pnl", v));
  EXPECT_FALSE(stock_account.try_attr("margin", v));
  ASSERT_TRUE(future_account.try_attr("margin", v));
  EXPECT_EQ(std::get<double>(v), 1234.5);

  DictObject dict("Position", {{"type", std::string("CS")}, {"quantity", std::int64_t{3}}});
  EXPECT_FALSE(dict.try_attr("margin", v));
  // The dictionary hands back the integer it was given, whereas StockPosition gives its quantity
  // as a double; std::get has to name the right type for each.
  EXPECT_EQ(std::get<std::int64_t>(dict.attr("quantity")), 3);
  dict.erase("type");
  EXPECT_THROW(dict.attr("type"), AttributeError);
}

TEST(Calendar, LowerBoundAndGrowth) {
  auto cal = std::make_shared<TradingCalendar>(std::vector<Date>{
      parse_date("2017-01-03"), parse_date("2017-01-04"), parse_date("2017-01-06")});
  struct Case {
    const char* date;
    std::size_t index;
  } cases[] = {{"2017-01-02", 0}, {"2017-01-03", 0}, {"2017-01-04", 1},
               {"2017-01-05", 2}, {"2017-01-06", 2}, {"2017-01-09", 3}};
  // The index is that of the first trading day not before the date. 2017-01-05 is no trading day
  // and gives 2, the place of 2017-01-06; 2017-01-09 lies past the end and gives 3, the size,
  // which is not a valid element.
  for (const auto& c : cases) EXPECT_EQ(cal->lower_bound(parse_date(c.date)), c.index) << c.date;

  // Shared: a holder of the same calendar sees it grow.
  ConfigTable config;
  config.ensure_table("base");
  config.set("base.trading_calendar", cal);
  cal->push_back(parse_date("2017-01-09"));
  EXPECT_EQ(std::get<std::shared_ptr<TradingCalendar>>(config.at("base.trading_calendar"))->size(),
            4u);
  // A date equal to the last one is refused too, so dates stay strictly ascending, which the
  // search depends on.
  EXPECT_THROW(cal->push_back(parse_date("2017-01-09")), ValueError);
  EXPECT_THROW(TradingCalendar({parse_date("2017-01-04"), parse_date("2017-01-03")}), ValueError);
}

TEST(PlotStore, SeriesInFirstPlotOrderLaterPointWins) {
  PlotStore store;
  const Date d1 = parse_date("2017-01-03"), d2 = parse_date("2017-01-04");
  store.plot("b", d1, 1.0);
  store.plot("a", d1, std::int64_t{2});
  // Same series and same day as the first call: the string replaces 1.0, so a point may change its
  // type as well as its value, while "b" keeps its place ahead of "a".
  store.plot("b", d1, std::string("3"));
  store.plot("b", d2, Container{});
  const auto& plots = store.get_plots();
  ASSERT_EQ(plots.size(), 2u);
  EXPECT_EQ(plots[0].first, "b");
  EXPECT_EQ(std::get<std::string>(plots[0].second.at(d1)), "3");
  EXPECT_TRUE(std::holds_alternative<Container>(plots[0].second.at(d2)));
  EXPECT_EQ(plots[1].first, "a");
}

TEST(Environment, CurrentInstanceAndCalendarDt) {
  // The inner scope matters: constructing an Environment makes it current, and its destruction
  // must clear the pointer again.
  EXPECT_EQ(Environment::get_instance(), nullptr);
  {
    Environment env;
    EXPECT_EQ(Environment::get_instance(), &env);
    EXPECT_FALSE(env.calendar_dt.load().has_value());
    const DateTime dt = at_time(parse_date("2017-01-03"), 15);
    env.calendar_dt = dt;
    EXPECT_EQ(env.calendar_dt.load(), dt);
    env.calendar_dt = std::nullopt;
    EXPECT_FALSE(env.calendar_dt.load().has_value());
  }
  EXPECT_EQ(Environment::get_instance(), nullptr);
}

TEST(Errors, ExceptionText) {
  EXPECT_EQ(exception_text(std::make_exception_ptr(Error("bad thing"))), "bad thing");
  // An int carries no message to read, so a fixed text stands in; a null pointer, meaning no
  // exception, gives "None".
  EXPECT_EQ(exception_text(std::make_exception_ptr(42)), "unknown exception");
  EXPECT_EQ(exception_text(nullptr), "None");
}
