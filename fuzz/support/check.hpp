#pragma once
// A failed property in a fuzz target: print what differs and abort, so libFuzzer keeps the
// input as a crash artifact.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace veltra_fuzz {

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace veltra_fuzz

// The message is built only when the property fails: the targets run millions of times.
#define FUZZ_CHECK(ok, what)              \
  do {                                    \
    if (!(ok)) ::veltra_fuzz::fail(what); \
  } while (0)

namespace veltra_fuzz {

// Text for a message: printable ASCII kept, other bytes as \xNN, cut at 300 chars.
inline std::string shown(std::string_view s) {
  std::string out;
  for (char c : s.substr(0, 300)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && u != '\\') {
      out.push_back(c);
    } else {
      static constexpr char hex[] = "0123456789abcdef";
      out += "\\x";
      out.push_back(hex[u >> 4]);
      out.push_back(hex[u & 0xf]);
    }
  }
  if (s.size() > 300) out += "...";
  return out;
}

}  // namespace veltra_fuzz
