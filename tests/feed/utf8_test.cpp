// The shared UTF-8 decoding: which byte sequences are text, what a replacing reader makes
// of the others (one U+FFFD per maximal bad subpart), and the code points it reads.

#include "veltra_feed/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using veltra_feed::utf8::decode;
using veltra_feed::utf8::is_valid;
using veltra_feed::utf8::replace_invalid;

// U+FFFD in UTF-8, three bytes, so r(2) below is six bytes long.
constexpr const char* kFffd = "\xef\xbf\xbd";

struct Utf8Case {
  const char* name;
  std::string bytes;
  std::string replaced;           // equal to bytes when the text is valid
  std::vector<char32_t> decoded;  // the code points of a valid text
};

std::string r(int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += kFffd;
  return out;
}

// The table is built on the first call and lives until exit. The literals may hold any byte but
// NUL, since the strings are made from C strings.
const std::vector<Utf8Case>& cases() {
  static const std::vector<Utf8Case> all = {
      {"ascii", "plain", "plain", {'p', 'l', 'a', 'i', 'n'}},
      {"empty", "", "", {}},
      {"two_bytes", "\xc3\xa9", "\xc3\xa9", {0xe9}},
      {"three_bytes", "\xe2\x82\xac", "\xe2\x82\xac", {0x20ac}},
      {"four_bytes", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", {0x1f600}},
      {"highest_code_point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf", {0x10ffff}},
      {"last_before_surrogates", "\xed\x9f\xbf", "\xed\x9f\xbf", {0xd7ff}},
      {"lone_continuation", "a\x80z", std::string("a").append(r(1)).append("z"), {}},
      {"two_continuations", "\x80\xbf", r(2), {}},
      {"c0_c1_never_start", "\xc0\xaf\xc1\xbf", r(4), {}},
      {"overlong_three_bytes", "\xe0\x80\xaf", r(3), {}},
      {"overlong_four_bytes", "\xf0\x8f\xbf\xbf", r(4), {}},
      {"surrogate", "\xed\xa0\x80", r(3), {}},
      {"above_10ffff", "\xf4\x90\x80\x80", r(4), {}},
      {"f5_and_up", "\xf5\xff", r(2), {}},
      {"truncated_three_bytes", "\xe2\x82", r(1), {}},
      {"truncated_four_bytes_then_ascii", "\xf0\x9f\x98x", r(1) + "x", {}},
      {"broken_then_valid", "\xe2\x82\xc3\xa9", r(1) + "\xc3\xa9", {}},
      {"start_byte_at_the_end", "ok\xc3", "ok" + r(1), {}},
  };
  return all;
}

class Utf8Table : public ::testing::TestWithParam<Utf8Case> {};

TEST_P(Utf8Table, ValidityReplacementAndCodePoints) {
  const Utf8Case& c = GetParam();
  // Validity has no column of its own: a row expects valid text exactly when its replacement
  // equals its bytes.
  const bool valid = c.replaced == c.bytes;
  EXPECT_EQ(is_valid(c.bytes), valid);
  EXPECT_EQ(replace_invalid(c.bytes), c.replaced);
  EXPECT_TRUE(is_valid(replace_invalid(c.bytes)));
  // Rows of bad bytes leave decoded empty, so there are no code points to compare.
  if (!valid) return;
  std::vector<char32_t> decoded;
  const auto* s = reinterpret_cast<const unsigned char*>(c.bytes.data());
  for (std::size_t i = 0; i < c.bytes.size();) {
    // ASCII is read here, so decode() is only asked about bytes from 0x80 up.
    if (s[i] < 0x80) {
      decoded.push_back(s[i++]);
      continue;
    }
    char32_t cp = 0;
    const int len = decode(s, c.bytes.size(), i, cp);
    // Fatal, because a length of 0 would leave i in place and the loop would never end.
    ASSERT_GT(len, 0) << "at byte " << i;
    decoded.push_back(cp);
    // For e2 82 ac, decode() must give 3 and 0x20ac; i then moves from 0 to 3 and the loop ends.
    i += static_cast<std::size_t>(len);
  }
  EXPECT_EQ(decoded, c.decoded);
}

// The row name becomes part of the test name, so it must be unique and made of letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Sequences, Utf8Table, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
