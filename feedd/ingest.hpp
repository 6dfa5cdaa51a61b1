#pragma once
// Checking a post and turning it into rows: every field of the form must be a known kind,
// at most once, holding a JSON array of records of that kind's length. A post that breaks
// any rule is refused whole (PostError), before anything is stored.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace veltra_feedd {

// One value of a record, as it will be bound to its column. 16 bytes: a post holds one
// per value.
struct Cell {
  enum class Type : std::uint8_t { null, integer, real, text };
  union {
    std::int64_t i = 0;  // integer (booleans as 0/1); for text its offset in KindBatch::text
    double d;            // real
  };
  std::uint32_t len = 0;  // text length
  Type type = Type::null;

  static Cell integer(std::int64_t v) {
    Cell c;
    c.type = Type::integer;
    c.i = v;
    return c;
  }
  static Cell real(double v) {
    Cell c;
    c.type = Type::real;
    c.d = v;
    return c;
  }
  static Cell text(std::size_t offset, std::uint32_t length) {
    Cell c;
    c.type = Type::text;
    c.i = static_cast<std::int64_t>(offset);
    c.len = length;
    return c;
  }
};
static_assert(sizeof(Cell) == 16);

// The records of one kind in one post.
struct KindBatch {
  std::size_t kind = 0;  // index into kinds()
  std::size_t records = 0;
  std::vector<Cell> cells;  // records * width, record after record
  // The bytes of every text value, one after another (text cells point into it), and the
  // JSON text of each record kept whole (raw spans point into it).
  std::string text;
  // Per record: the span in `text` of its JSON text as posted when a column cannot hold
  // one of its values exactly (non-finite number, integer beyond 64 bits); {0, 0} otherwise.
  std::vector<std::pair<std::size_t, std::size_t>> raw;
  // The field's JSON text as checked, where it lies in the post's body; only while the
  // body lives (the journal writes it from there).
  std::string_view json;

  std::string_view text_of(const Cell& c) const {
    return std::string_view(text).substr(static_cast<std::size_t>(c.i), c.len);
  }
  std::string_view raw_of(std::size_t record) const {
    return std::string_view(text).substr(raw[record].first, raw[record].second);
  }
};

struct Post {
  std::vector<KindBatch> batches;  // in the order of the form
  std::size_t body_bytes = 0;
  std::size_t records() const;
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

// `content_type` may be empty (no header). Throws PostError. parse_post_in_place decodes
// the form in `body`'s own bytes, so that a post is held once.
Post parse_post_in_place(std::string& body, std::string_view content_type);
// The same on a copy of `body`; the batches' `json` views are empty (the copy is gone).
Post parse_post(std::string_view body, std::string_view content_type);

// Parses one field's JSON text into a batch of kind `kind`. Throws PostError.
KindBatch parse_records(std::size_t kind, std::string_view json);
// The same with the general JSON reader only, which parse_records uses for what its
// one-pass reader does not take (and for the messages); both must agree.
KindBatch parse_records_general(std::size_t kind, std::string_view json);

// A checked post as one journal entry: its received_at time and each field's JSON text
// (KindBatch::json, so while the body lives). The pieces are written one after another;
// `scratch` holds the small ones and must outlive them.
std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           std::string& scratch);
// Back from an entry: checked again, as when it was posted. Throws std::runtime_error for
// bytes that are not an entry of this form.
void decode_entry(std::string_view bytes, Post& post, std::string& received_at);

// Text made safe to echo in a JSON reply: invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(std::string_view text);

}  // namespace veltra_feedd
