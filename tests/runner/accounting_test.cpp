// The accounting arithmetic on a scenario checked by hand: a stock bought, marked and
// partly sold; a future opened long and short and closed; costs, margin and the daily roll.

#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "accounting.hpp"
#include "veltra/errors.hpp"

namespace {

using namespace veltra;
using namespace veltra::runner;

// Goes through sys_days to get the count of days since the epoch that Date is built from. The
// calendar date itself is not validated.
Date day(int y, unsigned m, unsigned d) {
  return Date{
      std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d}}
          .time_since_epoch()};
}

// Absolute tolerance for amounts such as 94782.2, which have no exact binary form; some portfolio
// sums below use the wider 1e-6.
constexpr double eps = 1e-9;

TEST(StockCosts, CommissionMinimumTaxAndMultiplier) {
  struct Case {
    SIDE side;
    // The multiplier acts on the commission and not on the tax. In the last row the turnover is
    // 100000: 0.0008 of it is 80, halved to 40, while the tax stays at 0.001 of it, 100.
    double quantity, price, multiplier, commission, tax;
  } cases[] = {
      {SIDE::BUY, 1000, 10, 1, 8, 0},    // 0.0008 of 10000
      {SIDE::BUY, 100, 10, 1, 5, 0},     // 0.8 is below the minimum of 5
      {SIDE::SELL, 1000, 10, 1, 8, 10},  // tax 0.001 on sells
      {SIDE::BUY, 1000, 10, 2, 16, 0},   // rate times the multiplier
      {SIDE::SELL, 10000, 10, 0.5, 40, 100},
  };
  for (const auto& c : cases) {
    CostModel model;
    model.commission_multiplier = c.multiplier;
    const Costs costs = stock_costs(model, c.side, c.quantity, c.price);
    EXPECT_NEAR(costs.commission, c.commission, eps) << c.quantity << "@" << c.price;
    EXPECT_NEAR(costs.tax, c.tax, eps) << c.quantity << "@" << c.price;
  }
}

TEST(FutureCosts, CommissionOnTurnoverAndMarginWithMultipliers) {
  CostModel model;
  model.commission_multiplier = 3;
  model.margin_multiplier = 2;
  // Contract multiplier 10 and margin rate 0.1.
  const ContractTerms terms{10, 0.1};
  // turnover 2 * 1000 * 10 = 20000; 0.0001 * 3 of it; no tax, no minimum.
  const Costs c = future_costs(model, terms, 2, 1000);
  EXPECT_NEAR(c.commission, 6, eps);
  EXPECT_EQ(c.tax, 0);
  // The margin multiplier comes on top of the contract's rate: 20000 * 0.1 * 2 = 4000.
  EXPECT_NEAR(future_margin(model, terms, 2, 1000), 20000 * 0.1 * 2, eps);
}

class BookTest : public ::testing::Test {
 protected:
  BookTest() : book(make()) {}
  // Static, because it runs in the initializer list while the book does not exist yet.
  static Book make() {
    CostModel model;
    // The source of the final factor 2 in the margins expected below; the commission multiplier
    // keeps its default.
    model.margin_multiplier = 2;
    return Book({{DEFAULT_ACCOUNT_TYPE::STOCK, 100000}, {DEFAULT_ACCOUNT_TYPE::FUTURE, 50000}},
                model, day(2020, 1, 6));
  }
  const ContractTerms terms{10, 0.1};
  Book book;
};

TEST_F(BookTest, StockBuyMarkSell) {
  const Date d1 = day(2020, 1, 6);
  const Costs buy = book.fill_stock("AAPL", SIDE::BUY, 1000, 10);
  EXPECT_NEAR(buy.commission, 8, eps);
  // mark() supplies the price and update() recomputes the values from it, so the two are called in
  // this order before the figures are read.
  book.mark("AAPL", 10.5);
  book.update(d1);
  // Both pointers are read again after the sale, so the book must keep these objects in place
  // while the position is open.
  const auto* stock = book.account(DEFAULT_ACCOUNT_TYPE::STOCK);
  const auto* p = book.stock_position("AAPL");
  ASSERT_NE(p, nullptr);
  EXPECT_NEAR(stock->cash, 100000 - 10000 - 8, eps);
  EXPECT_NEAR(p->avg_price, 10, eps);
  EXPECT_NEAR(p->market_value, 10500, eps);
  EXPECT_NEAR(p->pnl, 500, eps);
  EXPECT_NEAR(stock->total_value, 89992 + 10500, eps);

  // Turnover 4800: 0.0008 of it is 3.84, raised to the minimum of 5, and the tax is 4.8, together
  // 9.8.
  const Costs sell = book.fill_stock("AAPL", SIDE::SELL, 400, 12);
  EXPECT_NEAR(sell.commission, 5, eps);  // 3.84 is below the minimum
  EXPECT_NEAR(sell.tax, 4.8, eps);
  book.mark("AAPL", 12);
  book.update(d1);
  EXPECT_NEAR(stock->cash, 89992 + 4800 - 9.8, eps);
  EXPECT_EQ(p->quantity, 600);
  EXPECT_NEAR(p->avg_price, 10, eps);  // a sell leaves the average
  // Only the 600 shares still held count: 600 * (12 - 10). The gain on the 400 sold is already in
  // the cash.
  EXPECT_NEAR(p->pnl, 1200, eps);
  // Adds up over both fills: 8 + 5 + 4.8.
  EXPECT_NEAR(p->transaction_cost, 17.8, eps);
  EXPECT_NEAR(stock->transaction_cost, 17.8, eps);
  EXPECT_NEAR(stock->market_value, 7200, eps);
  EXPECT_NEAR(stock->total_value, 94782.2 + 7200, eps);
}

TEST_F(BookTest, FutureLongAndShortWithMarginAndRealisedPnl) {
  const Date d1 = day(2020, 1, 6);
  const auto* acc = book.account(DEFAULT_ACCOUNT_TYPE::FUTURE);
  book.fill_future("IF", terms, SIDE::BUY, POSITION_EFFECT::OPEN, 2, 1000);
  book.mark("IF", 1010);
  book.update(d1);
  const auto* p = book.future_position("IF");
  ASSERT_NE(p, nullptr);
  EXPECT_NEAR(p->buy_pnl, 200, eps);  // 10 points * 2 * 10
  // Margin follows the marked price 1010 and not the opening price 1000, which gives 4040.
  EXPECT_NEAR(p->buy_margin, 2 * 1010 * 10 * 0.1 * 2, eps);
  EXPECT_NEAR(acc->total_value, 50000 - 2 + 200, eps);
  // Cash is what the margin leaves free of the total value: 50198 - 4040.
  EXPECT_NEAR(acc->cash, 50198 - 4040, eps);

  // With OPEN, a sell starts a short side next to the long one instead of reducing it. Its
  // commission is 0.0001 of 10100, that is 1.01.
  book.fill_future("IF", terms, SIDE::SELL, POSITION_EFFECT::OPEN, 1, 1010);
  book.mark("IF", 1000);
  book.update(d1);
  EXPECT_EQ(p->buy_quantity, 2);
  EXPECT_EQ(p->sell_quantity, 1);
  // Net of the two sides, 2 - 1.
  EXPECT_EQ(p->quantity, 1);
  EXPECT_NEAR(p->sell_avg_open_price, 1010, eps);
  EXPECT_NEAR(p->buy_pnl, 0, eps);
  EXPECT_NEAR(p->sell_pnl, 100, eps);
  // Margins of the two sides add up and do not offset each other, unlike quantity and market
  // value.
  EXPECT_NEAR(p->margin, 4000 + 2000, eps);
  EXPECT_NEAR(p->market_value, 10000, eps);  // (2 - 1) * 1000 * 10
  EXPECT_NEAR(acc->margin, 6000, eps);
  EXPECT_NEAR(acc->total_value, 50000 - 2 - 1.01 + 100, eps);
  EXPECT_NEAR(acc->cash, 50096.99 - 6000, eps);

  // The long side was opened at 1000 and the short at 1010: (1005 - 1000) * 2 * 10 = 100 and (1010
  // - 995) * 1 * 10 = 150.
  book.fill_future("IF", terms, SIDE::SELL, POSITION_EFFECT::CLOSE, 2, 1005);  // +100
  book.fill_future("IF", terms, SIDE::BUY, POSITION_EFFECT::CLOSE, 1, 995);    // +150
  book.update(d1);
  // The position can still be read at zero quantity, since it is removed only by settle().
  EXPECT_EQ(p->buy_quantity, 0);
  EXPECT_EQ(p->sell_quantity, 0);
  EXPECT_NEAR(p->transaction_cost, 2 + 1.01 + 2.01 + 0.995, eps);
  EXPECT_NEAR(acc->margin, 0, eps);
  EXPECT_NEAR(acc->total_value, 50000 + 250 - 6.015, eps);
  // With no margin bound, the whole value is free cash.
  EXPECT_NEAR(acc->cash, acc->total_value, eps);
  EXPECT_NEAR(acc->transaction_cost, 6.015, eps);
}

TEST_F(BookTest, PortfolioValuesReturnsAndTheDailyRoll) {
  const Date d1 = day(2020, 1, 6), d2 = day(2020, 1, 7);
  book.fill_stock("AAPL", SIDE::BUY, 1000, 10);
  book.fill_future("IF", terms, SIDE::BUY, POSITION_EFFECT::OPEN, 1, 1000);
  book.mark("AAPL", 11);
  book.mark("IF", 1010);
  book.update(d1);
  const Portfolio& pf = *book.portfolio();
  EXPECT_EQ(pf.starting_cash, 150000);
  // One unit for each unit of starting cash, so the net value of a unit starts at 1.
  EXPECT_EQ(pf.units, 150000);
  // stock 89992 + 11000; future 50000 - 1 + 100
  const double total1 = 89992 + 11000 + 50099;
  EXPECT_NEAR(pf.total_value, total1, 1e-6);
  EXPECT_NEAR(pf.portfolio_value, total1, 1e-6);
  EXPECT_NEAR(pf.unit_net_value, total1 / 150000, eps);
  EXPECT_NEAR(pf.daily_returns, total1 / 150000 - 1, eps);
  EXPECT_NEAR(pf.total_returns, total1 / 150000 - 1, eps);
  // The exponent is 365 divided by the days elapsed, and the starting day already counts as one.
  EXPECT_NEAR(pf.annualized_returns, std::pow(total1 / 150000, 365.0) - 1, 1e-6);
  EXPECT_NEAR(pf.cash, 89992 + (50099 - 1010 * 10 * 0.1 * 2), 1e-6);
  // The future counts with its full contract value of 10100, although only 2020 of margin is taken
  // from the cash.
  EXPECT_NEAR(pf.market_value, 11000 + 10100, 1e-6);
  EXPECT_EQ(pf.positions.size(), 2u);
  ASSERT_EQ(pf.accounts.size(), 2u);

  book.fill_future("IF", terms, SIDE::SELL, POSITION_EFFECT::CLOSE, 1, 1010);
  book.settle();
  EXPECT_EQ(pf.positions.size(), 1u);  // the closed future goes at settlement
  EXPECT_EQ(book.future_position("IF"), nullptr);
  // A copy, because pf refers to the live portfolio, whose value changes with the next update.
  const double unv1 = pf.unit_net_value;
  // Settlement fixes the base against which the returns of the next day are measured.
  EXPECT_EQ(pf.static_unit_net_value, unv1);

  book.mark("AAPL", 10);
  book.update(d2);
  EXPECT_NEAR(pf.daily_returns, pf.unit_net_value / unv1 - 1, eps);
  EXPECT_LT(pf.daily_returns, 0);
  // The second day makes the exponent 365 / 2.
  EXPECT_NEAR(pf.annualized_returns, std::pow(pf.unit_net_value, 365.0 / 2) - 1, 1e-9);
}

TEST_F(BookTest, ChecksRefuseWhatCannotFill) {
  book.fill_stock("AAPL", SIDE::BUY, 100, 10);
  book.fill_future("IF", terms, SIDE::BUY, POSITION_EFFECT::OPEN, 1, 1000);
  struct Case {
    const char* name;
    // The checks run while the table is built, all against the book after the two fills above. Its
    // stock cash is then 100000 - 1000 - 5 = 98995, too little for the buy of 100000.
    std::optional<std::string> why;
    const char* expected;  // part of the reason, or nullptr when the fill may go ahead
  } cases[] = {
      {"sell within the position", book.check_stock("AAPL", SIDE::SELL, 100, 10, true), nullptr},
      {"sell beyond the position", book.check_stock("AAPL", SIDE::SELL, 101, 10, true),
       "the position holds 100"},
      {"short sell allowed without validation",
       book.check_stock("AAPL", SIDE::SELL, 101, 10, false), nullptr},
      {"sell of a stock not held", book.check_stock("MSFT", SIDE::SELL, 1, 10, true),
       "the position holds 0"},
      {"buy beyond the cash", book.check_stock("AAPL", SIDE::BUY, 10000, 10, true),
       "not enough cash"},
      {"zero quantity", book.check_stock("AAPL", SIDE::BUY, 0, 10, true), "not positive"},
      {"close within the long side",
       book.check_future("IF", terms, SIDE::SELL, POSITION_EFFECT::CLOSE, 1, 1000), nullptr},
      {"close beyond the long side",
       book.check_future("IF", terms, SIDE::SELL, POSITION_EFFECT::CLOSE, 2, 1000), "1 long open"},
      {"close of a short side never opened",
       book.check_future("IF", terms, SIDE::BUY, POSITION_EFFECT::CLOSE, 1, 1000), "0 short open"},
      {"open beyond the free cash",
       book.check_future("IF", terms, SIDE::SELL, POSITION_EFFECT::OPEN, 100, 1000),
       "not enough cash"},
  };
  for (const auto& c : cases) {
    if (!c.expected) {
      // The reason is dereferenced only when the expectation fails, which is when it holds a
      // value.
      EXPECT_FALSE(c.why) << c.name << ": " << *c.why;
    } else {
      // ASSERT leaves the test before the next line could read an empty reason.
      ASSERT_TRUE(c.why) << c.name;
      EXPECT_NE(c.why->find(c.expected), std::string::npos) << c.name << ": " << *c.why;
    }
  }
}

TEST(Book, ShortStockWithoutValidationKeepsTheShortAverage) {
  Book book({{DEFAULT_ACCOUNT_TYPE::STOCK, 100000}}, CostModel{}, day(2020, 1, 6));
  // Of the 1000 shares sold next, 600 close this long position and 400 open a short one, whose
  // average must not mix in the price of 10.
  book.fill_stock("AAPL", SIDE::BUY, 600, 10);
  book.fill_stock("AAPL", SIDE::SELL, 1000, 12.5);  // crosses zero: the short opens at 12.5
  book.mark("AAPL", 12);
  book.update(day(2020, 1, 6));
  const auto* p = book.stock_position("AAPL");
  EXPECT_EQ(p->quantity, -400);
  EXPECT_NEAR(p->avg_price, 12.5, eps);
  EXPECT_NEAR(p->pnl, 200, eps);  // (12 - 12.5) * -400
  EXPECT_NEAR(p->market_value, -4800, eps);
}

TEST(Book, AccountsWithoutCashAreRefused) {
  // An account listed with zero starting cash is rejected on construction, not treated as absent.
  EXPECT_THROW(Book({{DEFAULT_ACCOUNT_TYPE::STOCK, 0}}, CostModel{}, day(2020, 1, 6)),
               veltra::ValueError);
  Book stock_only({{DEFAULT_ACCOUNT_TYPE::STOCK, 1000}}, CostModel{}, day(2020, 1, 6));
  // A missing account is reported as a reason, like other refused fills, and not as an exception.
  const auto why =
      stock_only.check_future("IF", ContractTerms{}, SIDE::BUY, POSITION_EFFECT::OPEN, 1, 10);
  ASSERT_TRUE(why);
  EXPECT_NE(why->find("no FUTURE account"), std::string::npos);
}

}  // namespace
