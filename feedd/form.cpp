#include "feedd/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace veltra_feedd {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes text into out; returns the offset of a bad escape, or npos.
std::size_t decode_into(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size());
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end) {
    // Copy the run up to the next escape or '+' in one go: most of a JSON text is
    // escaped, but ids, numbers and names are long plain runs.
    const char* q = p;
    while (q < end && *q != '%' && *q != '+') ++q;
    out.append(p, q);
    if (q == end) break;
    if (*q == '+') {
      out.push_back(' ');
      p = q + 1;
      continue;
    }
    const int hi = q + 1 < end ? hex_value(q[1]) : -1;
    const int lo = q + 2 < end ? hex_value(q[2]) : -1;
    if (hi < 0 || lo < 0) return static_cast<std::size_t>(q - text.data());
    out.push_back(static_cast<char>(hi * 16 + lo));
    p = q + 3;
  }
  return std::string_view::npos;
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
    for (auto [text, out] : {std::pair{piece.substr(0, eq), &f.name},
                             std::pair{piece.substr(eq + 1), &f.value}}) {
      const auto bad = decode_into(*out, text);
      if (bad != std::string_view::npos) {
        throw FormError(fmt::format("part {}: bad percent escape '{}'", part,
                                    shown(text.substr(bad, 3))),
                        part);
      }
    }
    fields.push_back(std::move(f));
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
