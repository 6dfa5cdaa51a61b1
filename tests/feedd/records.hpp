#pragma once
// Sample feed records of every kind, with what the server must store and answer for
// each value.

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace feedd_test {

struct NonFinite {
  std::string text;  // NaN, Infinity, -Infinity as the wire writes them
};
using V = std::variant<std::monostate, std::int64_t, double, std::string, bool, NonFinite>;

// A JSON string; with ascii_only every non-ASCII character is a \u escape of its UTF-16
// units, as the poster writes them.
std::string json_string(const std::string& utf8, bool ascii_only = true);
// "[v, v, ...]" as the poster writes a record.
std::string json_record(const std::vector<V>& values, bool ascii_only = true);
std::string json_records(const std::vector<std::vector<V>>& records, bool ascii_only = true);

// The field names of each kind, in record order, as the record tables name them.
const std::map<std::string, std::vector<std::string>>& record_fields();

// Record i of a kind for a backtest: every value type appears (integer, real, null, text
// with non-ASCII characters, boolean where the kind has one), and record 2 of every kind
// holds a non-finite number.
std::vector<V> sample_record(const std::string& kind, int i, const V& backtest_id,
                             const V& algorithm_id = V{std::int64_t{7}});

// A text with quotes, a backslash, a control character, accents, CJK and an emoji.
const std::string& tricky_text();

// Expects a value of the records API to be the posted value (non-finite as null, a
// boolean field as a boolean).
void expect_answered(const nlohmann::json& j, const V& v, const std::string& where);
bool has_non_finite(const std::vector<V>& r);

}  // namespace feedd_test
