/*
 * Turns a JSON text into a tree of Node values in one pass from left to right, or stops at the
 * first error with a reason and a byte offset. The free function read() wraps a Reader, whose
 * methods share one cursor, _i. value() looks at the next byte and hands over to array(),
 * object(), string() or number(), and the first two call value() again for what they hold. On
 * success a parsing method leaves the cursor just past what it read; on failure false passes up
 * through the callers and the partial tree is dropped.
 */
#pragma once
// The targets' own JSON reader (RFC 8259, plus the bare words NaN, Infinity and -Infinity),
// written for clarity rather than speed: a recursive descent into a small tree. Numbers keep
// their text, so the caller decides how to read them.
//
// Two dialects: `rfc` allows whitespace between tokens and any escape; `python` accepts
// exactly what Python's json.dumps writes with default arguments: ", " and ": " as the only
// whitespace, ASCII only, the short escapes \" \\ \n \r \t \b \f and \u with four lower
// case hex digits for every other byte outside ' '..'~'.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utf8.hpp"

namespace veltra_fuzz::json {

enum class Dialect { rfc, python };

// One value of the tree. It owns its strings and children, so it may outlive the text, but begin
// and end only mean something against that text.
struct Node {
  enum class Type { null, boolean, number, nonfinite, string, array, object };
  Type type = Type::null;
  bool boolean = false;
  std::string text;                 // number: its text; nonfinite: the word; string: decoded UTF-8
  bool unpaired_surrogate = false;  // string: a \u escape of an unpaired surrogate
  std::vector<Node> items;          // array items, or object member values
  // Runs parallel to items: names[i] belongs to items[i]. Duplicate names are all kept, in text
  // order.
  std::vector<std::string> names;   // object member names
  std::size_t begin = 0, end = 0;   // offsets of the value's text
};

// Good for one document: read() does not rewind the cursor. The text is held as a view and must
// outlive the Reader.
class Reader {
 public:
  Reader(std::string_view text, Dialect dialect, int max_depth = 64)
      : _s(text), _dialect(dialect), _max_depth(max_depth) {}

  // The document, or none with error() saying why.
  std::optional<Node> read() {
    Node n;
    space();
    if (!value(n, 0)) return std::nullopt;
    space();
    // Catches leftovers such as the 1 in "01", where number() stops after the leading zero.
    if (_i != _s.size()) return failed("text after the JSON value");
    return n;
  }
  const std::string& error() const { return _error; }
  std::size_t offset() const { return _i; }

 private:
  std::nullopt_t failed(const std::string& why) {
    // The first reason is kept, with the cursor where it stood then.
    if (_error.empty()) _error = why + " at offset " + std::to_string(_i);
    return std::nullopt;
  }
  bool fail(const std::string& why) {
    failed(why);
    return false;
  }

  bool at_end() const { return _i >= _s.size(); }
  char peek() const { return _s[_i]; }

  void space() {
    // A no-op in the python dialect, so a stray space reaches the caller as an unexpected byte: "[
    // ]" fails there with "expected a value".
    if (_dialect != Dialect::rfc) return;
    while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++_i;
  }

  // After ',' or ':' in the python dialect exactly one space follows.
  bool separator_space() {
    if (_dialect == Dialect::rfc) {
      space();
      return true;
    }
    if (at_end() || peek() != ' ') return fail("expected one space after a separator");
    ++_i;
    return true;
  }

  bool word(std::string_view w) {
    // substr clips at the end of the text, so a cut-off word compares unequal. Nothing is consumed
    // on a mismatch, which lets value() try one word after another.
    if (_s.substr(_i, w.size()) != w) return false;
    _i += w.size();
    return true;
  }

  // Expects a fresh Node: the null branch sets no type and relies on the default. The cursor must
  // already be past any whitespace, so begin and end enclose the value alone; for " 12 " they are
  // 1 and 3.
  bool value(Node& n, int depth) {
    if (at_end()) return fail("expected a value");
    n.begin = _i;
    bool ok = false;
    const char c = peek();
    if (c == '[' || c == '{') {
      // Bounds the recursion. The outermost container has depth 0, so with a limit of 64 the 65th
      // nested one is refused, while scalars are accepted at any depth reached.
      if (depth >= _max_depth) return fail("nested too deep");
      ok = c == '[' ? array(n, depth) : object(n, depth);
    } else if (c == '"') {
      n.type = Node::Type::string;
      ok = string(n.text, n.unpaired_surrogate);
    } else if (word("null")) {
      ok = true;
    } else if (word("true")) {
      n.type = Node::Type::boolean, n.boolean = true, ok = true;
    } else if (word("false")) {
      n.type = Node::Type::boolean, ok = true;
    } else if (word("NaN") || word("Infinity") || word("-Infinity")) {
      // The words are tried before numbers because '-' starts both; number() would fail at the 'I'
      // of "-Infinity".
      n.type = Node::Type::nonfinite;
      n.text = std::string(_s.substr(n.begin, _i - n.begin));
      ok = true;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      n.type = Node::Type::number;
      ok = number(n.text);
    } else {
      return fail("expected a value");
    }
    n.end = _i;
    return ok;
  }

  bool array(Node& n, int depth) {
    n.type = Node::Type::array;
    ++_i;  // '['
    space();
    if (!at_end() && peek() == ']') {
      ++_i;
      return true;
    }
    while (true) {
      Node item;
      if (!value(item, depth + 1)) return false;
      n.items.push_back(std::move(item));
      space();
      if (at_end()) return fail("unterminated array");
      if (peek() == ']') {
        ++_i;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or ']'");
      ++_i;
      // A trailing comma is refused because the loop goes straight back to value(), which finds
      // ']' and fails.
      if (!separator_space()) return false;
    }
  }

  bool object(Node& n, int depth) {
    n.type = Node::Type::object;
    ++_i;  // '{'
    space();
    if (!at_end() && peek() == '}') {
      ++_i;
      return true;
    }
    while (true) {
      if (at_end() || peek() != '"') return fail("expected a member name");
      std::string name;
      bool unpaired = false;
      if (!string(name, unpaired)) return false;
      // Names have no flag like unpaired_surrogate, and different unpaired surrogates would all
      // decode to the same replacement text.
      if (unpaired) return fail("member name with an unpaired surrogate");
      space();
      if (at_end() || peek() != ':') return fail("expected ':'");
      ++_i;
      if (!separator_space()) return false;
      Node v;
      if (!value(v, depth + 1)) return false;
      n.names.push_back(std::move(name));
      n.items.push_back(std::move(v));
      space();
      if (at_end()) return fail("unterminated object");
      if (peek() == '}') {
        ++_i;
        return true;
      }
      if (peek() != ',') return fail("expected ',' or '}'");
      ++_i;
      if (!separator_space()) return false;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  // Takes the longest run of digits and tells whether there was at least one.
  bool digits() {
    const std::size_t start = _i;
    while (!at_end() && digit(peek())) ++_i;
    return _i > start;
  }

  // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::string& text) {
    const std::size_t start = _i;
    if (peek() == '-') ++_i;
    if (at_end() || !digit(peek())) return fail("bad number");
    if (peek() == '0') {
      ++_i;
    } else {
      digits();
    }
    if (!at_end() && peek() == '.') {
      ++_i;
      if (!digits()) return fail("bad number fraction");
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) {
      ++_i;
      if (!at_end() && (peek() == '+' || peek() == '-')) ++_i;
      if (!digits()) return fail("bad number exponent");
    }
    // The text stays as written, so "-0" keeps its sign and "1e400" cannot overflow here.
    text = std::string(_s.substr(start, _i - start));
    return true;
  }

  static int hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  bool unit(std::uint32_t& u) {
    if (_i + 4 > _s.size()) return fail("short \\u escape");
    u = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = _s[_i + static_cast<std::size_t>(k)];
      const int h = hex(c);
      if (h < 0) return fail("bad \\u escape");
      if (_dialect == Dialect::python && c >= 'A' && c <= 'F') return fail("upper case \\u escape");
      u = u * 16 + static_cast<std::uint32_t>(h);
    }
    _i += 4;
    return true;
  }

  // Appends the decoded text to out and only ever sets unpaired, so callers pass an empty string
  // and false.
  bool string(std::string& out, bool& unpaired) {
    ++_i;  // '"'
    while (true) {
      if (at_end()) return fail("unterminated string");
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') {
        ++_i;
        return true;
      }
      if (c < 0x20) return fail("control byte in a string");
      // 0x7f is refused here only for python; in rfc it is copied like any plain character.
      if (c >= 0x7f && _dialect == Dialect::python)
        return fail("byte outside ' '..'~' in a string");
      if (c >= 0x80) {
        // A raw UTF-8 sequence: copied when well formed.
        const int n = utf8::announced_length(c);
        if (n < 2 || _i + static_cast<std::size_t>(n) > _s.size() ||
            !utf8::valid(_s.substr(_i, static_cast<std::size_t>(n))))
          return fail("invalid UTF-8 in a string");
        out.append(_s.substr(_i, static_cast<std::size_t>(n)));
        _i += static_cast<std::size_t>(n);
        continue;
      }
      if (c != '\\') {
        out.push_back(static_cast<char>(c));
        ++_i;
        continue;
      }
      ++_i;
      if (at_end()) return fail("unterminated escape");
      const char e = peek();
      ++_i;
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/':
          if (_dialect == Dialect::python) return fail("json.dumps does not escape '/'");
          out.push_back('/');
          break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          std::uint32_t u = 0;
          if (!unit(u)) return false;
          if (_dialect == Dialect::python) {
            const bool short_form = u == '"' || u == '\\' || u == '\b' || u == '\f' || u == '\n' ||
                                    u == '\r' || u == '\t';
            if (short_form || (u >= 0x20 && u <= 0x7e))
              return fail("json.dumps writes this unit plainly or as a short escape");
          }
          if (u >= 0xd800 && u <= 0xdbff && _s.substr(_i, 2) == "\\u") {
            const std::size_t save = _i;
            _i += 2;
            std::uint32_t low = 0;
            if (!unit(low)) return false;
            if (low >= 0xdc00 && low <= 0xdfff) {
              utf8::append(out, 0x10000 + ((u - 0xd800) << 10) + (low - 0xdc00));
              break;
            }
            _i = save;  // the next escape is read on its own
          }
          if (u >= 0xd800 && u <= 0xdfff) {
            unpaired = true;
            out += utf8::replacement;
          } else {
            utf8::append(out, u);
          }
          break;
        }
        default: return fail("bad escape");
      }
    }
  }

  std::string_view _s;
  Dialect _dialect;
  int _max_depth;
  // Never passes _s.size(), so _s.substr(_i, ...) cannot throw.
  std::size_t _i = 0;
  std::string _error;
};

// Reads with the default depth limit. *error is written only on failure and otherwise keeps its
// old content.
inline std::optional<Node> read(std::string_view text, Dialect dialect,
                                std::string* error = nullptr) {
  Reader r(text, dialect);
  auto n = r.read();
  if (!n && error) *error = r.error();
  return n;
}

}  // namespace veltra_fuzz::json
