#pragma once
// The seven feed kinds the server accepts, from the shared table (veltra_feed/kinds.hpp),
// with what the server makes of their fields. schema.sql is checked against the table by
// feed_schema_test; the store verifies the stored tables against it at start-up.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "veltra_feed/kinds.hpp"

namespace veltra_feedd {

// The number of kinds: size every per-kind array with it.
inline constexpr std::size_t kind_count = veltra_feed::feed_kinds.size();

struct Kind {
  std::string_view name;                     // table name and form field name
  std::span<const std::string_view> fields;  // column names in record order
  // Index of a field that holds a boolean (stored as 0/1, answered as false/true), or -1.
  int boolean_field = -1;
  // Index of the date-time field used for a run's first and last date-time, or -1.
  int run_time_field = 2;

  std::size_t width() const { return fields.size(); }
};

// In the order the poster visits them.
const std::array<Kind, kind_count>& kinds();

// The kind of that name, or none.
std::optional<std::size_t> find_kind(std::string_view name);

// "risk_feeds, account_feeds, ..." for messages.
std::string_view kind_list();

}  // namespace veltra_feedd
