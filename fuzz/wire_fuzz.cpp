// The wire encoder: random records (every value kind; reals from raw bits and from the
// awkward values; text from raw bytes) are encoded as the records JSON, the form body the
// poster sends and a JSON object, then read back with this target's own form and JSON
// readers. Every value must come back as it went in (text as its replacement-decoded
// form, reals bit for bit), in exactly the layout json.dumps and urlencode write.

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <fuzzer/FuzzedDataProvider.h>

#include "fuzz/support/check.hpp"
#include "fuzz/support/form.hpp"
#include "fuzz/support/json.hpp"
#include "fuzz/support/utf8.hpp"
#include "veltra_pro/poster/wire.hpp"

namespace {

using veltra::Value;
using veltra_fuzz::fail;
using veltra_fuzz::shown;
using veltra_fuzz::json::Node;
namespace wire = veltra_pro::wire;

// Zeros, infinities, NaNs and the ends of the double range come along with neighbours of the 1e-4
// and 1e16 limits where check_real expects the layout to switch. Doubles above 2^53 are at least 2
// apart, so -9007199254740993.0 is stored as -9007199254740992. 1e22 is exact as a double and 1e23
// is not, which tests shortest-digit rounding.
double awkward_real(FuzzedDataProvider& in) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  static const double table[] = {0.0,
                                 -0.0,
                                 inf,
                                 -inf,
                                 std::numeric_limits<double>::quiet_NaN(),
                                 -std::numeric_limits<double>::quiet_NaN(),
                                 std::numeric_limits<double>::denorm_min(),
                                 -std::numeric_limits<double>::denorm_min(),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::epsilon(),
                                 9007199254740992.0,
                                 9007199254740994.0,
                                 -9007199254740993.0,
                                 1e16,
                                 9999999999999998.0,
                                 1e-4,
                                 9.999999999999999e-05,
                                 0.1,
                                 0.5,
                                 1125899906.842624,
                                 1125899906.842623,
                                 123456.789,
                                 1e22,
                                 1e23,
                                 5e-324,
                                 2.2250738585072009e-308};
  // ConsumeIntegralInRange includes both ends, hence the minus one.
  return table[in.ConsumeIntegralInRange<std::size_t>(0, std::size(table) - 1)];
}

double random_real(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 3)) {
    case 0: {
      // Any 64-bit pattern can come out here, including subnormals and NaNs with arbitrary
      // payloads; memcpy reinterprets the bits without converting the number.
      const auto bits = in.ConsumeIntegral<std::uint64_t>();
      double d;
      std::memcpy(&d, &bits, sizeof d);
      return d;
    }
    case 1: return awkward_real(in);
    case 2: {  // a few decimals: prices, quantities
      // The remainder keeps the sign of the dividend, so negative amounts occur too. Its magnitude
      // stays below 1e14, under 2^53, so the cast to double is exact. For example n = 1234567 with
      // a scale of 3 gives 1234.567.
      const auto n = in.ConsumeIntegral<std::int64_t>() % 100000000000000;
      return static_cast<double>(n) / std::pow(10.0, in.ConsumeIntegralInRange(0, 8));
    }
    default: {  // next to an awkward value
      const double d = awkward_real(in);
      // Moves one representable step, in a direction the input picks. The +1 and -1 give zero a
      // target on either side. The largest double can step to infinity, infinity can step back to
      // the largest double, and a NaN stays NaN.
      return std::nextafter(d, in.ConsumeBool() ? d * 2 + 1 : -d * 2 - 1);
    }
  }
}

// Each branch yields a different alternative of Value, so check_value has a matching case for each
// of them.
Value random_value(FuzzedDataProvider& in) {
  switch (in.ConsumeIntegralInRange(0, 4)) {
    case 0: return veltra::Null{};
    case 1: return in.ConsumeBool();
    case 2: return in.ConsumeIntegral<std::int64_t>();
    case 3: return random_real(in);
    // Up to 48 raw bytes, not necessarily UTF-8, and NUL may occur; check_value therefore compares
    // against the replacement-decoded form.
    default: return in.ConsumeRandomLengthString(48);
  }
}

// The significant digits of a decimal text ("-0.00120e+5" -> "12").
std::string significant_digits(std::string_view t) {
  // Sign and point are skipped and the scan ends at the exponent, whose digits say nothing about
  // precision. "-0.00120e+5" first collects "000120", then loses its leading zeros to become "120"
  // and its trailing zero to become "12".
  std::string d;
  for (char c : t) {
    if (c == 'e' || c == 'E') break;
    if (c >= '0' && c <= '9') d.push_back(c);
  }
  const auto first = d.find_first_not_of('0');
  // A zero has no nonzero digit, so "0.0" and "0e+00" both reduce to "0" and compare equal.
  if (first == std::string::npos) return "0";
  d.erase(0, first);
  while (d.size() > 1 && d.back() == '0') d.pop_back();
  return d;
}

// A real as Python's repr writes it: NaN/Infinity/-Infinity, else the shortest digits that
// read back, positional for 1e-4 <= |d| < 1e16 (with at least one fraction digit),
// otherwise d[.ddd]e[+-]XX.
void check_real(const Node& n, double want, const std::string& where) {
  // NaN is settled first because the bit comparison further down would reject it: the text "NaN"
  // carries neither sign nor payload, so those are not compared.
  if (std::isnan(want)) {
    FUZZ_CHECK(n.type == Node::Type::nonfinite && n.text == "NaN",
               where + ": NaN written as " + n.text);
    return;
  }
  if (std::isinf(want)) {
    FUZZ_CHECK(n.type == Node::Type::nonfinite && n.text == (want > 0 ? "Infinity" : "-Infinity"),
               where + ": infinity written as " + n.text);
    return;
  }
  FUZZ_CHECK(n.type == Node::Type::number, where + ": a real is not a number");
  const std::string& t = n.text;
  const bool exponent = t.find('e') != std::string::npos;
  // Without a point or exponent a real would read back as an integer; 5.0 has to be "5.0", not
  // "5". The positional branch below also relies on this check when it looks up the point.
  FUZZ_CHECK(exponent || t.find('.') != std::string::npos,
             where + ": real without '.' or 'e': " + t);
  const double back = std::strtod(t.c_str(), nullptr);
  // Comparing bits rather than values tells -0.0 from 0.0, which == treats as equal.
  FUZZ_CHECK(std::bit_cast<std::uint64_t>(back) == std::bit_cast<std::uint64_t>(want),
             where + ": real " + t + " does not read back to the bits written");
  const double a = std::fabs(want);
  // Zero is below 1e-4 yet positional, so it is excluded explicitly. 9999999999999998.0 must be
  // positional and 1e16 must be "1e+16"; likewise 1e-4 is "0.0001" while 9.999999999999999e-05
  // keeps its exponent.
  FUZZ_CHECK(exponent == (a != 0 && (a < 1e-4 || a >= 1e16)),
             where + ": exponent form is wrong: " + t);
  if (exponent) {
    const auto e = t.find('e');
    // The zero test applies only to a mantissa with a point: "1.50e+20" is rejected, whereas a
    // lone digit such as in "1e+16" has no fraction to trim.
    FUZZ_CHECK(t.find('.') == std::string::npos || t[e - 1] != '0',
               where + ": trailing zero: " + t);
    FUZZ_CHECK(t[e + 1] == '+' || t[e + 1] == '-', where + ": exponent without a sign: " + t);
    // Skips the 'e' and the sign and counts what is left: "1e+16" has e = 1 and size 5, leaving 2,
    // while "1e+5" leaves 1 and fails.
    FUZZ_CHECK(t.size() - (e + 2) >= 2, where + ": exponent with one digit: " + t);
  } else {
    const auto dot = t.find('.');
    // A final zero is accepted only as the sole fraction digit: "5.0" has its point at 1 and size
    // 3, so it passes, but "5.10" does not.
    FUZZ_CHECK(dot + 1 < t.size() && (t.back() != '0' || t.size() == dot + 2),
               where + ": fraction layout: " + t);
  }
  // Shortest: as many significant digits as the shortest round-trip text of libstdc++.
  char buf[64];
  // Without a precision argument to_chars gives the shortest text that reads back. Only digits are
  // compared, since the layouts differ: 123456.789 against 1.23456789e+05. Reading back alone
  // would also accept 0.10000000000000001 for 0.1. The buffer is not NUL-terminated, so r.ptr
  // marks the end.
  const auto r = std::to_chars(buf, buf + sizeof buf, want, std::chars_format::scientific);
  FUZZ_CHECK(significant_digits(t) == significant_digits(std::string_view(buf, r.ptr - buf)),
             where + ": not the shortest digits: " + t + " vs " + std::string(buf, r.ptr));
}

// Checks one parsed node against the value that was encoded. The case numbers are positions of the
// alternatives in Value, so reordering that variant means renumbering them here.
void check_value(const Node& n, const Value& want, const std::string& where) {
  switch (want.index()) {
    case 0: FUZZ_CHECK(n.type == Node::Type::null, where + ": null expected"); break;
    case 1:
      FUZZ_CHECK(n.type == Node::Type::boolean && n.boolean == std::get<bool>(want),
                 where + ": boolean differs");
      break;
    case 2: {
      // The kind must survive as well as the number: 5 written as "5.0" or "5e0" would turn an
      // integer into a real.
      FUZZ_CHECK(n.type == Node::Type::number && n.text.find_first_of(".eE") == std::string::npos,
                 where + ": integer expected, got " + n.text);
      std::int64_t back = 0;
      // from_chars reports overflow through ec, so digits outside the int64 range fail instead of
      // wrapping; the smallest int64 still fits.
      const auto r = std::from_chars(n.text.data(), n.text.data() + n.text.size(), back);
      FUZZ_CHECK(r.ec == std::errc{} && back == std::get<std::int64_t>(want),
                 where + ": integer differs: " + n.text);
      break;
    }
    case 3: check_real(n, std::get<double>(want), where); break;
    default: {
      const auto& bytes = std::get<std::string>(want);
      FUZZ_CHECK(n.type == Node::Type::string && !n.unpaired_surrogate, where + ": text expected");
      // Bytes E2 82 41 show the rule: E2 82 is an unfinished three-byte sequence and becomes a
      // single U+FFFD, then 41 stays as "A". Decoded text holds no surrogates, so one in the
      // output is an error in itself.
      const std::string expected = veltra_fuzz::utf8::replace_invalid(bytes);
      FUZZ_CHECK(n.text == expected, where + ": text " + shown(bytes) + " came back as " +
                                         shown(n.text) + ", expected " + shown(expected));
    }
  }
}

Node read_python_json(const std::string& text, const std::string& what) {
  std::string error;
  auto n = veltra_fuzz::json::read(text, veltra_fuzz::json::Dialect::python, &error);
  // The dereference below relies on fail not returning.
  if (!n) fail(what + " is not json.dumps output (" + error + "): " + shown(text));
  return std::move(*n);
}

void check_records(const std::string& json, const std::vector<wire::Record>& records) {
  const Node doc = read_python_json(json, "records JSON");
  // Sizes are compared before the loops, which index the parsed items by the positions of the
  // original records and values.
  FUZZ_CHECK(doc.type == Node::Type::array && doc.items.size() == records.size(), "record count");
  for (std::size_t r = 0; r < records.size(); ++r) {
    const Node& rec = doc.items[r];
    FUZZ_CHECK(rec.type == Node::Type::array && rec.items.size() == records[r].size(),
               "record " + std::to_string(r) + " length");
    for (std::size_t v = 0; v < records[r].size(); ++v)
      check_value(rec.items[v], records[r][v],
                  "record " + std::to_string(r) + " value " + std::to_string(v));
  }
}

// urlencode's output: letters, digits, _.-~, '+' and %XX with upper case hex.
void check_form_alphabet(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    // '&' and '=' are accepted because whole bodies are passed in, separators included. A
    // separator left unescaped inside a name or value gets past this check and shows up when the
    // decoded fields are compared.
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '.' || c == '-' || c == '~' || c == '+' || c == '&' ||
                       c == '=';
    if (plain) continue;
    auto upper_hex = [](char h) { return (h >= '0' && h <= '9') || (h >= 'A' && h <= 'F'); };
    // The length test comes first, so a body ending in "%4" fails without reading past the end.
    // "%2F" passes and "%2f" does not.
    FUZZ_CHECK(c == '%' && i + 2 < body.size() && upper_hex(body[i + 1]) && upper_hex(body[i + 2]),
               "form body byte " + std::to_string(i) + " is not urlencode's: " + shown(body));
    // Together with the loop's own increment this steps over the whole %XX.
    i += 2;
  }
}

}  // namespace

// Builds values from the input, so the same bytes repeat the same run. When the bytes run out,
// ranged draws return their lower bound: an empty input still tests zero records and empty names.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  std::vector<wire::Record> records(in.ConsumeIntegralInRange<std::size_t>(0, 6));
  for (auto& rec : records) {
    rec.resize(in.ConsumeIntegralInRange<std::size_t>(0, 6));
    for (auto& v : rec) v = random_value(in);
  }

  // The records JSON.
  const std::string json = wire::encode_records(records);
  check_records(json, records);
  // The leading "x" shows that append_records adds to the string rather than overwriting it.
  std::string appended = "x";
  wire::append_records(appended, records);
  FUZZ_CHECK(appended == "x" + json, "append_records differs from encode_records");

  // Every value alone, and both digit generators agree.
  for (const auto& rec : records) {
    for (const auto& v : rec) {
      std::string one;
      wire::append_json(one, v);
      check_value(read_python_json(one, "a value's JSON"), v, "append_json");
      if (const auto* d = std::get_if<double>(&v)) {
        char a[wire::kMaxRealLength], b[wire::kMaxRealLength];
        const std::string fmt_text(a, wire::detail::write_real_fmt(a, *d));
        // The text is copied out of b here, which leaves the buffer free for the digits-only
        // writer below.
        const std::string ryu_text(b, wire::detail::write_real_to_chars(b, *d));
        FUZZ_CHECK(fmt_text == ryu_text, std::string("digit generators differ: ")
                                             .append(fmt_text)
                                             .append(" vs ")
                                             .append(ryu_text));
        // The exact shortcuts (integers, short decimals) against the digit generator alone.
        const std::string general(b, wire::detail::write_real_digits_only(b, *d));
        // One comparison covers both generators, as fmt_text and ryu_text are already known to be
        // equal.
        FUZZ_CHECK(fmt_text == general, std::string("a shortcut differs from the digit generator: ")
                                            .append(fmt_text)
                                            .append(" vs ")
                                            .append(general));
      }
    }
  }

  // The poster's body: each kind's name, '=', the records form-escaped in one pass.
  const std::string name = in.ConsumeRandomLengthString(16);
  std::string body;
  // Any '=' in the name has to be escaped, "a=b" becoming "a%3Db", so that the first '=' in the
  // body is the separator; the substr comparison below finds the value that way.
  wire::append_form_escaped(body, name);
  body += '=';
  wire::append_records_form_escaped(body, records);
  body += "&k=";
  wire::append_records_form_escaped(body, {});
  check_form_alphabet(body);
  std::string escaped_json;
  wire::append_form_escaped(escaped_json, json);
  FUZZ_CHECK(body.substr(body.find('=') + 1, escaped_json.size()) == escaped_json,
             "the one-pass form escape differs from escaping the JSON");
  const auto fields = veltra_fuzz::form::decode(body);
  // Exactly two fields also shows that no raw '&' escaped from the name or the JSON, as that would
  // split off another one.
  FUZZ_CHECK(fields && fields->size() == 2, "form body does not decode: " + shown(body));
  // Form escaping works on bytes, so an invalid UTF-8 name must return unchanged, unlike text in
  // JSON, which is replacement-decoded.
  FUZZ_CHECK((*fields)[0].first == name, "field name differs: " + shown((*fields)[0].first));
  FUZZ_CHECK((*fields)[0].second == json, "form value is not the records JSON");
  FUZZ_CHECK((*fields)[1].second == "[]", "empty records are not []");

  // form_body of random fields.
  std::vector<std::pair<std::string, std::string>> pairs(
      in.ConsumeIntegralInRange<std::size_t>(0, 3));
  // The comma operator draws the name before the value, which keeps the order of input consumption
  // fixed.
  for (auto& [n, v] : pairs)
    n = in.ConsumeRandomLengthString(12), v = in.ConsumeRandomLengthString(24);
  const std::string fb = wire::form_body(pairs);
  check_form_alphabet(fb);
  const auto back = veltra_fuzz::form::decode(fb);
  FUZZ_CHECK(back.has_value(), "form_body does not decode: " + shown(fb));
  // Even an empty name and value make a part ("="), so every field reads back.
  FUZZ_CHECK(*back == pairs, "form_body fields do not read back: " + shown(fb));

  // A JSON object of the remaining values.
  std::vector<std::pair<std::string, Value>> members(in.ConsumeIntegralInRange<std::size_t>(0, 4));
  for (auto& [n, v] : members) n = in.ConsumeRandomLengthString(12), v = random_value(in);
  const std::string object = wire::encode_object(members);
  const Node obj = read_python_json(object, "object JSON");
  FUZZ_CHECK(obj.type == Node::Type::object && obj.items.size() == members.size(), "member count");
  for (std::size_t m = 0; m < members.size(); ++m) {
    // Members are matched by position because names can coincide: the different names FF and FE
    // both decode to U+FFFD. Both must still be written, which the member count above confirms.
    FUZZ_CHECK(obj.names[m] == veltra_fuzz::utf8::replace_invalid(members[m].first),
               "member name differs: " + shown(members[m].first));
    check_value(obj.items[m], members[m].second, "member " + std::to_string(m));
  }
  return 0;
}
