#pragma once
// UTF-8 decoding for every side of the feed, with the policy each side applies to text
// that is not UTF-8 (C++ strings and host log lines can hold any bytes):
//
// - the wire (veltra_pro/poster/wire.cpp) writes one U+FFFD per maximal bad subpart, as
//   Python's decode(errors="replace") does, so one bad byte never makes a post fail;
// - the results database (veltra_pro/results_db.cpp) refuses such text: the strategy's
//   source is stored as it is read, and a replacement would change the code;
// - veltra-feedd (feedd/ingest.cpp) refuses a post whose records hold such text (its
//   record reader decodes with decode()); what it echoes of a post in a message goes
//   through replace_invalid, so the message itself is UTF-8.
//
// UTF-8 here is what Unicode allows: no overlong forms, no surrogates (U+D800..U+DFFF),
// nothing above U+10FFFF.

#include <cstddef>
#include <string>
#include <string_view>

namespace veltra_feed::utf8 {

// Decodes the sequence that starts at s[i], a byte of 0x80 or above, of the n bytes at s.
// A code point: sets cp and returns its length (2 to 4). Not UTF-8: returns minus the
// length of the maximal subpart (at least 1), the bytes that one replacement consumes.
constexpr int decode(const unsigned char* s, std::size_t n, std::size_t i, char32_t& cp) noexcept {
  const unsigned char b0 = s[i];
  int len = 0;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    len = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;  // no overlong forms
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return -1;  // 0x80..0xc1 and 0xf5..0xff never start a sequence
  }
  char32_t v = b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    const std::size_t at = i + static_cast<std::size_t>(k);
    if (at >= n) return -k;
    const unsigned char b = s[at];
    if (k == 1 ? (b < lo || b > hi) : (b < 0x80 || b > 0xbf)) return -k;
    v = (v << 6) | (b & 0x3f);
  }
  cp = v;
  return len;
}

// True when all of text is UTF-8.
inline bool is_valid(std::string_view text) noexcept {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const int len = decode(s, n, i, cp);
    if (len < 0) return false;
    i += static_cast<std::size_t>(len);
  }
  return true;
}

// text with one U+FFFD in place of each maximal bad subpart.
inline std::string replace_invalid(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      out += text[i++];
      continue;
    }
    char32_t cp = 0;
    const int len = decode(s, n, i, cp);
    if (len > 0) {
      out.append(text.substr(i, static_cast<std::size_t>(len)));
      i += static_cast<std::size_t>(len);
    } else {
      out += "\xef\xbf\xbd";
      i += static_cast<std::size_t>(-len);
    }
  }
  return out;
}

}  // namespace veltra_feed::utf8
