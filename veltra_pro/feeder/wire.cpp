#include "veltra_pro/feeder/wire.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <type_traits>

#include <fmt/compile.h>
#include <fmt/format.h>

namespace veltra_pro::wire {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr char kHexUpper[] = "0123456789ABCDEF";

// Printable ASCII other than '"' and '\\' is written as it is; everything else below 0x80
// is escaped (json.dumps escapes every byte outside ' '..'~', DEL included).
constexpr std::array<bool, 256> make_plain_table() {
  std::array<bool, 256> t{};
  for (int c = 0x20; c <= 0x7e; ++c) t[static_cast<std::size_t>(c)] = true;
  t['"'] = false;
  t['\\'] = false;
  return t;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

constexpr std::array<bool, 256> make_form_safe_table() {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  t['_'] = t['.'] = t['-'] = t['~'] = true;
  return t;
}
constexpr std::array<bool, 256> kFormSafe = make_form_safe_table();

inline void append_u_escape(std::string& out, unsigned unit) {
  char e[6] = {'\\', 'u', kHex[(unit >> 12) & 0xf], kHex[(unit >> 8) & 0xf],
               kHex[(unit >> 4) & 0xf], kHex[unit & 0xf]};
  out.append(e, 6);
}

inline void append_code_point(std::string& out, char32_t cp) {
  if (cp < 0x10000) {
    append_u_escape(out, cp);
  } else {
    char32_t v = cp - 0x10000;
    append_u_escape(out, 0xd800 | (v >> 10));
    append_u_escape(out, 0xdc00 | (v & 0x3ff));
  }
}

inline bool in(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

// Decodes one UTF-8 sequence starting at s[i] (a byte >= 0x80). On success sets cp and
// returns its length; on failure returns -(length of the maximal subpart), at least 1,
// which is what a decoder replacing errors consumes for one U+FFFD.
int decode_utf8(const unsigned char* s, std::size_t n, std::size_t i, char32_t& cp) {
  unsigned char b0 = s[i];
  int len;
  unsigned char lo = 0x80, hi = 0xbf;  // allowed range of the second byte
  if (in(b0, 0xc2, 0xdf)) {
    len = 2;
  } else if (in(b0, 0xe0, 0xef)) {
    len = 3;
    if (b0 == 0xe0) lo = 0xa0;
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (in(b0, 0xf0, 0xf4)) {
    len = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
  } else {
    return -1;  // 0x80..0xc1, 0xf5..0xff never start a sequence
  }
  char32_t v = b0 & (0x7f >> len);
  for (int k = 1; k < len; ++k) {
    if (i + k >= n) return -k;
    unsigned char b = s[i + k];
    if (k == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xbf)) return -k;
    v = (v << 6) | (b & 0x3f);
  }
  cp = v;
  return len;
}

// Writes the shortest round-trip digits of a finite, non-zero |d| as Python's repr lays
// them out, given the digits (no point) and the decimal exponent of the first digit.
char* layout_repr(char* p, const char* digits, int ndigits, int exp10) {
  if (exp10 < -4 || exp10 >= 16) {
    *p++ = digits[0];
    if (ndigits > 1) {
      *p++ = '.';
      std::memcpy(p, digits + 1, static_cast<std::size_t>(ndigits - 1));
      p += ndigits - 1;
    }
    *p++ = 'e';
    *p++ = exp10 < 0 ? '-' : '+';
    int e = exp10 < 0 ? -exp10 : exp10;
    if (e >= 100) {
      *p++ = static_cast<char>('0' + e / 100);
      e %= 100;
    }
    *p++ = static_cast<char>('0' + e / 10);
    *p++ = static_cast<char>('0' + e % 10);
  } else if (exp10 >= 0) {
    int int_digits = exp10 + 1;
    if (ndigits <= int_digits) {
      std::memcpy(p, digits, static_cast<std::size_t>(ndigits));
      p += ndigits;
      std::memset(p, '0', static_cast<std::size_t>(int_digits - ndigits));
      p += int_digits - ndigits;
      *p++ = '.';
      *p++ = '0';
    } else {
      std::memcpy(p, digits, static_cast<std::size_t>(int_digits));
      p += int_digits;
      *p++ = '.';
      std::memcpy(p, digits + int_digits, static_cast<std::size_t>(ndigits - int_digits));
      p += ndigits - int_digits;
    }
  } else {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', static_cast<std::size_t>(-exp10 - 1));
    p += -exp10 - 1;
    std::memcpy(p, digits, static_cast<std::size_t>(ndigits));
    p += ndigits;
  }
  return p;
}

// Non-finite values, zeros and integers below 2^53: the same for both digit generators.
// Integers below 2^53 are exact and no shorter decimal reads back to them, so their repr
// is the integer and ".0". Returns nullptr when d needs the digit generator.
inline char* write_real_simple(char* p, double d) {
  if (std::isnan(d)) {
    std::memcpy(p, "NaN", 3);
    return p + 3;
  }
  if (std::isinf(d)) {
    if (d < 0) {
      std::memcpy(p, "-Infinity", 9);
      return p + 9;
    }
    std::memcpy(p, "Infinity", 8);
    return p + 8;
  }
  constexpr double kExact = 9007199254740992.0;  // 2^53
  if (d > -kExact && d < kExact) {
    auto i = static_cast<std::int64_t>(d);
    if (static_cast<double>(i) == d) {
      if (i == 0 && std::signbit(d)) *p++ = '-';
      p = std::to_chars(p, p + 24, i).ptr;
      *p++ = '.';
      *p++ = '0';
      return p;
    }
  }
  return nullptr;
}

}  // namespace

namespace detail {

char* write_real_fmt(char* p, double d) {
  if (char* e = write_real_simple(p, d)) return e;
  // {fmt}'s shortest form already uses repr's exponent placement; it only omits ".0",
  // which the integer path above covers except for integers at or above 2^53.
  char* end = fmt::format_to(p, FMT_COMPILE("{}"), d);
  for (char* q = p; q != end; ++q)
    if (*q == '.' || *q == 'e') return end;
  *end++ = '.';
  *end++ = '0';
  return end;
}

char* write_real_to_chars(char* p, double d) {
  if (char* e = write_real_simple(p, d)) return e;
  // Scientific shortest form "d.ddde[+-]XX" gives the digits and the exponent; the
  // layout is then repr's own.
  char sci[32];
  char* end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* s = sci;
  if (*s == '-') {
    *p++ = '-';
    ++s;
  }
  char digits[20];
  int nd = 0;
  digits[nd++] = *s++;
  if (*s == '.') {
    ++s;
    while (*s != 'e') digits[nd++] = *s++;
  }
  ++s;  // 'e'
  bool neg = *s == '-';
  ++s;
  int exp10 = 0;
  while (s != end) exp10 = exp10 * 10 + (*s++ - '0');
  return layout_repr(p, digits, nd, neg ? -exp10 : exp10);
}

}  // namespace detail

void append_json(std::string& out, double d) {
  char buf[kMaxRealLength];
  char* end = detail::write_real(buf, d);
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_json_string(std::string& out, std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && kPlain[s[run]]) ++run;
    if (run != i) {
      out.append(utf8.data() + i, run - i);
      i = run;
      if (i == n) break;
    }
    unsigned char c = s[i];
    if (c < 0x80) {
      switch (c) {
        case '"': out.append("\\\"", 2); break;
        case '\\': out.append("\\\\", 2); break;
        case '\n': out.append("\\n", 2); break;
        case '\r': out.append("\\r", 2); break;
        case '\t': out.append("\\t", 2); break;
        case '\b': out.append("\\b", 2); break;
        case '\f': out.append("\\f", 2); break;
        default: append_u_escape(out, c); break;
      }
      ++i;
      continue;
    }
    char32_t cp = 0;
    int len = decode_utf8(s, n, i, cp);
    if (len > 0) {
      append_code_point(out, cp);
      i += static_cast<std::size_t>(len);
    } else {
      append_u_escape(out, 0xfffd);
      i += static_cast<std::size_t>(-len);
    }
  }
  out += '"';
}

void append_json(std::string& out, const Value& v) {
  switch (v.index()) {
    case 0:
      out.append("null", 4);
      break;
    case 1:
      if (*std::get_if<bool>(&v))
        out.append("true", 4);
      else
        out.append("false", 5);
      break;
    case 2: {
      char buf[24];
      char* end = std::to_chars(buf, buf + sizeof buf, *std::get_if<std::int64_t>(&v)).ptr;
      out.append(buf, static_cast<std::size_t>(end - buf));
      break;
    }
    case 3:
      append_json(out, *std::get_if<double>(&v));
      break;
    default:
      append_json_string(out, *std::get_if<std::string>(&v));
      break;
  }
  static_assert(std::variant_size_v<Value> == 5, "a new Value alternative needs a JSON form");
}

void append_records(std::string& out, const std::vector<Record>& records) {
  out += '[';
  bool first_record = true;
  for (const Record& record : records) {
    if (!first_record) out.append(", ", 2);
    first_record = false;
    out += '[';
    bool first = true;
    for (const Value& v : record) {
      if (!first) out.append(", ", 2);
      first = false;
      append_json(out, v);
    }
    out += ']';
  }
  out += ']';
}

std::string encode_records(const std::vector<Record>& records) {
  std::string out;
  append_records(out, records);
  return out;
}

std::string encode_object(const std::vector<std::pair<std::string, Value>>& members) {
  std::string out;
  out += '{';
  bool first = true;
  for (const auto& [name, value] : members) {
    if (!first) out.append(", ", 2);
    first = false;
    append_json_string(out, name);
    out.append(": ", 2);
    append_json(out, value);
  }
  out += '}';
  return out;
}

void append_form_escaped(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    std::size_t run = i;
    while (run < n && kFormSafe[static_cast<unsigned char>(text[run])]) ++run;
    out.append(text.data() + i, run - i);
    if (run == n) break;
    auto c = static_cast<unsigned char>(text[run]);
    if (c == ' ') {
      out += '+';
    } else {
      char e[3] = {'%', kHexUpper[c >> 4], kHexUpper[c & 0xf]};
      out.append(e, 3);
    }
    i = run + 1;
  }
}

std::string form_body(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  bool first = true;
  for (const auto& [name, value] : fields) {
    if (!first) out += '&';
    first = false;
    append_form_escaped(out, name);
    out += '=';
    append_form_escaped(out, value);
  }
  return out;
}

}  // namespace veltra_pro::wire
