#pragma once
// UTF-8 as the targets' own reference, written from the definition rather than as a state
// machine: a sequence of n bytes is a lead byte and n-1 continuation bytes whose code point
// needs exactly n bytes, is not a surrogate and is at most U+10FFFF. Bad input is replaced
// as Python's decode(errors="replace") does: one U+FFFD per maximal subpart, the longest
// prefix of a well-formed sequence (at least one byte).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace veltra_fuzz::utf8 {

// Length a lead byte announces (by its high bits), or 0 for a continuation byte or 0xf8+.
inline int announced_length(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xe0) == 0xc0) return 2;
  if ((b & 0xf0) == 0xe0) return 3;
  if ((b & 0xf8) == 0xf0) return 4;
  return 0;
}

inline bool is_continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// The code points a sequence of length n may hold: [lo, hi] without the surrogates.
inline bool allowed(int n, std::uint32_t lo, std::uint32_t hi) {
  static constexpr std::uint32_t min_cp[5] = {0, 0, 0x80, 0x800, 0x10000};
  static constexpr std::uint32_t max_cp[5] = {0, 0x7f, 0x7ff, 0xffff, 0x10ffff};
  // Some code point of [lo, hi] is in [min, max] and outside 0xd800..0xdfff.
  const std::uint32_t a = lo > min_cp[n] ? lo : min_cp[n];
  const std::uint32_t b = hi < max_cp[n] ? hi : max_cp[n];
  if (a > b) return false;
  return a < 0xd800 || b > 0xdfff;
}

// True when s[0..k) (lead byte and k-1 continuation bytes) can be completed to a
// well-formed sequence of the announced length n: the completions' code points form one
// range, from all-zero to all-one trailing bits.
inline bool completable(const unsigned char* s, int k, int n) {
  std::uint32_t v = s[0] & (0x7fu >> n);
  for (int j = 1; j < k; ++j) v = (v << 6) | (s[j] & 0x3fu);
  const int rest = 6 * (n - k);
  const std::uint32_t lo = v << rest;
  const std::uint32_t hi = lo | ((1u << rest) - 1);
  return allowed(n, lo, hi);
}

// Appends the UTF-8 bytes of code point cp.
inline void append(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

inline constexpr std::string_view replacement = "\xef\xbf\xbd";

// The replacement-decoded form of bytes, as UTF-8. `bad` counts the U+FFFD written.
inline std::string replace_invalid(std::string_view bytes, std::size_t* bad = nullptr) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t size = bytes.size();
  std::string out;
  std::size_t replaced = 0;
  std::size_t i = 0;
  while (i < size) {
    const int n = announced_length(s[i]);
    if (n == 1) {
      out.push_back(static_cast<char>(s[i++]));
      continue;
    }
    // The longest prefix (lead byte first) that some well-formed sequence starts with.
    int k = 0;
    if (n > 0 && completable(s + i, 1, n)) {
      k = 1;
      while (k < n && i + k < size && is_continuation(s[i + k]) && completable(s + i, k + 1, n))
        ++k;
    }
    if (n > 0 && k == n) {
      out.append(bytes.substr(i, static_cast<std::size_t>(n)));
      i += static_cast<std::size_t>(n);
    } else {
      out += replacement;
      ++replaced;
      i += static_cast<std::size_t>(k > 0 ? k : 1);
    }
  }
  if (bad) *bad = replaced;
  return out;
}

inline bool valid(std::string_view bytes) {
  std::size_t bad = 0;
  replace_invalid(bytes, &bad);
  return bad == 0;
}

}  // namespace veltra_fuzz::utf8
