#include "feedd/form.hpp"

#include "feedd/bytes.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>

namespace veltra_feedd {
namespace {

// Hex digit values; -1 for anything else.
constexpr auto hex_table = [] {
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

// Decodes text to dst (which may be text's own first byte); returns the offset of a bad
// escape, or npos, and the decoded length in `written`. Most of a JSON text is escaped in a
// form, so this writes through a pointer instead of appending.
std::size_t decode_to(char* const dst0, std::string_view text, std::size_t& written) {
  char* dst = dst0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* const end = p + text.size();
  while (p < end) {
    // Eight plain bytes at a time, up to the next '%' or '+' (escapes often come in a row).
    while (*p != '%' && end - p >= 8) {
      const auto w = bytes::load(reinterpret_cast<const char*>(p));
      const auto special = bytes::equal_to(w, '%') | bytes::equal_to(w, '+');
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
      const int hi = p + 1 < end ? hex_table[p[1]] : -1;
      const int lo = p + 2 < end ? hex_table[p[2]] : -1;
      if ((hi | lo) < 0) {
        return static_cast<std::size_t>(p - reinterpret_cast<const unsigned char*>(text.data()));
      }
      *dst++ = static_cast<char>(hi * 16 + lo);
      p += 3;
    } else {
      *dst++ = c == '+' ? ' ' : static_cast<char>(c);
      ++p;
    }
  }
  written = static_cast<std::size_t>(dst - dst0);
  return std::string_view::npos;
}

std::size_t decode_into(std::string& out, std::string_view text) {
  out.resize(text.size());  // decoding never lengthens
  std::size_t n = 0;
  const auto bad = decode_to(out.data(), text, n);
  out.resize(n);
  return bad;
}

std::string shown(std::string_view text) {
  std::string s;
  for (char c : text.substr(0, 8)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f) {
      s.push_back(c);
    } else {
      s += fmt::format("\\x{:02x}", u);
    }
  }
  return s;
}

}  // namespace

std::vector<FormField> decode_form(std::string_view body) {
  std::vector<FormField> fields;
  std::size_t part = 0;
  while (!body.empty()) {
    const auto amp = body.find('&');
    const auto piece = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (piece.empty()) {
      ++part;
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      throw FormError(fmt::format("part {} ('{}...') has no '='", part, shown(piece)), part);
    }
    FormField f;
    for (auto [text, out] :
         {std::pair{piece.substr(0, eq), &f.name}, std::pair{piece.substr(eq + 1), &f.value}}) {
      const auto bad = decode_into(*out, text);
      if (bad != std::string_view::npos) {
        throw FormError(
            fmt::format("part {}: bad percent escape '{}'", part, shown(text.substr(bad, 3))),
            part);
      }
    }
    fields.push_back(std::move(f));
    ++part;
  }
  return fields;
}

std::vector<FormView> decode_form_in_place(std::string& body) {
  std::vector<FormView> fields;
  std::size_t part = 0;
  std::size_t pos = 0;
  char* const base = body.data();
  while (pos < body.size()) {
    auto amp = body.find('&', pos);
    if (amp == std::string::npos) amp = body.size();
    const std::string_view piece(base + pos, amp - pos);
    const std::size_t start = pos;
    pos = amp + 1;
    if (piece.empty()) {
      ++part;
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      throw FormError(fmt::format("part {} ('{}...') has no '='", part, shown(piece)), part);
    }
    FormView f;
    std::size_t n = 0;
    // The name decodes over its own bytes, then the value over its own.
    for (auto [from, len, out] : {std::tuple{start, eq, &f.name},
                                  std::tuple{start + eq + 1, piece.size() - eq - 1, &f.value}}) {
      const std::string_view text(base + from, len);
      const auto bad = decode_to(base + from, text, n);
      if (bad != std::string_view::npos) {
        throw FormError(
            fmt::format("part {}: bad percent escape '{}'", part, shown(text.substr(bad, 3))),
            part);
      }
      *out = std::string_view(base + from, n);
    }
    fields.push_back(f);
    ++part;
  }
  return fields;
}

std::string media_type(std::string_view content_type) {
  auto end = content_type.find(';');
  auto t = content_type.substr(0, end);
  while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
  std::string s(t);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

}  // namespace veltra_feedd
