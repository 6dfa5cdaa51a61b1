/*
 * Keeps the books of one portfolio: it prices costs and margin, refuses fills the accounts cannot
 * carry, applies fills and revalues everything from the last prices. Fills change the stored state
 * (quantities, average prices, stock cash, the future balance, accumulated costs) and then call
 * update_values(), which derives the other figures from it. A caller runs check_stock() or
 * check_future() before the matching fill, follows mark() or mark_held() with update(), and calls
 * settle() once the day's last values are in. The lookup maps and the portfolio's lists share the
 * same position and account objects, so a change through one shows in the other.
 */
#include "accounting.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "veltra/errors.hpp"

namespace veltra::runner {

namespace {

constexpr double days_a_year = 365.0;

std::string money(double v) { return fmt::format("{:.2f}", v); }

}  // namespace

Costs stock_costs(const CostModel& model, SIDE side, double quantity, double price) {
  const double turnover = std::abs(quantity) * price;
  Costs c;
  // The minimum is applied after the multiplier, so the multiplier does not scale it. With the
  // default rates a turnover of 1,000 gives 0.8 and is charged 5; a sell of 10,000 pays 8
  // commission and 10 tax.
  c.commission = std::max(turnover * model.stock_commission_rate * model.commission_multiplier,
                          model.stock_min_commission);
  if (side == SIDE::SELL) c.tax = turnover * model.stock_tax_rate;
  return c;
}

Costs future_costs(const CostModel& model, const ContractTerms& terms, double quantity,
                   double price) {
  const double turnover = std::abs(quantity) * price * terms.contract_multiplier;
  return Costs{turnover * model.future_commission_rate * model.commission_multiplier, 0.0};
}

// Margin follows the price passed in: check_future() uses the fill price, update_values() the last
// price, so the margin held moves with the market. Two contracts at 4,000 with multiplier 300 and
// rate 0.1 need 240,000 at a margin multiplier of 1.
double future_margin(const CostModel& model, const ContractTerms& terms, double quantity,
                     double price) {
  return std::abs(quantity) * price * terms.contract_multiplier * terms.margin_rate *
         model.margin_multiplier;
}

Book::Book(const std::vector<std::pair<DEFAULT_ACCOUNT_TYPE, double>>& accounts, CostModel model,
           Date start_date)
    : _model(model),
      _start_date(start_date),
      _portfolio(std::make_shared<Portfolio>()),
      _today(start_date) {
  double starting = 0;
  for (const auto& [type, cash] : accounts) {
    auto account = std::make_shared<Account>();
    account->type = type;
    account->cash = cash;
    account->total_value = cash;
    if (type == DEFAULT_ACCOUNT_TYPE::STOCK) {
      // A second account of one type would take over the pointer the fills use while both stayed
      // in the portfolio's sums, so it is refused.
      if (_stock_account) throw ValueError("account STOCK is given twice");
      _stock_account = account;
    } else {
      if (_future_account) throw ValueError("account FUTURE is given twice");
      _future_account = account;
      // The future account's cash is a derived figure. Its starting cash must go into the balance,
      // or the first update_values() would overwrite it with 0.
      _future_balance = cash;
    }
    _portfolio->accounts.emplace_back(type, account);
    starting += cash;
  }
  // Written as a negation so that NaN fails too. The sum becomes units, the divisor of the unit
  // net value, so it must be set before update_values() runs; the unit net value then starts at 1.
  if (!(starting > 0)) throw ValueError("the accounts' starting cash must add up to more than 0");
  _portfolio->starting_cash = starting;
  _portfolio->units = starting;
  update_values();
}

const Account* Book::account(DEFAULT_ACCOUNT_TYPE type) const {
  return type == DEFAULT_ACCOUNT_TYPE::STOCK ? _stock_account.get() : _future_account.get();
}

// The pointer is borrowed and null when there is no entry. Do not keep it across settle(), which
// drops closed positions.
const StockPosition* Book::stock_position(const std::string& id) const {
  auto it = _stocks.find(id);
  return it == _stocks.end() ? nullptr : it->second.get();
}

const FuturePosition* Book::future_position(const std::string& id) const {
  auto it = _futures.find(id);
  return it == _futures.end() ? nullptr : it->second.position.get();
}

std::optional<std::string> Book::check_stock(const std::string& id, SIDE side, double quantity,
                                             double price, bool validate_position) const {
  if (!_stock_account) return "the run has no STOCK account (base.accounts)";
  if (!(quantity > 0)) return fmt::format("quantity {} is not positive", quantity);
  if (side == SIDE::BUY) {
    // Costs count towards the need: 100 shares at 10 take 1,005 with the default minimum
    // commission, and an account holding exactly that passes.
    const double need = quantity * price + stock_costs(_model, side, quantity, price).total();
    if (need > _stock_account->cash)
      return fmt::format("not enough cash: the buy needs {}, the STOCK account has {}", money(need),
                         money(_stock_account->cash));
    return std::nullopt;
  }
  // Without this check a sell may exceed the holding, and fill_stock() then carries the position
  // with a negative quantity.
  if (validate_position) {
    const auto* pos = stock_position(id);
    const double held = pos ? pos->quantity : 0.0;
    if (quantity > held)
      return fmt::format("cannot sell {} of {}: the position holds {}", quantity, id, held);
  }
  return std::nullopt;
}

std::optional<std::string> Book::check_future(const std::string& id, const ContractTerms& terms,
                                              SIDE side, POSITION_EFFECT effect, double quantity,
                                              double price) const {
  if (!_future_account) return "the run has no FUTURE account (base.accounts)";
  if (!(quantity > 0)) return fmt::format("quantity {} is not positive", quantity);
  if (effect == POSITION_EFFECT::OPEN) {
    // Only margin and costs are needed, not the full turnover. The account's cash is already net
    // of the margin of open positions, so nothing is counted twice.
    const double need = future_margin(_model, terms, quantity, price) +
                        future_costs(_model, terms, quantity, price).total();
    if (need > _future_account->cash)
      return fmt::format(
          "not enough cash: margin and costs need {}, the FUTURE account has {} free", money(need),
          money(_future_account->cash));
    return std::nullopt;
  }
  const auto* pos = future_position(id);
  // A sell closes the long side, a buy the short side.
  const double open = !pos ? 0.0 : side == SIDE::SELL ? pos->buy_quantity : pos->sell_quantity;
  if (quantity > open)
    return fmt::format("cannot close {} of {}: {} {} open", quantity, id, open,
                       side == SIDE::SELL ? "long" : "short");
  return std::nullopt;
}

void Book::add_position(const std::string& id, std::shared_ptr<const AttrObject> position) {
  _portfolio->positions.emplace_back(id, std::move(position));
}

Costs Book::fill_stock(const std::string& id, SIDE side, double quantity, double price) {
  if (!_stock_account) throw ValueError("the run has no STOCK account");
  auto& slot = _stocks[id];
  // The first fill creates the position and lists it in the portfolio once, sharing the object.
  // Its last price starts at the fill price so that the first valuation does not use 0.
  if (!slot) {
    slot = std::make_shared<StockPosition>();
    slot->order_book_id = id;
    slot->last_price = price;
    add_position(id, slot);
  }
  StockPosition& p = *slot;
  const Costs costs = stock_costs(_model, side, quantity, price);
  const double signed_qty = side == SIDE::BUY ? quantity : -quantity;
  const double old_qty = p.quantity;
  // Buying 100 at 12 onto 100 at 10 gives an average of 11. Selling 150 out of 100 leaves -50 with
  // the sell price as its average. A partial or exact close keeps the average, and the next fill
  // from 0 gives the old one no weight.
  const double new_qty = old_qty + signed_qty;
  // The average price follows the side being built up; crossing zero starts anew.
  if (old_qty == 0 || (old_qty > 0) == (signed_qty > 0))
    p.avg_price = (p.avg_price * std::abs(old_qty) + price * quantity) / std::abs(new_qty);
  else if (std::abs(signed_qty) > std::abs(old_qty))
    p.avg_price = price;
  p.quantity = new_qty;
  p.transaction_cost += costs.total();
  const double turnover = quantity * price;
  // Turnover only moves between cash and market value, so a fill at the last price lowers the
  // total value by just the costs.
  _stock_account->cash +=
      side == SIDE::BUY ? -(turnover + costs.total()) : turnover - costs.total();
  _stock_account->transaction_cost += costs.total();
  update_values();
  return costs;
}

Costs Book::fill_future(const std::string& id, const ContractTerms& terms, SIDE side,
                        POSITION_EFFECT effect, double quantity, double price) {
  if (!_future_account) throw ValueError("the run has no FUTURE account");
  auto& entry = _futures[id];
  if (!entry.position) {
    entry.position = std::make_shared<FuturePosition>();
    entry.position->order_book_id = id;
    entry.position->last_price = price;
    // The terms of the first fill stay with the entry until settle() drops it, and update_values()
    // values the position with them. Costs and realised profit below use the terms passed in.
    entry.terms = terms;
    add_position(id, entry.position);
  }
  FuturePosition& p = *entry.position;
  const Costs costs = future_costs(_model, terms, quantity, price);
  const double mult = terms.contract_multiplier;
  // Opening with a buy and closing with a sell both act on the long side; opening with a sell and
  // closing with a buy act on the short side.
  const bool long_side = (effect == POSITION_EFFECT::OPEN) == (side == SIDE::BUY);
  double& qty = long_side ? p.buy_quantity : p.sell_quantity;
  double& avg = long_side ? p.buy_avg_open_price : p.sell_avg_open_price;
  double& side_cost = long_side ? p.buy_transaction_cost : p.sell_transaction_cost;
  if (effect == POSITION_EFFECT::OPEN) {
    // Relies on the positive quantity check_future() asks for: 0 on an empty side would divide 0
    // by 0.
    avg = (avg * qty + price * quantity) / (qty + quantity);
    qty += quantity;
  } else {
    // Closing turns floating profit into balance. One long contract opened at 100 and closed at
    // 105 with multiplier 10 books 50; a short one books -50.
    const double realised = (long_side ? price - avg : avg - price) * quantity * mult;
    _future_balance += realised;
    qty -= quantity;
    if (qty == 0) avg = 0;
  }
  side_cost += costs.total();
  _future_balance -= costs.total();
  _future_account->transaction_cost += costs.total();
  update_values();
  return costs;
}

void Book::mark(const std::string& id, double price) {
  if (auto it = _stocks.find(id); it != _stocks.end()) it->second->last_price = price;
  if (auto it = _futures.find(id); it != _futures.end()) it->second.position->last_price = price;
}

// An instrument without a price keeps its previous one. Positions already at 0 are asked for too,
// until settle() removes them.
void Book::mark_held(const std::function<std::optional<double>(const std::string&)>& price_of) {
  for (auto& [id, p] : _stocks)
    if (const auto price = price_of(id)) p->last_price = *price;
  for (auto& [id, e] : _futures)
    if (const auto price = price_of(id)) e.position->last_price = *price;
}

void Book::update(Date today) {
  _today = today;
  update_values();
}

void Book::update_values() {
  Portfolio& pf = *_portfolio;
  if (_stock_account) {
    double mv = 0;
    for (auto& [id, p] : _stocks) {
      p->market_value = p->quantity * p->last_price;
      p->pnl = (p->last_price - p->avg_price) * p->quantity;
      mv += p->market_value;
    }
    _stock_account->market_value = mv;
    _stock_account->total_value = _stock_account->cash + mv;
  }
  if (_future_account) {
    double mv = 0, margin = 0, pnl = 0;
    for (auto& [id, e] : _futures) {
      FuturePosition& p = *e.position;
      const double mult = e.terms.contract_multiplier;
      p.buy_market_value = p.buy_quantity * p.last_price * mult;
      p.sell_market_value = p.sell_quantity * p.last_price * mult;
      p.buy_margin = future_margin(_model, e.terms, p.buy_quantity, p.last_price);
      p.sell_margin = future_margin(_model, e.terms, p.sell_quantity, p.last_price);
      p.buy_pnl = (p.last_price - p.buy_avg_open_price) * p.buy_quantity * mult;
      p.sell_pnl = (p.sell_avg_open_price - p.last_price) * p.sell_quantity * mult;
      p.quantity = p.buy_quantity - p.sell_quantity;
      p.market_value = p.buy_market_value - p.sell_market_value;
      p.margin = p.buy_margin + p.sell_margin;
      p.pnl = p.buy_pnl + p.sell_pnl;
      p.transaction_cost = p.buy_transaction_cost + p.sell_transaction_cost;
      mv += p.market_value;
      margin += p.margin;
      pnl += p.pnl;
    }
    Account& a = *_future_account;
    a.market_value = mv;
    a.margin = margin;
    a.total_value = _future_balance + pnl;
    // Margin is held back, not paid out: a balance of 100,000 with 2,000 floating profit and
    // 30,000 margin shows a total of 102,000 and 72,000 cash.
    a.cash = a.total_value - margin;
  }
  double cash = 0, mv = 0, total = 0;
  for (const auto& [type, acc] : pf.accounts) {
    // The cast holds because the constructor puts only Account objects in this list.
    const auto& a = static_cast<const Account&>(*acc);
    cash += a.cash;
    mv += a.market_value;
    total += a.total_value;
  }
  pf.cash = cash;
  pf.market_value = mv;
  pf.total_value = total;
  pf.portfolio_value = total;
  pf.unit_net_value = total / pf.units;
  pf.daily_returns =
      pf.static_unit_net_value > 0 ? pf.unit_net_value / pf.static_unit_net_value - 1 : 0.0;
  pf.total_returns = pf.unit_net_value - 1;
  // The start date counts as day 1, which keeps the exponent finite on the first day. A unit net
  // value of 1.02 on day 73 is raised to 365 / 73 = 5, about 10.4% a year.
  const double days = static_cast<double>((_today - _start_date).count() + 1);
  pf.annualized_returns = pf.unit_net_value > 0
                              ? std::pow(pf.unit_net_value, days_a_year / std::max(days, 1.0)) - 1
                              : -1.0;
}

// Values are not recomputed here, so the finished day's daily_returns stays readable until the
// next fill or update() measures against the new base. Closed positions remain listed with
// quantity 0 until this call.
void Book::settle() {
  Portfolio& pf = *_portfolio;
  pf.static_unit_net_value = pf.unit_net_value;
  // Ids are gathered first because erasing from a map inside its own range-for would invalidate
  // the iterator.
  std::vector<std::string> closed;
  for (const auto& [id, p] : _stocks)
    if (p->quantity == 0) closed.push_back(id);
  for (const auto& [id, e] : _futures)
    if (e.position->buy_quantity == 0 && e.position->sell_quantity == 0) closed.push_back(id);
  if (closed.empty()) return;
  for (const auto& id : closed) {
    _stocks.erase(id);
    _futures.erase(id);
  }
  std::erase_if(pf.positions, [&](const auto& entry) {
    return !_stocks.count(entry.first) && !_futures.count(entry.first);
  });
}

}  // namespace veltra::runner
