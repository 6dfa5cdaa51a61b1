#pragma once
// Host objects read by attribute: portfolio, positions, accounts, trades.
// A required read calls attr(); an optional read calls try_attr(), which gives false for
// a missing attribute (as catching AttributeError would) without the cost of a throw.
// Thread rule: host thread only.

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/value.hpp"

namespace veltra {

enum class SIDE { BUY, SELL };
enum class POSITION_EFFECT { OPEN, CLOSE };
enum class INSTRUMENT_TYPE { CS, FUTURE, INDX };
enum class DEFAULT_ACCOUNT_TYPE { STOCK, FUTURE };

// Text forms: "BUY", "SELL", "OPEN", "CLOSE", "CS", "FUTURE", "INDX", "STOCK".
const char* to_string(SIDE v);
const char* to_string(POSITION_EFFECT v);
const char* to_string(INSTRUMENT_TYPE v);
const char* to_string(DEFAULT_ACCOUNT_TYPE v);

// Typed snapshots: the host's own classes give the values a feed record needs in one call,
// the same values attr() gives. An attribute the object does not have is empty (where
// try_attr() gives false). Texts point into the object or at static text: read them
// before the object changes.
struct PositionSnapshot {
  const char* type = "";  // the instrument type's text form
  std::optional<double> quantity, last_price, avg_price, market_value, margin, buy_pnl, buy_margin,
      buy_quantity, buy_avg_open_price, sell_pnl, sell_margin, sell_quantity, sell_avg_open_price,
      buy_market_value, sell_market_value, pnl, transaction_cost, buy_transaction_cost,
      sell_transaction_cost;
};
struct PortfolioSnapshot {
  double cash = 0, total_value = 0, market_value = 0, unit_net_value = 0, units = 0,
         static_unit_net_value = 0, total_returns = 0, annualized_returns = 0, portfolio_value = 0,
         daily_returns = 0, starting_cash = 0;
};
struct AccountSnapshot {
  double cash = 0, transaction_cost = 0, market_value = 0, total_value = 0;
  std::optional<double> margin;
};
struct TradeSnapshot {
  std::string_view order_book_id;
  std::int64_t order_id = 0, exec_id = 0;
  const char* side = "";             // text form
  const char* position_effect = "";  // text form
  double transaction_cost = 0, last_quantity = 0, last_price = 0, commission = 0, tax = 0;
};

class AttrObject {
 public:
  virtual ~AttrObject();
  virtual const char* type_name() const = 0;
  // The attribute's value; AttributeError when the object has no such attribute.
  // Enumeration attributes come as their text form.
  virtual Value attr(std::string_view name) const = 0;
  // Stores the attribute in out and gives true, or gives false when the object has no
  // such attribute; any other failure propagates. By default through attr().
  virtual bool try_attr(std::string_view name, Value& out) const;
  // Fill the snapshot and give true when the object is of the host's own class for it;
  // false by default, and the caller reads by name.
  virtual bool snapshot(PositionSnapshot&) const { return false; }
  virtual bool snapshot(PortfolioSnapshot&) const { return false; }
  virtual bool snapshot(AccountSnapshot&) const { return false; }
  virtual bool snapshot(TradeSnapshot&) const { return false; }
};

// An object whose attributes are an ordered list of named values: objects built by hand
// by tests or by a custom host.
class DictObject : public AttrObject {
 public:
  explicit DictObject(std::string type_name, std::vector<std::pair<std::string, Value>> attrs = {});
  const char* type_name() const override { return _type_name.c_str(); }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  void set(std::string name, Value value);
  bool erase(std::string_view name);

 private:
  std::string _type_name;
  std::vector<std::pair<std::string, Value>> _attrs;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A stock position: one side, no margin. Values are set by the host's accounting.
struct StockPosition final : AttrObject {
  std::string order_book_id;
  double quantity = 0, last_price = 0, avg_price = 0, market_value = 0, pnl = 0,
         transaction_cost = 0;
  const char* type_name() const override { return "StockPosition"; }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  using AttrObject::snapshot;
  bool snapshot(PositionSnapshot& out) const override;
};

// A future position with separate long (buy_) and short (sell_) sides.
struct FuturePosition final : AttrObject {
  std::string order_book_id;
  double last_price = 0;
  double buy_quantity = 0, buy_avg_open_price = 0, buy_margin = 0, buy_pnl = 0,
         buy_market_value = 0, buy_transaction_cost = 0;
  double sell_quantity = 0, sell_avg_open_price = 0, sell_margin = 0, sell_pnl = 0,
         sell_market_value = 0, sell_transaction_cost = 0;
  double quantity = 0, market_value = 0, margin = 0, pnl = 0, transaction_cost = 0;
  const char* type_name() const override { return "FuturePosition"; }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  using AttrObject::snapshot;
  bool snapshot(PositionSnapshot& out) const override;
};

// An account: cash, costs and values; `margin` only on the future account.
struct Account final : AttrObject {
  DEFAULT_ACCOUNT_TYPE type = DEFAULT_ACCOUNT_TYPE::STOCK;
  double cash = 0, transaction_cost = 0, market_value = 0, total_value = 0, margin = 0;
  const char* type_name() const override { return "Account"; }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  using AttrObject::snapshot;
  bool snapshot(AccountSnapshot& out) const override;
};

struct Trade final : AttrObject {
  std::string order_book_id;
  std::int64_t order_id = 0, exec_id = 0;
  SIDE side = SIDE::BUY;
  POSITION_EFFECT position_effect = POSITION_EFFECT::OPEN;
  double transaction_cost = 0, last_quantity = 0, last_price = 0, commission = 0, tax = 0;
  const char* type_name() const override { return "Trade"; }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  using AttrObject::snapshot;
  bool snapshot(TradeSnapshot& out) const override;
};

// The run's portfolio (or the benchmark's): eleven values, positions by instrument id and
// accounts by type, both in insertion order.
struct Portfolio final : AttrObject {
  double cash = 0, total_value = 0, market_value = 0, unit_net_value = 1, units = 0,
         static_unit_net_value = 1, total_returns = 0, annualized_returns = 0, portfolio_value = 0,
         daily_returns = 0, starting_cash = 0;
  std::vector<std::pair<std::string, std::shared_ptr<const AttrObject>>> positions;
  std::vector<std::pair<DEFAULT_ACCOUNT_TYPE, std::shared_ptr<const AttrObject>>> accounts;
  const char* type_name() const override { return "Portfolio"; }
  Value attr(std::string_view name) const override;
  bool try_attr(std::string_view name, Value& out) const override;
  using AttrObject::snapshot;
  bool snapshot(PortfolioSnapshot& out) const override;
};

}  // namespace veltra
