// A checked post's journal entry (entry_pieces / decode_entry): it reads back as the same
// post, and bytes that are not a whole entry are refused with std::runtime_error.

#include <gtest/gtest.h>

#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/journal_entry.hpp"

namespace {

using veltra_feedd::Post;

const std::string log_body =
    "log_feeds=%5B%5B1%2C+%22bt-1%22%2C+%22None%22%2C+%22caf%5Cu00e9%22%2C+0%5D%5D";

std::string entry_of(const Post& post, std::string_view at) {
  std::string scratch, entry;
  for (const auto piece : veltra_feedd::entry_pieces(post, at, scratch)) entry += piece;
  return entry;
}

void expect_same(const Post& a, const Post& b) {
  ASSERT_EQ(a.batches.size(), b.batches.size());
  for (std::size_t i = 0; i < a.batches.size(); ++i) {
    const auto& x = a.batches[i];
    const auto& y = b.batches[i];
    EXPECT_EQ(x.kind, y.kind);
    EXPECT_EQ(x.records, y.records);
    EXPECT_EQ(x.text, y.text);
    EXPECT_EQ(x.raw, y.raw);
    ASSERT_EQ(x.cells.size(), y.cells.size());
    for (std::size_t c = 0; c < x.cells.size(); ++c) {
      EXPECT_EQ(x.cells[c].type, y.cells[c].type);
      EXPECT_EQ(x.cells[c].i, y.cells[c].i);
      EXPECT_EQ(x.cells[c].len, y.cells[c].len);
    }
  }
}

TEST(FeeddJournalEntry, PostsReadBackAsTheyWere) {
  const std::vector<std::string> bodies = {
      "",
      "trade_feeds=%5B%5D",  // a kind with no records
      log_body +
          "&plot_feeds=%5B%5B1%2C+%22b%22%2C+%22c%22%2C+%22s%22%2C+NaN%5D%5D&risk_feeds=%5B%5D",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body);
    std::string bytes = body;  // the post's batches point into it
    const Post post = veltra_feedd::parse_post_in_place(bytes, "");
    Post back;
    std::string at;
    veltra_feedd::decode_entry(entry_of(post, "2026-12-18 10:00:00.000001"), back, at);
    EXPECT_EQ(at, "2026-12-18 10:00:00.000001");
    expect_same(post, back);
  }
}

TEST(FeeddJournalEntry, BytesThatAreNotAWholeEntryAreRefused) {
  std::string bytes = log_body + "&trade_feeds=%5B%5D";
  const Post post = veltra_feedd::parse_post_in_place(bytes, "");
  const std::string entry = entry_of(post, "2026-12-18 10:00:00.000001");
  for (std::size_t n = 0; n < entry.size(); ++n) {
    Post back;
    std::string at;
    EXPECT_THROW(veltra_feedd::decode_entry(entry.substr(0, n), back, at), std::runtime_error)
        << "cut at " << n;
  }
  Post back;
  std::string at;
  EXPECT_THROW(veltra_feedd::decode_entry(entry + "x", back, at), std::runtime_error);
  std::string other = entry;
  other[0] = 'X';
  EXPECT_THROW(veltra_feedd::decode_entry(other, back, at), std::runtime_error);
}

}  // namespace
