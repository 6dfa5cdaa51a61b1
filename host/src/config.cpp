/*
 * Stores configuration as a tree of ordered entries, each holding either a value or an owned
 * subtable, and reaches them by dotted paths. Reads split off the last step, walk to the parent
 * table and scan it for the key; the typed getters go through at(), which turns an absent value
 * into a ConfigError. set() needs an existing parent, so ensure_table() has to come first for a
 * new branch. Pointers to values lead into the entry vectors, so adding or erasing entries can
 * invalidate them.
 */
#include "veltra/config.hpp"

#include <utility>

#include <fmt/format.h>

#include "veltra/errors.hpp"
#include "veltra/time.hpp"

namespace veltra {

namespace {

// Splits "a.b.c" into ("a.b", "c").
std::pair<std::string_view, std::string_view> split_last(std::string_view path) {
  const auto dot = path.rfind('.');
  // The empty parent makes find_table() return the table it was called on, so a plain key is
  // looked up right there.
  if (dot == std::string_view::npos) return {std::string_view{}, path};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

// "a.b.c" returns "a" and leaves "b.c" in rest. Callers pass one view for both arguments; this
// works because path is a copy, so writing rest does not disturb the final substr.
std::string_view first_step(std::string_view path, std::string_view& rest) {
  const auto dot = path.find('.');
  if (dot == std::string_view::npos) {
    rest = {};
    return path;
  }
  rest = path.substr(dot + 1);
  return path.substr(0, dot);
}

}  // namespace

// The numbers are positions in the ConfigValue variant, so a change to the order of its
// alternatives must be repeated here.
const char* type_name(const ConfigValue& v) {
  switch (v.index()) {
    case 0: return "null";
    case 1: return "boolean";
    case 2: return "integer";
    case 3: return "real";
    case 4: return "text";
    case 5: return "date";
    default: return "trading calendar";
  }
}

// Dates become text and a calendar becomes null, so the conversion cannot be reversed for either.
Value to_value(const ConfigValue& v) {
  struct Visitor {
    Value operator()(Null) const { return Null{}; }
    Value operator()(bool b) const { return b; }
    Value operator()(std::int64_t i) const { return i; }
    Value operator()(double d) const { return d; }
    Value operator()(const std::string& s) const { return s; }
    Value operator()(Date d) const { return to_text(d); }
    Value operator()(const std::shared_ptr<TradingCalendar>&) const { return Null{}; }
  };
  return std::visit(Visitor{}, v);
}

ConfigTable::ConfigTable(const ConfigTable& other) { *this = other; }

// Copies deeply: subtables are cloned through the copy constructor, which comes back here. The new
// entries are complete before the old ones go, so a throw leaves this table unchanged, and other
// may even be one of its own subtables.
ConfigTable& ConfigTable::operator=(const ConfigTable& other) {
  if (this == &other) return *this;
  std::vector<Entry> copy;
  copy.reserve(other._entries.size());
  for (const auto& e : other._entries) {
    if (e.is_table())
      copy.push_back(Entry{e.key, std::make_unique<ConfigTable>(e.table())});
    else
      copy.push_back(Entry{e.key, e.value()});
  }
  _entries = std::move(copy);
  return *this;
}

ConfigTable::~ConfigTable() = default;

const ConfigTable::Entry* ConfigTable::find_entry(std::string_view key) const {
  for (const auto& e : _entries)
    if (e.key == key) return &e;
  return nullptr;
}

ConfigTable::Entry* ConfigTable::find_entry(std::string_view key) {
  for (auto& e : _entries)
    if (e.key == key) return &e;
  return nullptr;
}

// An empty path gives this table. A missing step and a step that holds a value both give nullptr.
const ConfigTable* ConfigTable::find_table(std::string_view path) const {
  const ConfigTable* t = this;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto step = first_step(rest, rest);
    const Entry* e = t->find_entry(step);
    if (!e || !e->is_table()) return nullptr;
    t = &e->table();
  }
  return t;
}

ConfigTable* ConfigTable::find_table(std::string_view path) {
  return const_cast<ConfigTable*>(std::as_const(*this).find_table(path));
}

// A subtable at the path counts as not found, just like a missing key; use find_table() for those.
const ConfigValue* ConfigTable::find(std::string_view path) const {
  const auto [parent, key] = split_last(path);
  const ConfigTable* t = find_table(parent);
  if (!t) return nullptr;
  const Entry* e = t->find_entry(key);
  if (!e || e->is_table()) return nullptr;
  return &e->value();
}

// An explicit null counts as not given, while a subtable counts as given even when it is empty.
bool ConfigTable::given(std::string_view path) const {
  const auto [parent, key] = split_last(path);
  const ConfigTable* t = find_table(parent);
  if (!t) return false;
  const Entry* e = t->find_entry(key);
  return e && (e->is_table() || !std::holds_alternative<Null>(e->value()));
}

const ConfigValue& ConfigTable::at(std::string_view path) const {
  const ConfigValue* v = find(path);
  if (!v) throw ConfigError(fmt::format("configuration has no entry '{}'", path));
  return *v;
}

// Replaces whatever the key holds, including a whole subtable, and keeps its place in the order; a
// new key goes to the end.
void ConfigTable::set(std::string_view path, ConfigValue value) {
  const auto [parent, key] = split_last(path);
  ConfigTable* t = find_table(parent);
  if (!t)
    throw ConfigError(
        fmt::format("cannot set '{}': configuration has no table '{}'", path, parent));
  if (Entry* e = t->find_entry(key)) {
    e->node = std::move(value);
    return;
  }
  t->_entries.push_back(Entry{std::string(key), std::move(value)});
}

ConfigTable& ConfigTable::ensure_table(std::string_view path) {
  ConfigTable* t = this;
  std::string_view rest = path;
  while (!rest.empty()) {
    const auto step = first_step(rest, rest);
    Entry* e = t->find_entry(step);
    if (!e) {
      t->_entries.push_back(Entry{std::string(step), std::make_unique<ConfigTable>()});
      // The push may have moved the entries, so the pointer is taken afresh.
      e = &t->_entries.back();
    } else if (!e->is_table()) {
      // A plain value in the way is discarded: with a = 5, asking for "a.b" turns a into a table
      // holding an empty table b.
      e->node = std::make_unique<ConfigTable>();
    }
    t = &e->table();
  }
  return *t;
}

// Takes a direct key, not a dotted path: "a.b" would be compared as a whole.
bool ConfigTable::erase(std::string_view key) {
  for (auto it = _entries.begin(); it != _entries.end(); ++it)
    if (it->key == key) {
      _entries.erase(it);
      return true;
    }
  return false;
}

std::vector<std::string> ConfigTable::keys() const {
  std::vector<std::string> out;
  out.reserve(_entries.size());
  for (const auto& e : _entries) out.push_back(e.key);
  return out;
}

namespace {

[[noreturn]] void wrong_type(std::string_view path, const ConfigValue& v, const char* expected) {
  throw ConfigError(
      fmt::format("configuration entry '{}' must be {}, not {}", path, expected, type_name(v)));
}

}  // namespace

std::string ConfigTable::get_string(std::string_view path) const {
  const ConfigValue& v = at(path);
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  wrong_type(path, v, "text");
}

// Integers are accepted too, so 5 reads as 5.0; text such as "5" is an error.
double ConfigTable::get_number(std::string_view path) const {
  const ConfigValue& v = at(path);
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return static_cast<double>(*i);
  wrong_type(path, v, "a number");
}

bool ConfigTable::get_bool(std::string_view path) const {
  const ConfigValue& v = at(path);
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  wrong_type(path, v, "true or false");
}

// Accepts a date value or text that parse_date() can read. Its ValueError is rethrown as a
// ConfigError so that the message names the entry.
Date ConfigTable::get_date(std::string_view path) const {
  const ConfigValue& v = at(path);
  if (const auto* d = std::get_if<Date>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) {
    try {
      return parse_date(*s);
    } catch (const ValueError& e) {
      throw ConfigError(fmt::format("configuration entry '{}': {}", path, e.what()));
    }
  }
  wrong_type(path, v, "a date");
}

}  // namespace veltra
