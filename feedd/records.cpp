// The one-pass reader of a field's records, for the common case; the general reader
// (records_general.cpp) takes over for anything else.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#include "feedd/bytes.hpp"
#include "feedd/kinds.hpp"
#include "feedd/records.hpp"
#include "feedd/text.hpp"
#include "veltra_feed/utf8.hpp"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace veltra_feedd {
namespace {

#if defined(__SIZEOF_INT128__)
__extension__ typedef unsigned __int128 u128;

// 5^q for q from -27 to 27 as T * 2^e with T in [2^127, 2^128) (hi and lo its two
// halves): exact for q >= 0 (5^27 < 2^63), rounded down for q < 0.
struct PowerOfFive {
  std::uint64_t hi = 0, lo = 0;
  int e = 0;
};
constexpr int five_range = 27;
constexpr auto powers_of_five = [] {
  std::array<PowerOfFive, 2 * five_range + 1> t{};
  for (int q = -five_range; q <= five_range; ++q) {
    const int n = q < 0 ? -q : q;
    std::uint64_t f = 1;
    for (int i = 0; i < n; ++i) f *= 5;
    const int bits = 64 - std::countl_zero(f);
    u128 x = 0;
    int e = 0;
    if (q >= 0) {
      x = static_cast<u128>(f) << (128 - bits);
      e = bits - 128;
    } else {
      // floor(2^(127 + bits) / 5^n) bit by bit: 5^n lies between 2^(bits-1) and 2^bits.
      std::uint64_t r = 0;
      for (int i = 127 + bits; i >= 0; --i) {
        r = 2 * r + (i == 127 + bits ? 1 : 0);
        x <<= 1;
        if (r >= f) {
          r -= f;
          x |= 1;
        }
      }
      e = -(127 + bits);
    }
    const int index = q + five_range;
    t[static_cast<std::size_t>(index)] = {static_cast<std::uint64_t>(x >> 64),
                                          static_cast<std::uint64_t>(x), e};
  }
  return t;
}();
#endif

// The common case, read in one pass without the general reader: "[[v, ...], ...]" with
// texts, numbers, true, false, null and the three non-finite words. It takes only JSON
// that the reader takes too and yields the same values; at anything else (an error, an
// escape it does not know, a number a double cannot hold) it gives up and the reader reads
// the text again, for its exact message. With `Emit` false it only checks, in the same
// steps: it takes what it takes with `Emit` true and counts the records, writing no value.
template <bool Emit>
class FastRecords {
 public:
  FastRecords(KindBatch& batch, std::string_view json, std::size_t width)
      : _b(batch), _p(json.data()), _end(json.data() + json.size()), _width(width) {}

  bool run() { return run_part(nullptr); }

  // Texts are written through a cursor into room taken ahead in the batch's text (most
  // texts are a few bytes: an append each cost a call); finish() gives the room over back.
  void reserve_text(std::size_t bytes) {
    if constexpr (!Emit) return;
    const auto used = _b.text.size();
    _b.text.resize(used + bytes + text_slack);
    _t = _b.text.data() + used;
    _t_end = _b.text.data() + _b.text.size();
  }
  void finish() {
    if constexpr (!Emit) return;
    _b.text.resize(static_cast<std::size_t>(_t - _b.text.data()));
    _t = _t_end = nullptr;
  }

  // The records from here up to the first one that starts at or after `stop`, which must
  // be exactly at `stop`; with no stop, up to the end of the outer array and the text. A
  // part that does not start the text starts at the '[' of a record.
  bool run_part(const char* stop) {
    if (_p == _start) {
      ws();
      if (!eat('[')) return false;
      ws();
      if (peek() == ']') {
        ++_p;
        ws();
        return !stop && _p == _end;
      }
    }
    while (true) {
      if (!record()) return false;
      if (separator()) {
        if (stop && _p >= stop) return _p == stop;
        continue;
      }
      if (!eat(']')) return false;
      break;
    }
    ws();
    return !stop && _p == _end;
  }

  void start_at(std::size_t offset) { _p = _start + offset; }

 private:
  char peek() const { return _p < _end ? *_p : '\0'; }
  bool eat(char c) {
    if (_p < _end && *_p == c) {
      ++_p;
      return true;
    }
    return false;
  }
  void ws() {
    // One compare for the common byte that is no blank (all four are at most ' ').
    while (_p < _end && static_cast<unsigned char>(*_p) <= ' ' &&
           (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) {
      ++_p;
    }
  }

  // A comma with the blanks around it; ", " before a byte that is no blank (the plug-in's
  // separator) in one step.
  bool separator() {
    static constexpr std::uint16_t comma_blank = ',' | (' ' << 8);
    if (_end - _p >= 3 && std::endian::native == std::endian::little &&
        bytes::load2(_p) == comma_blank && static_cast<unsigned char>(_p[2]) > ' ') {
      _p += 2;
      return true;
    }
    ws();
    if (!eat(',')) return false;
    ws();
    return true;
  }

  bool record() {
    const char* const start = _p;
    if (!eat('[')) return false;
    _lossy = false;
    std::size_t count = 0;
    const std::size_t text_start = text_size();
    const bool same_lead = repeat_lead(start, text_start);
    if (same_lead) count = lead_values;
    ws();
    if (peek() != ']') {
      while (true) {
        if (count == lead_values && !same_lead) keep_lead(start, text_start);
        if (count == _width) return false;
        // A number, the most common value, checked without the dispatch of value().
        if constexpr (!Emit) {
          if (is_digit(peek())) {
            const auto c = check_number();
            if (c == Checked::refused || (c == Checked::unsure && !number())) return false;
            ++count;
            if (separator()) continue;
            break;
          }
        }
        // Most of a position's values are nulls, each "null, " before the next value: one
        // compare takes five of them or two with their separators (past the lead, so that
        // it is kept), or one by six bytes. The run must leave the record its length, as
        // one by one it would: the value after it counts then. Both compares wait for a
        // value that starts as a null does.
        if (peek() == 'n') {
          if (count >= lead_values) {
            if (const auto k = null_run(); k != 0 && count + k <= _width) {
              if constexpr (Emit) _b.cells.insert(_b.cells.end(), k, Cell{});
              _p += 6 * k;
              count += k;
              ws();
              continue;
            }
          }
          if (_end - _p >= 8 && (bytes::load(_p) & six_bytes) == null_separator) {
            push(Cell{});
            _p += 6;
            ++count;
            ws();
            continue;
          }
        }
        if (!value()) return false;
        ++count;
        if (separator()) continue;
        break;
      }
    }
    if (!eat(']') || count != _width) return false;
    if constexpr (!Emit) {
      ++_b.records;
      return true;
    }
    if (_lossy) {
      const auto len = static_cast<std::size_t>(_p - start);
      room(len);
      const auto offset = text_size();
      std::memcpy(_t, start, len);
      _t += len;
      _b.raw.emplace_back(offset, len);
    } else {
      _b.raw.emplace_back(0, 0);
    }
    ++_b.records;
    return true;
  }

  // The first values of a record (the run's two ids and the date-time) are mostly those of
  // the record before, byte for byte: read once, then taken over by one compare. The bytes
  // run from the '[' through the separator after the last of them, and the same bytes read
  // to the same values (each value ends inside them), so the texts are copied and the
  // cells taken as they were, with their texts' place moved.
  static constexpr std::size_t lead_values = 3;
  struct Lead {
    const char* at = nullptr;  // the '[' of the record read last
    std::size_t bytes = 0;     // 0: none kept
    std::size_t text_at = 0, text_bytes = 0;
    std::array<Cell, lead_values> cells{};  // texts at their offset from text_at
    bool lossy = false;
  };

  void keep_lead(const char* start, std::size_t text_start) {
    if (_width <= lead_values) return;
    _lead.at = start;
    _lead.bytes = static_cast<std::size_t>(_p - start);
    if constexpr (!Emit) return;
    _lead.text_at = text_start;
    _lead.text_bytes = text_size() - text_start;
    std::copy(_b.cells.end() - lead_values, _b.cells.end(), _lead.cells.begin());
    for (auto& c : _lead.cells) {
      if (c.type == Cell::Type::text) c.i -= static_cast<std::int64_t>(text_start);
    }
    _lead.lossy = _lossy;
  }

  // The record at `start` begins with the last record's lead: its values taken over.
  bool repeat_lead(const char* start, std::size_t text_start) {
    const auto n = _lead.bytes;
    if (n == 0 || static_cast<std::size_t>(_end - start) < n ||
        std::memcmp(start, _lead.at, n) != 0) {
      return false;
    }
    _p = start + n;
    _lead.at = start;
    if constexpr (!Emit) return true;
    room(_lead.text_bytes);
    std::memcpy(_t, _b.text.data() + _lead.text_at, _lead.text_bytes);
    _t += _lead.text_bytes;
    for (auto c : _lead.cells) {
      if (c.type == Cell::Type::text) c.i += static_cast<std::int64_t>(text_start);
      push(c);
    }
    _lossy = _lead.lossy;
    _lead.text_at = text_start;
    return true;
  }

  // How many of "null, " follow at _p, five or two at a time: 5, 2 or 0.
  std::size_t null_run() const {
#if defined(__SSE2__)
    if (_end - _p < 32) return 0;
    const auto at = [&](std::ptrdiff_t i) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(_p + i));
    };
    const auto pattern = [](const char* s) {
      return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
    };
    static constexpr char nulls[] = "null, null, null, null, null, nu";
    const auto first =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at(0), pattern(nulls))));
    if ((first & 0xfff) != 0xfff) return 0;
    const auto second =
        static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(at(16), pattern(nulls + 16))));
    return first == 0xffff && second == 0xffff ? 5 : 2;
#else
    return 0;
#endif
  }

  // "null, " as the low six bytes of a word loaded from memory (0: never equal, where
  // the bytes of a word do not lie in memory order).
  static constexpr std::uint64_t six_bytes = 0xffffffffffffULL;
  static constexpr std::uint64_t null_separator = [] {
    if constexpr (std::endian::native != std::endian::little) return std::uint64_t{1} << 63;
    std::uint64_t w = 0;
    const char text[] = "null, ";
    for (int i = 5; i >= 0; --i) w = (w << 8) | static_cast<unsigned char>(text[i]);
    return w;
  }();

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(_end - _p) < w.size() || std::string_view(_p, w.size()) != w) {
      return false;
    }
    _p += w.size();
    return true;
  }

  // "null" and "true" as one four-byte compare: most records hold many nulls.
  bool word4(const char (&w)[5]) {
    if (_end - _p < 4 || std::memcmp(_p, w, 4) != 0) return false;
    _p += 4;
    return true;
  }

  bool value() {
    switch (peek()) {
      case '"': return string();
      case 't':
        if (!word4("true")) return false;
        push(Cell::integer(1));
        return true;
      case 'f':
        if (!word("false")) return false;
        push(Cell::integer(0));
        return true;
      case 'n':
        if (!word4("null")) return false;
        push(Cell{});
        return true;
      case 'N': return non_finite("NaN");
      case 'I': return non_finite("Infinity");
      default:
        if (_p + 1 < _end && _p[0] == '-' && _p[1] == 'I') return non_finite("-Infinity");
        return number();
    }
  }

  // A value's cell, when cells are written.
  void push(const Cell& c) {
    if constexpr (Emit) _b.cells.push_back(c);
  }

  bool non_finite(std::string_view w) {
    if (!word(w)) return false;
    _lossy = true;
    push(Cell{});
    return true;
  }

  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // One pass: the digits are summed as they are checked. The value is exact without a
  // parser when the digits fit in a double's 53 bits and the power of ten is at most 22
  // (one correctly rounded multiply or divide of two exact numbers); from_chars for the rest.
  // The digits at p, up to eight (`w` holds the eight bytes from p): how many lead the word.
  static int leading_digits(std::uint64_t w) {
    // 0x80 in each byte that is not '0'..'9': below '0' borrows, above '9' carries.
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    const std::uint64_t below = (w - 0x3030303030303030ULL) | w;
    const std::uint64_t above = w + 0x4646464646464646ULL;  // '9' + 0x46 = 0x7f
    const std::uint64_t other = (below | above) & high;
    return other == 0 ? 8 : static_cast<int>(bytes::first(other));
  }

  // The value of the first n digits (1 to 8) of `w`, as eight digits with leading zeros:
  // three multiplies instead of one per digit (the digits' bytes moved to the top).
  static std::uint64_t digits_value(std::uint64_t w, int n) {
    std::uint64_t v = (w & 0x0f0f0f0f0f0f0f0fULL) << (8 * (8 - n));
    v = (v * 10 + (v >> 8)) & 0x00ff00ff00ff00ffULL;
    v = (v * 100 + (v >> 16)) & 0x0000ffff0000ffffULL;
    return (v * 10000 + (v >> 32)) & 0xffffffffULL;
  }

  // 10^0 to 10^8 as integers (a double's conversion to an integer costs a few steps more).
  static constexpr std::uint64_t power_of_ten_u64[] = {1,      10,      100,      1000,     10000,
                                                       100000, 1000000, 10000000, 100000000};

  // The common short number ("-12", "0.0375", "1000000.0": at most seven digits each side,
  // no exponent) read eight bytes at a time, without a branch per digit. The same values
  // as the loop below; false (nothing read) for any other number, which the loop reads.
  bool short_number() {
    if (_end - _p < 24 || std::endian::native != std::endian::little) return false;
    const char* p = _p;
    const bool negative = *p == '-';
    p += negative ? 1 : 0;
    const auto w = bytes::load(p);
    const int n = leading_digits(w);
    // No digit, a leading zero before another digit (the loop's case: it stops there and
    // the record is refused), or eight or more digits.
    if (n == 0 || n == 8 || (n > 1 && *p == '0')) return false;
    std::uint64_t m = digits_value(w, n);
    p += n;
    if (*p == '.') {
      const auto f = bytes::load(p + 1);
      const int k = leading_digits(f);
      if (k == 0 || k == 8) return false;
      p += 1 + k;
      if (*p == 'e' || *p == 'E') return false;
      // At most fourteen digits: m is exact, far below 2^53, and the power of ten is small.
      m = m * power_of_ten_u64[static_cast<std::size_t>(k)] + digits_value(f, k);
      const double d = static_cast<double>(m) / powers_of_ten[static_cast<std::size_t>(k)];
      push(Cell::real(negative ? -d : d));
    } else {
      if (*p == 'e' || *p == 'E') return false;
      const auto v = static_cast<std::int64_t>(m);
      push(Cell::integer(negative ? -v : v));
    }
    _p = p;
    return true;
  }

  // The digits from _p added to m (beyond 19 digits m wraps: the caller counts them), eight
  // a step where the bytes lie in memory order: how many there were.
  int digit_run(std::uint64_t& m) {
    int n = 0;
    if constexpr (std::endian::native == std::endian::little) {
      while (_end - _p >= 8) {
        const auto w = bytes::load(_p);
        const int k = leading_digits(w);
        if (k == 0) return n;
        m = m * power_of_ten_u64[static_cast<std::size_t>(k)] + digits_value(w, k);
        _p += k;
        n += k;
        if (k < 8) return n;
      }
    }
    for (; _p < _end && is_digit(*_p); ++_p, ++n) m = m * 10 + static_cast<unsigned>(*_p - '0');
    return n;
  }

  // A number only checked, the whole of it found from one 32-byte look: the digits of each
  // part counted from a mask of the digit bytes, with no step per eight digits and no value
  // summed. It takes and refuses what number() does, ending where it ends (a leading zero
  // before a digit is refused here, where number() leaves the record to fail at the digit).
  enum class Checked { taken, refused, unsure };
  Checked check_number() {
#if defined(__SSE2__)
    if (_end - _p < 32) return Checked::unsure;
    const auto digits_in = [](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8('0'));
      return static_cast<std::uint32_t>(
          _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(9)), d)));
    };
    // A bit past the window's end stops every run there.
    const std::uint64_t other =
        (~(digits_in(_p) | (digits_in(_p + 16) << 16)) & 0xffffffffULL) | (std::uint64_t{1} << 32);
    const auto run = [&](unsigned i) {
      return static_cast<unsigned>(std::countr_zero(other >> i));
    };
    constexpr unsigned window = 32;
    const char* const b = _p;
    unsigned i = b[0] == '-' ? 1 : 0;
    const unsigned whole = run(i);
    if (whole == 0) return Checked::refused;
    if (i + whole == window) return Checked::unsure;
    if (whole > 1 && b[i] == '0') return Checked::refused;
    int digits = b[i] == '0' ? 0 : static_cast<int>(whole);
    int scale = 0;
    i += whole;
    if (b[i] == '.') {
      ++i;
      const unsigned fraction = run(i);
      if (i + fraction >= window) return Checked::unsure;
      if (fraction == 0) return Checked::refused;
      digits += static_cast<int>(fraction);
      scale = -static_cast<int>(fraction);
      i += fraction;
    }
    if (b[i] != 'e' && b[i] != 'E') {
      // Without an exponent the power of ten is at most 31 down, well inside the bound below.
      _p = b + i;
      if (digits <= 19) return Checked::taken;
    } else {
      ++i;
      bool minus = false;
      if (i < window && (b[i] == '+' || b[i] == '-')) minus = b[i++] == '-';
      const unsigned n = i < window ? run(i) : 0;
      if (i + n >= window) return Checked::unsure;
      if (n == 0) return Checked::refused;
      int e = 0;
      for (unsigned k = 0; k < n; ++k) {
        if (e < 100000) e = e * 10 + (b[i + k] - '0');
      }
      scale += minus ? -e : e;
      _p = b + i + n;
      if (digits <= 19 && scale >= -280 && scale <= 280) return Checked::taken;
    }
    double d = 0;
    const auto r = std::from_chars(b, _p, d);
    return r.ec == std::errc{} && r.ptr == _p ? Checked::taken : Checked::refused;
#else
    return Checked::unsure;
#endif
  }

  bool number() {
    if constexpr (!Emit) {
      if (const auto c = check_number(); c != Checked::unsure) return c == Checked::taken;
    }
    if (short_number()) return true;
    const char* const b = _p;
    const bool negative = eat('-');
    std::uint64_t m = 0;
    int digits = 0;
    if (eat('0')) {
    } else if (_p < _end && is_digit(*_p)) {
      digits = digit_run(m);
    } else {
      return false;
    }
    int scale = 0;  // the power of ten of m's last digit
    bool integral = true;
    if (eat('.')) {
      integral = false;
      const int k = digit_run(m);
      if (k == 0) return false;
      digits += k;
      scale -= k;
    }
    if (_p < _end && (*_p == 'e' || *_p == 'E')) {
      integral = false;
      ++_p;
      bool minus = false;
      if (!eat('+')) minus = eat('-');
      if (!(_p < _end && is_digit(*_p))) return false;
      int e = 0;
      for (; _p < _end && is_digit(*_p); ++_p) {
        if (e < 100000) e = e * 10 + (*_p - '0');
      }
      scale += minus ? -e : e;
    }
    if constexpr (!Emit) {
      // As below, without the value: up to 19 digits and a power of ten this small always
      // make a finite, normal double (or zero); anything else is what from_chars takes.
      if (digits <= 19 && scale >= -280 && scale <= 280) return true;
      double d = 0;
      const auto r = std::from_chars(b, _p, d);
      return r.ec == std::errc{} && r.ptr == _p;
    }
    if (digits <= 19) {  // m holds the digits exactly
      if (integral) {
        constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
        if (m <= max) {
          const auto v = static_cast<std::int64_t>(m);
          push(Cell::integer(negative ? -v : v));
          return true;
        }
      } else if (m <= (std::uint64_t{1} << 53) && scale >= -22 && scale <= 22) {
        auto d = static_cast<double>(m);
        d = scale < 0 ? d / powers_of_ten[static_cast<std::size_t>(-scale)]
                      : d * powers_of_ten[static_cast<std::size_t>(scale)];
        push(Cell::real(negative ? -d : d));
        return true;
      } else if (double d = 0; product_real(m, scale, d) || wide_real(m, scale, d)) {
        push(Cell::real(negative ? -d : d));
        return true;
      }
    }
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(b, _p, i);
      if (r.ec == std::errc{} && r.ptr == _p) {
        push(Cell::integer(i));
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(b, _p, d);
    // Out of range either way (beyond 64 bits is fine as a real, below or above a double
    // is the reader's case).
    if (r.ec != std::errc{} || r.ptr != _p) return false;
    if (integral) _lossy = true;  // an integer beyond 64 bits held as the nearest real
    push(Cell::real(d));
    return true;
  }

  // A real of up to 19 digits m and a power of ten of at most 27 either way, exact without
  // a parser: m * 10^scale = (m * 5^scale) * 2^scale, and the top 128 bits of m (shifted to
  // the top of 64) times 5^scale's 128 bits hold the double's 53 bits and the bits below
  // them. Those are exact for scale >= 0 and at most two units of the lowest bit short
  // below, so they round as the exact value does unless the bits below the 53 lie at or
  // just under one half: false then (also outside the normal doubles).
  static bool product_real(std::uint64_t m, int scale, double& out) {
#if defined(__SIZEOF_INT128__)
    if (m == 0 || scale < -five_range || scale > five_range) return false;
    const int index = scale + five_range;
    const auto& p = powers_of_five[static_cast<std::size_t>(index)];
    const int lz = std::countl_zero(m);
    const std::uint64_t w = m << lz;
    const u128 top = static_cast<u128>(w) * p.hi + ((static_cast<u128>(w) * p.lo) >> 64);
    const auto hi = static_cast<std::uint64_t>(top >> 64);  // at least 2^62
    const int shift = static_cast<int>(hi >> 63) + 10;      // the bits below the 53
    const std::uint64_t below = hi & ((std::uint64_t{1} << shift) - 1);
    const std::uint64_t half = std::uint64_t{1} << (shift - 1);
    if (below == half || below == half - 1) return false;
    std::uint64_t mantissa = (hi >> shift) + (below > half ? 1 : 0);
    int exponent = shift + 128 + p.e - lz + scale;  // of the mantissa's lowest bit
    if (mantissa == std::uint64_t{1} << 53) {
      mantissa >>= 1;
      ++exponent;
    }
    const int biased = exponent + 52 + 1023;
    if (biased < 1 || biased > 2046) return false;
    out = std::bit_cast<double>((static_cast<std::uint64_t>(biased) << 52) |
                                (mantissa & ((std::uint64_t{1} << 52) - 1)));
    return true;
#else
    (void)m;
    (void)scale;
    (void)out;
    return false;
#endif
  }

  // 10^0 to 10^27, each exact in a 64-bit significand (5^27 < 2^63).
  static constexpr auto wide_powers = [] {
    std::array<long double, 28> t{};
    long double p = 1;
    for (auto& v : t) {
      v = p;
      p *= 10;
    }
    return t;
  }();

  // A real of up to 18 digits (most reals a run computes have 16 or 17) and a small power
  // of ten, exact without a parser where long double has a 64-bit significand: m and 10^k
  // (k <= 27) are exact in it, so one multiply or divide rounds the exact value once to 64
  // bits, and rounding that to a double is the exact value's rounding unless the 64 bits
  // lie just on a midpoint between two doubles (their low 11 bits 100 0000 0000), where
  // the first rounding may have made the tie: false then, and from_chars decides.
  static bool wide_real(std::uint64_t m, int scale, double& out) {
    if constexpr (std::numeric_limits<long double>::digits != 64 ||
                  std::endian::native != std::endian::little) {
      return false;
    } else {
      if (m == 0 || m > (std::uint64_t{1} << 62) || scale < -27 || scale > 27) return false;
      const long double p = wide_powers[static_cast<std::size_t>(scale < 0 ? -scale : scale)];
      const auto x = static_cast<long double>(m);
      const long double q = scale < 0 ? x / p : x * p;
      std::uint64_t significand = 0;
      std::memcpy(&significand, &q, sizeof significand);  // x87: the low 8 bytes
      if ((significand & 0x7ff) == 0x400) return false;
      out = static_cast<double>(q);
      // Outside the normal doubles the second rounding is not to 53 bits.
      return std::isfinite(out) && std::fabs(out) >= std::numeric_limits<double>::min();
    }
  }

  static constexpr double powers_of_ten[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                             1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                             1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

  // The bytes written of the batch's text so far.
  std::size_t text_size() const { return static_cast<std::size_t>(_t - _b.text.data()); }

  // Room for `n` more bytes at the cursor; the text grows by doubling.
  void room(std::size_t n) {
    if (static_cast<std::size_t>(_t_end - _t) >= n) return;
    const auto used = text_size();
    _b.text.resize(std::max(used + n + text_slack, 2 * _b.text.size()));
    _t = _b.text.data() + used;
    _t_end = _b.text.data() + _b.text.size();
  }

  // Copies the plain bytes of a text from _p to the cursor up to the first quote,
  // backslash, control byte or non-ASCII byte (or the end), sixteen bytes a step: each
  // step's bytes are stored whole and the cursor moved only past the plain ones.
  void copy_plain() {
    if constexpr (!Emit) {
      _p = bytes::first_text_stop(_p, _end);
      for (; _p < _end; ++_p) {
        const auto c = static_cast<unsigned char>(*_p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      }
      return;
    }
#if defined(__SSE2__)
    while (_end - _p >= 16) {
      room(16);
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(_p));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(_t), v);
      const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')),
                                                        _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'))),
                                           _mm_cmpeq_epi8(_mm_min_epu8(v, _mm_set1_epi8(0x1f)), v));
      // The sign bits are the non-ASCII bytes.
      const auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(special, v)));
      if (mask != 0) {
        const auto k = std::countr_zero(mask);
        _p += k;
        _t += k;
        return;
      }
      _p += 16;
      _t += 16;
    }
#endif
    while (_end - _p >= 8) {
      room(8);
      const auto w = bytes::load(_p);
      std::memcpy(_t, &w, sizeof w);
      const auto stops = bytes::text_stops(w);
      if (stops != 0) {
        const auto k = bytes::first(stops);
        _p += k;
        _t += k;
        return;
      }
      _p += 8;
      _t += 8;
    }
    room(static_cast<std::size_t>(_end - _p));
    while (_p < _end) {
      const auto c = static_cast<unsigned char>(*_p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return;
      *_t++ = *_p++;
    }
  }

  void put(char c) {
    if constexpr (!Emit) return;
    room(1);
    *_t++ = c;
  }

  bool string() {
    ++_p;  // the opening quote
    const auto offset = text_size();
    while (true) {
      copy_plain();
      if (_p >= _end) return false;
      const auto c = static_cast<unsigned char>(*_p);
      if (c == '"') {
        ++_p;
        break;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const auto n = utf8_length(_p);
        if (n == 0) return false;
        if constexpr (Emit) {
          room(n);
          std::memcpy(_t, _p, n);
          _t += n;
        }
        _p += n;
        continue;
      }
      // An escape.
      if (_end - _p < 2) return false;
      const char e = _p[1];
      _p += 2;
      switch (e) {
        case '"': put('"'); break;
        case '\\': put('\\'); break;
        case '/': put('/'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // unpaired low half
          if (cp >= 0xd800 && cp <= 0xdbff) {
            std::uint32_t lo = 0;
            if (!(word("\\u") && hex4(lo) && lo >= 0xdc00 && lo <= 0xdfff)) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          put_utf8(cp);
          break;
        }
        default: return false;
      }
    }
    push(Cell::text(offset, static_cast<std::uint32_t>(text_size() - offset)));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (_end - _p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const int d = hex_digit(*_p++);
      if (d < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  void put_utf8(std::uint32_t cp) {
    if constexpr (!Emit) return;
    room(4);
    if (cp < 0x80) {
      *_t++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
      *_t++ = static_cast<char>(0xc0 | (cp >> 6));
      *_t++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
      *_t++ = static_cast<char>(0xe0 | (cp >> 12));
      *_t++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *_t++ = static_cast<char>(0x80 | (cp & 0x3f));
    } else {
      *_t++ = static_cast<char>(0xf0 | (cp >> 18));
      *_t++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
      *_t++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
      *_t++ = static_cast<char>(0x80 | (cp & 0x3f));
    }
  }

  // Length of the well-formed UTF-8 sequence at p (2 to 4 bytes), or 0.
  std::size_t utf8_length(const char* p) const {
    char32_t cp = 0;
    const int n = veltra_feed::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                            static_cast<std::size_t>(_end - p), 0, cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  KindBatch& _b;
  const char* _p;
  const char* const _start = _p;
  const char* const _end;
  const std::size_t _width;
  bool _lossy = false;
  Lead _lead;
  // Room past the texts' bytes, so that a step's store of sixteen never needs more.
  static constexpr std::size_t text_slack = 64;
  char* _t = nullptr;  // the text cursor, in _b.text
  char* _t_end = nullptr;
};

// The text room taken ahead for `json_bytes` of records: about what the plug-in's records
// hold (ids, dates, names); more is taken as it fills.
std::size_t text_room(std::size_t json_bytes) { return json_bytes / 2; }

}  // namespace

bool read_records_part(std::size_t kind, std::string_view json, std::size_t from, std::size_t stop,
                       KindBatch& out) {
  out.kind = kind;
  const auto end = stop == std::string_view::npos ? json.size() : stop;
  out.cells.reserve(bytes::count(json.substr(from, end - from), ',') + 1);
  FastRecords<true> reader(out, json, kinds()[kind].width());
  reader.reserve_text(text_room(end - from));
  reader.start_at(from);
  const bool ok = reader.run_part(stop == std::string_view::npos ? nullptr : json.data() + stop);
  reader.finish();
  return ok;
}

std::size_t next_record_start(std::string_view json, std::size_t from) {
  // "], [" as the plug-in writes it, or "],[".
  for (auto p = json.find(']', from); p != std::string_view::npos; p = json.find(']', p + 1)) {
    auto q = p + 1;
    if (q < json.size() && json[q] == ',') {
      ++q;
      if (q < json.size() && json[q] == ' ') ++q;
      if (q < json.size() && json[q] == '[') return q;
    }
  }
  return std::string_view::npos;
}

KindBatch parse_records(std::size_t kind, std::string_view json) {
  KindBatch batch;
  batch.kind = kind;
  // Values are at most one more than the commas: room for all of them at once, so that
  // the cells are never moved (a move holds two copies of them for a moment).
  batch.cells.reserve(bytes::count(json, ',') + 1);
  // A NUL byte anywhere makes the one-pass reader give up (it is no JSON whitespace and
  // no text byte), and the general reader names it.
  FastRecords<true> reader(batch, json, kinds()[kind].width());
  reader.reserve_text(text_room(json.size()));
  const bool ok = reader.run();
  reader.finish();
  if (ok) {
    // Commas inside texts leave room over; give it back only when it is much.
    if (batch.cells.capacity() > batch.cells.size() + batch.cells.size() / 4 + 64) {
      batch.cells.shrink_to_fit();
    }
    batch.json = json;
    return batch;
  }
  return parse_records_general(kind, json);
}

std::optional<std::size_t> check_records(std::size_t kind, std::string_view json) {
  KindBatch counted;
  FastRecords<false> reader(counted, json, kinds()[kind].width());
  if (!reader.run()) return std::nullopt;
  return counted.records;
}

}  // namespace veltra_feedd
