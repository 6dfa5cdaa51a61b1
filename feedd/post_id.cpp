/*
 * Turns a post's identity header into a run and a number, or refuses it with a reason.
 * read_post_id hands a present header to parse_post_id, which trims it, splits it and checks the
 * run before the number. Errors quote the header through shown_value and leave read_post_id as a
 * 400.
 */
#include "feedd/post_id.hpp"

#include <fmt/format.h>

#include <stdexcept>

#include "feedd/http.hpp"

namespace veltra_feedd {
namespace {

constexpr std::size_t max_run = 128;
constexpr std::uint64_t max_n = (std::uint64_t{1} << 63) - 1;

bool run_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
}

// The value as it may be echoed: at most 80 bytes, anything but printable ASCII as \xNN.
std::string shown_value(std::string_view v) {
  std::string out;
  for (std::size_t i = 0; i < v.size() && i < 80; ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    // The backslash is escaped too, so a \x in the message can only mean an escaped byte.
    if (c >= 0x20 && c < 0x7f && c != '\\') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  if (v.size() > 80) out += "...";
  return out;
}

}  // namespace

PostId parse_post_id(std::string_view value) {
  const auto bad = [&](std::string_view why) {
    return std::invalid_argument(
        fmt::format("header {} '{}' is not <run>:<n> ({}; run: 1 to {} of 0-9, A-Z, a-z "
                    "and '-'; n: a decimal number from 1 to {})",
                    post_id_header, shown_value(value), why, max_run, max_n));
  };
  auto v = value;
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  // Splits at the first colon: a second one, as in "a:1:2", lands in the digits and is refused
  // there.
  const auto colon = v.find(':');
  if (colon == std::string_view::npos) throw bad("no ':'");
  const auto run = v.substr(0, colon);
  const auto digits = v.substr(colon + 1);
  if (run.empty() || run.size() > max_run)
    throw bad("the run has " + std::to_string(run.size()) + " characters");
  for (const char c : run) {
    if (!run_char(c)) throw bad("the run holds a character outside 0-9, A-Z, a-z and '-'");
  }
  if (digits.empty()) throw bad("no number after ':'");
  std::uint64_t n = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') throw bad("the number holds a character that is not a digit");
    const auto d = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, so n cannot wrap: at n = 922337203685477580 a 7 still fits and
    // gives 2^63-1, while an 8 lowers the limit to 922337203685477579 and is refused.
    if (n > (max_n - d) / 10) throw bad("the number is too large");
    n = n * 10 + d;
  }
  // Zeros before other digits pass, so "a:007" and "a:7" give equal identities.
  if (n == 0) throw bad("the number is 0");
  return PostId{std::string(run), n};
}

std::optional<PostId> read_post_id(std::optional<std::string_view> header) {
  if (!header) return std::nullopt;
  try {
    return parse_post_id(*header);
  } catch (const std::invalid_argument& e) {
    throw HttpError(400, e.what());
  }
}

}  // namespace veltra_feedd
