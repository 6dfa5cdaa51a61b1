#include "feedd/crc32c.hpp"

#include <array>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra_feedd {
namespace {

// The register holds a polynomial over GF(2) with its bits reflected: bit 31 is the
// coefficient of x^0, bit 0 that of x^31.
constexpr std::uint32_t castagnoli = 0x82f63b78u;

constexpr auto crc_table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ castagnoli : c >> 1;
    t[i] = c;
  }
  return t;
}();

// a * b mod P.
constexpr std::uint32_t multiply(std::uint32_t a, std::uint32_t b) {
  std::uint32_t product = 0;
  for (int i = 31; i >= 0; --i) {
    if ((a >> i) & 1) product ^= b;
    b = (b & 1) ? (b >> 1) ^ castagnoli : b >> 1;  // b * x
  }
  return product;
}

// x^n mod P.
constexpr std::uint32_t x_power(std::uint64_t n) {
  std::uint32_t result = 0x80000000u;  // 1
  std::uint32_t square = 0x40000000u;  // x, then x^2, x^4, ...
  for (; n > 0; n >>= 1) {
    if (n & 1) result = multiply(result, square);
    square = multiply(square, square);
  }
  return result;
}

// The factor that moves a register past `bytes` zero bytes when it is multiplied in with
// pclmulqdq and the 64-bit product is reduced by _mm_crc32_u64(0, product): the product
// of two 32-bit reflected values is the polynomial times x, and the instruction multiplies
// by x^32, so the factor is x^(8 * bytes - 33).
constexpr std::uint32_t shift_factor(std::size_t bytes) { return x_power(8 * bytes - 33); }

// Three streams at once: the instruction takes 3 cycles and the processor starts one a
// cycle, so one stream runs at a third of what the processor can do. Long inputs take
// lanes of `long_lane` bytes; what is left, when it fills three lanes of `min_lane`, takes
// three lanes of the largest multiple of 8 that fits; the rest is one stream. Below three
// lanes of `min_lane` the join costs more than the lanes save.
constexpr std::size_t long_lane = 4096;
constexpr std::size_t min_lane = 48;
// factors[i]: the factor for 8 * i bytes, i from 1 to 2 * long_lane / 8 (a lane and two).
constexpr auto factors = [] {
  std::array<std::uint32_t, 2 * long_lane / 8 + 1> f{};
  const std::uint32_t x64 = x_power(64);
  f[1] = shift_factor(8);
  for (std::size_t i = 2; i < f.size(); ++i) f[i] = multiply(f[i - 1], x64);
  return f;
}();
static_assert(factors[2 * long_lane / 8] == shift_factor(2 * long_lane));

}  // namespace

std::uint32_t crc32c_bytewise(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  for (std::size_t i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
namespace {

__attribute__((target("sse4.2"))) std::uint32_t one_stream(std::uint32_t crc,
                                                           const unsigned char* p, std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return c32;
}

// The register after 3 * lane bytes at p (lane a multiple of 8): the second and third
// lanes run from 0 and are joined by reg(A B) = reg(A) * x^(8 |B|) + reg0(B). Not
// inlined: with the lane size a constant, GCC 12 addresses the three lanes from one
// pointer, and that loop ran at 0.7 of this one's speed in most runs.
__attribute__((target("sse4.2,pclmul"), noinline)) std::uint32_t three_lanes(
    std::uint32_t crc, const unsigned char* p, std::size_t lane, std::uint32_t factor,
    std::uint32_t factor_2) {
  std::uint64_t c0 = crc, c1 = 0, c2 = 0;
  const unsigned char* q = p + lane;
  const unsigned char* r = q + lane;
  for (std::size_t i = 0; i < lane; i += 8) {
    std::uint64_t v0, v1, v2;
    std::memcpy(&v0, p + i, 8);
    std::memcpy(&v1, q + i, 8);
    std::memcpy(&v2, r + i, 8);
    c0 = _mm_crc32_u64(c0, v0);
    c1 = _mm_crc32_u64(c1, v1);
    c2 = _mm_crc32_u64(c2, v2);
  }
  const auto a = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(c0)),
                                      _mm_cvtsi32_si128(static_cast<int>(factor_2)), 0);
  const auto b = _mm_clmulepi64_si128(_mm_cvtsi64_si128(static_cast<long long>(c1)),
                                      _mm_cvtsi32_si128(static_cast<int>(factor)), 0);
  const auto joined = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_xor_si128(a, b)));
  return static_cast<std::uint32_t>(_mm_crc32_u64(0, joined) ^ c2);
}

std::uint32_t lanes(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  constexpr std::size_t long_block = 3 * long_lane;
  for (; n >= long_block; p += long_block, n -= long_block) {
    crc = three_lanes(crc, p, long_lane, factors[long_lane / 8], factors[long_lane / 4]);
  }
  if (n >= 3 * min_lane) {
    const std::size_t lane = n / 24 * 8;
    crc = three_lanes(crc, p, lane, factors[lane / 8], factors[lane / 4]);
    p += 3 * lane;
    n -= 3 * lane;
  }
  return one_stream(crc, p, n);
}

}  // namespace
#endif

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  static const bool sse = __builtin_cpu_supports("sse4.2");
  static const bool clmul = sse && __builtin_cpu_supports("pclmul");
  if (clmul && n >= 3 * min_lane) return lanes(crc, p, n);
  if (sse) return one_stream(crc, p, n);
#endif
  return crc32c_bytewise(crc, p, n);
}

}  // namespace veltra_feedd
