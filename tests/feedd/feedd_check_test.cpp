// The check's readers: the one-pass reader of the common records and the general reader
// behind it must take the same texts and yield the same values, byte for byte; and the
// check of a large post, cut in pieces for several workers, must say what the check one
// step after the other says.

#include <gtest/gtest.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "feedd/form.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/text.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace {

using veltra_feedd::Cell;
using veltra_feedd::KindBatch;
using veltra_feedd::PostError;

constexpr std::size_t plot = 3;  // plot_feeds: 5 values

// The batch as comparable text: each cell's type and value, each record's kept JSON.
std::string dump(const KindBatch& b) {
  std::string out = std::to_string(b.records) + " records:";
  for (const auto& c : b.cells) {
    switch (c.type) {
      case Cell::Type::null: out += " null"; break;
      case Cell::Type::integer: out += " i" + std::to_string(c.i); break;
      case Cell::Type::real: {
        char buf[40];
        std::snprintf(buf, sizeof buf, " r%a", c.d);
        out += buf;
        break;
      }
      case Cell::Type::text: out += " t[" + std::string(b.text_of(c)) + "]"; break;
    }
  }
  for (std::size_t r = 0; r < b.records; ++r) out += " raw[" + std::string(b.raw_of(r)) + "]";
  return out;
}

// The check before a post's answer reads no value: it must take exactly what the one-pass
// reader alone takes, counting the same records.
void expect_check_agrees(std::size_t kind, const std::string& json) {
  KindBatch alone;
  const bool taken = veltra_feedd::read_records_part(kind, json, 0, std::string::npos, alone);
  const auto checked = veltra_feedd::check_records(kind, json);
  EXPECT_EQ(checked.has_value(), taken) << "the check and the one-pass reader differ on " << json;
  if (checked && taken) {
    EXPECT_EQ(*checked, alone.records);
  }
}

std::optional<std::string> read(bool general, const std::string& json) {
  if (!general) expect_check_agrees(plot, json);
  try {
    return dump(general ? veltra_feedd::parse_records_general(plot, json)
                        : veltra_feedd::parse_records(plot, json));
  } catch (const PostError&) {
    return std::nullopt;
  }
}

TEST(FeeddCheck, BothReadersAgree) {
  const std::vector<std::string> texts = {
      // taken
      R"([])",
      " \t\r\n[ \n[1,\"b\",\"d\",\"s\",2.5] ,\t[2 , \"b\" , \"d\" , \"s\" , -3]\r\n] \n",
      R"([[1, "b", "d", "esc \" \\ \/ \b \f \n \r \t end", 0]])",
      R"([[1, "b", "d", "\u00e9\u20AC\uD83C\uDF89 \u0041\u0000x", 0]])",
      "[[1, \"b\", \"d\", \"raw \xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x89\", 0]]",
      R"([[true, false, null, "s", 0]])",
      R"([[9223372036854775807, -9223372036854775808, 9223372036854775808, "s", -0]])",
      R"([[0.5e10, 1E+2, 1e-2, "s", -0.0]])",
      R"([[1e-400, 5e-324, 1.7976931348623157e308, "s", 0]])",
      R"([[NaN, Infinity, -Infinity, "s", 0], [1, 2, 3, "s", 4]])",
      R"([[-18446744073709551617, 0, 0, "", 0]])",
      // refused
      R"([[1, "b", "d", "s"]])",
      R"([[1, "b", "d", "s", 0, 1]])",
      R"([[1, "b", "d", "s", 0],])",
      R"([[1, "b", "d", "s", 01]])",
      R"([[1, "b", "d", "s", 1.]])",
      R"([[1, "b", "d", "s", .5]])",
      R"([[1, "b", "d", "s", +1]])",
      R"([[1, "b", "d", "s", 1e]])",
      R"([[1, "b", "d", "s", 2e308]])",
      R"([[1, "b", "d", "s", 1e400]])",
      R"([[1, "b", "d", "s", Inf]])",
      R"([[1, "b", "d", "s", -NaN]])",
      R"([[1, "b", "d", "s", nan]])",
      R"([[1, "b", "d", "\udc00", 0]])",
      R"([[1, "b", "d", "\ud800", 0]])",
      R"([[1, "b", "d", "\ud800\u0041", 0]])",
      R"([[1, "b", "d", "\x", 0]])",
      R"([[1, "b", "d", "\u12", 0]])",
      "[[1, \"b\", \"d\", \"tab\there\", 0]]",
      "[[1, \"b\", \"d\", \"\xff\", 0]]",
      "[[1, \"b\", \"d\", \"\xc0\xaf\", 0]]",
      "[[1, \"b\", \"d\", \"\xed\xa0\x80\", 0]]",
      "[[1, \"b\", \"d\", \"\xf4\x90\x80\x80\", 0]]",
      std::string("[[1, \"b\", \"d\", \"s\", 0]]\0", 24),  // a NUL after the array
      R"([[1, "b", "d", "s", 0]] [])",
      R"([[1, "b", "d", "s", tru]])",
      R"([[1, "b", "d", "s", [0]]])",
      R"({"a": 1})",
      R"(5)",
      "",
  };
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    const auto fast = read(false, t);
    const auto general = read(true, t);
    EXPECT_EQ(fast.has_value(), general.has_value());
    if (fast && general) {
      EXPECT_EQ(*fast, *general);
    }
  }
}

// The one-pass reader takes room for the texts ahead, about half the field's JSON, and
// grows it as the texts fill it: fields that are nearly all text (escaped or not, with a
// NaN record kept whole) must read as the general reader reads them.
TEST(FeeddCheck, TextsLongerThanTheRoomTakenAhead) {
  const std::string long_text(5000, 'x');
  std::string escapes;
  for (int i = 0; i < 700; ++i) escapes += "\\u00e9\\n";
  for (const auto& json : std::vector<std::string>{
           "[[1, \"b\", \"d\", \"" + long_text + "\", 0]]",
           "[[1, \"" + long_text + "\", \"" + long_text + "\", \"" + long_text + "\", NaN]]",
           "[[1, \"b\", \"d\", \"" + escapes + "\", 0], [2, \"" + long_text +
               "\", \"d\", \"s\", 1]]",
           "[[1, \"b\", \"d\", \"" + long_text + "\\u0041\", 0]]",
       }) {
    SCOPED_TRACE(json.substr(0, 80));
    const auto fast = read(false, json);
    ASSERT_TRUE(fast.has_value());
    EXPECT_EQ(*fast, *read(true, json));
  }
}

// Both readers scan plain text eight bytes at a time: a byte that ends a plain run must be
// seen wherever it falls in such a step, and near the end of the text.
TEST(FeeddCheck, TextStopsAreSeenAtEveryOffset) {
  for (const std::string stop :
       {"\\n", "\\u00e9", "\xc3\xa9", "\t", "\xff", "\x7f", "\x1f", "\x20", "\"\"", "\\\""}) {
    for (std::size_t at = 0; at < 20; ++at) {
      const auto text = std::string(at, 'a') + stop + std::string(19 - at, 'b');
      const auto json = "[[1, \"b\", \"d\", \"" + text + "\", 0]]";
      SCOPED_TRACE(json);
      const auto fast = read(false, json);
      const auto general = read(true, json);
      ASSERT_EQ(fast.has_value(), general.has_value());
      if (fast) {
        EXPECT_EQ(*fast, *general);
      }
    }
  }
}

// The one-pass reader reads short numbers eight bytes at a time: every count of digits on
// either side of the point (up to where the loop takes over), signs, leading zeros, an
// exponent after either part, and the number near the end of the text where fewer bytes
// are left than a step reads.
TEST(FeeddCheck, NumbersOfEveryLengthAgree) {
  const std::string digits = "9071234568";
  std::vector<std::string> numbers;
  for (std::size_t n = 0; n <= 9; ++n) {
    for (int f = -1; f <= 9; ++f) {  // -1: no point
      const auto whole = digits.substr(0, n);
      const auto point = f < 0 ? std::string() : "." + digits.substr(10 - f, f);
      for (const std::string sign : {"", "-"}) {
        numbers.push_back(sign + whole + point);
        numbers.push_back(sign + "0" + whole + point);
        numbers.push_back(sign + whole + point + "e5");
        numbers.push_back(sign + whole + point + "E-3");
      }
    }
  }
  for (const auto& n : numbers) {
    for (const auto& json : {"[[" + n + ", \"b\", \"d\", \"ssssssssssssssssssss\", 1]]",
                             "[[1, \"b\", \"d\", \"s\", " + n + "]]",
                             "[[1, \"b\", \"d\", \"s\", " + n + "x]]", "[[" + n + "]]"}) {
      SCOPED_TRACE(json);
      const auto fast = read(false, json);
      const auto general = read(true, json);
      ASSERT_EQ(fast.has_value(), general.has_value());
      if (fast) {
        EXPECT_EQ(*fast, *general);
      }
    }
  }
}

// Reals of 16 to 18 digits (most reals a run computes) are read with one extended-precision
// step and no parser: every one must be the double the general reader (from_chars) reads,
// for shortest texts of random doubles, their 17-digit texts, and texts on or beside a
// midpoint between two doubles, where that step gives way to the parser.
TEST(FeeddCheck, LongRealsAgree) {
  std::vector<std::string> numbers = {
      "9007199254740993.0",      "9007199254740995.0",      "0.30000000000000004",
      "5185.000000000001",       "123456789012345.67",      "1.0000000000000002",
      "0.99999999999999989",     "4503599627370496.5",      "4503599627370497.5",
      "1.2345678901234567e-20",  "9.999999999999999e22",    "1.7976931348623157e308",
      "2.2250738585072014e-308", "4.9406564584124654e-324", "100000000000000000000000000.5"};
  // Long digit runs times every power of ten that the fast steps take, and a few beyond.
  for (const std::string m :
       {"9007199254740993", "12345678901234567", "98765432109876543", "1844674407370955161",
        "9999999999999999999", "1000000000000000001", "4611686018427387905"}) {
    for (int e = -32; e <= 32; ++e) numbers.push_back(m + "e" + std::to_string(e));
  }
  std::mt19937_64 bits(20261219);
  for (int i = 0; i < 3000; ++i) {
    // Magnitudes from about 1e-12 to 1e18, all mantissas.
    const std::uint64_t exponent = 983 + bits() % 100;
    const std::uint64_t word = (exponent << 52) | (bits() & ((std::uint64_t{1} << 52) - 1));
    double d = 0;
    std::memcpy(&d, &word, sizeof d);
    char buf[64];
    numbers.emplace_back(buf, std::to_chars(buf, buf + sizeof buf, d).ptr);
    std::snprintf(buf, sizeof buf, "%.17g", d);
    numbers.emplace_back(buf);
    // The decimal midway between d and the next double up, to 17 digits and to 18.
    const double up = std::nextafter(d, HUGE_VAL);
    for (const int digits : {17, 18}) {
      std::snprintf(buf, sizeof buf, "%.*Le", digits - 1,
                    (static_cast<long double>(d) + static_cast<long double>(up)) / 2);
      numbers.emplace_back(buf);
    }
  }
  for (const auto& n : numbers) {
    const auto json = "[[1, \"b\", \"d\", \"s\", " + n + "]]";
    SCOPED_TRACE(json);
    const auto fast = read(false, json);
    const auto general = read(true, json);
    ASSERT_EQ(fast.has_value(), general.has_value());
    if (fast) {
      ASSERT_EQ(*fast, *general);
    }
  }
}

// The reading of a field as comparable text, or the refusal's words and place.
std::string outcome(bool general, const std::string& json, std::size_t kind = plot) {
  if (!general) expect_check_agrees(kind, json);
  try {
    return dump(general ? veltra_feedd::parse_records_general(kind, json)
                        : veltra_feedd::parse_records(kind, json));
  } catch (const PostError& e) {
    return "refused: " + std::string(e.what()) + " (field " + e.field + ", record " +
           (e.record ? std::to_string(*e.record) : "-") + ")";
  }
}

// Digit runs are read eight digits a step: integers and both sides of a real's point of
// every length from 1 to 26 digits (past a step, past 19 digits where the sum wraps, past
// 20 where no 64-bit integer holds them), each also with an exponent, and near the end of
// the text, where fewer than eight bytes are left.
TEST(FeeddCheck, DigitRunsOfEveryLengthAgree) {
  const std::string digits = "90712345681234567890543217";
  std::vector<std::string> numbers;
  for (std::size_t n = 1; n <= digits.size(); ++n) {
    const auto run = digits.substr(0, n);
    for (const std::string& n_text :
         {run, "-" + run, run + "e3", "0." + run, "-0." + run, "1." + run, run + "." + run,
          run + ".5E-7", "0." + run + "e+21", "18446744073709551615" + run.substr(0, 1)}) {
      numbers.push_back(n_text);
    }
  }
  for (const auto& n : numbers) {
    for (const auto& json :
         {"[[1, \"b\", \"d\", \"s\", " + n + "]]", "[[" + n + ", \"b\", \"d\", \"s\", 1]]",
          "[[1, \"b\", \"d\", \"s\", " + n + "a]]", "[[1, \"b\", \"d\", \"s\", " + n + "]",
          "[[1, \"b\", \"d\", \"s\", " + n}) {
      SCOPED_TRACE(json);
      ASSERT_EQ(outcome(false, json), outcome(true, json));
    }
  }
}

// The check finds a number's parts from one look at its first 32 bytes and leaves a number
// that reaches that look's end to the reader's steps: every part (digits, point, exponent
// mark, sign, exponent digits) ending just before, at and just after that end, and the
// numbers it refuses there, must be taken or refused as the reader does.
TEST(FeeddCheck, NumbersAtTheEdgeOfTheCheckLookAgree) {
  const std::string digits = "12345678901234567890123456789012345678";
  std::vector<std::string> numbers;
  for (std::size_t n = 26; n <= 36; ++n) {
    const auto run = [&](std::size_t k) { return digits.substr(0, k); };
    for (const std::string& text :
         {run(n), "-" + run(n - 1), run(n - 3) + ".5", run(n - 2) + ".", run(3) + "." + run(n - 4),
          run(n - 3) + "e7", run(n - 4) + "e-7", run(n - 2) + "e", run(n - 3) + "e+",
          "0." + run(n - 2), "0" + run(n - 1), "0.0" + run(n - 6) + "E+99",
          run(2) + "." + run(n - 6) + "e300", "-0." + run(n - 8) + "e-280"}) {
      numbers.push_back(text);
    }
  }
  for (const auto& n : numbers) {
    for (const auto& json :
         {"[[1, \"b\", \"d\", \"s\", " + n + "], [1, \"b\", \"d\", \"s\", 2]]",
          "[[" + n + ", \"b\", \"d\", \"ssssssssssssssssssssssssssssssssss\", 1]]"}) {
      SCOPED_TRACE(json);
      ASSERT_EQ(outcome(false, json), outcome(true, json));
    }
  }
}

// A record's first three values (the run's ids and the date-time) are taken over from the
// record before when their bytes are the same: every record that differs from the one
// before at any one byte, or has its bytes the same only up to there, must read as the
// general reader reads it, refusals too.
TEST(FeeddCheck, RecordsThatBeginAlikeAgree) {
  const std::vector<std::string> firsts = {
      R"([17, "5f0c2a4e-9b1d-11ef-8c3e-0242ac120002", "2024-01-01 15:00:00", "s", 1.5])",
      R"([17,"b\u00e9\n\"x","2024-01-01 15:00:00.000001","s",null])",
      R"([ 17 , 18 , "d" , "s" , null ])",
      R"([NaN, 2, "d", "s", 1])",
      R"([18446744073709551616, 2, "d", "s", 1])",
      "[1, \"caf\xc3\xa9\", \"d\", \"s\", true]",
      R"([null, null, null, null, null])",
      R"([1, 2, 3])",
  };
  // Second records: the first with one byte changed, one byte taken out or a blank put in,
  // at every offset; and the first's bytes up to every offset followed by a fixed tail.
  const auto edits = [](const std::string& r) {
    std::vector<std::string> out;
    for (std::size_t at = 0; at <= r.size(); ++at) {
      if (at < r.size()) {
        auto changed = r;
        const char c = r[at];
        changed[at] = c >= '0' && c <= '8'  ? static_cast<char>(c + 1)
                      : c >= 'a' && c < 'z' ? static_cast<char>(c + 1)
                      : c == ' '            ? '\t'
                                            : 'x';
        out.push_back(changed);
        out.push_back(r.substr(0, at) + r.substr(at + 1));
      }
      out.push_back(r.substr(0, at) + " " + r.substr(at));
      out.push_back(r.substr(0, at) + "\"x\", 5]");
    }
    return out;
  };
  for (const auto& first : firsts) {
    for (const auto& second : edits(first)) {
      // The record read again after it, so that the one it follows differs.
      for (const auto& json :
           {"[" + first + ", " + second + "]", "[" + first + ",\n" + second + ", " + first + "]",
            "[" + first + ", " + first + ", " + second + "]"}) {
        SCOPED_TRACE(json);
        ASSERT_EQ(outcome(false, json), outcome(true, json));
      }
    }
  }
}

// Runs of nulls are taken five or two at a time: a run of every length starting at every
// value of a position record (24 values), in records of the right length and one value
// short or over, and with one separator in the run written otherwise.
TEST(FeeddCheck, NullRunsAgree) {
  const auto position = *veltra_feedd::find_kind("position_feeds");
  for (std::size_t from = 0; from <= 24; ++from) {
    for (std::size_t run = 0; from + run <= 25; ++run) {
      for (const std::size_t total : {23u, 24u, 25u}) {
        for (const std::string odd : {", ", ",", " ,", ",  ", ", nul", "  ", ",,"}) {
          std::vector<std::string> values;
          for (std::size_t i = 0; i < total; ++i) {
            values.push_back(i >= from && i < from + run ? "null" : std::to_string(i));
          }
          std::string record = "[";
          for (std::size_t i = 0; i < values.size(); ++i) {
            if (i > 0) record += i == from + run / 2 ? odd : ", ";
            record += values[i];
          }
          record += "]";
          const auto json = "[" + record + ", " + record + "]";
          SCOPED_TRACE(json);
          ASSERT_EQ(outcome(false, json, position), outcome(true, json, position));
        }
      }
    }
  }
}

// The form decoder reads up to thirty-two bytes a step: an escape or a '+' is decoded
// wherever it falls (the last lanes of a step too), a bad escape is found, and what follows
// is intact.
TEST(FeeddCheck, FormEscapesAreDecodedAtEveryOffset) {
  struct Case {
    std::string encoded, decoded;  // decoded empty: a bad escape
  };
  for (const auto& c : std::vector<Case>{
           {"%5B", "["}, {"+", " "}, {"%2b%2B", "++"}, {"%25", "%"}, {"%zz", ""}, {"%4", ""}}) {
    for (std::size_t at = 0; at < 72; ++at) {
      std::string body =
          "log_feeds=" + std::string(at, 'a') + c.encoded + std::string(at % 3 ? 9 : 0, 'z');
      const auto expected = std::string(at, 'a') + c.decoded + std::string(at % 3 ? 9 : 0, 'z');
      SCOPED_TRACE(body);
      if (c.decoded.empty()) {
        EXPECT_THROW(veltra_feedd::decode_form_in_place(body), veltra_feedd::FormError);
        continue;
      }
      const auto fields = veltra_feedd::decode_form_in_place(body);
      ASSERT_EQ(fields.size(), 1u);
      EXPECT_EQ(fields[0].name, "log_feeds");
      EXPECT_EQ(fields[0].value, expected);
    }
  }
}

// The decoder reads up to thirty-two bytes a step: it must decode every length and position of
// escapes exactly, with '+' a space only where asked, and read nothing past the text (a
// heap block of the text's exact size, so that AddressSanitizer sees a byte too many).
TEST(FeeddCheck, PercentDecodingOfEveryLength) {
  for (std::size_t len = 0; len < 112; ++len) {
    for (const std::string_view unit : {"a", "%5B", "+", "%2b"}) {
      std::string text, plus, literal;
      for (std::size_t i = 0; text.size() + unit.size() <= len; ++i) {
        const auto u = i % 3 == 0 ? unit : std::string_view("b");
        text += u;
        const std::string one = u == "%5B" ? "[" : u == "%2b" ? "+" : std::string(u);
        plus += u == "+" ? " " : one;
        literal += one;
      }
      for (const bool plus_is_space : {true, false}) {
        SCOPED_TRACE(text + (plus_is_space ? " with +" : " without +"));
        const auto block = std::make_unique<char[]>(text.size());
        std::copy(text.begin(), text.end(), block.get());
        std::size_t n = 0;
        ASSERT_EQ(veltra_feedd::percent_decode_to(
                      block.get(), std::string_view(block.get(), text.size()), plus_is_space, n),
                  std::string_view::npos);
        EXPECT_EQ(std::string(block.get(), n), plus_is_space ? plus : literal);
      }
    }
  }
  // One escape at every offset of a long plain text: its digits may lie in the next step's
  // bytes, and that step may hold no escape of its own.
  for (std::size_t at = 0; at < 100; ++at) {
    const std::string text = std::string(at, 'a') + "%5B" + std::string(80, 'c');
    SCOPED_TRACE(at);
    std::string block = text;
    std::size_t n = 0;
    ASSERT_EQ(veltra_feedd::percent_decode_to(block.data(), block, true, n),
              std::string_view::npos);
    EXPECT_EQ(block.substr(0, n), std::string(at, 'a') + "[" + std::string(80, 'c'));
  }
}

// Every pair of bytes after a '%', the escape at places inside a 32-byte step and at its
// end (its digits in the next step): decoded to the value its two hex digits give, or refused
// at the '%' when either is no hex digit, as the one-byte table says.
TEST(FeeddCheck, EveryEscapeIsDecodedOrRefusedAsItsDigitsSay) {
  for (const std::size_t at : {5, 30, 31, 40}) {
    for (int a = 0; a < 256; ++a) {
      for (int b = 0; b < 256; ++b) {
        const auto hi = veltra_feedd::hex_digit(static_cast<char>(a));
        const auto lo = veltra_feedd::hex_digit(static_cast<char>(b));
        std::string text = std::string(at, 'a') + '%' + static_cast<char>(a) +
                           static_cast<char>(b) + std::string(40, 'c');
        std::size_t n = 0;
        const auto bad = veltra_feedd::percent_decode_to(text.data(), text, false, n);
        if (hi < 0 || lo < 0) {
          ASSERT_EQ(bad, at) << "escape %" << a << "," << b << " at " << at;
          continue;
        }
        ASSERT_EQ(bad, std::string_view::npos) << "escape %" << a << "," << b << " at " << at;
        ASSERT_EQ(text.substr(0, n),
                  std::string(at, 'a') + static_cast<char>(hi * 16 + lo) + std::string(40, 'c'))
            << "escape %" << a << "," << b << " at " << at;
      }
    }
  }
}

// A large post's body: `records` sample records of each kind (every value type, texts with
// quotes, escapes and non-ASCII, a non-finite number), `edit` applied to the JSON of each.
std::string large_body(int records,
                       const std::function<void(const std::string&, std::string&)>& edit = {}) {
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& k : veltra_feedd::kinds()) {
    const std::string kind(k.name);
    std::vector<std::vector<feedd_test::V>> rs;
    for (int i = 0; i < records; ++i) {
      rs.push_back(feedd_test::sample_record(kind, i, feedd_test::V{std::string("bt-1")}));
    }
    auto json = feedd_test::json_records(rs, kind != "log_feeds");
    if (edit) edit(kind, json);
    fields.emplace_back(kind, std::move(json));
  }
  return feedd_test::form(fields);
}

void replace_at(std::string& s, std::size_t at, std::string_view from, std::string_view to) {
  const auto p = s.find(from, at);
  ASSERT_NE(p, std::string::npos) << from;
  s.replace(p, from.size(), to);
}

// A check's outcome as comparable text: each batch's values and JSON text, or the refusal's
// words and place. `check` gives the post and its batches' JSON texts one after another.
std::string post_outcome(const std::function<std::pair<veltra_feedd::Post, std::string>()>& check) {
  try {
    auto [post, json] = check();
    std::string out = std::to_string(post.body_bytes) + " bytes\n" + json;
    for (const auto& batch : post.batches) {
      out += std::string(veltra_feedd::kinds()[batch.kind].name) + ": " + dump(batch) + "\n";
    }
    return out;
  } catch (const PostError& e) {
    return "refused: " + std::string(e.what()) + " (field " + e.field + ", record " +
           (e.record ? std::to_string(*e.record) : "-") + ")";
  }
}
std::string post_outcome(const std::function<veltra_feedd::Post()>& check) {
  return post_outcome([&] {
    auto post = check();
    std::string json;
    for (const auto& batch : post.batches) json += std::string(batch.json) + "\n";
    return std::pair{std::move(post), json};
  });
}

TEST(FeeddCheck, TheSplitCheckSaysWhatTheReferenceSays) {
  const auto in_kind = [](const std::string& which, const std::function<void(std::string&)>& f)
      -> std::function<void(const std::string&, std::string&)> {
    return [which, f](const std::string& kind, std::string& json) {
      if (kind == which) f(json);
    };
  };
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"taken", large_body(120)},
      // Texts that look like the start of a record: a part may start inside one.
      {"record starts inside texts",
       large_body(120, in_kind("log_feeds",
                               [](std::string& j) {
                                 for (std::size_t p = 0;
                                      (p = j.find("text-", p)) != std::string::npos; p += 12)
                                   j.replace(p, 5, "], [1, ");
                               }))},
      {"lossy numbers in late records",
       large_body(120, in_kind("position_feeds",
                               [](std::string& j) {
                                 replace_at(j, j.size() * 3 / 4, ", null, ", ", 1e-400, ");
                                 replace_at(j, j.size() * 4 / 5, ", null, ",
                                            ", 18446744073709551616, ");
                               }))},
      {"a late record too short", large_body(120, in_kind("position_feeds",
                                                          [](std::string& j) {
                                                            replace_at(j, j.size() * 2 / 3,
                                                                       ", null, ", ", ");
                                                          }))},
      {"a real beyond a double late",
       large_body(
           120, in_kind("trade_feeds",
                        [](std::string& j) { replace_at(j, j.size() / 2, ", null", ", 1e400"); }))},
      {"an unpaired surrogate late", large_body(120, in_kind("plot_feeds",
                                                             [](std::string& j) {
                                                               replace_at(j, j.size() * 2 / 3,
                                                                          "series_name-",
                                                                          "\\udc00series_name-");
                                                             }))},
      {"a NUL late", large_body(120, in_kind("account_feeds",
                                             [](std::string& j) {
                                               replace_at(j, j.size() * 3 / 4, ", ",
                                                          std::string(",\0 ", 3));
                                             }))},
  };
  std::vector<Case> all = cases;
  // Form faults deep in a long value and after it: the first in order is named.
  {
    auto body = large_body(120);
    replace_at(body, body.size() * 3 / 5, "%2C", "%2G");
    all.push_back({"a bad escape deep in a value", body});
    all.push_back({"a bad escape before a part without '='", body + "&junk"});
    all.push_back({"a bad escape cut at the end", large_body(120) + "%4"});
    all.push_back({"a part without '=' after long values", large_body(120) + "&junk"});
    all.push_back({"an unknown kind after long values", large_body(120) + "&risk_feedz=%5B%5D"});
    all.push_back({"a repeated kind after long values", large_body(120) + "&risk_feeds=%5B%5D"});
    all.push_back({"a bad escape in a name", large_body(120) + "&risk%zz=1"});
  }
  for (const auto& c : all) {
    {
      // The server's check before the answer reads the values later: it must refuse as the
      // reference does, keep the same JSON texts, and read them to the same values.
      SCOPED_TRACE(std::string(c.name) + ", values read after the check");
      std::string b = c.body;
      const auto want = post_outcome([&] {
        return veltra_feedd::parse_post_reference(b, "application/x-www-form-urlencoded");
      });
      const auto got = post_outcome([&] {
        auto post = veltra_feedd::check_post(c.body, "application/x-www-form-urlencoded");
        std::string json;
        for (const auto& batch : post.batches) json += std::string(batch.json) + "\n";
        veltra_feedd::read_fields(post);
        EXPECT_FALSE(post.body);
        return std::pair{std::move(post), json};
      });
      EXPECT_EQ(got, want);
    }
    for (const std::size_t part_bytes : {16u, 100u, 512u, 4096u, 1u << 20}) {
      SCOPED_TRACE(std::string(c.name) + ", parts of " + std::to_string(part_bytes));
      std::string a = c.body, b = c.body;
      veltra_feedd::CheckOptions split;
      split.workers = 4;
      split.part_bytes = part_bytes;
      std::optional<veltra_feedd::Post> got, want;
      std::string got_what = "accepted", want_what = "accepted", got_field, want_field;
      std::optional<std::size_t> got_record, want_record;
      try {
        got = veltra_feedd::parse_post_in_place(a, "application/x-www-form-urlencoded", split);
      } catch (const PostError& e) {
        got_what = e.what();
        got_field = e.field;
        got_record = e.record;
      }
      try {
        want = veltra_feedd::parse_post_reference(b, "application/x-www-form-urlencoded");
      } catch (const PostError& e) {
        want_what = e.what();
        want_field = e.field;
        want_record = e.record;
      }
      EXPECT_EQ(got_what, want_what);
      EXPECT_EQ(got_field, want_field);
      EXPECT_EQ(got_record, want_record);
      ASSERT_EQ(got.has_value(), want.has_value());
      if (!got) continue;
      ASSERT_EQ(got->batches.size(), want->batches.size());
      for (std::size_t i = 0; i < got->batches.size(); ++i) {
        EXPECT_EQ(got->batches[i].kind, want->batches[i].kind);
        EXPECT_EQ(dump(got->batches[i]), dump(want->batches[i]));
        EXPECT_EQ(got->batches[i].json, want->batches[i].json);
      }
    }
  }
}

// The check of a post whose form was decoded as its body came must say what the check of
// the whole body says, wherever the pieces ended: inside an escape, between its digits,
// at a '&' or '=', or byte by byte. The bytes not come yet are others, which the decoding
// must never look at.
TEST(FeeddCheck, TheFormDecodedAsItComesIsCheckedAsTheWholeBody) {
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string body;
    std::string type = "application/x-www-form-urlencoded";
    bool taken = false;
  };
  const auto field = [](const std::string& kind, int records, bool ascii_only = true) {
    std::vector<std::vector<feedd_test::V>> rs;
    for (int i = 0; i < records; ++i) {
      rs.push_back(feedd_test::sample_record(kind, i, feedd_test::V{std::string("bt-1")}));
    }
    auto json = feedd_test::json_records(rs, ascii_only);
    // Texts whose bytes are the form's own: '&', '=', '+' and '%' come escaped.
    replace_at(json, 0, "-", "-a&b=c+d%e f-");
    return feedd_test::form({{kind, json}});
  };
  const std::string risk = field("risk_feeds", 1);
  const std::string logs = field("log_feeds", 3, false);
  std::vector<Case> cases = {
      {"two fields", risk + "&" + logs, form, true},
      {"empty parts around them", "&&" + risk + "&&" + logs + "&", form, true},
      {"an escaped name", "risk%5Ffeeds=%5B%5D&log%5ffeeds=%5B%5D", form, true},
      {"an empty value", "risk_feeds=&" + logs},
      {"an empty body", "", form, true},
      {"a bad escape in a value", risk + "&log_feeds=%5B%5G%5D"},
      {"a bad escape at the end", risk + "%4"},
      {"a '%' at the end", risk + "%"},
      {"a '%' before the next part", "risk_feeds=%5B%&" + logs},
      {"an escape of an escape", "risk_feeds=%%5B%5D"},
      {"a bad escape in a name", risk + "&log%zzfeeds=%5B%5D"},
      {"a part without '='", risk + "&junk&" + logs},
      {"a bad escape before a part without '='", "risk_feeds=%5X&junk"},
      {"a part without '=' before a bad escape", "junk&risk_feeds=%5X"},
      {"an unknown kind", risk + "&risk_feedz=%5B%5D"},
      {"a repeated kind", risk + "&" + risk},
      {"a record too short", "risk_feeds=%5B%5B1%5D%5D"},
      {"not JSON", "risk_feeds=%5B%5B1%2C%5D"},
      {"no form", risk, "application/json"},
      {"no type", risk, "", true},
  };
  {
    auto body = large_body(40);
    replace_at(body, body.size() * 3 / 5, "%2C", "%2G");
    cases.push_back({"a large post", large_body(40), form, true});
    cases.push_back({"a bad escape deep in a large post", body});
  }
  const auto outcome = [&](const std::string& type, std::string body,
                           veltra_feedd::FormDecoding* decoding) {
    return post_outcome([&] {
      auto post = veltra_feedd::check_post(std::move(body), type, decoding);
      std::string json;
      for (const auto& batch : post.batches) json += std::string(batch.json) + "\n";
      veltra_feedd::read_fields(post);
      return std::pair{std::move(post), json};
    });
  };
  // Feeds `body` to a decoding in pieces that end at `ends` (increasing).
  const auto arriving = [&](const Case& c, const std::vector<std::size_t>& ends) {
    veltra_feedd::FormDecoding decoding(c.type);
    std::string b(c.body.size(), '%');
    std::size_t have = 0;
    for (const auto end : ends) {
      std::copy(c.body.begin() + static_cast<std::ptrdiff_t>(have),
                c.body.begin() + static_cast<std::ptrdiff_t>(end),
                b.begin() + static_cast<std::ptrdiff_t>(have));
      have = end;
      if (have < b.size()) b[have] = "&=%"[have % 3];  // never there when looked at
      decoding.feed(b, have);
      // Fed again with no more: nothing changes.
      decoding.feed(b, have);
    }
    std::copy(c.body.begin() + static_cast<std::ptrdiff_t>(have), c.body.end(),
              b.begin() + static_cast<std::ptrdiff_t>(have));
    return outcome(c.type, std::move(b), &decoding);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto want = outcome(c.type, c.body, nullptr);
    EXPECT_EQ(want.starts_with("refused"), !c.taken) << want;
    const auto n = c.body.size();
    EXPECT_EQ(arriving(c, {}), want) << "nothing fed";
    EXPECT_EQ(arriving(c, {n}), want) << "all fed at once";
    if (n <= 1000) {
      std::vector<std::size_t> each;
      for (std::size_t k = 1; k <= n; ++k) each.push_back(k);
      EXPECT_EQ(arriving(c, each), want) << "byte by byte";
      for (std::size_t k = 1; k < n; ++k) {
        EXPECT_EQ(arriving(c, {k}), want) << "one piece of " << k << " bytes first";
        EXPECT_EQ(arriving(c, {k - 1, k, k + 1 < n ? k + 1 : n}), want) << "pieces around " << k;
      }
    }
    for (const std::size_t step : {7u, 100u, 4096u, 65536u}) {
      std::vector<std::size_t> ends;
      for (std::size_t k = step; k < n; k += step + k % 3) ends.push_back(k);
      EXPECT_EQ(arriving(c, ends), want) << "pieces of about " << step << " bytes";
    }
  }
}

}  // namespace
