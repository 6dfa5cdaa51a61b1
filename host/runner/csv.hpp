#pragma once
// A small reader of the plain CSV files of bundles: comma separated, no quoting, a header
// line naming the columns. Errors name the file and the line. The same rules for every
// file: a UTF-8 byte-order mark at the start is skipped, a directory or a missing file is
// named as such, each line has as many values as the header, and control bytes (NUL
// among them) show as \xNN in messages so that no message is cut.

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
    std::error_code ec;
    if (std::filesystem::is_directory(_path, ec))
      throw veltra::Error(printable(fmt::format("{}: a directory, not a file", _path.string())));
    std::ifstream in(_path, std::ios::binary);
    if (!in)
      throw veltra::Error(
          printable(fmt::format("cannot read {}{}", _path.string(),
                                std::filesystem::exists(_path, ec) ? "" : ": no such file")));
    std::ostringstream ss;
    ss << in.rdbuf();
    _text = std::move(ss).str();
    if (std::string_view(_text).starts_with("\xEF\xBB\xBF")) _pos = 3;
  }

  // Text with each control byte (and DEL) as \xNN.
  static std::string printable(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
      const auto b = static_cast<unsigned char>(c);
      if (b < 0x20 || b == 0x7f)
        out += fmt::format("\\x{:02x}", b);
      else
        out += c;
    }
    return out;
  }

  const std::filesystem::path& path() const { return _path; }
  std::size_t line_number() const { return _line; }

  // Every later line must have n values; `rule` says why ("the header has 6").
  void expect_values(std::size_t n, std::string rule) {
    _width = n;
    _width_rule = std::move(rule);
  }

  // The next non-empty line split at commas (views into the file text); false at the end.
  bool next(std::vector<std::string_view>& fields) {
    if (!split_next(fields)) return false;
    if (_width != 0 && fields.size() != _width)
      throw error(fmt::format("the line has {} values, {}", fields.size(), _width_rule));
    return true;
  }

  // An error about the current line.
  veltra::Error error(const std::string& what) const {
    return veltra::Error(printable(fmt::format("{} line {}: {}", _path.string(), _line, what)));
  }

  // The index of each wanted column in the header line; error when one is missing. Every
  // later line must have as many values as the header.
  std::vector<std::ptrdiff_t> header(const std::vector<std::string_view>& wanted,
                                     const std::vector<bool>& required) {
    std::vector<std::string_view> fields;
    if (!split_next(fields))
      throw veltra::Error(printable(fmt::format("{}: the file is empty", _path.string())));
    std::vector<std::ptrdiff_t> index(wanted.size(), -1);
    for (std::size_t w = 0; w < wanted.size(); ++w) {
      for (std::size_t f = 0; f < fields.size(); ++f)
        if (fields[f] == wanted[w]) index[w] = static_cast<std::ptrdiff_t>(f);
      if (index[w] < 0 && required[w])
        throw error(fmt::format("the header has no column '{}'", wanted[w]));
    }
    expect_values(fields.size(), fmt::format("the header has {}", fields.size()));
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
  bool split_next(std::vector<std::string_view>& fields) {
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

  static std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  }

  std::filesystem::path _path;
  std::string _text;
  std::size_t _pos = 0;
  std::size_t _line = 0;
  std::size_t _width = 0;  // values a line must have; 0: any
  std::string _width_rule;
};

}  // namespace veltra::runner
