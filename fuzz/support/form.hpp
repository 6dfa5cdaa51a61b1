#pragma once
// The targets' own reading of an application/x-www-form-urlencoded body: parts between
// '&' (empty parts skipped), each "name=value" split at the first '=', '+' a space, '%'
// and two hex digits a byte. Anything else is not a form.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace veltra_fuzz::form {

using Fields = std::vector<std::pair<std::string, std::string>>;

inline int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a space in a form; in a URL path it is itself.
inline std::optional<std::string> unescape(std::string_view s, bool plus_is_space = true) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+' && plus_is_space) {
      out.push_back(' ');
    } else if (s[i] == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

inline std::optional<Fields> decode(std::string_view body) {
  Fields fields;
  std::size_t start = 0;
  while (start <= body.size()) {
    std::size_t amp = body.find('&', start);
    if (amp == std::string_view::npos) amp = body.size();
    const std::string_view part = body.substr(start, amp - start);
    start = amp + 1;
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) return std::nullopt;
    auto name = unescape(part.substr(0, eq));
    auto value = unescape(part.substr(eq + 1));
    if (!name || !value) return std::nullopt;
    fields.emplace_back(std::move(*name), std::move(*value));
  }
  return fields;
}

}  // namespace veltra_fuzz::form
