#include "feedd/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cstring>

#include "feedd/bytes.hpp"
#include "veltra_feed/utf8.hpp"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace veltra_feedd {

// The shared replacement (veltra_feed/utf8.hpp): one U+FFFD per maximal bad subpart.
std::string valid_utf8(std::string_view s) { return veltra_feed::utf8::replace_invalid(s); }

std::string shown(std::string_view text, std::size_t limit) {
  std::string s;
  const auto cut = text.substr(0, limit);
  for (char c : cut) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      s += fmt::format("\\x{:02x}", u);
    } else {
      s.push_back(c);
    }
  }
  s = valid_utf8(s);
  if (cut.size() < text.size()) s += "...";
  return s;
}

std::string shown(std::string_view text) { return shown(text, 64); }

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

namespace {

// Most of a JSON text is escaped in a form, so this writes through a pointer instead of
// appending, and copies eight plain bytes at a time up to the next '%' (or '+').
template <bool Plus>
std::size_t decode_tail(char* const dst0, char* dst, std::string_view text, const unsigned char* p,
                        std::size_t& written) {
  const auto* const end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  while (p < end) {
    while (end - p >= 8 && *p != '%') {
      const auto w = bytes::load(reinterpret_cast<const char*>(p));
      auto special = bytes::equal_to(w, '%');
      if constexpr (Plus) special |= bytes::equal_to(w, '+');
      if (special == 0) {
        std::memcpy(dst, &w, sizeof w);  // all eight are read: writing over them is safe
        dst += 8;
        p += 8;
        continue;
      }
      // Byte by byte: dst may lie just before p, inside the bytes still to read.
      for (auto k = bytes::first(special); k > 0; --k) *dst++ = static_cast<char>(*p++);
      break;
    }
    if (p >= end) break;
    const unsigned char c = *p;
    if (c == '%') {
      const int hi = p + 1 < end ? hex_digit(static_cast<char>(p[1])) : -1;
      const int lo = p + 2 < end ? hex_digit(static_cast<char>(p[2])) : -1;
      if ((hi | lo) < 0) {
        return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
      }
      *dst++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *dst++ = Plus && c == '+' ? ' ' : static_cast<char>(c);
      ++p;
    }
  }
  written = static_cast<std::size_t>(dst - dst0);
  return std::string_view::npos;
}

#if defined(__x86_64__)
// Sixteen bytes a step, escapes or not: each escape's two digits read from the same bytes
// loaded one and two further on, decoded in every lane at once, then the digits' lanes
// squeezed out by a byte shuffle per half (a table of the 256 ways to keep bytes of eight).
struct Squeeze {
  std::array<std::array<std::uint8_t, 16>, 256> shuffle{};
  std::array<std::uint8_t, 256> count{};
};
constexpr Squeeze squeeze = [] {
  Squeeze t;
  for (int m = 0; m < 256; ++m) {
    int k = 0;
    for (int b = 0; b < 8; ++b) {
      if (m & (1 << b)) t.shuffle[m][k++] = static_cast<std::uint8_t>(b);
    }
    for (int r = k; r < 16; ++r) t.shuffle[m][r] = 0x80;
    t.count[m] = static_cast<std::uint8_t>(k);
  }
  return t;
}();

// Each lane's hex digit value, and 0xff in the lanes that hold one.
__attribute__((target("ssse3"))) inline __m128i hex_lanes(__m128i x, __m128i& ok) {
  const __m128i d = _mm_sub_epi8(x, _mm_set1_epi8('0'));
  const __m128i is_digit = _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d);
  const __m128i a = _mm_sub_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('a'));
  const __m128i is_alpha = _mm_cmpeq_epi8(_mm_min_epu8(a, _mm_set1_epi8(5)), a);
  ok = _mm_or_si128(is_digit, is_alpha);
  return _mm_or_si128(_mm_and_si128(is_digit, d),
                      _mm_andnot_si128(is_digit, _mm_add_epi8(a, _mm_set1_epi8(10))));
}

// Continues the decoding of `text` at p, writing at dst (dst0: where the output starts).
template <bool Plus>
__attribute__((target("ssse3"))) std::size_t decode_simd(char* const dst0, char* dst,
                                                         std::string_view text,
                                                         const unsigned char* p,
                                                         std::size_t& written) {
  const auto* const end = reinterpret_cast<const unsigned char*>(text.data()) + text.size();
  const __m128i percent = _mm_set1_epi8('%');
  while (end - p >= 18) {
    const __m128i v0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i plain = v0;
    if constexpr (Plus) {
      const __m128i plus = _mm_cmpeq_epi8(v0, _mm_set1_epi8('+'));
      plain = _mm_or_si128(_mm_andnot_si128(plus, v0), _mm_and_si128(plus, _mm_set1_epi8(' ')));
    }
    const __m128i at = _mm_cmpeq_epi8(v0, percent);
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(at));
    if (m == 0) {
      _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), plain);
      dst += 16;
      p += 16;
      continue;
    }
    __m128i ok1, ok2;
    const __m128i h1 = hex_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1)), ok1);
    const __m128i h2 = hex_lanes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 2)), ok2);
    // A '%' without two digits: the byte loop finds it and says where.
    if (_mm_movemask_epi8(_mm_andnot_si128(_mm_and_si128(ok1, ok2), at)) != 0) break;
    const __m128i value = _mm_or_si128(
        _mm_and_si128(_mm_slli_epi16(h1, 4), _mm_set1_epi8(static_cast<char>(0xf0))), h2);
    const __m128i merged = _mm_or_si128(_mm_and_si128(at, value), _mm_andnot_si128(at, plain));
    // Stores run at most 16 bytes past dst, which never passes p: in place, the bytes they
    // cover are all loaded already.
    const unsigned keep = ~((m << 1) | (m << 2)) & 0xffffu;
    const unsigned lo = keep & 0xffu, hi = keep >> 8;
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(dst),
        _mm_shuffle_epi8(
            merged, _mm_loadu_si128(reinterpret_cast<const __m128i*>(squeeze.shuffle[lo].data()))));
    dst += squeeze.count[lo];
    _mm_storel_epi64(
        reinterpret_cast<__m128i*>(dst),
        _mm_shuffle_epi8(
            _mm_srli_si128(merged, 8),
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(squeeze.shuffle[hi].data()))));
    dst += squeeze.count[hi];
    // An escape in the last two lanes has digits in the next step's first lanes.
    p += 16 + ((m & 0x8000u) ? 2 : (m & 0x4000u) ? 1 : 0);
  }
  return decode_tail<Plus>(dst0, dst, text, p, written);
}

// The same as decode_simd thirty-two bytes a step: the compares and the digits' values in
// one 32-byte register, the squeeze by the same table in four groups of eight. The last
// bytes (and a bad escape, which it leaves for the byte loop to name) go to decode_simd.
__attribute__((target("avx2"))) inline __m256i hex_lanes(__m256i x, __m256i& bad) {
  // Each lane's hex digit value, and 0xff in `bad` where a lane holds none, by the byte's
  // two halves: a class bit that both halves must share ('0'-'9': high half 3 and low 0-9;
  // 'A'-'F' and 'a'-'f': high 4 or 6 and low 1-6), and the 9 that a letter adds to its low
  // half. A byte from 0x80 has a high half the table gives no class. Each table is in both
  // 16-byte halves of its register, as _mm256_shuffle_epi8 looks up each half in its own.
  // clang-format off
  const __m256i low_classes = _mm256_setr_epi8(1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0,
                                               1, 3, 3, 3, 3, 3, 3, 1, 1, 1, 0, 0, 0, 0, 0, 0);
  const __m256i high_classes = _mm256_setr_epi8(0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                                0, 0, 0, 1, 2, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i letter_add = _mm256_setr_epi8(0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0,
                                              0, 0, 0, 0, 9, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0);
  // clang-format on
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  const __m256i low = _mm256_and_si256(x, nibble);
  const __m256i high = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
  bad = _mm256_cmpeq_epi8(_mm256_and_si256(_mm256_shuffle_epi8(low_classes, low),
                                           _mm256_shuffle_epi8(high_classes, high)),
                          _mm256_setzero_si256());
  return _mm256_add_epi8(low, _mm256_shuffle_epi8(letter_add, high));
}

// Eight lanes of `lanes` (its low half) that `keep` marks, stored at dst; returns how many.
__attribute__((target("avx2"))) inline std::size_t squeeze8(char* dst, __m128i lanes,
                                                            unsigned keep) {
  _mm_storel_epi64(
      reinterpret_cast<__m128i*>(dst),
      _mm_shuffle_epi8(
          lanes, _mm_loadu_si128(reinterpret_cast<const __m128i*>(squeeze.shuffle[keep].data()))));
  return squeeze.count[keep];
}

template <bool Plus>
__attribute__((target("avx2"))) std::size_t decode_avx2(char* const dst0, std::string_view text,
                                                        std::size_t& written) {
  char* dst = dst0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  const __m256i percent = _mm256_set1_epi8('%');
  // An escape in a step's last two lanes has its digits in the next step's first lanes,
  // which that step drops (`carry`). So every step moves on 32 bytes: where the next load
  // starts never waits for this step's escapes to be found.
  std::uint32_t carry = 0;
  while (end - p >= 34) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    __m256i plain = v0;
    if constexpr (Plus) {
      plain = _mm256_blendv_epi8(v0, _mm256_set1_epi8(' '),
                                 _mm256_cmpeq_epi8(v0, _mm256_set1_epi8('+')));
    }
    const __m256i at = _mm256_cmpeq_epi8(v0, percent);
    const auto m = static_cast<std::uint32_t>(_mm256_movemask_epi8(at));
    if ((m | carry) == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), plain);
      dst += 32;
      p += 32;
      continue;
    }
    __m256i bad1, bad2;
    const __m256i h1 = hex_lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1)), bad1);
    const __m256i h2 = hex_lanes(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 2)), bad2);
    if (_mm256_movemask_epi8(_mm256_and_si256(_mm256_or_si256(bad1, bad2), at)) != 0) break;
    const __m256i value = _mm256_or_si256(
        _mm256_and_si256(_mm256_slli_epi16(h1, 4), _mm256_set1_epi8(static_cast<char>(0xf0))), h2);
    const __m256i merged = _mm256_blendv_epi8(plain, value, at);
    // All 34 bytes of the step are loaded before the first store, and the stores end at
    // most 32 bytes past dst, which never passes p.
    const std::uint32_t keep = ~((m << 1) | (m << 2) | carry);
    const __m128i low = _mm256_castsi256_si128(merged);
    const __m128i high = _mm256_extracti128_si256(merged, 1);
    dst += squeeze8(dst, low, keep & 0xffu);
    dst += squeeze8(dst, _mm_srli_si128(low, 8), (keep >> 8) & 0xffu);
    dst += squeeze8(dst, high, (keep >> 16) & 0xffu);
    dst += squeeze8(dst, _mm_srli_si128(high, 8), keep >> 24);
    carry = static_cast<std::uint32_t>(((std::uint64_t{m} << 1) | (std::uint64_t{m} << 2)) >> 32);
    p += 32;
  }
  // The digits this step's loop left for the next step are taken.
  p += std::popcount(carry);
  return decode_simd<Plus>(dst0, dst, text, p, written);
}

bool has_avx2() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return yes;
}

bool has_ssse3() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") != 0;
  }();
  return yes;
}
#endif

template <bool Plus>
std::size_t decode(char* const dst, std::string_view text, std::size_t& written) {
#if defined(__x86_64__)
  if (has_avx2()) return decode_avx2<Plus>(dst, text, written);
  if (has_ssse3()) {
    return decode_simd<Plus>(dst, dst, text, reinterpret_cast<const unsigned char*>(text.data()),
                             written);
  }
#endif
  return decode_tail<Plus>(dst, dst, text, reinterpret_cast<const unsigned char*>(text.data()),
                           written);
}

}  // namespace

std::size_t percent_decode_to(char* dst, std::string_view text, bool plus_is_space,
                              std::size_t& written) {
  return plus_is_space ? decode<true>(dst, text, written) : decode<false>(dst, text, written);
}

}  // namespace veltra_feedd
