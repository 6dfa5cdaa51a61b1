// A checked post's journal entry (entry_pieces / decode_entry): it reads back as the same
// post with the same identity (or none), and bytes that are not a whole entry are refused
// with std::runtime_error.

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/journal_entry.hpp"

namespace {

using veltra_feedd::Post;

const std::string log_body =
    "log_feeds=%5B%5B1%2C+%22bt-1%22%2C+%22None%22%2C+%22caf%5Cu00e9%22%2C+0%5D%5D";

std::string entry_of(const Post& post, std::string_view at,
                     const veltra_feedd::PostId* id = nullptr) {
  // scratch is lent to entry_pieces and outlives the loop, so a piece that points into it can
  // still be copied.
  std::string scratch, entry;
  for (const auto piece : veltra_feedd::entry_pieces(post, at, id, scratch)) entry += piece;
  return entry;
}

// The number is 2^63 - 1, the largest that is accepted: the refusal test below tries 1ull << 63,
// one more.
const veltra_feedd::PostId an_id{"6b1f7c2e-bd49-11f1-9a55-0242ac120002", 9223372036854775807ull};

void expect_same(const Post& a, const Post& b) {
  // The size checks are ASSERTs because the loops index b by a's sizes. A failed one leaves only
  // this helper, and the calling test goes on.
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
    // The cast gives both list elements one type; a bare nullptr beside &an_id would not let the
    // list's type be deduced.
    for (const auto* id : {static_cast<const veltra_feedd::PostId*>(nullptr), &an_id}) {
      SCOPED_TRACE(body + (id ? " with an identity" : ""));
      std::string bytes = body;  // the post's batches point into it
      const Post post = veltra_feedd::parse_post_in_place(bytes, "");
      Post back;
      std::string at;
      // Starts out filled, so that decoding an entry without an identity has to clear it; left
      // untouched, it would fail the has_value() check below.
      std::optional<veltra_feedd::PostId> back_id = veltra_feedd::PostId{"stale", 1};
      veltra_feedd::decode_entry(entry_of(post, "2026-12-18 10:00:00.000001", id), back, at,
                                 back_id);
      EXPECT_EQ(at, "2026-12-18 10:00:00.000001");
      expect_same(post, back);
      EXPECT_EQ(back_id.has_value(), id != nullptr);
      // The EXPECT above does not stop the test, so back_id is checked again before it is
      // dereferenced.
      if (id && back_id) {
        EXPECT_EQ(*back_id, *id);
      }
    }
  }
}

TEST(FeeddJournalEntry, BytesThatAreNotAWholeEntryAreRefused) {
  std::string bytes = log_body + "&trade_feeds=%5B%5D";
  const Post post = veltra_feedd::parse_post_in_place(bytes, "");
  for (const auto* id : {static_cast<const veltra_feedd::PostId*>(nullptr), &an_id}) {
    SCOPED_TRACE(id ? "with an identity" : "without an identity");
    const std::string entry = entry_of(post, "2026-12-18 10:00:00.000001", id);
    // Tries every proper prefix, from the empty string to the entry less its last byte, so no cut
    // may pass as a shorter valid entry.
    for (std::size_t n = 0; n < entry.size(); ++n) {
      Post back;
      std::string at;
      EXPECT_THROW(veltra_feedd::decode_entry(entry.substr(0, n), back, at), std::runtime_error)
          << "cut at " << n;
    }
    Post back;
    std::string at;
    // A whole entry followed by a single extra byte is refused too: the entry has to end where the
    // bytes end.
    EXPECT_THROW(veltra_feedd::decode_entry(entry + "x", back, at), std::runtime_error);
    std::string other = entry;
    other[0] = 'X';
    EXPECT_THROW(veltra_feedd::decode_entry(other, back, at), std::runtime_error);
  }
  // An identity that the header would not have given.
  for (const veltra_feedd::PostId& bad :
       {veltra_feedd::PostId{"run", 0}, veltra_feedd::PostId{"", 1}, veltra_feedd::PostId{"r:n", 1},
        veltra_feedd::PostId{"r", 1ull << 63}}) {
    // The four cases are a zero number, an empty run, a run containing the ':' that separates run
    // from number in the header, and a number one past the largest allowed.
    SCOPED_TRACE(bad.run + ":" + std::to_string(bad.n));
    Post back;
    std::string at;
    std::optional<veltra_feedd::PostId> id;
    EXPECT_THROW(
        veltra_feedd::decode_entry(entry_of(post, "2026-12-18 10:00:00", &bad), back, at, id),
        std::runtime_error);
  }
}

}  // namespace
