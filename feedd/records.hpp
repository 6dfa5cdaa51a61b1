#pragma once
// A field's records as they will be bound to their columns, and the two readers that check a
// field's JSON text: every record an array of that kind's length, every value a scalar. A
// field that breaks any rule throws PostError, before anything is stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace veltra_feedd {

// An allocator whose vectors grow without writing the new room first (resize() default-
// initialises, which for plain bytes and cells is nothing): the readers write every byte
// of it, and a large post's room would otherwise be written twice.
template <class T>
struct UninitAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <class U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// One value of a record, as it will be bound to its column. 16 bytes: a post holds one
// per value. `Cell{}` is a null; a plain `Cell c;` is uninitialised (so that room for
// cells costs nothing until written).
struct Cell {
  enum class Type : std::uint8_t { null, integer, real, text };
  union {
    std::int64_t i;  // integer (booleans as 0/1); for text its offset in KindBatch::text
    double d;        // real
  };
  std::uint32_t len;  // text length
  Type type;

  static Cell integer(std::int64_t v) {
    Cell c{};
    c.type = Type::integer;
    c.i = v;
    return c;
  }
  static Cell real(double v) {
    Cell c{};
    c.type = Type::real;
    c.d = v;
    return c;
  }
  static Cell text(std::size_t offset, std::uint32_t length) {
    Cell c{};
    c.type = Type::text;
    c.i = static_cast<std::int64_t>(offset);
    c.len = length;
    return c;
  }
};
static_assert(sizeof(Cell) == 16 && std::is_trivial_v<Cell>);
static_assert(Cell::Type{} == Cell::Type::null);

using Cells = std::vector<Cell, UninitAllocator<Cell>>;
// Bytes of texts, grown the same way.
using TextBytes = std::vector<char, UninitAllocator<char>>;

// The records of one kind in one post.
struct KindBatch {
  std::size_t kind = 0;  // index into kinds()
  std::size_t records = 0;
  Cells cells;  // records * width, record after record
  // The bytes of every text value, one after another (text cells point into it), and the
  // JSON text of each record kept whole (raw spans point into it).
  TextBytes text;
  // Per record: the span in `text` of its JSON text as posted when a column cannot hold
  // one of its values exactly (non-finite number, integer beyond 64 bits); {0, 0} otherwise.
  std::vector<std::pair<std::size_t, std::size_t>> raw;
  // The field's JSON text as checked, where it lies in the post's body; only while the
  // body lives (the journal writes it from there).
  std::string_view json;
  // Checked, its values not read yet: only `kind`, `records` and `json` hold (see
  // check_post in feedd/ingest.hpp).
  bool unread = false;

  std::string_view text_of(const Cell& c) const {
    return std::string_view(text.data(), text.size()).substr(static_cast<std::size_t>(c.i), c.len);
  }
  std::string_view raw_of(std::size_t record) const {
    return std::string_view(text.data(), text.size()).substr(raw[record].first, raw[record].second);
  }
};

// Why a post is refused; field and record say where, when known.
class PostError : public std::runtime_error {
 public:
  PostError(const std::string& what, std::string field = {},
            std::optional<std::size_t> record = std::nullopt)
      : std::runtime_error(what), field(std::move(field)), record(record) {}
  std::string field;  // the field name (made valid UTF-8 for display), or empty
  std::optional<std::size_t> record;
};

// Parses one field's JSON text into a batch of kind `kind`. Throws PostError.
KindBatch parse_records(std::size_t kind, std::string_view json);
// Whether parse_records takes `json` at once, in the one-pass reader's steps without writing
// a value: the number of records when it does; nullopt when parse_records is to decide
// (the field may still be taken by the general reader, or refused with its message).
std::optional<std::size_t> check_records(std::size_t kind, std::string_view json);
// The same with the general JSON reader only, which parse_records uses for what its
// one-pass reader does not take (and for the messages); both must agree.
KindBatch parse_records_general(std::size_t kind, std::string_view json);

// For reading a long field on several workers: the one-pass reader on a part of `json`,
// from `from` (0, or the '[' of a record) up to `stop` (npos: the end), appending to `out`
// (text spans relative to out.text). True when it took every record of the part and the
// part ends at `stop` between two records; false means nothing (the part may have started
// inside a text): read the field whole with parse_records.
bool read_records_part(std::size_t kind, std::string_view json, std::size_t from, std::size_t stop,
                       KindBatch& out);
// Where a record is likely to start at or after `from` (the '[' after "], " or "],"), or npos.
std::size_t next_record_start(std::string_view json, std::size_t from);

}  // namespace veltra_feedd
