// veltra-feedd's journal on raw bytes: what a crash or a bad disk may leave in the journal
// that the server replays at start-up.
//
// The input is read two ways. As an entry's payload after its mark (decode_entry): bytes
// that are not an entry give std::runtime_error; an entry that reads gives a post whose
// every text and raw span lies inside its batch. As a segment file (scan_segment): its
// whole entries, damaged spans and torn end cover the bytes exactly, in order; every entry
// has its mark and a checksum that holds; damaged bytes are followed by an entry or end the
// segment, and only the end can be torn; each entry's payload decodes or is refused.
// The checksum over the input, whole and cut in two, equals the byte-at-a-time table's.

#include <cstdint>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/journal.hpp"
#include "feedd/journal_entry.hpp"
#include "feedd/kinds.hpp"
#include "fuzz/support/check.hpp"

namespace {

void check_post(const veltra_feedd::Post& post) {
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
}

void decode(std::string_view bytes) {
  veltra_feedd::Post post;
  std::string at;
  std::optional<veltra_feedd::PostId> id;
  try {
    veltra_feedd::decode_entry(bytes, post, at, id);
  } catch (const std::runtime_error&) {
    return;
  }
  check_post(post);
  if (id) FUZZ_CHECK(!id->run.empty() && id->run.size() <= 128 && id->n >= 1, "identity");
}

void scan(std::string_view bytes) {
  constexpr std::size_t header = veltra_feedd::journal_header_bytes;
  constexpr std::uint64_t first = 1;
  const auto s = veltra_feedd::scan_segment(bytes, first);
  struct Part {
    std::size_t offset, bytes;
    int what;  // 0 entry, 1 damaged, 2 torn
  };
  std::vector<Part> parts;
  std::size_t e = 0, d = 0;
  // Merge by offset: entries and damaged spans alternate in file order.
  while (e < s.entries.size() || d < s.damaged.size()) {
    if (d == s.damaged.size() ||
        (e < s.entries.size() && s.entries[e].offset < s.damaged[d].offset)) {
      parts.push_back({s.entries[e].offset, header + s.entries[e].length, 0});
      ++e;
    } else {
      parts.push_back({s.damaged[d].offset, s.damaged[d].bytes, 1});
      ++d;
    }
  }
  if (s.torn.bytes > 0) parts.push_back({s.torn.offset, s.torn.bytes, 2});
  std::size_t pos = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto& p = parts[i];
    FUZZ_CHECK(p.offset == pos, "the parts do not follow one another");
    FUZZ_CHECK(p.bytes > 0 && p.bytes <= bytes.size() - pos, "a part passes the end");
    if (p.what == 1) {
      FUZZ_CHECK(i + 1 == parts.size() || parts[i + 1].what == 0,
                 "damaged bytes followed by no entry");
    }
    if (p.what == 2) FUZZ_CHECK(i + 1 == parts.size(), "a torn part before the end");
    pos += p.bytes;
  }
  FUZZ_CHECK(pos == bytes.size(), "the parts do not cover the bytes");
  for (std::size_t i = 0; i < s.entries.size(); ++i) {
    const auto& en = s.entries[i];
    std::uint32_t mark, length, crc;
    std::uint64_t seq;
    std::memcpy(&mark, bytes.data() + en.offset, 4);
    std::memcpy(&length, bytes.data() + en.offset + 4, 4);
    std::memcpy(&seq, bytes.data() + en.offset + 8, 8);
    std::memcpy(&crc, bytes.data() + en.offset + 16, 4);
    FUZZ_CHECK(mark == 0x314a4656u && length == en.length && seq == en.seq, "entry header");
    std::uint32_t c = veltra_feedd::crc32c(0xffffffffu, bytes.data() + en.offset + 4, 12);
    c = veltra_feedd::crc32c(c, bytes.data() + en.offset + header, length) ^ 0xffffffffu;
    FUZZ_CHECK(c == crc, "an entry whose checksum does not hold");
    decode(bytes.substr(en.offset + header, en.length));
  }
}

void checksum(std::string_view bytes) {
  std::uint32_t reg = 0xffffffffu;
  if (bytes.size() >= 4) std::memcpy(&reg, bytes.data(), 4);
  const auto want = veltra_feedd::crc32c_bytewise(reg, bytes.data(), bytes.size());
  FUZZ_CHECK(veltra_feedd::crc32c(reg, bytes.data(), bytes.size()) == want,
             "the checksum differs from the table's");
  const std::size_t cut = bytes.empty() ? 0 : reg % (bytes.size() + 1);
  const auto first = veltra_feedd::crc32c(reg, bytes.data(), cut);
  FUZZ_CHECK(veltra_feedd::crc32c(first, bytes.data() + cut, bytes.size() - cut) == want,
             "the checksum in two calls differs from one");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // Entries start with their mark; give the fuzzer the mark so that it reaches the rest.
  decode(std::string("VFP2").append(input));
  scan(input);
  checksum(input);
  return 0;
}
