// The wire encoding: JSON text as json.dumps writes it, the form body as urlencode writes
// it. Expected texts were produced by Python 3 (json.dumps, urllib.parse.urlencode).

#include <gtest/gtest.h>

#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "tests/support/json.hpp"
#include "veltra_pro/poster/wire.hpp"

namespace wire = veltra_pro::wire;
using veltra::Value;

namespace {

// Encodes one value by itself. append_json adds to the string it is given, so starting from an
// empty one leaves just that value's text.
std::string json_of(const Value& v) {
  std::string out;
  wire::append_json(out, v);
  return out;
}

// The writer fills buf, and its result gives the string constructor the end of the text, so
// nothing here relies on a terminating NUL. kMaxRealLength has to cover the longest text of a
// double.
std::string real_fmt(double d) {
  char buf[wire::kMaxRealLength];
  return {buf, wire::detail::write_real_fmt(buf, d)};
}

// The same wrapper around the second digit generator, so that the tests below can compare the two
// on identical input.
std::string real_to_chars(double d) {
  char buf[wire::kMaxRealLength];
  return {buf, wire::detail::write_real_to_chars(buf, d)};
}

}  // namespace

// Each value is first encoded alone and compared with a fixed text. The whole table then goes
// through both form encoders, which must agree byte for byte.
TEST(WireJson, ValueTable) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  struct Case {
    Value value;
    std::string json;
  };
  // Integers and texts are given explicit types so that each picks the intended alternative of
  // Value. A literal is split after a hex escape when a hex digit follows, because the escape
  // would swallow it: "\x7f" "abcdefgh" is not "\x7fabcdefgh". The text with an embedded NUL
  // passes its length, 8, since the constructor would otherwise stop at the NUL. Surrogate pairs
  // follow UTF-16: U+1F600 less 0x10000 is 0xF600, whose upper and lower ten bits give d83d and
  // de00.
  const std::vector<Case> cases = {
      {100.0, "100.0"},
      {1e-07, "1e-07"},
      {0.0001, "0.0001"},
      {1e-05, "1e-05"},
      {0.00012345, "0.00012345"},
      {1e16, "1e+16"},
      {1e15, "1000000000000000.0"},
      {123456789012345.6, "123456789012345.6"},
      {9007199254740992.0, "9007199254740992.0"},
      {18014398509481988.0, "1.8014398509481988e+16"},
      {1.2345678901234568e+17, "1.2345678901234568e+17"},
      {1e22, "1e+22"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {3.0, "3.0"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {5e-324, "5e-324"},
      {-1.5e-300, "-1.5e-300"},
      {1.7976931348623157e+308, "1.7976931348623157e+308"},
      {std::nan(""), "NaN"},
      {inf, "Infinity"},
      {-inf, "-Infinity"},
      {std::int64_t{0}, "0"},
      {std::int64_t{-42}, "-42"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {true, "true"},
      {false, "false"},
      {veltra::Null{}, "null"},
      {std::string(""), "\"\""},
      {std::string("plain text 123"), "\"plain text 123\""},
      {std::string("\xe4\xb8\xad\xe6\x96\x87"), "\"\\u4e2d\\u6587\""},
      {std::string("\xc3\xa9"), "\"\\u00e9\""},
      {std::string("\xf0\x9f\x98\x80"), "\"\\ud83d\\ude00\""},
      {std::string("\xf4\x8f\xbf\xbf"), "\"\\udbff\\udfff\""},
      {std::string("\xe0\xa0\x80"), "\"\\u0800\""},
      {std::string("a\x01\x1f\x7f\n\r\t\b\f\"\\/z"),
       "\"a\\u0001\\u001f\\u007f\\n\\r\\t\\b\\f\\\"\\\\/z\""},
      {std::string("nul\0byte", 8), "\"nul\\u0000byte\""},
      // Longer texts: the word-at-a-time scan must stop at any byte that needs escaping.
      {std::string("abcdefgh\"ijklmnop"), "\"abcdefgh\\\"ijklmnop\""},
      {std::string("abcdefg\\hijklmnopq"), "\"abcdefg\\\\hijklmnopq\""},
      {std::string("0123456789\xe4\xb8\xad"
                   "0123456789"),
       "\"0123456789\\u4e2d0123456789\""},
      {std::string("abcdefg\x7f"
                   "abcdefgh"),
       "\"abcdefg\\u007fabcdefgh\""},
      {std::string("abcdefg\x1f"
                   "abcdefgh"),
       "\"abcdefg\\u001fabcdefgh\""},
      {std::string("~~~~~~~~ ~~~~~~~~"), "\"~~~~~~~~ ~~~~~~~~\""},
      {std::string("abcdefghijklmno\xff"), "\"abcdefghijklmno\\ufffd\""},
      // Invalid UTF-8: one U+FFFD per maximal bad subpart, as a decoder replacing errors.
      {std::string("\xff"), "\"\\ufffd\""},
      {std::string("\xe4\xb8"), "\"\\ufffd\""},
      {std::string("\xe4\xb8"
                   "A"),
       "\"\\ufffdA\""},
      {std::string("\xed\xa0\x80"), "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
      {std::string("\xf0\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\""},  // overlong
      {std::string("\xc0\xaf"), "\"\\ufffd\\ufffd\""},
      {std::string("\xe0\x80"), "\"\\ufffd\\ufffd\""},
      {std::string("\xf4\x90\x80\x80"), "\"\\ufffd\\ufffd\\ufffd\\ufffd\""},  // > U+10FFFF
      {std::string("\xf0\x9f\x98"), "\"\\ufffd\""},  // truncated at the end
      {std::string("\x80\x80x"), "\"\\ufffd\\ufffdx\""},
      {std::string("\xef\xbf\xbd"), "\"\\ufffd\""},
  };
  // Comparing texts rather than values lets NaN and -0.0 be checked like the rest.
  for (const auto& c : cases) EXPECT_EQ(json_of(c.value), c.json) << c.json;

  // The one-pass form of the same values gives the form escape of the same text.
  std::vector<wire::Record> records;
  // Holding each value twice also puts the separator between values through both encoders: the
  // first record is [100.0, 100.0], whose comma and space become %2C+.
  for (const auto& c : cases) records.push_back({c.value, c.value});
  std::string expected, got;
  wire::append_form_escaped(expected, wire::encode_records(records));
  wire::append_records_form_escaped(got, records);
  EXPECT_EQ(got, expected);
}

// Random records (any bytes in texts, reals of every exponent): the one-pass form
// encoding equals the form escape of the JSON text.
TEST(WireForm, OnePassEqualsEscapedJson) {
  // The fixed seed makes a failing round come back on the next run.
  std::mt19937_64 rng(99);
  auto random_value = [&rng]() -> Value {
    switch (rng() % 6) {
      case 0: return veltra::Null{};
      case 1: return rng() % 2 == 0;
      // The unsigned 64 random bits are reinterpreted as signed, so negative numbers come up as
      // often as the others.
      case 2: return static_cast<std::int64_t>(rng());
      // Any bit pattern may appear here, including NaNs, infinities, subnormals and -0.0.
      case 3: return std::bit_cast<double>(rng());
      case 4:
        // Gives amounts in hundredths from -10000.00 to 9999.99. The cast to a signed type comes
        // before the subtraction, which would wrap around in the generator's unsigned type.
        return static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 100;
      default: {
        std::string text(rng() % 24, '\0');
        for (char& ch : text) {
          auto r = rng() % 4;
          // A quarter of the bytes are arbitrary, a quarter are pieces of multi-byte UTF-8
          // sequences, and half are printable ASCII (0x20 to 0x7e). The mix yields broken and
          // truncated sequences next to plain runs.
          ch = r == 0   ? static_cast<char>(rng())
               : r == 1 ? "\xe4\xb8\xad\xf0\x9f"[rng() % 5]
                        : static_cast<char>(0x20 + rng() % 95);
        }
        return text;
      }
    }
  };
  for (int round = 0; round < 300; ++round) {
    // Zero records, and below zero values in a record, are possible on purpose: the brackets and
    // separators of empty lists must match too.
    std::vector<wire::Record> records(rng() % 5);
    for (auto& r : records) {
      r.resize(rng() % 8);
      for (auto& v : r) v = random_value();
    }
    // Both strings start with a key so that the encoders are seen to append and not to overwrite.
    std::string expected = "k=", got = "k=";
    wire::append_form_escaped(expected, wire::encode_records(records));
    wire::append_records_form_escaped(got, records);
    ASSERT_EQ(got, expected) << wire::encode_records(records);
  }
}

TEST(WireJson, RecordsAndObjects) {
  // No records at all and one record without values are different inputs and must stay
  // distinguishable in the output.
  EXPECT_EQ(wire::encode_records({}), "[]");
  EXPECT_EQ(wire::encode_records({{}}), "[[]]");
  // The smallest 64-bit integer is written as a subtraction because 9223372036854775808 does not
  // fit the signed type before the minus is applied.
  std::vector<wire::Record> records = {
      {std::int64_t{9223372036854775807}, std::int64_t{-9223372036854775807 - 1}, true, false,
       veltra::Null{}},
      {std::string("2024-01-02 15:00:00"), 1.5, std::nan("")},
  };
  EXPECT_EQ(wire::encode_records(records),
            "[[9223372036854775807, -9223372036854775808, true, false, null], "
            "[\"2024-01-02 15:00:00\", 1.5, NaN]]");
  std::string out = "x";
  wire::append_records(out, records);
  EXPECT_EQ(out.substr(0, 1), "x");  // appends after what is there
  EXPECT_EQ(out.substr(1), wire::encode_records(records));

  EXPECT_EQ(wire::encode_object({}), "{}");
  // The members come out in the order given; sorted by key, n would be first and start_date third.
  EXPECT_EQ(wire::encode_object({{"start_date", std::string("2024-01-02")},
                                 {"x", 1.5},
                                 {"n", veltra::Null{}},
                                 {"s", std::string("\xe4\xb8\xad")}}),
            "{\"start_date\": \"2024-01-02\", \"x\": 1.5, \"n\": null, \"s\": \"\\u4e2d\"}");
}

// Checks the encoder against a parser instead of fixed texts. The record contains Infinity, which
// strict JSON does not have, so parse_json must accept it.
TEST(WireJson, OutputParsesBack) {
  std::vector<wire::Record> records = {
      {std::int64_t{1}, std::string("\xe4\xb8\xad\xf0\x9f\x98\x80\"\\\x01"), 1e-07, -0.0,
       std::numeric_limits<double>::infinity(), veltra::Null{}}};
  auto doc = veltra_test::parse_json(wire::encode_records(records));
  const auto& r = doc[0];
  EXPECT_EQ(r[0].GetInt64(), 1);
  // The string is built from pointer and length, so the comparison covers the whole parsed text
  // and does not depend on a terminator.
  EXPECT_EQ(std::string(r[1].GetString(), r[1].GetStringLength()),
            "\xe4\xb8\xad\xf0\x9f\x98\x80\"\\\x01");
  EXPECT_EQ(r[2].GetDouble(), 1e-07);
  // An equality test would not do here, since -0.0 == 0.0 holds; only the sign bit shows that the
  // minus survived.
  EXPECT_TRUE(std::signbit(r[3].GetDouble()));
  EXPECT_EQ(r[4].GetDouble(), std::numeric_limits<double>::infinity());
  EXPECT_TRUE(r[5].IsNull());
}

// Both digit generators against Python's repr of 2,755 doubles (every exponent range,
// feed-like decimals, the layout switches and the integer limits).
TEST(WireReal, MatchesPythonRepr) {
  // VELTRA_SOURCE_DIR has to be defined as a string literal, because it is joined to the path at
  // compile time.
  std::ifstream in(VELTRA_SOURCE_DIR "/tests/poster/data/repr_cases.txt");
  ASSERT_TRUE(in) << "cannot open repr_cases.txt";
  std::string hex, expected;
  int n = 0;
  while (in >> hex >> expected) {
    // The first column holds the bits of the double in hex, which avoids any rounding from reading
    // a decimal: 3ff0000000000000 is exactly 1.0.
    auto d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
    ASSERT_EQ(real_fmt(d), expected) << hex;
    ASSERT_EQ(real_to_chars(d), expected) << hex;
    ++n;
  }
  // The loop ends quietly at the first pair it cannot read, so the count is what reveals a
  // shortened table. Adding cases to the file means changing this number.
  EXPECT_EQ(n, 2755);
}

// Random bit patterns: the text reads back to the same bits and always carries a point
// or an exponent; the two generators agree.
// Feed-like decimals (up to eight places, below and around the shortcut's limits) take
// the {fmt} generator's exact shortcut, so comparing with std::to_chars checks it.
TEST(WireReal, RoundTripsRandomDoubles) {
  std::mt19937_64 rng(12345);
  std::uniform_real_distribution<double> prices(-1e5, 1e5);
  std::uniform_real_distribution<double> wide(-2e9, 2e9);
  std::uniform_int_distribution<int> places(0, 8);
  constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8};
  for (int i = 0; i < 300000; ++i) {
    double d;
    // The index selects the source of the number in turn, so each of the four gets 75,000 rounds.
    switch (i % 4) {
      case 0: d = std::bit_cast<double>(rng()); break;
      case 1: d = prices(rng); break;
      case 2: {
        double scale = kPow10[places(rng)];
        // Rounds to the chosen number of places: with two places, 12.3456 becomes 1234.56, then
        // 1235, then 12.35.
        d = std::round(prices(rng) * scale) / scale;
        break;
      }
      default: {
        double scale = kPow10[places(rng)];
        // The second division moves the point by an independently chosen amount, so there can be
        // more than eight places. With scale 10 and then 100, 1234.567 becomes 1234.6 and then
        // about 12.346. Each division rounds, so the result can miss the double nearest to that
        // decimal.
        d = std::round(wide(rng) * scale) / scale / kPow10[places(rng)];
        break;
      }
    }
    // NaN and Infinity have neither a point nor an e in their text, so the checks below do not
    // apply to them.
    if (!std::isfinite(d)) continue;
    std::string text = real_fmt(d);
    ASSERT_EQ(text, real_to_chars(d)) << text;
    ASSERT_NE(text.find_first_of(".e"), std::string::npos) << text;
    double back = std::strtod(text.c_str(), nullptr);
    // Comparing bits instead of values also tells -0.0 from 0.0, which rounding a small negative
    // number can produce.
    ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << text;
  }
}

// The exact shortcuts (integers, short decimals) give the digit generator's text for every
// kind of double they may meet, and decline the rest: each family of values beside its
// neighbours one step up and down, since a wrong rounding test shows first there.
TEST(WireReal, ShortcutsMatchTheDigitGenerator) {
  std::mt19937_64 rng(2026);
  constexpr double kPow10[] = {1, 10, 100, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9};
  auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  // Gives the double nearest to a decimal with the given places, the input a short-decimal
  // shortcut is meant to accept. The places index kPow10, so they must stay between 0 and 9.
  auto decimal = [&](double lo, double hi, int places) {
    return std::round(uniform(lo, hi) * kPow10[places]) / kPow10[places];
  };
  struct Family {
    const char* name;
    std::function<double()> make;
  };
  // The makers share one generator by reference, so adding or reordering families changes the
  // numbers drawn by those after it. In the last family the offsets run from -32 to 31; above 2^53
  // doubles are two apart, so odd offsets there round to an even integer.
  const std::vector<Family> families = {
      {"random bit patterns", [&] { return std::bit_cast<double>(rng()); }},
      {"prices in cents", [&] { return decimal(0.01, 5000, 2); }},
      {"prices of three decimals", [&] { return decimal(0.001, 500, 3); }},
      {"short decimals, one to eight places",
       [&] { return decimal(-1e6, 1e6, static_cast<int>(rng() % 8) + 1); }},
      {"short decimals near 1e-4", [&] { return decimal(0.00005, 0.0003, 8); }},
      {"six decimals in the upper range", [&] { return decimal(1.1e7, 1.1e9, 6); }},
      {"decimals at the ranges' limits",
       [&] { return decimal(1.12e7, 1.13e7, static_cast<int>(rng() % 9)); }},
      {"quantities", [&] { return std::round(uniform(1, 5000)) * 100.0; }},
      {"products of a quantity and a price",
       [&] { return std::round(uniform(1, 5000)) * 100.0 * decimal(0.01, 300, 2); }},
      {"rates and costs", [&] { return decimal(0, 1, 2) * decimal(0.0001, 0.003, 4); }},
      {"17 significant digits", [&] { return uniform(-1, 1) * kPow10[rng() % 10]; }},
      {"powers of two and their halves",
       [&] { return std::ldexp(rng() % 2 ? 1.0 : 1.5, static_cast<int>(rng() % 80) - 40); }},
      {"subnormals",
       [&] {
         // The mask keeps the 52 fraction bits and clears sign and exponent, which leaves a
         // subnormal or zero; the factor then supplies the sign.
         return std::bit_cast<double>(rng() & ((std::uint64_t{1} << 52) - 1)) *
                (rng() % 2 ? 1 : -1);
       }},
      {"large integers",
       [&] { return static_cast<double>(rng() >> (rng() % 20)) * (rng() % 2 ? 1 : -1); }},
      {"integers near 2^53",
       [&] { return 9007199254740992.0 + static_cast<double>(static_cast<int>(rng() % 64) - 32); }},
  };
  int checked = 0;
  for (const Family& family : families) {
    for (int i = 0; i < 20000; ++i) {
      const double base = family.make();
      for (double d : {base, std::nextafter(base, -INFINITY), std::nextafter(base, INFINITY)}) {
        // A random bit pattern may be NaN or infinite, and a step up from the largest double gives
        // infinity.
        if (!std::isfinite(d)) continue;
        char fast[wire::kMaxRealLength], slow[wire::kMaxRealLength];
        const std::string fast_text(fast, wire::detail::write_real_fmt(fast, d));
        const std::string slow_text(slow, wire::detail::write_real_digits_only(slow, d));
        // The bits are printed because they identify the double exactly, whichever of the two
        // texts is wrong.
        ASSERT_EQ(fast_text, slow_text)
            << family.name << ", bits " << std::hex << std::bit_cast<std::uint64_t>(d);
        ++checked;
      }
    }
  }
  // 1e-4 - 1e-20 is the double just below 0.0001: doubles there are 2^-66 apart, about 1.36e-20,
  // so the subtraction rounds to one full step. It sits on the other side of the switch to
  // exponent layout.
  for (double d : {0.0, -0.0, 0.5, -0.25, 0.0001, 1e-4 - 1e-20, 10.01, 0.1, 0.3, 2.675}) {
    char fast[wire::kMaxRealLength], slow[wire::kMaxRealLength];
    EXPECT_EQ(std::string(fast, wire::detail::write_real_fmt(fast, d)),
              std::string(slow, wire::detail::write_real_digits_only(slow, d)));
  }
  // Fifteen families of 20,000 bases with two neighbours each make 900,000 candidates; the lower
  // bound leaves room for the skipped non-finite ones.
  EXPECT_GT(checked, 800000);
}

TEST(WireForm, EscapesLikeQuotePlus) {
  struct Case {
    std::string text;
    std::string escaped;
  };
  // A space turns into '+', so a real plus sign must become %2B to stay distinct. The backslash of
  // a JSON escape is escaped while its letters and digits pass through. The last text states its
  // length because it begins with a NUL.
  const std::vector<Case> cases = {
      {"", ""},
      {"AZaz09_.-~", "AZaz09_.-~"},
      {"a b", "a+b"},
      {"[1, \"x/y\"]&=+%", "%5B1%2C+%22x%2Fy%22%5D%26%3D%2B%25"},
      {"\\u4e2d", "%5Cu4e2d"},
      {"\xe4\xb8\xad", "%E4%B8%AD"},
      {std::string("\0\x7f\xff", 3), "%00%7F%FF"},
  };
  for (const auto& c : cases) {
    std::string out;
    wire::append_form_escaped(out, c.text);
    EXPECT_EQ(out, c.escaped) << c.text;
  }
  // Keys are escaped like values, and the '=' and '&' that join the pairs stay bare, while the
  // same characters inside a value become %3D and %26.
  EXPECT_EQ(wire::form_body({}), "");
  EXPECT_EQ(wire::form_body({{"a b", "[1, \"x/y~_.-\"]&=+%"}, {"k", "\xe4\xb8\xad"}}),
            "a+b=%5B1%2C+%22x%2Fy~_.-%22%5D%26%3D%2B%25&k=%E4%B8%AD");
}

// Records kept compactly give the same form bytes as the same values in records of
// values: for any range of records, after sets are merged (texts move in the arena), into
// a body that already holds text and grows many times over, and with texts that repeat
// the record before in the same column or not (the encoder copies a repeated text).
TEST(WireForm, CompactRecordsEncodeAsValueRecords) {
  std::mt19937_64 rng(7);
  // The texts are close to each other on purpose: the two times differ only in the last character,
  // and bt-4 is a prefix of bt-42. A repeat test that compared only lengths or beginnings would
  // copy the wrong text.
  const std::vector<std::string> pool = {
      "2024-01-02 15:00:00", "2024-01-02 15:00:01", "bt-42", "bt-4", "", "\xe4\xb8\xad \"x\""};
  auto random_value = [&rng, &pool]() -> Value {
    switch (rng() % 7) {
      case 6: return pool[rng() % pool.size()];
      case 0: return veltra::Null{};
      case 1: return rng() % 2 == 0;
      case 2: return static_cast<std::int64_t>(rng());
      case 3: return std::bit_cast<double>(rng());
      case 4:
        return static_cast<double>(static_cast<std::int64_t>(rng() % 2000000) - 1000000) / 100;
      default: {
        std::string text(rng() % 30, '\0');
        for (char& ch : text)
          ch = rng() % 3 == 0 ? static_cast<char>(rng()) : "ab \"\\\xe4\xb8\xad"[rng() % 8];
        return text;
      }
    }
  };
  // The reference result, built in two steps from plain value records: JSON text first, then its
  // form escape.
  auto form_of = [](const std::vector<wire::Record>& records) {
    std::string out;
    wire::append_form_escaped(out, wire::encode_records(records));
    return out;
  };
  // Lives across rounds so that later appends meet a body that is already long.
  wire::Body body;
  for (int round = 0; round < 200; ++round) {
    std::vector<wire::Record> values(rng() % 6), more(rng() % 4);
    for (auto* set : {&values, &more})
      for (auto& r : *set) {
        r.resize(rng() % 25);
        // The first five columns mostly draw from just three texts, so neighbouring records often
        // have the same text in the same column; the other columns are mixed.
        for (std::size_t k = 0; k < r.size(); ++k)
          r[k] = k < 5 && rng() % 4 != 0 ? Value(pool[rng() % 3]) : random_value();
      }
    wire::Records compact, tail;
    for (const auto& r : values) compact.append(r);
    for (const auto& r : more) tail.append(r);
    // Merging is mirrored in values on the next line, keeping both sides in the same order for the
    // comparisons by index.
    compact.append(tail);
    values.insert(values.end(), more.begin(), more.end());
    ASSERT_EQ(compact.size(), values.size());
    // Records are compared through their JSON because NaN is not equal to itself, so comparing the
    // values directly would fail on equal records.
    for (std::size_t i = 0; i < values.size(); ++i)
      ASSERT_EQ(wire::encode_records({compact.record(i)}), wire::encode_records({values[i]}));

    // The range is half open, and an empty set gives 0 to 0 without taking a remainder by zero.
    // With five records and first 3, last is 3, 4 or 5, so empty ranges and ranges up to the end
    // both occur.
    const std::size_t first = values.empty() ? 0 : rng() % values.size();
    const std::size_t last = first + (values.empty() ? 0 : rng() % (values.size() - first + 1));
    // A copy is needed, as the append below may change the storage that the view refers to.
    const std::string before(body.view());
    wire::append_records_form_escaped(body, compact, first, last);
    const std::vector<wire::Record> range(values.begin() + static_cast<std::ptrdiff_t>(first),
                                          values.begin() + static_cast<std::ptrdiff_t>(last));
    ASSERT_EQ(body.view().substr(0, before.size()), before);  // appends after what is there
    ASSERT_EQ(body.view().substr(before.size()), form_of(range)) << wire::encode_records(range);
    // Clearing after every fiftieth round also checks that a used body can be filled again from
    // the start.
    if (round % 50 == 49) body.clear();
  }
}

// The form writer of reals puts %2B for the exponent's '+' itself: Python's repr of
// every case in the table, form-escaped.
TEST(WireForm, RealsFormEscapedAsTheyAreWritten) {
  std::ifstream in(VELTRA_SOURCE_DIR "/tests/poster/data/repr_cases.txt");
  ASSERT_TRUE(in) << "cannot open repr_cases.txt";
  std::string hex, repr;
  int exponents = 0;
  while (in >> hex >> repr) {
    const auto d = std::bit_cast<double>(static_cast<std::uint64_t>(std::stoull(hex, nullptr, 16)));
    std::string expected;
    wire::append_form_escaped(expected, repr);
    char buf[wire::kMaxRealLength];
    // The same buffer size must hold the escaped text, which is two characters longer when there
    // is a plus: 1e+16 becomes 1e%2B16.
    ASSERT_EQ(std::string(buf, wire::detail::write_real_form(buf, d)), expected) << hex;
    // Adds one for each repr with a plus sign, which only a positive exponent such as 1e+22 has.
    exponents += repr.find('+') != std::string::npos;
  }
  EXPECT_GT(exponents, 100);  // the table reaches the %2B branch
}
