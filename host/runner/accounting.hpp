#pragma once
// The accounting of one portfolio: costs, margin, fills, marking to market and the daily
// roll. All arithmetic of positions, accounts and portfolio values lives here and nowhere
// else, so it can be checked by hand.
//
// Model:
// - Stock account: cash; market_value = sum of quantity * last_price; total_value = cash +
//   market_value. A buy pays turnover + commission, a sell receives turnover - commission -
//   tax. Commission = max(turnover * rate * commission_multiplier, minimum), tax on sells.
//   avg_price is the mean buy price (costs excluded); pnl = (last - avg) * quantity.
// - Future account: a balance (starting cash + realised pnl - costs); total_value = balance
//   + floating pnl; margin = sum over sides of quantity * last * multiplier * margin_rate *
//   margin_multiplier; cash = total_value - margin (the funds free for new positions);
//   market_value = (long - short) quantity * last * multiplier. Commission = turnover *
//   future rate * commission_multiplier, no tax, no minimum.
// - Portfolio: sums of its accounts; units = starting cash; unit_net_value = total_value /
//   units; daily_returns against the unit net value of the last settlement;
//   annualized_returns = unit_net_value ^ (365 / calendar days since the start) - 1.
// - Transaction costs on positions and accounts add up over the run.
// Thread rule: host thread only.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "veltra/objects.hpp"
#include "veltra/value.hpp"

namespace veltra::runner {

struct CostModel {
  double stock_commission_rate = 0.0008;
  double stock_min_commission = 5.0;
  double stock_tax_rate = 0.001;  // sells only
  double future_commission_rate = 0.0001;
  double commission_multiplier = 1.0;
  double margin_multiplier = 1.0;
};

// What the accounting needs to know of a future contract.
struct ContractTerms {
  double contract_multiplier = 1.0;
  double margin_rate = 1.0;
};

struct Costs {
  double commission = 0;
  double tax = 0;
  double total() const { return commission + tax; }
};

Costs stock_costs(const CostModel& model, SIDE side, double quantity, double price);
Costs future_costs(const CostModel& model, const ContractTerms& terms, double quantity,
                   double price);
double future_margin(const CostModel& model, const ContractTerms& terms, double quantity,
                     double price);

// The accounts and positions of one portfolio, exposed as the host's objects.
class Book {
 public:
  // accounts: the starting cash of each account, in order; their sum must be positive.
  Book(const std::vector<std::pair<DEFAULT_ACCOUNT_TYPE, double>>& accounts, CostModel model,
       Date start_date);

  std::shared_ptr<Portfolio> portfolio() const { return _portfolio; }
  const Account* account(DEFAULT_ACCOUNT_TYPE type) const;
  const StockPosition* stock_position(const std::string& id) const;
  const FuturePosition* future_position(const std::string& id) const;
  const CostModel& cost_model() const { return _model; }

  // Why a fill cannot happen, or nullopt when it can. Stock sells beyond the position are
  // refused when validate_position is set; a future close beyond its open side always is.
  std::optional<std::string> check_stock(const std::string& id, SIDE side, double quantity,
                                         double price, bool validate_position) const;
  std::optional<std::string> check_future(const std::string& id, const ContractTerms& terms,
                                          SIDE side, POSITION_EFFECT effect, double quantity,
                                          double price) const;

  // Apply a fill (checked before) and return its costs; values are brought up to date.
  Costs fill_stock(const std::string& id, SIDE side, double quantity, double price);
  Costs fill_future(const std::string& id, const ContractTerms& terms, SIDE side,
                    POSITION_EFFECT effect, double quantity, double price);

  // Sets the last price of a held position (no-op for one not held). Call update() after.
  void mark(const std::string& id, double price);
  // Marks each held position whose instrument has a price (price_of gives one or nullopt).
  void mark_held(const std::function<std::optional<double>(const std::string&)>& price_of);
  // Recomputes position, account and portfolio values for the given day.
  void update(Date today);
  // The day's roll: the unit net value becomes the static one; closed positions go.
  void settle();

 private:
  struct FutureEntry {
    std::shared_ptr<FuturePosition> position;
    ContractTerms terms;
  };
  CostModel _model;
  Date _start_date;
  std::shared_ptr<Portfolio> _portfolio;
  std::shared_ptr<Account> _stock_account, _future_account;
  double _future_balance = 0;  // starting cash + realised pnl - costs
  std::unordered_map<std::string, std::shared_ptr<StockPosition>> _stocks;
  std::unordered_map<std::string, FutureEntry> _futures;
  Date _today;

  void add_position(const std::string& id, std::shared_ptr<const AttrObject> position);
  void update_values();
};

}  // namespace veltra::runner
