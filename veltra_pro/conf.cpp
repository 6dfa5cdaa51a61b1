#include "veltra_pro/conf.hpp"

#include <pwd.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <toml++/toml.h>

#include "veltra/errors.hpp"

namespace veltra_pro::conf {
namespace {

enum class Kind { text, integer, seconds };

struct KnownKey {
  std::string_view name;
  Kind kind;
};

constexpr std::array<KnownKey, 8> known_keys = {{
    {"dalvex_username", Kind::text},
    {"dalvex_password", Kind::text},
    {"dalvex_host", Kind::text},
    {"dalvex_port", Kind::integer},
    {"bundle_path", Kind::text},
    {"sqlite_path", Kind::text},
    {"pid_path", Kind::text},
    {"feed_retry_seconds", Kind::seconds},
}};

const char* kind_text(Kind kind) {
  switch (kind) {
    case Kind::text: return "text";
    case Kind::integer: return "an integer";
    case Kind::seconds: return "a number of seconds";
  }
  return "";
}

bool kind_matches(Kind kind, const toml::node& node) {
  switch (kind) {
    case Kind::text: return node.is_string();
    case Kind::integer: return node.is_integer();
    case Kind::seconds: return node.is_integer() || node.is_floating_point();
  }
  return false;
}

// An integer or a real as a double (the kind was checked before).
double number_of(const veltra::Value& v) {
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  return std::get<double>(v);
}

// Whether seconds of the retry budget are a number we take.
bool valid_retry_seconds(double seconds) {
  return seconds >= 0 && seconds <= max_retry_seconds;  // false for NaN
}

std::string retry_range_error(std::string_view value) {
  return fmt::format("must be a number of seconds from 0 to {}, not {}", max_retry_seconds, value);
}

const KnownKey* find_known(std::string_view key) {
  for (const auto& k : known_keys)
    if (k.name == key) return &k;
  return nullptr;
}

const char* env_text(const char* name) {
  const char* v = std::getenv(name);
  return (v != nullptr && *v != '\0') ? v : nullptr;
}

std::filesystem::path home_dir() {
  if (const char* home = env_text("HOME")) return home;
  // No $HOME (a service, a cron job): the password database knows it.
  std::vector<char> buffer(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
      found->pw_dir && *found->pw_dir)
    return found->pw_dir;
  throw veltra::ConfigError(
      "cannot locate the package configuration: HOME is not set and the home directory "
      "is unknown; set VELTRA_PRO_CONF to the configuration file");
}

const char* toml_type_name(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::string: return "text";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "real";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "date";
    case toml::node_type::time: return "time";
    case toml::node_type::date_time: return "date-time";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    default: return "nothing";
  }
}

// The key at the start of a line ("  dalvex_port = 1" -> "dalvex_port", a quoted one
// without its quotes), or "".
std::string_view leading_key(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  if (i < line.size() && (line[i] == '"' || line[i] == '\'')) {  // a quoted key
    const auto close = line.find(line[i], i + 1);
    if (close != std::string_view::npos) return line.substr(i + 1, close - i - 1);
    return {};
  }
  const std::size_t start = i;
  auto bare = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-' || c == '.';
  };
  while (i < line.size() && bare(line[i])) ++i;
  return line.substr(start, i - start);
}

// The multi-line string delimiter that `text` leaves open, given the one open before it
// (empty: none). Escapes inside basic strings are not followed; a key name is all we need.
std::string_view open_multiline(std::string_view text, std::string_view open) {
  std::size_t pos = 0;
  while (true) {
    if (!open.empty()) {
      const auto close = text.find(open, pos);
      if (close == std::string_view::npos) return open;
      pos = close + 3;
      open = {};
      continue;
    }
    const auto basic = text.find("\"\"\"", pos);
    const auto literal = text.find("'''", pos);
    if (basic == std::string_view::npos && literal == std::string_view::npos) return {};
    if (basic < literal) {
      open = "\"\"\"";
      pos = basic + 3;
    } else {
      open = "'''";
      pos = literal + 3;
    }
  }
}

// The key whose line or value holds line `line` (1-based) of the text, or "". Lines inside
// a multi-line string belong to the key that opened it, never to a word at their start.
std::string key_of_error_line(std::string_view text, std::size_t line) {
  std::string_view key;
  std::string_view open;  // delimiter of an open multi-line string
  std::size_t pos = 0;
  for (std::size_t n = 1; pos <= text.size() && n <= line; ++n) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto l = text.substr(pos, end - pos);
    pos = end + 1;
    if (open.empty()) {
      const auto first = l.find_first_not_of(" \t");
      if (first != std::string_view::npos && l[first] == '[') {
        key = {};
        continue;
      }
      const auto own = leading_key(l);
      if (!own.empty())
        key = own;
      else if (n == line)
        key = {};
      const auto eq = l.find('=');
      if (!own.empty() && eq != std::string_view::npos) open = open_multiline(l.substr(eq), {});
    } else {
      open = open_multiline(l, open);
    }
  }
  return std::string(key);
}

// The line (1-based) before `line` where the table that holds line `line` defines `key`
// already, or 0. Lines inside multi-line strings are skipped, as above.
std::size_t earlier_definition(std::string_view text, std::size_t line, std::string_view key) {
  std::string_view open;
  std::size_t pos = 0, found = 0;
  for (std::size_t n = 1; pos <= text.size() && n < line; ++n) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const auto l = text.substr(pos, end - pos);
    pos = end + 1;
    if (!open.empty()) {
      open = open_multiline(l, open);
      continue;
    }
    const auto first = l.find_first_not_of(" \t");
    if (first != std::string_view::npos && l[first] == '[') {
      found = 0;  // a new table: only definitions after its header count
      continue;
    }
    const auto own = leading_key(l);
    const auto eq = l.find('=');
    if (own.empty() || eq == std::string_view::npos) continue;
    if (own == key && found == 0) found = n;
    open = open_multiline(l.substr(eq), {});
  }
  return found;
}

veltra::Value plain_value(const toml::node& node) {
  if (auto s = node.as_string()) return s->get();
  if (auto i = node.as_integer()) return static_cast<std::int64_t>(i->get());
  if (auto f = node.as_floating_point()) return f->get();
  if (auto b = node.as_boolean()) return b->get();
  std::ostringstream os;
  if (auto d = node.as_date()) os << d->get();
  if (auto t = node.as_time()) os << t->get();
  if (auto dt = node.as_date_time()) os << dt->get();
  return os.str();
}

}  // namespace

std::filesystem::path conf_path() {
  if (const char* path = env_text(conf_env)) return path;
  if (const char* xdg = env_text("XDG_CONFIG_HOME"); xdg && xdg[0] == '/')
    return std::filesystem::path(xdg) / "veltra-pro" / "config.toml";
  return home_dir() / ".config" / "veltra-pro" / "config.toml";
}

Conf parse_conf(std::string_view text, const std::string& file) {
  toml::table table;
  try {
    table = toml::parse(text, std::string_view(file));
  } catch (const toml::parse_error& e) {
    const auto line = e.source().begin.line;
    const auto key = key_of_error_line(text, line);
    // A key given twice: say so, and never show either value.
    if (!key.empty()) {
      if (const auto first = earlier_definition(text, line, key); first != 0)
        throw veltra::ConfigError(fmt::format("{}:{}: key '{}' is given twice (first on line {})",
                                              file, line, key, first));
    }
    // The parser's description may quote characters of the value; never those of the
    // password.
    const std::string what = key == password_key ? std::string("the value is not valid TOML")
                                                 : std::string(e.description());
    if (key.empty())
      throw veltra::ConfigError(fmt::format("{}:{}: not valid TOML: {}", file, line, what));
    throw veltra::ConfigError(
        fmt::format("{}:{}: key '{}': not valid TOML: {}", file, line, key, what));
  }

  Conf result;
  for (auto&& [key, node] : table) {
    const std::string name(key.str());
    const auto line = node.source().begin.line;
    if (const KnownKey* known = find_known(name)) {
      if (!kind_matches(known->kind, node))
        throw veltra::ConfigError(fmt::format("{}:{}: key '{}' must be {}, not {}", file, line,
                                              name, kind_text(known->kind), toml_type_name(node)));
      const veltra::Value value = plain_value(node);
      if (known->kind == Kind::seconds && !valid_retry_seconds(number_of(value)))
        throw veltra::ConfigError(fmt::format("{}:{}: key '{}' {}", file, line, name,
                                              retry_range_error(veltra::to_display(value))));
      result.emplace(name, value);
      continue;
    }
    // Unknown keys with a plain value are kept for whoever reads them; compound ones have
    // no plain value and are left out.
    if (node.is_table() || node.is_array()) continue;
    result.emplace(name, plain_value(node));
  }
  return result;
}

std::optional<Conf> get_conf() {
  const auto path = conf_path();
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (status.type() == std::filesystem::file_type::not_found) return std::nullopt;
  if (ec)
    throw veltra::ConfigError(
        fmt::format("cannot read the package configuration {}: {}", path.string(), ec.message()));
  if (std::filesystem::is_directory(status))
    throw veltra::ConfigError(
        fmt::format("cannot read the package configuration {}: it is a directory", path.string()));

  std::ifstream in(path, std::ios::binary);
  if (!in)
    throw veltra::ConfigError(fmt::format("cannot read the package configuration {}: {}",
                                          path.string(), std::strerror(errno)));
  std::ostringstream buffer;
  buffer << in.rdbuf();
  if (in.bad())
    throw veltra::ConfigError(fmt::format("cannot read the package configuration {}: {}",
                                          path.string(), std::strerror(errno)));

  Conf result = parse_conf(buffer.str(), path.string());
  if (const char* password = std::getenv(password_env)) result[password_key] = password;
  return result;
}

Conf conf() { return get_conf().value_or(Conf{}); }

std::optional<std::chrono::milliseconds> feed_retry_budget(const Conf& c) {
  const auto it = c.find(retry_key);
  if (it == c.end() || veltra::is_null(it->second)) return std::nullopt;
  const veltra::Value& v = it->second;
  const bool number = std::holds_alternative<std::int64_t>(v) || std::holds_alternative<double>(v);
  if (!number || !valid_retry_seconds(number_of(v)))
    throw veltra::ConfigError(fmt::format("{} of the package configuration {}", retry_key,
                                          retry_range_error(veltra::to_display(v))));
  return std::chrono::milliseconds(std::llround(number_of(v) * 1000.0));
}

}  // namespace veltra_pro::conf
