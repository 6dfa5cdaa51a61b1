// veltra-feedd's journal entries (decode_entry) on raw bytes: what a crash or a bad disk
// may leave in the journal that the server replays at start-up. Bytes that are not an
// entry give std::runtime_error; an entry that reads gives a post whose every text and raw
// span lies inside its batch.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "feedd/ingest.hpp"
#include "feedd/journal_entry.hpp"
#include "feedd/kinds.hpp"
#include "fuzz/support/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Entries start with their mark; give the fuzzer the mark so that it reaches the rest.
  std::string bytes = "VFP2";
  bytes.append(reinterpret_cast<const char*>(data), size);
  veltra_feedd::Post post;
  std::string at;
  try {
    veltra_feedd::decode_entry(bytes, post, at);
  } catch (const std::runtime_error&) {
    return 0;
  }
  for (const auto& b : post.batches) {
    FUZZ_CHECK(b.kind < veltra_feedd::kinds().size(), "kind out of range");
    FUZZ_CHECK(b.cells.size() == b.records * veltra_feedd::kinds()[b.kind].width(), "cell count");
    FUZZ_CHECK(b.raw.size() == b.records, "raw count");
    for (const auto& c : b.cells)
      if (c.type == veltra_feedd::Cell::Type::text)
        FUZZ_CHECK(static_cast<std::uint64_t>(c.i) <= b.text.size() &&
                       c.len <= b.text.size() - static_cast<std::uint64_t>(c.i),
                   "text cell outside the batch's text");
    for (const auto& [o, n] : b.raw)
      FUZZ_CHECK(o <= b.text.size() && n <= b.text.size() - o, "raw span outside");
  }
  return 0;
}
