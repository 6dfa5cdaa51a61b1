// The package configuration reader on raw TOML text, with a password line put in at a
// line the input picks. Any text gives a mapping or a veltra::ConfigError naming the file,
// never another exception or a crash; no message ever shows the password.

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "fuzz/support/check.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/conf.hpp"

namespace {

constexpr std::string_view secret = "Zq8-SECRET-pw";

// text with `line` inserted before its n-th line (or at the end).
std::string with_line(std::string_view text, std::size_t n, std::string_view line) {
  std::size_t pos = 0;
  for (std::size_t k = 0; k < n && pos < text.size(); ++k) {
    const auto nl = text.find('\n', pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
  }
  std::string out(text.substr(0, pos));
  if (!out.empty() && out.back() != '\n') out += '\n';
  out += line;
  out += '\n';
  out += text.substr(pos);
  return out;
}

// checked: the input itself does not hold the secret's word (the fuzzer learns it from
// the comparisons below).
void read(const std::string& text, bool checked) {
  const std::string file = "/conf/config.toml";
  try {
    const auto conf = veltra_pro::conf::parse_conf(text, file);
    for (const auto* key : {"dalvex_username", "dalvex_password", "dalvex_host", "bundle_path",
                            "sqlite_path", "pid_path"}) {
      const auto it = conf.find(key);
      FUZZ_CHECK(it == conf.end() || std::holds_alternative<std::string>(it->second),
                 std::string(key) + " is not text");
    }
    const auto port = conf.find("dalvex_port");
    FUZZ_CHECK(port == conf.end() || std::holds_alternative<std::int64_t>(port->second),
               "dalvex_port is not an integer");
  } catch (const veltra::ConfigError& e) {
    const std::string what = e.what();
    FUZZ_CHECK(what.find(file) != std::string::npos,
               "message does not name the file: " + veltra_fuzz::shown(what));
    FUZZ_CHECK(!checked || what.find("SECRET") == std::string::npos,
               "message shows the password: " + veltra_fuzz::shown(what));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool checked = text.find("SECRET") == std::string_view::npos;
  read(std::string(text), false);
  // The password as a basic and as a literal string, at a line chosen by the size.
  const std::size_t at = size % 7;
  read(with_line(text, at, "dalvex_password = \"" + std::string(secret) + "\""), checked);
  read(with_line(text, at, "dalvex_password = '" + std::string(secret) + "'"), checked);
  return 0;
}
