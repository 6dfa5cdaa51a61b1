/*
 * Exposes positions, accounts, trades and portfolios in two ways: single attributes looked up by
 * name as a Value, and snapshots that copy the fields in one call. In these classes try_attr()
 * does the lookup and returns false for an unknown name, and attr() turns that into an
 * AttributeError. Plain double members are found through a table in each class, while text, enums
 * and conditional fields have branches of their own. A new field must be added to the lookup and
 * to the snapshot separately.
 */
#include "veltra/objects.hpp"

#include <algorithm>

#include "veltra/errors.hpp"

namespace veltra {

// Any value other than BUY reads as "SELL"; the effect and account type below work the same way
// with their second name.
const char* to_string(SIDE v) { return v == SIDE::BUY ? "BUY" : "SELL"; }
const char* to_string(POSITION_EFFECT v) { return v == POSITION_EFFECT::OPEN ? "OPEN" : "CLOSE"; }
const char* to_string(INSTRUMENT_TYPE v) {
  switch (v) {
    case INSTRUMENT_TYPE::CS: return "CS";
    case INSTRUMENT_TYPE::FUTURE: return "FUTURE";
    case INSTRUMENT_TYPE::INDX: return "INDX";
  }
  return "UNKNOWN";
}
const char* to_string(DEFAULT_ACCOUNT_TYPE v) {
  return v == DEFAULT_ACCOUNT_TYPE::STOCK ? "STOCK" : "FUTURE";
}

AttrObject::~AttrObject() = default;

// Fallback for classes that supply only attr(). A miss costs a thrown exception, which the
// overrides below avoid. out is untouched on a miss, and exceptions other than AttributeError pass
// through.
bool AttrObject::try_attr(std::string_view name, Value& out) const {
  try {
    out = attr(name);
    return true;
  } catch (const AttributeError&) {
    return false;
  }
}

// Names are not checked for duplicates. Lookup, set() and erase() all act on the first match, so
// erasing one of two equal names uncovers the second.
DictObject::DictObject(std::string type_name, std::vector<std::pair<std::string, Value>> attrs)
    : _type_name(std::move(type_name)), _attrs(std::move(attrs)) {}

bool DictObject::try_attr(std::string_view name, Value& out) const {
  for (const auto& [k, v] : _attrs)
    if (k == name) {
      out = v;
      return true;
    }
  return false;
}

Value DictObject::attr(std::string_view name) const {
  Value v;
  // A stored null is still a hit; only a missing name throws.
  if (!try_attr(name, v)) throw AttributeError(_type_name, std::string(name));
  return v;
}

// An existing name keeps its position; a new one is appended.
void DictObject::set(std::string name, Value value) {
  for (auto& [k, v] : _attrs)
    if (k == name) {
      v = std::move(value);
      return;
    }
  _attrs.emplace_back(std::move(name), std::move(value));
}

bool DictObject::erase(std::string_view name) {
  auto it =
      std::find_if(_attrs.begin(), _attrs.end(), [&](const auto& a) { return a.first == name; });
  if (it == _attrs.end()) return false;
  _attrs.erase(it);
  return true;
}

namespace {

// Pairs a public name with a pointer to a double member. Members of another type do not fit and
// need their own branch in try_attr().
template <class T>
struct Field {
  std::string_view name;
  double T::*member;
};

// The double attribute of that name, or nullptr.
template <class T, std::size_t N>
const double* number(const T& self, std::string_view name, const Field<T> (&table)[N]) {
  // Returns an address rather than a number so that a field holding 0 differs from an unknown
  // name. The pointer leads into self and lasts no longer than it does.
  for (const auto& f : table)
    if (f.name == name) return &(self.*(f.member));
  return nullptr;
}

}  // namespace

bool StockPosition::try_attr(std::string_view name, Value& out) const {
  // Built at compile time and shared by all calls, so a lookup is just a short scan.
  static constexpr Field<StockPosition> fields[] = {
      {"quantity", &StockPosition::quantity},
      {"last_price", &StockPosition::last_price},
      {"avg_price", &StockPosition::avg_price},
      {"market_value", &StockPosition::market_value},
      {"pnl", &StockPosition::pnl},
      {"transaction_cost", &StockPosition::transaction_cost},
  };
  if (const double* v = number(*this, name, fields)) {
    out = *v;
    return true;
  }
  if (name == "type") {
    // to_string() gives a char pointer, which could also convert to bool, a type Value holds too;
    // the std::string makes it plainly text.
    out = std::string(to_string(INSTRUMENT_TYPE::CS));
    return true;
  }
  if (name == "order_book_id") {
    out = order_book_id;
    return true;
  }
  return false;
}

// Throws with the class's type_name() in the message, as do the attr() methods of the classes
// below.
Value StockPosition::attr(std::string_view name) const {
  Value v;
  if (!try_attr(name, v)) throw AttributeError(type_name(), std::string(name));
  return v;
}

// The buy and sell sides have separate names beside the totals. There is no "avg_price" as on a
// stock position; ask for buy_avg_open_price or sell_avg_open_price.
bool FuturePosition::try_attr(std::string_view name, Value& out) const {
  using P = FuturePosition;
  static constexpr Field<P> fields[] = {
      {"quantity", &P::quantity},
      {"last_price", &P::last_price},
      {"market_value", &P::market_value},
      {"margin", &P::margin},
      {"buy_pnl", &P::buy_pnl},
      {"buy_margin", &P::buy_margin},
      {"buy_quantity", &P::buy_quantity},
      {"buy_avg_open_price", &P::buy_avg_open_price},
      {"sell_pnl", &P::sell_pnl},
      {"sell_margin", &P::sell_margin},
      {"sell_quantity", &P::sell_quantity},
      {"sell_avg_open_price", &P::sell_avg_open_price},
      {"buy_market_value", &P::buy_market_value},
      {"sell_market_value", &P::sell_market_value},
      {"pnl", &P::pnl},
      {"transaction_cost", &P::transaction_cost},
      {"buy_transaction_cost", &P::buy_transaction_cost},
      {"sell_transaction_cost", &P::sell_transaction_cost},
  };
  if (const double* v = number(*this, name, fields)) {
    out = *v;
    return true;
  }
  if (name == "type") {
    out = std::string(to_string(INSTRUMENT_TYPE::FUTURE));
    return true;
  }
  if (name == "order_book_id") {
    out = order_book_id;
    return true;
  }
  return false;
}

Value FuturePosition::attr(std::string_view name) const {
  Value v;
  if (!try_attr(name, v)) throw AttributeError(type_name(), std::string(name));
  return v;
}

bool Account::try_attr(std::string_view name, Value& out) const {
  static constexpr Field<Account> fields[] = {
      {"cash", &Account::cash},
      {"transaction_cost", &Account::transaction_cost},
      {"market_value", &Account::market_value},
      {"total_value", &Account::total_value},
  };
  if (const double* v = number(*this, name, fields)) {
    out = *v;
    return true;
  }
  // Kept out of the table because it depends on the account type: on a stock account "margin" is
  // an unknown name, so attr("margin") throws instead of returning a number.
  if (name == "margin" && type == DEFAULT_ACCOUNT_TYPE::FUTURE) {
    out = margin;
    return true;
  }
  if (name == "type") {
    out = std::string(to_string(type));
    return true;
  }
  return false;
}

Value Account::attr(std::string_view name) const {
  Value v;
  if (!try_attr(name, v)) throw AttributeError(type_name(), std::string(name));
  return v;
}

// Amounts come from the table. The ids are returned as stored, and the two enums as their names,
// such as "BUY" and "OPEN".
bool Trade::try_attr(std::string_view name, Value& out) const {
  static constexpr Field<Trade> fields[] = {
      {"transaction_cost", &Trade::transaction_cost},
      {"last_quantity", &Trade::last_quantity},
      {"last_price", &Trade::last_price},
      {"commission", &Trade::commission},
      {"tax", &Trade::tax},
  };
  if (const double* v = number(*this, name, fields)) {
    out = *v;
    return true;
  }
  if (name == "order_book_id") {
    out = order_book_id;
    return true;
  }
  if (name == "order_id") {
    out = order_id;
    return true;
  }
  if (name == "exec_id") {
    out = exec_id;
    return true;
  }
  if (name == "side") {
    out = std::string(to_string(side));
    return true;
  }
  if (name == "position_effect") {
    out = std::string(to_string(position_effect));
    return true;
  }
  return false;
}

Value Trade::attr(std::string_view name) const {
  Value v;
  if (!try_attr(name, v)) throw AttributeError(type_name(), std::string(name));
  return v;
}

// Has numeric attributes only; even "type", which positions and accounts answer, is unknown here.
bool Portfolio::try_attr(std::string_view name, Value& out) const {
  using P = Portfolio;
  static constexpr Field<P> fields[] = {
      {"cash", &P::cash},
      {"total_value", &P::total_value},
      {"market_value", &P::market_value},
      {"unit_net_value", &P::unit_net_value},
      {"units", &P::units},
      {"static_unit_net_value", &P::static_unit_net_value},
      {"total_returns", &P::total_returns},
      {"annualized_returns", &P::annualized_returns},
      {"portfolio_value", &P::portfolio_value},
      {"daily_returns", &P::daily_returns},
      {"starting_cash", &P::starting_cash},
  };
  if (const double* v = number(*this, name, fields)) {
    out = *v;
    return true;
  }
  return false;
}

Value Portfolio::attr(std::string_view name) const {
  Value v;
  if (!try_attr(name, v)) throw AttributeError(type_name(), std::string(name));
  return v;
}

bool StockPosition::snapshot(PositionSnapshot& out) const {
  // Clears the struct first because futures fill the same one: a reused snapshot would otherwise
  // keep an old margin or buy and sell figures that a stock position never writes.
  out = PositionSnapshot{};
  out.type = to_string(INSTRUMENT_TYPE::CS);
  out.quantity = quantity;
  out.last_price = last_price;
  out.avg_price = avg_price;
  out.market_value = market_value;
  out.pnl = pnl;
  out.transaction_cost = transaction_cost;
  return true;
}

// Leaves avg_price at its default, since a future position has one average per side. As with
// stocks, order_book_id is not written, so the caller has to keep track of which position this is.
bool FuturePosition::snapshot(PositionSnapshot& out) const {
  out = PositionSnapshot{};
  out.type = to_string(INSTRUMENT_TYPE::FUTURE);
  out.quantity = quantity;
  out.last_price = last_price;
  out.market_value = market_value;
  out.margin = margin;
  out.buy_pnl = buy_pnl;
  out.buy_margin = buy_margin;
  out.buy_quantity = buy_quantity;
  out.buy_avg_open_price = buy_avg_open_price;
  out.sell_pnl = sell_pnl;
  out.sell_margin = sell_margin;
  out.sell_quantity = sell_quantity;
  out.sell_avg_open_price = sell_avg_open_price;
  out.buy_market_value = buy_market_value;
  out.sell_market_value = sell_market_value;
  out.pnl = pnl;
  out.transaction_cost = transaction_cost;
  out.buy_transaction_cost = buy_transaction_cost;
  out.sell_transaction_cost = sell_transaction_cost;
  return true;
}

bool Account::snapshot(AccountSnapshot& out) const {
  out.cash = cash;
  out.transaction_cost = transaction_cost;
  out.market_value = market_value;
  out.total_value = total_value;
  // Written for both account types: nullopt on a stock account overwrites a margin left in a
  // reused snapshot and matches the lookup, where the name is unknown.
  out.margin = type == DEFAULT_ACCOUNT_TYPE::FUTURE ? std::optional<double>(margin) : std::nullopt;
  return true;
}

// The enums go out under the same names that try_attr() gives, so both ways of reading a trade
// agree.
bool Trade::snapshot(TradeSnapshot& out) const {
  out.order_book_id = order_book_id;
  out.order_id = order_id;
  out.exec_id = exec_id;
  out.side = to_string(side);
  out.position_effect = to_string(position_effect);
  out.transaction_cost = transaction_cost;
  out.last_quantity = last_quantity;
  out.last_price = last_price;
  out.commission = commission;
  out.tax = tax;
  return true;
}

// Copies the same fields as the table in try_attr(), in the same order, which makes a forgotten
// one easy to spot.
bool Portfolio::snapshot(PortfolioSnapshot& out) const {
  out.cash = cash;
  out.total_value = total_value;
  out.market_value = market_value;
  out.unit_net_value = unit_net_value;
  out.units = units;
  out.static_unit_net_value = static_unit_net_value;
  out.total_returns = total_returns;
  out.annualized_returns = annualized_returns;
  out.portfolio_value = portfolio_value;
  out.daily_returns = daily_returns;
  out.starting_cash = starting_cash;
  return true;
}

}  // namespace veltra
