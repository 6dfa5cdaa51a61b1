/*
 * Decodes a form-encoded body into name and value views without a second buffer, and reduces a
 * Content-Type to its media type. The decoder overwrites each part of the body with its decoded
 * bytes and returns views into it, so the body must outlive them unchanged. A malformed part
 * throws FormError with its index, when earlier parts are already overwritten.
 */
#include "feedd/form.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <tuple>

#include "feedd/text.hpp"

namespace veltra_feedd {

std::string form_missing_equals(std::size_t part, std::string_view piece) {
  return fmt::format("part {} ('{}') has no '='", part, shown(piece, 8));
}

std::string form_bad_escape(std::size_t part, std::string_view escape) {
  return fmt::format("part {}: bad percent escape '{}'", part, shown(escape.substr(0, 3)));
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
      // Empty parts give no field but still count: in "a=1&&b" the error names part 2.
      ++part;
      continue;
    }
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) throw FormError(form_missing_equals(part, piece), part);
    FormView f;
    std::size_t n = 0;
    // The name decodes over its own bytes, then the value over its own.
    for (auto [from, len, out] : {std::tuple{start, eq, &f.name},
                                  std::tuple{start + eq + 1, piece.size() - eq - 1, &f.value}}) {
      const std::string_view text(base + from, len);
      // An escape's three bytes become one, so writing never overtakes reading.
      const auto bad = percent_decode_to(base + from, text, true, n);
      if (bad != std::string_view::npos) {
        throw FormError(form_bad_escape(part, text.substr(bad)), part);
      }
      *out = std::string_view(base + from, n);
    }
    fields.push_back(f);
    ++part;
  }
  return fields;
}

std::string media_type(std::string_view content_type) {
  // Without a ';' the whole text is kept; " Text/CSV ; x=1" gives "text/csv".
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
