/*
 * Makes sample rows, writes them as the JSON text of a post, and checks parsed answers against the
 * same values. sample_record walks the field list that record_fields holds for a kind and picks a
 * V for each position; json_records goes down through json_record to json_string to turn such rows
 * into text. The text is put together by hand, which lets bare NaN and Infinity stand in it though
 * standard JSON has no such numbers. The alternative a V holds decides both how it is written and
 * which JSON type expect_answered demands back.
 */
#include "tests/feedd/records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <set>

namespace feedd_test {

// Each branch moves i past what it consumed: one byte, or a whole UTF-8 sequence. With ascii_only
// false, bytes from 0x80 up are copied one by one, which leaves their sequences intact.
std::string json_string(const std::string& s, bool ascii_only) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
      ++i;
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
      ++i;
    } else if (c < 0x80 || !ascii_only) {
      out += static_cast<char>(c);
      ++i;
    } else {
      // Valid UTF-8 only (the samples are).
      int n = c >= 0xf0 ? 3 : c >= 0xe0 ? 2 : 1;
      std::uint32_t cp = c & (0x3f >> n);
      for (int k = 1; k <= n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
      i += static_cast<std::size_t>(n) + 1;
      if (cp >= 0x10000) {
        cp -= 0x10000;
        out += fmt::format("\\u{:04x}\\u{:04x}", 0xd800 + (cp >> 10), 0xdc00 + (cp & 0x3ff));
      } else {
        out += fmt::format("\\u{:04x}", cp);
      }
    }
  }
  return out + "\"";
}

std::string json_record(const std::vector<V>& values, bool ascii_only) {
  std::string out = "[";
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) out += ", ";
    const auto& v = values[i];
    if (std::holds_alternative<std::monostate>(v)) {
      out += "null";
    } else if (auto p = std::get_if<std::int64_t>(&v)) {
      out += std::to_string(*p);
    } else if (auto d = std::get_if<double>(&v)) {
      auto t = fmt::format("{}", *d);
      // fmt may write a whole double without a point; the added .0 keeps it a real for the parser
      // instead of an integer. A text with an exponent, such as 1.2345678901234568e+17, is a real
      // already.
      if (t.find_first_of(".e") == std::string::npos) t += ".0";
      out += t;
    } else if (auto s = std::get_if<std::string>(&v)) {
      out += json_string(*s, ascii_only);
    } else if (auto b = std::get_if<bool>(&v)) {
      out += *b ? "true" : "false";
    } else {
      out += std::get<NonFinite>(v).text;
    }
  }
  return out + "]";
}

std::string json_records(const std::vector<std::vector<V>>& records, bool ascii_only) {
  std::string out = "[";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) out += ", ";
    out += json_record(records[i], ascii_only);
  }
  return out + "]";
}

// A name's position is the position of its value in a record, so reordering a list changes what
// sample_record puts where. The first three entries are the two ids and the time in every kind,
// and sample_record fills them without looking at their names.
const std::map<std::string, std::vector<std::string>>& record_fields() {
  static const std::map<std::string, std::vector<std::string>> fields = {
      {"risk_feeds",
       {"algorithm_id", "backtest_id", "calendar_dt", "alpha", "beta", "sharpe", "sortino",
        "information_ratio", "annual_volatility", "max_drawdown", "annual_tracking_error",
        "annual_downside_risk"}},
      {"portfolio_feeds",
       {"algorithm_id", "backtest_id", "calendar_dt", "is_benchmark", "cash", "total_value",
        "market_value", "unit_net_value", "units", "static_unit_net_value", "total_returns",
        "annualized_returns", "portfolio_value", "daily_returns", "starting_cash"}},
      {"plot_feeds", {"algorithm_id", "backtest_id", "calendar_dt", "series_name", "value"}},
      {"position_feeds",
       {"algorithm_id",
        "backtest_id",
        "calendar_dt",
        "order_book_id",
        "type",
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
        "sell_transaction_cost"}},
      {"account_feeds",
       {"algorithm_id", "backtest_id", "calendar_dt", "account_type", "cash", "transaction_cost",
        "market_value", "total_value", "margin"}},
      {"trade_feeds",
       {"algorithm_id", "backtest_id", "calendar_dt", "order_book_id", "order_id", "side",
        "position_effect", "exec_id", "transaction_cost", "last_quantity", "last_price",
        "commission", "tax"}},
      {"log_feeds", {"algorithm_id", "backtest_id", "datetime", "text", "log_tag"}},
  };
  return fields;
}

// Takes json_string through its escape branches: quote, backslash, a tab as the control character,
// and UTF-8 sequences of two bytes (ö), three (策) and four (😀).
const std::string& tricky_text() {
  static const std::string s = "策略 \"größe\" \\ tab\there 😀 ok";
  return s;
}

std::vector<V> sample_record(const std::string& kind, int i, const V& backtest_id,
                             const V& algorithm_id) {
  static const std::set<std::string> text_fields = {
      "order_book_id", "type", "series_name",     "text",
      "account_type",  "side", "position_effect", "exec_id"};
  // An unknown kind throws std::out_of_range here.
  const auto& names = record_fields().at(kind);
  // The day is 2 + i, so i from 0 to 29 gives a real date. Only record 1 has a fraction of a
  // second: 2024-01-03 15:00:00.250000.
  std::vector<V> r{algorithm_id, backtest_id,
                   fmt::format("2024-01-{:02} 15:00:00{}", 2 + i, i == 1 ? ".250000" : "")};
  bool non_finite_done = false;
  for (std::size_t j = 3; j < names.size(); ++j) {
    const auto& name = names[j];
    if (name == "is_benchmark") {
      r.emplace_back(i % 2 == 1);
    } else if (name == "log_tag") {
      r.emplace_back(std::int64_t{i % 2});
    } else if (text_fields.count(name)) {
      r.emplace_back(i == 0 ? tricky_text() : fmt::format("{}-{}", name, i));
    } else if (i == 2 && !non_finite_done) {
      // In record 2 the first number field becomes NaN and the last field, if it is another
      // number, -Infinity: alpha and annual_downside_risk in risk_feeds. The single number field
      // of plot_feeds gets NaN.
      r.emplace_back(NonFinite{"NaN"});
      non_finite_done = true;
    } else if (i == 2 && j + 1 == names.size()) {
      r.emplace_back(NonFinite{"-Infinity"});
    } else {
      // Position and record number together choose the case, so a field takes another case in the
      // next record. In record 0 of risk_feeds, beta (j = 4) is 1.2345678901234568e+17, sharpe
      // 6.5, sortino 350 and information_ratio null.
      switch ((j + static_cast<std::size_t>(i)) % 5) {
        case 0: r.emplace_back(1.5 + static_cast<double>(j)); break;
        case 1: r.emplace_back(static_cast<std::int64_t>(j) * 100 - 250); break;
        case 2: r.emplace_back(std::monostate{}); break;
        case 3: r.emplace_back(0.1 + static_cast<double>(j) * 1e-7); break;
        default: r.emplace_back(1.2345678901234568e+17); break;
      }
    }
  }
  // The log kind has no number field: its non-finite value stands in the text's place.
  if (kind == "log_feeds" && i == 2) r[3] = NonFinite{"Infinity"};
  return r;
}

// Checks that a value of the records API is the posted value (non-finite as null).
void expect_answered(const nlohmann::json& j, const V& v, const std::string& where) {
  if (std::holds_alternative<std::monostate>(v) || std::holds_alternative<NonFinite>(v)) {
    EXPECT_TRUE(j.is_null()) << where << ": " << j;
  } else if (auto i = std::get_if<std::int64_t>(&v)) {
    // The type is checked before the value because get converts between number types: an answer of
    // 350.0 would otherwise pass for 350. A failed ASSERT returns from this function only, not
    // from the calling test.
    ASSERT_TRUE(j.is_number_integer()) << where << ": " << j;
    EXPECT_EQ(j.get<std::int64_t>(), *i) << where;
  } else if (auto d = std::get_if<double>(&v)) {
    ASSERT_TRUE(j.is_number_float()) << where << ": " << j;
    // Exact equality can be asked for because fmt's default form of a double reads back to the
    // same double.
    EXPECT_EQ(j.get<double>(), *d) << where;
  } else if (auto s = std::get_if<std::string>(&v)) {
    ASSERT_TRUE(j.is_string()) << where << ": " << j;
    EXPECT_EQ(j.get<std::string>(), *s) << where;
  } else {
    ASSERT_TRUE(j.is_boolean()) << where << ": " << j;
    EXPECT_EQ(j.get<bool>(), std::get<bool>(v)) << where;
  }
}

// A plain null does not count, though expect_answered wants null for both. An empty record gives
// false.
bool has_non_finite(const std::vector<V>& r) {
  for (const auto& v : r) {
    if (std::holds_alternative<NonFinite>(v)) return true;
  }
  return false;
}

}  // namespace feedd_test
