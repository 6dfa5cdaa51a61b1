// veltra-feedd's check of a post (form decoding and record validation) on raw bodies. It
// must never crash, and must accept exactly the bodies that the reference check below
// accepts, with the same values: the reference follows the rules of docs/feedd.md with
// this target's own form and JSON readers, one plain step at a time.

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/journal_entry.hpp"
#include "feedd/kinds.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/form.hpp"
#include "fuzz/support/json.hpp"
#include "fuzz/support/utf8.hpp"

namespace {

using veltra_fuzz::shown;
using veltra_fuzz::json::Node;

// The seven kinds and their record lengths, as docs/feedd.md lists them.
struct RefKind {
  std::string_view name;
  std::size_t width;
};
constexpr RefKind ref_kinds[] = {{"risk_feeds", 12}, {"portfolio_feeds", 15}, {"plot_feeds", 5},
                                 {"log_feeds", 5},   {"position_feeds", 24},  {"account_feeds", 9},
                                 {"trade_feeds", 13}};

struct RefCell {
  enum class Type { null, integer, real, text } type = Type::null;
  std::int64_t i = 0;
  double d = 0;
  std::string text;
};

struct RefBatch {
  std::string kind;
  std::size_t records = 0;
  std::vector<RefCell> cells;
  // Per record: its JSON text when a column cannot hold a value of it (NaN, Infinity,
  // -Infinity, an integer beyond 64 bits); empty otherwise. unsure: a real below the
  // smallest normal double, where keeping the text is the server's choice.
  std::vector<std::string> raw;
  std::vector<bool> unsure;
};

struct Refusal {
  std::string why;
};

bool is_form(std::string_view content_type) {
  if (content_type.empty()) return true;  // no header
  std::string_view t = content_type.substr(0, content_type.find(';'));
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  constexpr std::string_view form = "application/x-www-form-urlencoded";
  if (t.size() != form.size()) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    char c = t[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != form[i]) return false;
  }
  return true;
}

// A JSON number as its column holds it; none when it is beyond the range of a double.
std::optional<RefCell> number_cell(const std::string& t, bool& lossy, bool& unsure) {
  RefCell c;
  if (t.find_first_of(".eE") == std::string::npos) {
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(t.c_str(), &end, 10);
    if (errno == 0 && *end == '\0') {
      c.type = RefCell::Type::integer;
      c.i = v;
      return c;
    }
    lossy = true;  // beyond 64 bits: the nearest real
  }
  c.type = RefCell::Type::real;
  errno = 0;
  c.d = std::strtod(t.c_str(), nullptr);
  if (std::isinf(c.d)) return std::nullopt;
  if (errno == ERANGE) unsure = true;  // below the smallest normal double
  return c;
}

std::optional<RefBatch> check_field(const std::string& name, const std::string& json,
                                    std::size_t width, Refusal& why) {
  std::string error;
  const auto doc = veltra_fuzz::json::read(json, veltra_fuzz::json::Dialect::rfc, &error);
  if (!doc) return why.why = name + ": not JSON: " + error, std::nullopt;
  if (doc->type != Node::Type::array) return why.why = name + ": not an array", std::nullopt;
  RefBatch b;
  b.kind = name;
  for (const Node& rec : doc->items) {
    if (rec.type != Node::Type::array)
      return why.why = name + ": a record is not an array", std::nullopt;
    if (rec.items.size() != width) return why.why = name + ": a record's length", std::nullopt;
    bool lossy = false, unsure = false;
    for (const Node& v : rec.items) {
      RefCell c;
      switch (v.type) {
        case Node::Type::null: break;
        case Node::Type::boolean:
          c.type = RefCell::Type::integer;
          c.i = v.boolean ? 1 : 0;
          break;
        case Node::Type::nonfinite: lossy = true; break;
        case Node::Type::number: {
          auto n = number_cell(v.text, lossy, unsure);
          if (!n) return why.why = name + ": a real beyond the range of a double", std::nullopt;
          c = std::move(*n);
          break;
        }
        case Node::Type::string:
          if (v.unpaired_surrogate) return why.why = name + ": an unpaired surrogate", std::nullopt;
          c.type = RefCell::Type::text;
          c.text = v.text;
          break;
        default: return why.why = name + ": a value is an array or an object", std::nullopt;
      }
      b.cells.push_back(std::move(c));
    }
    b.raw.push_back(lossy ? json.substr(rec.begin, rec.end - rec.begin) : std::string());
    b.unsure.push_back(unsure);
    ++b.records;
  }
  return b;
}

std::optional<std::vector<RefBatch>> reference_check(std::string_view body,
                                                     std::string_view content_type, Refusal& why) {
  if (!is_form(content_type)) return why.why = "not a form content type", std::nullopt;
  const auto fields = veltra_fuzz::form::decode(body);
  if (!fields) return why.why = "not a form", std::nullopt;
  std::vector<std::string> seen;
  std::vector<RefBatch> batches;
  for (const auto& [name, value] : *fields) {
    const RefKind* kind = nullptr;
    for (const auto& k : ref_kinds)
      if (k.name == name) kind = &k;
    if (!kind) return why.why = "unknown kind " + shown(name), std::nullopt;
    for (const auto& s : seen)
      if (s == name) return why.why = "duplicate field " + name, std::nullopt;
    seen.push_back(name);
  }
  for (const auto& [name, value] : *fields) {
    std::size_t width = 0;
    for (const auto& k : ref_kinds)
      if (k.name == name) width = k.width;
    auto b = check_field(name, value, width, why);
    if (!b) return std::nullopt;
    batches.push_back(std::move(*b));
  }
  return batches;
}

void compare(const veltra_feedd::Post& post, const std::vector<RefBatch>& ref,
             std::string_view body) {
  using veltra_feedd::Cell;
  FUZZ_CHECK(post.body_bytes == body.size(), "body_bytes");
  FUZZ_CHECK(post.batches.size() == ref.size(), "number of kinds differs");
  for (std::size_t b = 0; b < ref.size(); ++b) {
    const auto& got = post.batches[b];
    const auto& want = ref[b];
    const std::string where = want.kind;
    FUZZ_CHECK(veltra_feedd::kinds()[got.kind].name == want.kind, where + ": kind differs");
    FUZZ_CHECK(got.records == want.records, where + ": record count differs");
    FUZZ_CHECK(got.cells.size() == want.cells.size(), where + ": value count differs");
    FUZZ_CHECK(got.raw.size() == want.records, where + ": raw_json count differs");
    for (std::size_t i = 0; i < want.cells.size(); ++i) {
      const Cell& g = got.cells[i];
      const RefCell& w = want.cells[i];
      const std::string at = where + " value " + std::to_string(i);
      switch (w.type) {
        case RefCell::Type::null:
          FUZZ_CHECK(g.type == Cell::Type::null, at + ": null expected");
          break;
        case RefCell::Type::integer:
          FUZZ_CHECK(g.type == Cell::Type::integer && g.i == w.i,
                     at + ": integer " + std::to_string(w.i) + " expected");
          break;
        case RefCell::Type::real:
          FUZZ_CHECK(g.type == Cell::Type::real &&
                         std::bit_cast<std::uint64_t>(g.d) == std::bit_cast<std::uint64_t>(w.d),
                     at + ": real expected");
          break;
        case RefCell::Type::text:
          FUZZ_CHECK(g.type == Cell::Type::text && got.text_of(g) == w.text,
                     at + ": text " + shown(w.text) + " expected");
          break;
      }
    }
    for (std::size_t r = 0; r < want.records; ++r) {
      if (want.unsure[r]) continue;
      FUZZ_CHECK(got.raw_of(r) == want.raw[r], where + " record " + std::to_string(r) +
                                                   ": raw_json " + shown(got.raw_of(r)) +
                                                   ", expected " + shown(want.raw[r]));
    }
  }
}

// What a refusal says goes into a JSON reply: it must be valid UTF-8, and so must the field.
void check_refusal(const veltra_feedd::PostError& e) {
  const std::string what = e.what();
  FUZZ_CHECK(!what.empty() && veltra_fuzz::utf8::valid(what),
             "refusal text is not valid UTF-8: " + shown(what));
  FUZZ_CHECK(veltra_fuzz::utf8::valid(e.field),
             "refusal field is not valid UTF-8: " + shown(e.field));
}

// The result of the server's check as the server runs it, in the body's own bytes (which
// must outlive the post: its batches point into them): the post, or none (refused).
std::optional<veltra_feedd::Post> server_check(std::string& bytes, std::string_view content_type,
                                               std::string& why) {
  try {
    return veltra_feedd::parse_post_in_place(bytes, content_type);
  } catch (const veltra_feedd::PostError& e) {
    check_refusal(e);
    why = e.what();
    return std::nullopt;
  }
}

// A checked post goes through the journal before it is stored: the entry must read back
// as the same post.
void check_journal(const veltra_feedd::Post& post) {
  const std::string at = "2026-12-18 10:00:00.000001";
  std::string scratch, entry;
  for (const auto piece : veltra_feedd::entry_pieces(post, at, scratch)) entry += piece;
  veltra_feedd::Post back;
  std::string back_at;
  veltra_feedd::decode_entry(entry, back, back_at);
  FUZZ_CHECK(back_at == at && back.batches.size() == post.batches.size(),
             "journal entry does not read back");
  for (std::size_t b = 0; b < post.batches.size(); ++b) {
    const auto& x = post.batches[b];
    const auto& y = back.batches[b];
    FUZZ_CHECK(x.kind == y.kind && x.records == y.records && x.text == y.text && x.raw == y.raw &&
                   x.cells.size() == y.cells.size(),
               "journal entry batch " + std::to_string(b) + " differs");
    for (std::size_t c = 0; c < x.cells.size(); ++c) {
      // Field by field: a cell's padding bytes are not part of it.
      const auto& p = x.cells[c];
      const auto& q = y.cells[c];
      FUZZ_CHECK(
          p.type == q.type && p.len == q.len &&
              (p.type == veltra_feedd::Cell::Type::null || p.i == q.i),
          "journal entry batch " + std::to_string(b) + " value " + std::to_string(c) + " differs");
    }
  }
}

// The outcome of one check: the post, or the refusal's words.
struct Outcome {
  std::optional<veltra_feedd::Post> post;
  std::string what, field;
  std::optional<std::size_t> record;
};

template <typename Check>
Outcome outcome_of(Check check) {
  Outcome o;
  try {
    o.post = check();
  } catch (const veltra_feedd::PostError& e) {
    o.what = e.what();
    o.field = e.field;
    o.record = e.record;
  }
  return o;
}

// Two checks of the same body must say the same: the same values, or the same refusal.
// The batches' JSON texts are compared too when `json` is true.
void same_outcome(const Outcome& got, const Outcome& want, const std::string& what, bool json) {
  FUZZ_CHECK(got.post.has_value() == want.post.has_value(),
             what + (got.post ? " accepts" : " refuses") +
                 " where the reference does not: " + shown(got.what) + " / " + shown(want.what));
  if (!want.post) {
    FUZZ_CHECK(
        got.what == want.what && got.field == want.field && got.record == want.record,
        what + " words a refusal differently: " + shown(got.what) + " / " + shown(want.what));
    return;
  }
  const auto& x = *got.post;
  const auto& y = *want.post;
  FUZZ_CHECK(x.body_bytes == y.body_bytes && x.batches.size() == y.batches.size(),
             what + ": post differs");
  for (std::size_t i = 0; i < y.batches.size(); ++i) {
    const auto& p = x.batches[i];
    const auto& q = y.batches[i];
    FUZZ_CHECK(p.kind == q.kind && p.records == q.records && p.text == q.text && p.raw == q.raw &&
                   (!json || p.json == q.json) && p.cells.size() == q.cells.size() && !p.unread,
               what + ": batch " + std::to_string(i) + " differs");
    for (std::size_t c = 0; c < p.cells.size(); ++c) {
      const auto& u = p.cells[c];
      const auto& v = q.cells[c];
      FUZZ_CHECK(
          u.type == v.type && u.len == v.len &&
              (u.type == veltra_feedd::Cell::Type::null || u.i == v.i),
          what + ": batch " + std::to_string(i) + " value " + std::to_string(c) + " differs");
    }
  }
}

// The check as the server runs it on a large post (values decoded in pieces, records read
// in parts on several threads; here with tiny parts) must say exactly what the reference
// says: the same values, or the same refusal.
void check_split(std::string_view body, std::size_t part_bytes) {
  std::string a(body), b(body);
  veltra_feedd::CheckOptions split;
  split.workers = 3;
  split.part_bytes = part_bytes;
  const auto got = outcome_of([&] { return veltra_feedd::parse_post_in_place(a, "", split); });
  const auto want = outcome_of([&] { return veltra_feedd::parse_post_reference(b, ""); });
  same_outcome(got, want, "split check", true);
}

// The check before the answer, which leaves the values unread, must take and refuse what
// the reference does; the post it leaves must journal as the same post, and read to the
// same values.
void check_deferred(std::string_view body) {
  std::string b(body);
  auto got = outcome_of([&] { return veltra_feedd::check_post(std::string(body), ""); });
  const auto want = outcome_of([&] { return veltra_feedd::parse_post_reference(b, ""); });
  if (got.post && want.post) {
    auto& post = *got.post;
    FUZZ_CHECK(post.batches.size() == want.post->batches.size(), "deferred check: fields differ");
    for (std::size_t i = 0; i < post.batches.size(); ++i) {
      const auto& p = post.batches[i];
      FUZZ_CHECK(p.records == want.post->batches[i].records && p.json == want.post->batches[i].json,
                 "deferred check: batch " + std::to_string(i) + " counts or keeps it differently");
    }
    const std::string at = "2026-12-18 10:00:00.000001";
    std::string scratch, entry;
    for (const auto piece : veltra_feedd::entry_pieces(post, at, scratch)) entry += piece;
    auto journaled = outcome_of([&] {
      veltra_feedd::Post back;
      std::string back_at;
      veltra_feedd::decode_entry(entry, back, back_at);
      back.body_bytes = body.size();
      return back;
    });
    same_outcome(journaled, want, "deferred check's journal entry", false);
    veltra_feedd::read_fields(post);
  }
  same_outcome(got, want, "deferred check", false);
}

// The form decoded as the body comes, in pieces that end anywhere (after a '%' or its
// first digit too), must be checked as the whole body is. The bytes not come yet are
// others ('%', '&', '='), which the decoding must never look at.
void check_arriving(std::string_view body) {
  veltra_feedd::FormDecoding decoding("");
  std::string b(body.size(), '%');
  const std::size_t step = 1 + body.size() % 29;
  for (std::size_t at = 0; at < body.size();) {
    const auto to = std::min(body.size(), at + step + at % 7);
    std::copy(body.begin() + static_cast<std::ptrdiff_t>(at),
              body.begin() + static_cast<std::ptrdiff_t>(to),
              b.begin() + static_cast<std::ptrdiff_t>(at));
    if (to < b.size()) b[to] = "&=%"[to % 3];
    decoding.feed(b, to);
    at = to;
  }
  auto got = outcome_of([&] { return veltra_feedd::check_post(std::move(b), "", &decoding); });
  auto want = outcome_of([&] { return veltra_feedd::check_post(std::string(body), ""); });
  if (got.post && want.post) {
    FUZZ_CHECK(got.post->batches.size() == want.post->batches.size(),
               "check as the body comes: fields differ");
    for (std::size_t i = 0; i < got.post->batches.size(); ++i) {
      const auto& g = got.post->batches[i];
      const auto& w = want.post->batches[i];
      FUZZ_CHECK(g.kind == w.kind && g.records == w.records && g.json == w.json,
                 "check as the body comes: batch " + std::to_string(i) + " differs");
    }
    veltra_feedd::read_fields(*got.post);
    veltra_feedd::read_fields(*want.post);
  }
  same_outcome(got, want, "check as the body comes", false);
}

// Every check of one body: the server's against the reference, the journal round trip,
// the split check, the check that leaves the values unread and the Content-Type rule.
void check_body(std::string_view body) {
  const std::size_t size = body.size();
  std::string server_why;
  Refusal ref_why;
  std::string bytes(body);
  const auto post = server_check(bytes, "", server_why);
  const auto ref = reference_check(body, "", ref_why);
  if (post && !ref)
    veltra_fuzz::fail("the server accepts a post the reference refuses (" + ref_why.why + ")");
  if (!post && ref)
    veltra_fuzz::fail("the server refuses a post the reference accepts: " + server_why);
  if (post) {
    compare(*post, *ref, body);
    check_journal(*post);
  }

  check_split(body, 16 + size % 61);
  check_deferred(body);
  check_arriving(body);

  // The Content-Type rule: a form type (any case, with parameters) reads the same; any
  // other type is refused.
  static constexpr std::string_view types[] = {"application/x-www-form-urlencoded",
                                               " Application/X-WWW-Form-URLEncoded ; charset=utf-8",
                                               "application/json", "text/plain; a=b"};
  const auto type = types[size % std::size(types)];
  std::string again(body);
  const bool accepted = server_check(again, type, server_why).has_value();
  FUZZ_CHECK(accepted == (post.has_value() && is_form(type)),
             "Content-Type '" + std::string(type) + "' decides wrongly");
}

// The input as records that follow one another, as a run's posts hold them: the input's
// bytes up to its first NUL (R) are a record, and the record after it repeats R's first k
// bytes (k from the last byte) before the bytes after the NUL (T). So most of these fields
// have records that begin alike and then differ at every offset (the reader takes a
// record's first values over from the record before when their bytes are the same). The
// field is sent percent-escaped whole, under the kind that the first byte picks.
std::string repeated_records_body(std::string_view input) {
  if (input.empty()) return {};
  const auto nul = input.find('\0');
  const auto r = input.substr(0, nul);
  const auto t = nul == std::string_view::npos ? r : input.substr(nul + 1);
  const auto k = static_cast<unsigned char>(input.back()) % (r.size() + 1);
  const std::string json = "[" + std::string(r) + ", " + std::string(r.substr(0, k)) +
                           std::string(t.substr(std::min(k, t.size()))) + "]";
  std::string body(ref_kinds[static_cast<unsigned char>(input[0]) % std::size(ref_kinds)].name);
  body += '=';
  for (const char c : json) {
    constexpr char hex[] = "0123456789ABCDEF";
    const auto u = static_cast<unsigned char>(c);
    if ((u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || u == '.' ||
        u == '-') {
      body += c;
    } else if (u == ' ') {
      body += '+';
    } else {
      body += '%';
      body += hex[u >> 4];
      body += hex[u & 15];
    }
  }
  return body;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_body(input);
  check_body(repeated_records_body(input));
  return 0;
}
