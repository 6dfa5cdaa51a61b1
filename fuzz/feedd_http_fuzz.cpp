// The pieces of veltra-feedd's request path that are functions (the connection itself is
// Boost.Beast's parser inside the server's event loop): percent-decoding of path segments
// and queries, integer query parameters and the error reply. The input's first byte picks
// the piece and its options; the rest is the text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "feedd/http.hpp"
#include "fuzz/support/check.hpp"
#include "fuzz/support/form.hpp"
#include "fuzz/support/json.hpp"
#include "fuzz/support/utf8.hpp"

namespace {

using veltra_fuzz::shown;
using veltra_fuzz::json::Node;

// A message that goes to a client and to standard error: UTF-8, no control bytes.
void check_message(const std::string& what) {
  FUZZ_CHECK(!what.empty() && veltra_fuzz::utf8::valid(what),
             "message is not UTF-8: " + shown(what));
  // The cast matters where char is signed: a byte of a multi-byte UTF-8 character, 0x80 or above,
  // would be negative there and fail the 0x20 test.
  for (char c : what)
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f,
               "control byte in a message: " + shown(what));
}

// Compares the server's decoder with the fuzzer's own in both directions: text that the reference
// decodes must come out byte for byte the same, and text it gives no value for must be refused
// with status 400.
void percent(std::string_view text, bool plus) {
  const auto want = veltra_fuzz::form::unescape(text, plus);
  try {
    const std::string got = veltra_feedd::percent_decode(text, plus);
    FUZZ_CHECK(want && got == *want, "percent_decode accepts " + shown(text) + " as " + shown(got));
  } catch (const veltra_feedd::HttpError& e) {
    FUZZ_CHECK(!want, "percent_decode refuses " + shown(text));
    FUZZ_CHECK(e.status == 400, "percent_decode refusal status");
    check_message(e.what());
  }
}

void int_param(std::string_view text, std::int64_t lo, std::int64_t hi) {
  veltra_feedd::HttpRequest req;
  req.query = {{"after", "1"}, {"limit", std::string(text)}};
  // Accepted: an optional '-' and decimal digits, in [lo, hi].
  std::optional<std::int64_t> want;
  // Only a '-' is skipped, so "+5" and " 5", which strtoll would take, fail the digit test below;
  // "" and "-" fail it for having nothing after the sign.
  const std::size_t lead = !text.empty() && text[0] == '-' ? 1 : 0;
  bool digits = text.size() > lead;
  for (std::size_t i = lead; i < text.size(); ++i)
    digits = digits && text[i] >= '0' && text[i] <= '9';
  if (digits) {
    // strtoll sets errno on overflow but does not clear it on success, so an old value would make
    // a good number look refused.
    errno = 0;
    const std::string t(text);
    const long long v = std::strtoll(t.c_str(), nullptr, 10);
    // Without the errno test "9223372036854775808" would pass: strtoll clamps it to INT64_MAX,
    // which lies within two of the ranges tried.
    if (errno == 0 && v >= lo && v <= hi) want = v;
  }
  try {
    // The parameter is present even when its text is empty, so an empty value must be refused and
    // not replaced by the default 7.
    const auto got = req.int_param("limit", 7, lo, hi);
    FUZZ_CHECK(want && got == *want, "int_param accepts " + shown(text));
  } catch (const veltra_feedd::HttpError& e) {
    FUZZ_CHECK(!want, "int_param refuses " + shown(text));
    FUZZ_CHECK(e.status == 400, "int_param refusal status");
    check_message(e.what());
  }
}

void error_reply(std::string_view what, std::string_view field, std::optional<std::size_t> record) {
  const std::string body = veltra_feedd::error_json(what, field, record);
  std::string error;
  const auto doc = veltra_fuzz::json::read(body, veltra_fuzz::json::Dialect::rfc, &error);
  FUZZ_CHECK(doc.has_value(), "error reply is not JSON (" + error + "): " + shown(body));
  FUZZ_CHECK(veltra_fuzz::utf8::valid(body), "error reply is not UTF-8: " + shown(body));
  // The count of members is checked before items 0 to 2 are read by position below, which relies
  // on this fixed order.
  FUZZ_CHECK(doc->type == Node::Type::object && doc->names.size() == 3 &&
                 doc->names[0] == "error" && doc->names[1] == "field" && doc->names[2] == "record",
             "error reply members: " + shown(body));
  const Node& e = doc->items[0];
  FUZZ_CHECK(e.type == Node::Type::string && !e.unpaired_surrogate, "error is not text");
  // Text that is not UTF-8 cannot stand unchanged in a valid reply, so only valid text is
  // compared.
  if (veltra_fuzz::utf8::valid(what))
    FUZZ_CHECK(e.text == what, "error text changed: " + shown(e.text));
  const Node& f = doc->items[1];
  if (field.empty()) {
    FUZZ_CHECK(f.type == Node::Type::null, "field is not null");
  } else {
    FUZZ_CHECK(f.type == Node::Type::string, "field is not text");
    if (veltra_fuzz::utf8::valid(field)) FUZZ_CHECK(f.text == field, "field text changed");
  }
  const Node& r = doc->items[2];
  if (record) {
    // Compared as digits, so a record written as 4885.0 or 4.885e3 fails as well.
    FUZZ_CHECK(r.type == Node::Type::number && r.text == std::to_string(*record),
               "record differs: " + r.text);
  } else {
    FUZZ_CHECK(r.type == Node::Type::null, "record is not null");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned pick = data[0];
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (pick % 3) {
    case 0: percent(text, (pick & 4) != 0); break;
    case 1: {
      static constexpr std::int64_t bounds[][2] = {
          {1, 10000}, {0, INT64_MAX}, {INT64_MIN, INT64_MAX}, {-5, -5}};
      // Bits 2 and 3 pick the range: a first byte of 13 gives 13 % 3 = 1 and (13 >> 2) % 4 = 3,
      // the range that holds only -5.
      const auto& b = bounds[(pick >> 2) % 4];
      int_param(text, b[0], b[1]);
      break;
    }
    default: {
      const auto cut = text.find('\n');
      // With no newline cut is npos, so the whole text is the message and the field stays empty,
      // which must come out as null.
      const auto what = text.substr(0, cut);
      const auto field = cut == std::string_view::npos ? std::string_view{} : text.substr(cut + 1);
      // A first byte of 5 comes here with bit 2 set and gives record 4885; 8 comes here without it
      // and gives none.
      const std::optional<std::size_t> record =
          (pick & 4) ? std::optional<std::size_t>(static_cast<std::size_t>(pick) * 977)
                     : std::nullopt;
      error_reply(what, field, record);
    }
  }
  return 0;
}
