#pragma once
// A small reader of the plain CSV files of bundles: comma separated, no quoting, a header
// line naming the columns. Errors name the file and the line.

#include <charconv>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "veltra/errors.hpp"

namespace veltra::runner {

class CsvFile {
 public:
  explicit CsvFile(std::filesystem::path path) : _path(std::move(path)) {
    std::ifstream in(_path, std::ios::binary);
    if (!in) throw veltra::Error(fmt::format("cannot read {}", _path.string()));
    std::ostringstream ss;
    ss << in.rdbuf();
    _text = std::move(ss).str();
  }

  const std::filesystem::path& path() const { return _path; }
  std::size_t line_number() const { return _line; }

  // The next non-empty line split at commas (views into the file text); false at the end.
  bool next(std::vector<std::string_view>& fields) {
    while (_pos < _text.size()) {
      std::size_t end = _text.find('\n', _pos);
      if (end == std::string::npos) end = _text.size();
      std::string_view line(_text.data() + _pos, end - _pos);
      _pos = end + 1;
      ++_line;
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.empty()) continue;
      fields.clear();
      std::size_t start = 0;
      while (true) {
        const std::size_t comma = line.find(',', start);
        fields.push_back(trim(line.substr(start, comma - start)));
        if (comma == std::string_view::npos) break;
        start = comma + 1;
      }
      return true;
    }
    return false;
  }

  // An error about the current line.
  veltra::Error error(const std::string& what) const {
    return veltra::Error(fmt::format("{} line {}: {}", _path.string(), _line, what));
  }

  // The index of each wanted column in the header line; error when one is missing.
  std::vector<std::ptrdiff_t> header(const std::vector<std::string_view>& wanted,
                                     const std::vector<bool>& required) {
    std::vector<std::string_view> fields;
    if (!next(fields)) throw veltra::Error(fmt::format("{}: the file is empty", _path.string()));
    std::vector<std::ptrdiff_t> index(wanted.size(), -1);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f] == wanted[w]) index[w] = static_cast<std::ptrdiff_t>(f);
      if (index[w] < 0 && required[w])
        throw error(fmt::format("the header has no column '{}'", wanted[w]));
    }
    return index;
  }

  double number(std::string_view field, std::string_view column) const {
    double v = 0;
    const char* end = field.data() + field.size();
    auto [p, ec] = std::from_chars(field.data(), end, v);
    if (ec != std::errc() || p != end || field.empty())
      throw error(fmt::format("column '{}': '{}' is not a number", column, field));
    return v;
  }

 private:
  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  std::filesystem::path _path;
  std::string _text;
  std::size_t _pos = 0;
  std::size_t _line = 0;
};

}  // namespace veltra::runner
