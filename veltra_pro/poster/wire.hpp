#pragma once
// The feed server's wire format and the settings text: JSON as Python's json.dumps writes
// it with default arguments (", " and ": " separators, non-ASCII as \u escapes of UTF-16
// units, reals as repr() writes them, bare NaN/Infinity/-Infinity), the form body as
// urllib.parse.urlencode writes it, and date-time text.

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/value.hpp"

namespace veltra_pro::wire {

using veltra::Value;

// A feed record: a fixed-length positional array of values.
using Record = std::vector<Value>;

// Appends the JSON form of a value / a real / a string to out. Invalid UTF-8 is written
// as one \ufffd per bad sequence.
void append_json(std::string& out, const Value& v);
void append_json(std::string& out, double d);
void append_json_string(std::string& out, std::string_view utf8);

// "[[...], [...]]": one JSON array per record.
std::string encode_records(const std::vector<Record>& records);
void append_records(std::string& out, const std::vector<Record>& records);

// A JSON object from (name, value) pairs in the given order.
std::string encode_object(const std::vector<std::pair<std::string, Value>>& members);

// application/x-www-form-urlencoded: letters, digits and _.-~ stay, space is '+',
// everything else %XX upper case.
void append_form_escaped(std::string& out, std::string_view text);
std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields);

// The form-escaped JSON text of the records in one pass: the same bytes as
// append_form_escaped(out, encode_records(records)), without the text in between.
void append_records_form_escaped(std::string& out, const std::vector<Record>& records);

// Room that writing one real needs (the text is at most 24 chars; the writer may use the
// rest as scratch).
inline constexpr std::size_t kMaxRealLength = 64;

namespace detail {
// repr() of d into p (kMaxRealLength chars of room); returns the end. Two digit
// generators, kept side by side so the benchmark can compare them and the tests can check
// one against the other: {fmt}'s Dragonbox (with an exact shortcut for values of at most
// six decimals) and std::to_chars (Ryu). write_real is the one the encoder uses.
char* write_real_fmt(char* p, double d);
char* write_real_to_chars(char* p, double d);
inline char* write_real(char* p, double d) { return write_real_fmt(p, d); }
}  // namespace detail

}  // namespace veltra_pro::wire
