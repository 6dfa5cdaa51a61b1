// The journal's checksum: the fast CRC-32C (three streams joined by a carry-less multiply
// on long inputs) gives the byte-at-a-time table's value for every length, start and
// register, and for a run of calls as for one. Entries already on disk keep their value.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/crc32c.hpp"

namespace {

using veltra_feedd::crc32c;
using veltra_feedd::crc32c_bytewise;

// The lane sizes of crc32c, and the length of a large post.
constexpr std::size_t min_lane = 48;
constexpr std::size_t long_block = 3 * std::size_t{4096};
constexpr std::size_t post = std::size_t{446} * 1024;

// Bytes that differ from place to place, so that a lane read at the wrong offset or
// joined with the wrong factor changes the value.
std::string noise(std::size_t n, std::uint32_t seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

// Every length up to 1024 (one stream, then three lanes of every multiple of 8), three
// lanes of every size up to 4096 bytes with and without a tail, and each edge of the lane
// sizes (3 x 48, 3 x 4096 bytes, their sums and the post of 446 KiB) with the lengths 1, 7
// and 8 bytes away.
std::vector<std::size_t> lengths() {
  std::set<std::size_t> out;
  for (std::size_t n = 0; n <= 1024; ++n) out.insert(n);
  for (std::size_t n = 1024; n <= long_block; n += 24) {
    out.insert(n);
    out.insert(n + 23);
  }
  const std::size_t edges[] = {3 * min_lane,   long_block,     long_block + 3 * min_lane,
                               2 * long_block, 5 * long_block, post};
  for (std::size_t edge : edges) {
    for (std::size_t d : {0u, 1u, 7u, 8u}) {
      out.insert(edge + d);
      out.insert(edge - d);
    }
  }
  return {out.begin(), out.end()};
}

TEST(FeeddCrc32c, TheCheckValueOfCrc32c) {
  const std::string_view check = "123456789";
  EXPECT_EQ(crc32c(0xffffffffu, check.data(), check.size()) ^ 0xffffffffu, 0xe3069283u);
  EXPECT_EQ(crc32c_bytewise(0xffffffffu, check.data(), check.size()) ^ 0xffffffffu, 0xe3069283u);
  // 32 bytes of zeros and of ones (the values published with the polynomial).
  const std::string zeros(32, '\0'), ones(32, '\xff');
  EXPECT_EQ(crc32c(0xffffffffu, zeros.data(), zeros.size()) ^ 0xffffffffu, 0x8a9136aau);
  EXPECT_EQ(crc32c(0xffffffffu, ones.data(), ones.size()) ^ 0xffffffffu, 0x62a8ab43u);
}

TEST(FeeddCrc32c, EqualsTheTableForEveryLengthStartAndRegister) {
  const auto bytes = noise(post + 64, 25);
  const std::uint32_t registers[] = {0xffffffffu, 0u, 0x9b1d11efu};
  for (std::size_t n : lengths()) {
    for (std::size_t start = 0; start < 8; ++start) {
      // The long lengths at three starts: the table is slow, and every start is covered
      // by the short ones.
      if (n > 1024 && start % 3 != 0) continue;
      for (std::uint32_t reg : registers) {
        SCOPED_TRACE(testing::Message() << n << " bytes from " << start << ", register " << reg);
        ASSERT_EQ(crc32c(reg, bytes.data() + start, n),
                  crc32c_bytewise(reg, bytes.data() + start, n));
      }
    }
  }
}

TEST(FeeddCrc32c, ARunOfCallsGivesTheValueOfOne) {
  const auto bytes = noise(3 * long_block + 1000, 42);
  const auto whole = crc32c_bytewise(0xffffffffu, bytes.data(), bytes.size());
  ASSERT_EQ(crc32c(0xffffffffu, bytes.data(), bytes.size()), whole);
  // Cuts that put the second part's start off every lane edge, and a cut of empty parts.
  const std::size_t cuts[] = {0,    1,     7,     12,    143,   144,   145,
                              4097, 12287, 12288, 12289, 20000, 36863, bytes.size()};
  for (std::size_t cut : cuts) {
    SCOPED_TRACE(cut);
    const auto a = crc32c(0xffffffffu, bytes.data(), cut);
    EXPECT_EQ(crc32c(a, bytes.data() + cut, bytes.size() - cut), whole);
  }
  // Three parts, as an entry's header and its pieces are checked.
  auto c = crc32c(0xffffffffu, bytes.data(), 12);
  c = crc32c(c, bytes.data() + 12, 5000);
  c = crc32c(c, bytes.data() + 5012, bytes.size() - 5012);
  EXPECT_EQ(c, whole);
}

}  // namespace
