#include "veltra_pro/poster/wire.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <variant>

#include <fmt/compile.h>
#include <fmt/format.h>

#include "veltra_feed/utf8.hpp"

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

// A byte's text in a form: itself, '+' for a space, or %XX upper case.
struct FormEscape {
  char text[4];
  std::uint32_t length;
};
constexpr std::array<FormEscape, 256> make_form_escapes() {
  std::array<FormEscape, 256> t{};
  for (int c = 0; c < 256; ++c) {
    auto& e = t[static_cast<std::size_t>(c)];
    if (kFormSafe[static_cast<std::size_t>(c)]) {
      e = {{static_cast<char>(c), 0, 0, 0}, 1};
    } else if (c == ' ') {
      e = {{'+', 0, 0, 0}, 1};
    } else {
      e = {{'%', kHexUpper[c >> 4], kHexUpper[c & 0xf], 0}, 3};
    }
  }
  return t;
}
constexpr std::array<FormEscape, 256> kFormEscapes = make_form_escapes();

// An ASCII byte inside a JSON string, JSON-escaped and then form-escaped ('"' is \" is
// %5C%22; a control byte is \u00XX is %5Cu00XX). Bytes from 0x80 are decoded instead.
struct FormJsonEscape {
  char text[8];
  std::uint32_t length;
};
constexpr std::array<FormJsonEscape, 128> make_form_json_escapes() {
  std::array<FormJsonEscape, 128> t{};
  auto set = [&t](int c, const char* text) {
    auto& e = t[static_cast<std::size_t>(c)];
    e.length = 0;
    while (text[e.length] != '\0') {
      e.text[e.length] = text[e.length];
      ++e.length;
    }
  };
  for (int c = 0; c < 128; ++c) {
    auto& e = t[static_cast<std::size_t>(c)];
    if (c >= 0x20 && c < 0x7f) {
      const FormEscape& f = kFormEscapes[static_cast<std::size_t>(c)];
      for (int k = 0; k < 4; ++k) e.text[k] = f.text[k];
      e.length = f.length;
    } else {
      const char u[8] = {'%', '5', 'C', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xf]};
      for (int k = 0; k < 8; ++k) e.text[k] = u[k];
      e.length = 8;
    }
  }
  set('"', "%5C%22");
  set('\\', "%5C%5C");
  set('\n', "%5Cn");
  set('\r', "%5Cr");
  set('\t', "%5Ct");
  set('\b', "%5Cb");
  set('\f', "%5Cf");
  return t;
}
constexpr std::array<FormJsonEscape, 128> kFormJsonEscapes = make_form_json_escapes();

// Digits buffers are read 24 bytes at a time and outputs written past their end (inside
// the kMaxRealLength room): fixed-size copies instead of calls to memcpy.
constexpr std::size_t kDigitsBuffer = 48;

inline void copy24(char* to, const char* from) { std::memcpy(to, from, 24); }

// The exponent: "e-07", "e+20" (in a form "e%2B20"), at least two digits.
template <bool kForm>
char* put_exponent(char* p, int exp10) {
  *p++ = 'e';
  if (exp10 < 0) {
    *p++ = '-';
  } else if constexpr (kForm) {
    p = std::copy_n("%2B", 3, p);
  } else {
    *p++ = '+';
  }
  int e = exp10 < 0 ? -exp10 : exp10;
  if (e >= 100) {
    *p++ = static_cast<char>('0' + e / 100);
    e %= 100;
  }
  *p++ = static_cast<char>('0' + e / 10);
  *p++ = static_cast<char>('0' + e % 10);
  return p;
}

// Writes the shortest round-trip digits of a finite, non-zero |d| as Python's repr lays
// them out, given the digits (no point, at most 17) and the decimal exponent of the
// first digit. `digits` must have kDigitsBuffer bytes. kForm: the text goes into a form,
// where the exponent's '+' is %2B.
template <bool kForm>
char* layout_repr(char* p, const char* digits, int ndigits, int exp10) {
  if (exp10 < -4 || exp10 >= 16) {
    *p++ = digits[0];
    if (ndigits > 1) {
      *p++ = '.';
      copy24(p, digits + 1);
      p += ndigits - 1;
    }
    p = put_exponent<kForm>(p, exp10);
  } else if (exp10 >= 0) {
    int int_digits = exp10 + 1;  // at most 16
    if (ndigits <= int_digits) {
      copy24(p, digits);
      p += ndigits;
      std::memset(p, '0', 16);
      p += int_digits - ndigits;
      *p++ = '.';
      *p++ = '0';
    } else {
      copy24(p, digits);
      p += int_digits;
      *p++ = '.';
      copy24(p, digits + int_digits);
      p += ndigits - int_digits;
    }
  } else {
    std::memcpy(p, "0.0000", 6);  // exp10 is -1 to -4: "0." and up to three zeros
    p += 2 + (-exp10 - 1);
    copy24(p, digits);
    p += ndigits;
  }
  return p;
}

constexpr char kPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

constexpr std::array<std::uint64_t, 20> make_powers_of_10() {
  std::array<std::uint64_t, 20> t{};
  std::uint64_t v = 1;
  for (auto& p : t) p = v, v *= 10;
  return t;
}
constexpr std::array<std::uint64_t, 20> kPow10 = make_powers_of_10();

// Digits of a number that is mostly short (quantities, the integer part of a price).
inline int count_small_digits(std::uint64_t n) {
  int d = 1;
  while (n >= 10000) n /= 10000, d += 4;
  return n >= 1000 ? d + 3 : n >= 100 ? d + 2 : n >= 10 ? d + 1 : d;
}

// From the bit length: a 17-digit significand costs no chain of divisions. log10(2) is
// about 1233 / 4096, which gives the count or one less. Zero counts as one digit ("0").
inline int count_digits(std::uint64_t n) {
  n |= 1;
  const int bits = 64 - std::countl_zero(n);
  const int t = (bits * 1233) >> 12;
  return t + (n >= kPow10[static_cast<std::size_t>(t)] ? 1 : 0);
}

inline void write_pair(char* p, std::uint32_t v) { std::memcpy(p, kPairs + 2 * std::size_t{v}, 2); }

// Exactly 8 digits of v < 10^8, leading zeros kept; the four pairs do not wait on each
// other.
inline void write8(char* p, std::uint32_t v) {
  write_pair(p, v / 1000000);
  write_pair(p + 2, v / 10000 % 100);
  write_pair(p + 4, v / 100 % 100);
  write_pair(p + 6, v % 100);
}

// The nd decimal digits of n at p (nd == count_digits(n)).
inline void write_digits(char* p, std::uint64_t n, int nd) {
  char* q = p + nd;
  while (n >= 100000000) {
    q -= 8;
    write8(q, static_cast<std::uint32_t>(n % 100000000));
    n /= 100000000;
  }
  auto m = static_cast<std::uint32_t>(n);
  while (m >= 100) {
    q -= 2;
    write_pair(q, m % 100);
    m /= 100;
  }
  if (m >= 10) {
    write_pair(q - 2, m);
  } else {
    q[-1] = static_cast<char>('0' + m);
  }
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
      if (std::signbit(d)) *p++ = '-';
      const std::uint64_t u =
          i < 0 ? 0 - static_cast<std::uint64_t>(i) : static_cast<std::uint64_t>(i);
      const int nd = count_small_digits(u);
      write_digits(p, u, nd);
      p += nd;
      *p++ = '.';
      *p++ = '0';
      return p;
    }
  }
  return nullptr;
}

// Values of at least 1e-4 with at most eight decimals below 2^50 / 10^8, or at most six
// below 2^50 / 10^6 (prices, cents, quantities, rates, costs): found without a digit
// generator. Exact: for |d| * 10^k < 2^50 the rounding interval of d spans less than a
// quarter of 10^-k, so at most one multiple n of 10^-k lies in it, the nearest integer to
// fl(|d| * 10^k) is that n, and n / 10^k == |d| (correctly rounded division) says that it
// reads back as d. Dropping n's trailing zeros gives the fewest digits, which is repr's
// choice (a shorter decimal would be a second multiple of 10^-k in the interval); |d| >=
// 1e-4 keeps repr positional. A value with at most six decimals has at most eight, so one
// test serves each range. The fraction's byte tricks assume a little-endian machine;
// others take Dragonbox.
inline char* write_short_decimal(char* p, double d) {
  if constexpr (std::endian::native != std::endian::little) return nullptr;
  constexpr double kTwo50 = 1125899906842624.0;
  const double a = std::fabs(d);
  if (!(a >= 1e-4 && a < kTwo50 / 1e6)) return nullptr;
  // The fraction digits are built in a register, so the trailing zeros are found without
  // branches: the last byte that is not '0' ends the text.
  auto pair = [](std::uint32_t v) {
    std::uint16_t two;
    std::memcpy(&two, kPairs + 2 * std::size_t{v}, 2);
    return std::uint64_t{two};
  };
  // a is positive and below 2^50 / 10^k: adding 0.5 and truncating rounds to nearest, and
  // the check after each makes the result exact. Signed: cheaper.
  std::uint64_t ip, w, zeros;
  if (a < kTwo50 / 1e8) {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const auto n0 = static_cast<std::int64_t>(a * 1e8 + 0.5);
    if (static_cast<double>(n0) / 1e8 != a) return nullptr;
    ip = static_cast<std::uint64_t>(n0) / 100000000;
    const auto fp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n0) % 100000000);
    if (fp == 0) return nullptr;  // integers took the path above
    w = pair(fp / 1000000) | pair(fp / 10000 % 100) << 16 | pair(fp / 100 % 100) << 32 |
        pair(fp % 100) << 48;
    zeros = 0x3030303030303030ull;
  } else {
    // NOLINTNEXTLINE(bugprone-incorrect-roundings)
    const auto n0 = static_cast<std::int64_t>(a * 1e6 + 0.5);
    if (static_cast<double>(n0) / 1e6 != a) return nullptr;
    ip = static_cast<std::uint64_t>(n0) / 1000000;
    const auto fp = static_cast<std::uint32_t>(static_cast<std::uint64_t>(n0) % 1000000);
    if (fp == 0) return nullptr;
    w = pair(fp / 10000) | pair(fp / 100 % 100) << 16 | pair(fp % 100) << 32;
    zeros = 0x303030303030ull;
  }
  if (d < 0) *p++ = '-';
  const int nd = count_small_digits(ip);
  write_digits(p, ip, nd);
  p += nd;
  *p++ = '.';
  const int last = (63 - __builtin_clzll(w ^ zeros)) >> 3;  // fp != 0: some byte is not '0'
  std::memcpy(p, &w, 8);
  return p + last + 1;
}

// True when none of the 8 bytes at s needs escaping (all in ' '..'~', none '"' or '\\').
// Word-at-a-time tests; each is exact as an "any byte" test.
inline bool plain8(const unsigned char* s) {
  constexpr std::uint64_t ones = 0x0101010101010101ull, highs = 0x8080808080808080ull;
  std::uint64_t w;
  std::memcpy(&w, s, 8);
  auto has_zero = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
  const std::uint64_t below_space = (w - ones * 0x20) & ~w & highs;
  const std::uint64_t from_del = ((w + ones) | w) & highs;  // 0x7f and above
  return (below_space | from_del | has_zero(w ^ (ones * '"')) | has_zero(w ^ (ones * '\\'))) == 0;
}

// Writes the significand's digits (trailing zeros dropped) and the decimal exponent of the
// first digit as repr lays them out, the digits written once straight into place: digit j
// goes to p + 1 + j, where the exponent form and the fraction of the positional form want
// it, and the integer digits of a positional text move one to the left (fixed 16-byte
// copies, inside the kMaxRealLength room).
template <bool kForm>
inline char* layout_decimal(char* p, std::uint64_t significand, int exponent) {
  int nd = count_digits(significand);
  while (nd > 1 && significand % 10 == 0) {  // Dragonbox leaves none; cheap to be sure
    significand /= 10;
    --nd;
    ++exponent;
  }
  const int exp10 = exponent + nd - 1;
  if (exp10 < -4 || exp10 >= 16) {
    write_digits(p + 1, significand, nd);
    p[0] = p[1];
    if (nd > 1) {
      p[1] = '.';
      p += nd + 1;
    } else {
      p += 1;
    }
    return put_exponent<kForm>(p, exp10);
  }
  if (exp10 < 0) {  // -1 to -4: "0." and up to three zeros
    std::memcpy(p, "0.0000", 6);
    p += 2 + (-exp10 - 1);
    write_digits(p, significand, nd);
    return p + nd;
  }
  const int int_digits = exp10 + 1;  // at most 16
  if (nd <= int_digits) {
    write_digits(p, significand, nd);
    p += nd;
    std::memset(p, '0', 16);
    p += int_digits - nd;
    *p++ = '.';
    *p++ = '0';
    return p;
  }
  write_digits(p + 1, significand, nd);
  char head[16], fraction[16];  // nd <= 17: at most 16 on each side of the point
  std::memcpy(head, p + 1, 16);
  std::memcpy(fraction, p + 1 + int_digits, 16);
  std::memcpy(p, head, 16);
  p[int_digits] = '.';
  std::memcpy(p + 1 + int_digits, fraction, 16);
  return p + nd + 1;
}

// The output of the encoder: a std::string whose size runs ahead of what is written, so a
// record needs one capacity check and no append calls. The destructor cuts the string
// back to what was written.
class Sink {
 public:
  explicit Sink(std::string& s) : _s(s), _pos(s.size()) {}
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;
  ~Sink() { _s.resize(_pos); }

  // Room for n more chars at the returned pointer; commit(end) records what was used.
  char* room(std::size_t n) {
    if (_pos + n > _s.size()) grow(_pos + n);
    return _s.data() + _pos;
  }
  void commit(const char* end) { _pos = static_cast<std::size_t>(end - _s.data()); }
  void put(char c) { *room(1) = c, ++_pos; }

 private:
  void grow(std::size_t need) { _s.resize(std::max({need, 2 * _s.size(), std::size_t{256}})); }
  std::string& _s;
  std::size_t _pos;
};

inline char* put_u_escape(char* p, unsigned unit) {
  p[0] = '\\';
  p[1] = 'u';
  p[2] = kHex[(unit >> 12) & 0xf];
  p[3] = kHex[(unit >> 8) & 0xf];
  p[4] = kHex[(unit >> 4) & 0xf];
  p[5] = kHex[unit & 0xf];
  return p + 6;
}

// A JSON string needs at most 6 chars per input byte (a control byte as \u00XX; a 4-byte
// sequence becomes 12 chars) and the two quotes.
inline std::size_t max_json_string_size(std::string_view utf8) { return 6 * utf8.size() + 2; }

// Writes the non-ASCII UTF-8 sequence at s[i] as its UTF-16 units (a surrogate pair above
// U+FFFF) through put_unit; gives the bytes consumed. Not UTF-8: one U+FFFD for the maximal
// bad subpart, the wire's policy (veltra_feed/utf8.hpp).
template <class PutUnit>
inline std::size_t put_utf16_units(char*& p, const unsigned char* s, std::size_t n, std::size_t i,
                                   PutUnit put_unit) {
  char32_t cp = 0;
  const int len = veltra_feed::utf8::decode(s, n, i, cp);
  if (len <= 0) {
    p = put_unit(p, 0xfffd);
    return static_cast<std::size_t>(-len);
  }
  if (cp < 0x10000) {
    p = put_unit(p, cp);
  } else {
    const char32_t v = cp - 0x10000;
    p = put_unit(p, 0xd800 | (v >> 10));
    p = put_unit(p, 0xdc00 | (v & 0x3ff));
  }
  return static_cast<std::size_t>(len);
}

// The writers below take a pointer with enough room (max_json_size) and return the end:
// the pointer stays in a register across a record.
char* put_json_string(char* p, std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  *p++ = '"';
  std::size_t i = 0;
  while (i < n) {
    if (i + 8 <= n && plain8(s + i)) {
      std::memcpy(p, s + i, 8);
      p += 8;
      i += 8;
      continue;
    }
    unsigned char c = s[i];
    if (kPlain[c]) {
      *p++ = static_cast<char>(c);
      ++i;
      continue;
    }
    if (c < 0x80) {
      *p++ = '\\';
      switch (c) {
        case '"': *p++ = '"'; break;
        case '\\': *p++ = '\\'; break;
        case '\n': *p++ = 'n'; break;
        case '\r': *p++ = 'r'; break;
        case '\t': *p++ = 't'; break;
        case '\b': *p++ = 'b'; break;
        case '\f': *p++ = 'f'; break;
        default: p = put_u_escape(p - 1, c); break;
      }
      ++i;
      continue;
    }
    i += put_utf16_units(p, s, n, i, put_u_escape);
  }
  *p++ = '"';
  return p;
}

inline std::size_t max_json_size(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return max_json_string_size(*text);
  return kMaxRealLength;
}

inline char* put_json(char* p, const Value& v) {
  static_assert(std::variant_size_v<Value> == 5, "a new Value alternative needs a JSON form");
  switch (v.index()) {
    case 0: std::memcpy(p, "null", 4); return p + 4;
    case 1:
      if (*std::get_if<bool>(&v)) {
        std::memcpy(p, "true", 4);
        return p + 4;
      }
      std::memcpy(p, "false", 5);
      return p + 5;
    case 2: return std::to_chars(p, p + 24, *std::get_if<std::int64_t>(&v)).ptr;
    case 3: return detail::write_real(p, *std::get_if<double>(&v));
    default: return put_json_string(p, *std::get_if<std::string>(&v));
  }
}

// The JSON string of utf8, form-escaped: at most 8 chars per input byte and the quotes.
inline std::size_t max_form_json_string_size(std::string_view utf8) { return 8 * utf8.size() + 6; }

inline char* put_form_u_escape(char* p, unsigned unit) {
  std::memcpy(p, "%5Cu", 4);
  p[4] = kHex[(unit >> 12) & 0xf];
  p[5] = kHex[(unit >> 8) & 0xf];
  p[6] = kHex[(unit >> 4) & 0xf];
  p[7] = kHex[unit & 0xf];
  return p + 8;
}

char* put_form_json_string(char* p, std::string_view utf8) {
  const auto* s = reinterpret_cast<const unsigned char*>(utf8.data());
  const std::size_t n = utf8.size();
  std::memcpy(p, "%22", 3);
  p += 3;
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      const FormJsonEscape& e = kFormJsonEscapes[c];
      std::memcpy(p, e.text, 8);
      p += e.length;
      ++i;
      continue;
    }
    i += put_utf16_units(p, s, n, i, put_form_u_escape);
  }
  std::memcpy(p, "%22", 3);
  return p + 3;
}

inline std::size_t max_form_json_size(const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return max_form_json_string_size(*text);
  return kMaxRealLength;
}

// Numbers and words need no form escape except the '+' of an exponent ("1e+16"), which
// the real writer puts as %2B itself.
inline char* put_form_json(char* p, const Value& v) {
  if (const auto* text = std::get_if<std::string>(&v)) return put_form_json_string(p, *text);
  if (const auto* d = std::get_if<double>(&v)) return detail::write_real_form(p, *d);
  return put_json(p, v);
}

}  // namespace

namespace detail {

namespace {
// kShortcuts: the exact paths for integers and short decimals before the digit generator
// (off only to check them against it).
template <bool kForm, bool kShortcuts = true>
char* write_real_repr(char* p, double d) {
  if constexpr (kShortcuts) {
    if (char* e = write_real_simple(p, d)) return e;
    if (char* e = write_short_decimal(p, d)) return e;
  } else {
    if (!std::isfinite(d) || d == 0) return write_real_simple(p, d);
  }
#if FMT_VERSION >= 80000
  // Dragonbox's shortest digits straight from {fmt}, laid out here: cheaper than the
  // general formatting path around it.
  if (std::signbit(d)) {
    *p++ = '-';
    d = -d;
  }
  auto dec = fmt::detail::dragonbox::to_decimal(d);
  return layout_decimal<kForm>(p, dec.significand, dec.exponent);
#else
  // {fmt}'s "{}" already uses repr's exponent placement; it only omits ".0" (integers
  // at or above 2^53 reach here).
  char* end = fmt::format_to(p, FMT_COMPILE("{}"), d);
  for (char* q = p; q != end; ++q) {
    if (*q == '+' && kForm) {
      std::memmove(q + 3, q + 1, static_cast<std::size_t>(end - q - 1));
      std::memcpy(q, "%2B", 3);
      return end + 2;
    }
    if (*q == '.' || *q == 'e') return end;
  }
  *end++ = '.';
  *end++ = '0';
  return end;
#endif
}
}  // namespace

char* write_real_fmt(char* p, double d) { return write_real_repr<false>(p, d); }
char* write_real_form(char* p, double d) { return write_real_repr<true>(p, d); }
char* write_real_digits_only(char* p, double d) { return write_real_repr<false, false>(p, d); }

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
  char digits[kDigitsBuffer];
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
  return layout_repr<false>(p, digits, nd, neg ? -exp10 : exp10);
}

}  // namespace detail

void append_json(std::string& out, double d) {
  Sink sink(out);
  sink.commit(detail::write_real(sink.room(kMaxRealLength), d));
}

void append_json_string(std::string& out, std::string_view utf8) {
  Sink sink(out);
  sink.commit(put_json_string(sink.room(max_json_string_size(utf8)), utf8));
}

void append_json(std::string& out, const Value& v) {
  Sink sink(out);
  sink.commit(put_json(sink.room(max_json_size(v)), v));
}

void append_records(std::string& out, const std::vector<Record>& records) {
  Sink sink(out);
  sink.put('[');
  bool first_record = true;
  for (const Record& record : records) {
    // One capacity check per record: ", [" + values with their separators + "]".
    std::size_t need = 4 + 2 * record.size();
    for (const Value& v : record) need += max_json_size(v);
    char* p = sink.room(need);
    if (!first_record) {
      *p++ = ',';
      *p++ = ' ';
    }
    first_record = false;
    *p++ = '[';
    bool first = true;
    for (const Value& v : record) {
      if (!first) {
        *p++ = ',';
        *p++ = ' ';
      }
      first = false;
      p = put_json(p, v);
    }
    *p++ = ']';
    sink.commit(p);
  }
  sink.put(']');
}

void append_records_form_escaped(std::string& out, const std::vector<Record>& records) {
  Sink sink(out);
  sink.commit(std::copy_n("%5B", 3, sink.room(3)));
  bool first_record = true;
  for (const Record& record : records) {
    std::size_t need = 10 + 4 * record.size();  // "%2C+%5B" ... "%5D" and separators
    for (const Value& v : record) need += max_form_json_size(v);
    char* p = sink.room(need);
    if (!first_record) p = std::copy_n("%2C+", 4, p);
    first_record = false;
    p = std::copy_n("%5B", 3, p);
    bool first = true;
    for (const Value& v : record) {
      if (!first) p = std::copy_n("%2C+", 4, p);
      first = false;
      p = put_form_json(p, v);
    }
    sink.commit(std::copy_n("%5D", 3, p));
  }
  sink.commit(std::copy_n("%5D", 3, sink.room(3)));
}

void Body::grow(std::size_t n) {
  const std::size_t capacity = std::max({_size + n, 2 * _capacity, std::size_t{4096}});
  auto data = std::make_unique_for_overwrite<char[]>(capacity);
  if (_size > 0) std::memcpy(data.get(), _data.get(), _size);
  _data = std::move(data);
  _capacity = capacity;
}

void Body::append(std::string_view text) {
  char* p = room(text.size());
  if (!text.empty()) std::memcpy(p, text.data(), text.size());
  commit(p + text.size());
}

void Records::throw_too_long(std::size_t size) {
  throw std::length_error("a feed record text of " + std::to_string(size) +
                          " bytes is longer than 4 GiB");
}

void Records::append(const Record& record) {
  for (const Value& v : record) add(v);
  end_record();
}

void Records::append(const Records& other) {
  if (building() || other.building())
    throw std::logic_error("feed records appended while a record is being built");
  const auto cells = static_cast<std::uint32_t>(_cells.size());
  const std::uint64_t arena = _arena.size();
  _cells.insert(_cells.end(), other._cells.begin(), other._cells.end());
  _arena += other._arena;
  // The spans shifted in place after one resize: no capacity check per record.
  const std::size_t spans = _spans.size();
  _spans.resize(spans + other._spans.size());
  Span* to = _spans.data() + spans;
  for (const Span& span : other._spans) *to++ = Span{span.arena + arena, span.end + cells};
  _open_arena = _arena.size();
}

void Records::clear() {
  _cells.clear();
  _spans.clear();
  _arena.clear();
  _open_arena = 0;
}

Record Records::record(std::size_t i) const {
  Record r;
  const std::string_view arena = std::string_view(_arena).substr(_spans[i].arena);
  for (std::uint32_t k = begin_of(i); k < _spans[i].end; ++k) {
    const Cell& c = _cells[k];
    switch (c.kind) {
      case Kind::null: r.emplace_back(Null{}); break;
      case Kind::boolean: r.emplace_back(c.u.b); break;
      case Kind::integer: r.emplace_back(c.u.i); break;
      case Kind::real: r.emplace_back(c.u.d); break;
      case Kind::text: r.emplace_back(std::string(arena.substr(c.u.offset, c.size))); break;
    }
  }
  return r;
}

void append_records_form_escaped(Body& out, const Records& records, std::size_t first,
                                 std::size_t last) {
  using Kind = Records::Kind;
  // The first fields of a kind's records (ids, the date-time, the instrument) mostly repeat
  // the record before: the text written last in each of those columns is copied instead
  // of escaped again when the same text comes.
  struct Written {
    const char* text = nullptr;
    std::uint32_t size = 0, length = 0;
    std::size_t at = 0;  // where its form text starts in out
  };
  constexpr std::size_t kRemembered = 4;
  std::array<Written, kRemembered> written{};
  const std::size_t spans = records._spans.size();
  out.commit(std::copy_n("%5B", 3, out.room(3)));
  for (std::size_t r = first; r < last; ++r) {
    const Records::Cell* const begin = records._cells.data() + records.begin_of(r);
    const Records::Cell* const end = records._cells.data() + records._spans[r].end;
    const std::uint64_t arena_begin = records._spans[r].arena;
    const std::uint64_t arena_end =
        r + 1 < spans ? records._spans[r + 1].arena : records._open_arena;
    const char* const arena = records._arena.data() + arena_begin;
    // One capacity check per record: "%2C+%5B" ... "%5D", the separators, at most
    // kMaxRealLength per value and 8 per text byte (a text's quotes fit in its value's room;
    // the record's texts lie together in the arena).
    const std::size_t need = 10 + (4 + kMaxRealLength) * static_cast<std::size_t>(end - begin) +
                             8 * static_cast<std::size_t>(arena_end - arena_begin);
    char* p = out.room(need);
    if (r != first) p = std::copy_n("%2C+", 4, p);
    p = std::copy_n("%5B", 3, p);
    for (const auto* c = begin; c != end; ++c) {
      if (c != begin) p = std::copy_n("%2C+", 4, p);
      const auto column = static_cast<std::size_t>(c - begin);
      if (c->kind == Kind::text && column < kRemembered) {
        const char* const text = arena + c->u.offset;
        Written& w = written[column];
        if (w.text && w.size == c->size && std::memcmp(w.text, text, c->size) == 0) {
          std::memcpy(p, out.data() + w.at, w.length);
          p += w.length;
        } else {
          char* const start = p;
          p = put_form_json_string(p, std::string_view(text, c->size));
          w = {text, c->size, static_cast<std::uint32_t>(p - start),
               static_cast<std::size_t>(start - out.data())};
        }
        continue;
      }
      switch (c->kind) {
        case Kind::null:
          std::memcpy(p, "null", 4);
          p += 4;
          break;
        case Kind::boolean:
          if (c->u.b) {
            std::memcpy(p, "true", 4);
            p += 4;
          } else {
            std::memcpy(p, "false", 5);
            p += 5;
          }
          break;
        case Kind::integer: p = std::to_chars(p, p + 24, c->u.i).ptr; break;
        case Kind::real: p = detail::write_real_form(p, c->u.d); break;
        case Kind::text:
          p = put_form_json_string(p, std::string_view(arena + c->u.offset, c->size));
          break;
      }
    }
    out.commit(std::copy_n("%5D", 3, p));
  }
  out.commit(std::copy_n("%5D", 3, out.room(3)));
}

std::string encode_records(const std::vector<Record>& records) {
  std::string out;
  append_records(out, records);
  return out;
}

std::string encode_object(const std::vector<std::pair<std::string, Value>>& members) {
  std::string out;
  {
    Sink sink(out);
    sink.put('{');
    bool first = true;
    for (const auto& [name, value] : members) {
      char* p = sink.room(4 + max_json_string_size(name) + max_json_size(value));
      if (!first) {
        *p++ = ',';
        *p++ = ' ';
      }
      first = false;
      p = put_json_string(p, name);
      *p++ = ':';
      *p++ = ' ';
      sink.commit(put_json(p, value));
    }
    sink.put('}');
  }
  return out;
}

void append_form_escaped(std::string& out, std::string_view text) {
  // Each byte becomes its table entry (1 or 3 chars) by one 4-byte copy: the JSON text of
  // a queue has a byte to escape every few chars, so runs would not pay.
  Sink sink(out);
  char* p = sink.room(3 * text.size() + 1);  // +1: the last 4-byte copy
  for (unsigned char c : text) {
    const FormEscape& e = kFormEscapes[c];
    std::memcpy(p, e.text, 4);
    p += e.length;
  }
  sink.commit(p);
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
