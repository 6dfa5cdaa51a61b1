#include "feedd/text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "feedd/bytes.hpp"
#include "veltra_feed/utf8.hpp"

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
std::size_t decode(char* const dst0, std::string_view text, std::size_t& written) {
  char* dst = dst0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    while (*p != '%' && end - p >= 8) {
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

}  // namespace

std::size_t percent_decode_to(char* dst, std::string_view text, bool plus_is_space,
                              std::size_t& written) {
  return plus_is_space ? decode<true>(dst, text, written) : decode<false>(dst, text, written);
}

}  // namespace veltra_feedd
