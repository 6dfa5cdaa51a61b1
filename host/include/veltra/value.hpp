#pragma once
// Values that cross the host boundary: configuration leaves, host object attributes
// and the fields of feed records.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace veltra {

using Null = std::monostate;

// A value that every feed record field, host attribute and plain config leaf can hold.
// Every alternative has a JSON form.
using Value = std::variant<Null, bool, std::int64_t, double, std::string>;

inline bool is_null(const Value& v) { return std::holds_alternative<Null>(v); }

// Naive local calendar date and date-time of the host (no zone attached).
using Date = std::chrono::local_days;
using DateTime = std::chrono::local_time<std::chrono::microseconds>;

// A Lua table or any other compound value stored as it is; it has no numeric form.
struct Container {
  std::string type_name = "table";
  bool operator==(const Container&) const = default;
};

// What a strategy may plot: a plain value or a container.
using PlotValue = std::variant<Null, bool, std::int64_t, double, std::string, Container>;

// Text form of a value for messages: null as "None", reals as %g-like shortest text.
std::string to_display(const Value& v);

}  // namespace veltra
