#pragma once
// Text helpers of veltra-feedd, each written once: the HTTP core, the check of posts and the
// API all use them. Any thread (no state).

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace veltra_feedd {

// Text made safe to echo in a JSON reply: invalid UTF-8 sequences become U+FFFD.
std::string valid_utf8(std::string_view text);

// A text shown inside a message: valid UTF-8, control bytes (NUL too) and DEL as \xNN, at
// most `limit` bytes of it, then "..." when it was longer.
std::string shown(std::string_view text, std::size_t limit);
std::string shown(std::string_view text);  // limit 64

// Equal but for the case of ASCII letters.
bool iequals(std::string_view a, std::string_view b);

namespace detail {
inline constexpr std::array<signed char, 256> hex_digits = [] {
  std::array<signed char, 256> t{};
  for (auto& v : t) v = -1;
  for (int c = '0'; c <= '9'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - '0');
  for (int c = 'a'; c <= 'f'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'a' + 10);
  for (int c = 'A'; c <= 'F'; ++c)
    t[static_cast<std::size_t>(c)] = static_cast<signed char>(c - 'A' + 10);
  return t;
}();
}  // namespace detail

// The value of a hex digit (either case), or -1.
inline int hex_digit(char c) { return detail::hex_digits[static_cast<unsigned char>(c)]; }

// Percent-decodes `text` to `dst` ('+' as a space when `plus_is_space`). `dst` has room for
// text.size() bytes (decoding never lengthens) and may be text's own first byte, so a text
// can be decoded where it lies. Returns the offset in `text` of the first '%' not followed
// by two hex digits, or npos; `written` is the decoded length when it returns npos.
std::size_t percent_decode_to(char* dst, std::string_view text, bool plus_is_space,
                              std::size_t& written);

}  // namespace veltra_feedd
