#pragma once
// The host configuration tree: tables of named entries, reached by dotted path.
// Thread rule: read and written on the host's thread only.

#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "veltra/calendar.hpp"
#include "veltra/value.hpp"

namespace veltra {

// A leaf: a plain value, a date, or the shared trading calendar.
using ConfigValue = std::variant<Null, bool, std::int64_t, double, std::string, Date,
                                 std::shared_ptr<TradingCalendar>>;

class ConfigTable {
 public:
  ConfigTable() = default;
  ConfigTable(const ConfigTable& other);
  ConfigTable& operator=(const ConfigTable& other);
  ConfigTable(ConfigTable&&) noexcept = default;
  ConfigTable& operator=(ConfigTable&&) noexcept = default;
  ~ConfigTable();

  // The leaf at a dotted path ("base.start_date"), or nullptr when a step is missing or
  // the path names a table.
  const ConfigValue* find(std::string_view path) const;
  // The table at a dotted path, or nullptr.
  const ConfigTable* find_table(std::string_view path) const;
  ConfigTable* find_table(std::string_view path);

  // A key counts as given when it is present and not null.
  bool given(std::string_view path) const;

  // The leaf at a path; ConfigError naming the path when it is absent.
  const ConfigValue& at(std::string_view path) const;

  // Sets a leaf. Its parent table must exist: ConfigError naming the parent otherwise.
  void set(std::string_view path, ConfigValue value);
  // Returns the table at path, creating it and every missing table before it (host side).
  ConfigTable& ensure_table(std::string_view path);
  bool erase(std::string_view key);

  // Typed reads; ConfigError naming the path and the expected type.
  std::string get_string(std::string_view path) const;
  double get_number(std::string_view path) const;  // integer or real
  bool get_bool(std::string_view path) const;
  Date get_date(std::string_view path) const;  // a date, or text "YYYY-MM-DD"

  // Entries in insertion order.
  struct Entry;
  const std::vector<Entry>& entries() const { return _entries; }
  std::vector<std::string> keys() const;
  bool empty() const { return _entries.empty(); }

 private:
  std::vector<Entry> _entries;
  const Entry* find_entry(std::string_view key) const;
  Entry* find_entry(std::string_view key);
};

struct ConfigTable::Entry {
  std::string key;
  std::variant<ConfigValue, std::unique_ptr<ConfigTable>> node;
  bool is_table() const { return node.index() == 1; }
  const ConfigTable& table() const { return *std::get<1>(node); }
  ConfigTable& table() { return *std::get<1>(node); }
  const ConfigValue& value() const { return std::get<0>(node); }
};

// Name of the alternative a leaf holds, for messages ("integer", "text", "date", ...).
const char* type_name(const ConfigValue& v);

// The plain value of a leaf (a date becomes its "YYYY-MM-DD" text, a calendar null).
Value to_value(const ConfigValue& v);

}  // namespace veltra
