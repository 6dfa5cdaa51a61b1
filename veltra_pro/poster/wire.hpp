#pragma once
// The feed server's wire format and the settings text: JSON as Python's json.dumps writes
// it with default arguments (", " and ": " separators, non-ASCII as \u escapes of UTF-16
// units, reals as repr() writes them, bare NaN/Infinity/-Infinity), the form body as
// urllib.parse.urlencode writes it, and date-time text.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "veltra/value.hpp"

namespace veltra_pro::wire {

using veltra::Null;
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

// A growing byte buffer for post bodies: it keeps its memory when cleared and does not
// zero-fill what it grows by, so refilling it each post costs only the bytes written.
class Body {
 public:
  // Room for n more chars at the returned pointer; commit(end) records what was used.
  char* room(std::size_t n) {
    if (n > _capacity - _size) grow(n);
    return _data.get() + _size;
  }
  void commit(const char* end) { _size = static_cast<std::size_t>(end - _data.get()); }
  void append(std::string_view text);
  void clear() { _size = 0; }
  const char* data() const { return _data.get(); }
  std::size_t size() const { return _size; }
  bool empty() const { return _size == 0; }
  std::string_view view() const { return {_data.get(), _size}; }

 private:
  void grow(std::size_t n);
  std::unique_ptr<char[]> _data;
  std::size_t _size = 0, _capacity = 0;
};

// Feed records kept compactly: one 16-byte cell per value and every text in one shared
// arena, so a record costs no allocation of its own. Built value by value (add() each
// field, then end_record()) or from Records; clear() keeps the memory for the next fill.
class Records {
 public:
  // The small adds are inline: a record is two dozen of them, called from other libraries.
  void add(Null) { _cells.push_back(Cell{Kind::null, 0, {}}); }
  void add(bool b) {
    Cell c{Kind::boolean, 0, {}};
    c.u.b = b;
    _cells.push_back(c);
  }
  void add(std::int64_t i) {
    Cell c{Kind::integer, 0, {}};
    c.u.i = i;
    _cells.push_back(c);
  }
  void add(double d) {
    Cell c{Kind::real, 0, {}};
    c.u.d = d;
    _cells.push_back(c);
  }
  void add(std::string_view text) {
    if (text.size() > UINT32_MAX) throw_too_long(text.size());
    Cell c{Kind::text, static_cast<std::uint32_t>(text.size()), {}};
    c.u.offset = _arena.size() - _open_arena;
    _arena.append(text);
    _cells.push_back(c);
  }
  void add(const char* text) { add(std::string_view(text)); }
  void add(const Value& v) {
    static_assert(std::variant_size_v<Value> == 5, "a new Value alternative needs a cell");
    switch (v.index()) {
      case 0: add(Null{}); break;
      case 1: add(*std::get_if<bool>(&v)); break;
      case 2: add(*std::get_if<std::int64_t>(&v)); break;
      case 3: add(*std::get_if<double>(&v)); break;
      default: add(std::string_view(*std::get_if<std::string>(&v))); break;
    }
  }
  void end_record() {
    _spans.push_back(Span{_open_arena, static_cast<std::uint32_t>(_cells.size())});
    _open_arena = _arena.size();
  }

  // One record of values / every record of another set, at the end (neither set may
  // have a record being built).
  void append(const Record& record);
  void append(const Records& other);

  std::size_t size() const { return _spans.size(); }
  bool empty() const { return _spans.empty(); }
  void clear();
  // Record i as values (tests, messages).
  Record record(std::size_t i) const;

 private:
  friend void append_records_form_escaped(Body&, const Records&, std::size_t, std::size_t);
  enum class Kind : std::uint8_t { null, boolean, integer, real, text };
  struct Cell {
    Kind kind;
    std::uint32_t size;  // a text's length
    union {
      bool b;
      std::int64_t i;
      double d;
      std::uint64_t offset;  // a text's start in its record's part of the arena
    } u;
  };
  static_assert(sizeof(Cell) == 16);
  // A record: where its texts start in the arena and one past its last cell. Texts are
  // placed relative to their record, so appending a set moves its cells unchanged.
  struct Span {
    std::uint64_t arena;
    std::uint32_t end;
  };
  [[noreturn]] static void throw_too_long(std::size_t size);
  std::uint32_t begin_of(std::size_t i) const { return i == 0 ? 0 : _spans[i - 1].end; }
  bool building() const { return _cells.size() != begin_of(_spans.size()); }
  std::vector<Cell> _cells;
  std::vector<Span> _spans;
  std::string _arena;
  std::uint64_t _open_arena = 0;  // where the texts of the record being built start
};

// The form-escaped JSON text of records [first, last) of a set, "%5B...%5D", at the end of
// out: the same bytes as append_records_form_escaped(std::string&, ...) of those records.
void append_records_form_escaped(Body& out, const Records& records, std::size_t first,
                                 std::size_t last);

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
// The same text form-escaped: the exponent's '+' is written as %2B where it is placed.
char* write_real_form(char* p, double d);
// write_real_fmt without its exact shortcuts (integers, short decimals): every finite
// non-zero value through the digit generator, to check the shortcuts against.
char* write_real_digits_only(char* p, double d);
}  // namespace detail

}  // namespace veltra_pro::wire
