// The check's two JSON readers: the one-pass reader of the common records and the general
// reader behind it must take the same texts and yield the same values, byte for byte.

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"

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

std::optional<std::string> read(bool general, const std::string& json) {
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

}  // namespace
