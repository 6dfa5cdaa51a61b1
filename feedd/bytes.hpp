#pragma once
// Eight bytes at a time: which bytes of a word equal a given byte. The form decoder and the
// record reader scan most of a post's bytes, and one byte per step was most of their time.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltra_feedd::bytes {

inline std::uint64_t load(const char* p) {
  std::uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline std::uint16_t load2(const char* p) {
  std::uint16_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

// 0x80 in each byte of `w` that equals `c`, 0 in the others (exact: no borrow between bytes).
inline std::uint64_t equal_to(std::uint64_t w, unsigned char c) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  const std::uint64_t x = w ^ (0x0101010101010101ULL * c);
  return ~(((x & low7) + low7) | x | low7);
}

// 0x80 in each byte of `w` that is a quote, a backslash, a control byte or not ASCII: the
// bytes that end a plain run of JSON text.
inline std::uint64_t text_stops(std::uint64_t w) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7fULL;
  constexpr std::uint64_t high = 0x8080808080808080ULL;
  const std::uint64_t control = ~((w & low7) + 0x6060606060606060ULL) & high;  // below 0x20
  return equal_to(w, '"') | equal_to(w, '\\') | (w & high) | control;
}

// first_text_stop returns a position with at least this many bytes left only at a stop.
#if defined(__SSE2__)
inline constexpr std::ptrdiff_t text_stop_tail = 16;
#else
inline constexpr std::ptrdiff_t text_stop_tail = PTRDIFF_MAX;
#endif

// The first byte from p that is a quote, a backslash, a control byte or not ASCII, sixteen
// bytes a step; end, or the start of the last fifteen bytes when none is before them.
inline const char* first_text_stop(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i special = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
        _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
    // The sign bits are the non-ASCII bytes.
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, v)));
    if (mask != 0) return p + std::countr_zero(mask);
    p += 16;
  }
#endif
  (void)end;
  return p;
}

// Index of the first byte marked by equal_to() in memory order; the mask must not be 0.
inline std::size_t first(std::uint64_t mask) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
  }
}

// How many bytes of `text` are `c`.
inline std::size_t count(std::string_view text, char c) {
  const auto u = static_cast<unsigned char>(c);
  const char* p = text.data();
  const char* const end = p + text.size();
  std::size_t n = 0;
#if defined(__SSE2__)
  // Sixteen bytes a step: per-lane counts (each match subtracts -1) summed every 255 steps.
  const __m128i needle = _mm_set1_epi8(c);
  while (end - p >= 16) {
    __m128i lanes = _mm_setzero_si128();
    for (int k = 0; k < 255 && end - p >= 16; ++k, p += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      lanes = _mm_sub_epi8(lanes, _mm_cmpeq_epi8(v, needle));
    }
    const __m128i sums = _mm_sad_epu8(lanes, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si64(sums)) +
         static_cast<std::size_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  }
#endif
  // The marks summed by one multiply (std::popcount is a library call without -mpopcnt).
  for (; end - p >= 8; p += 8) n += ((equal_to(load(p), u) >> 7) * 0x0101010101010101ULL) >> 56;
  for (; p < end; ++p) n += *p == c ? 1 : 0;
  return n;
}

}  // namespace veltra_feedd::bytes
