// The general JSON reader of a field's records (RapidJSON's SAX reader): it takes every
// JSON text the rules admit and words the message of every refusal.

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "feedd/kinds.hpp"
#include "feedd/records.hpp"

namespace veltra_feedd {
namespace {

// Parse flags: NaN/Infinity where a number goes (the handler then admits only the three
// words NaN, Infinity and -Infinity), UTF-8 checked, and numbers handed over as their text
// so that integers, reals and non-finite values are told apart exactly. The JSON text is
// read where it lies (inside the post's body) and left intact, so that a record's text can
// be kept whole; only the bytes of texts are copied, once, into the batch.
constexpr unsigned parse_flags = rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseNumbersAsStringsFlag;

using Stream = rapidjson::MemoryStream;

// The one message for a real beyond the range of a double, whoever finds it.
constexpr const char* too_big = "a number beyond the range of a double (largest about 1.8e308)";

// SAX handler for "[[v, v, ...], ...]": depth 0 outside, 1 in the outer array, 2 in a record.
class RecordsHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, RecordsHandler> {
 public:
  RecordsHandler(KindBatch& batch, std::string_view json, std::size_t width, Stream& stream)
      : _batch(batch), _json(json), _width(width), _stream(stream) {
    // Only a \uD800-\uDFFF escape can make a surrogate; most texts have none.
    const auto& j = json;
    for (auto p = j.find("\\u"); p != std::string::npos && !_surrogate_escapes;
         p = j.find("\\u", p + 2)) {
      _surrogate_escapes = p + 2 < j.size() && (j[p + 2] == 'd' || j[p + 2] == 'D');
    }
  }

  bool Null() { return value(Cell{}); }
  bool Bool(bool b) { return value(Cell::integer(b ? 1 : 0)); }
  bool Int(int) { return unexpected_number(); }
  bool Uint(unsigned) { return unexpected_number(); }
  bool Int64(std::int64_t) { return unexpected_number(); }
  bool Uint64(std::uint64_t) { return unexpected_number(); }
  bool Double(double) { return unexpected_number(); }

  bool RawNumber(const char* str, rapidjson::SizeType len, bool) {
    if (_depth != 2) return value(Cell{});  // reports the misplaced scalar
    return number(std::string_view(str, len));
  }

  bool String(const char* str, rapidjson::SizeType len, bool) {
    if (_depth != 2) return value(Cell{});
    const std::string_view s(str, len);
    // The reader turns an unpaired low surrogate escape (\udc00) into bytes that are not
    // UTF-8; such text would come back broken, so it is refused like raw invalid UTF-8.
    for (auto p = _surrogate_escapes ? s.find('\xed') : std::string_view::npos;
         p != std::string_view::npos; p = s.find('\xed', p + 1)) {
      if (p + 1 < s.size() && static_cast<unsigned char>(s[p + 1]) >= 0xa0) {
        return fail_value("an unpaired UTF-16 surrogate escape is not text");
      }
    }
    const auto offset = _batch.text.size();
    _batch.text.insert(_batch.text.end(), str, str + len);
    return value(Cell::text(offset, len));
  }

  bool StartObject() { return container("an object"); }
  bool Key(const char*, rapidjson::SizeType, bool) { return false; }
  bool EndObject(rapidjson::SizeType) { return false; }

  bool StartArray() {
    if (_depth == 0) {
      _depth = 1;
      return true;
    }
    if (_depth == 1) {
      _depth = 2;
      _count = 0;
      _record_start = _stream.Tell() - 1;
      _lossy = false;
      return true;
    }
    return container("an array");
  }

  bool EndArray(rapidjson::SizeType) {
    if (_depth == 2) {
      if (_count != _width) {
        return fail(fmt::format("has {} values; a {} record has {}", _count,
                                kinds()[_batch.kind].name, _width));
      }
      if (_lossy) {
        const auto offset = _batch.text.size();
        {
          const auto whole = _json.substr(_record_start, _stream.Tell() - _record_start);
          _batch.text.insert(_batch.text.end(), whole.begin(), whole.end());
        }
        _batch.raw.emplace_back(offset, _stream.Tell() - _record_start);
      } else {
        _batch.raw.emplace_back(0, 0);
      }
      ++_batch.records;
      _depth = 1;
      return true;
    }
    _depth = 0;
    return true;
  }

  const std::string& error() const { return _error; }
  std::string value_message(std::string_view what) const {
    return fmt::format("record {}, value {} ({}): {}", _batch.records, _count, field_name(), what);
  }
  // The record at fault, or the one being read when parsing stopped, if inside one.
  std::optional<std::size_t> record() const {
    if (!_error.empty()) return _error_record;
    if (_depth == 2) return _batch.records;
    return std::nullopt;
  }

 private:
  bool value(const Cell& c) {
    if (_depth == 0) return fail_outer("is not an array of records (it is a single value)");
    if (_depth == 1) return fail("is not an array (it is a single value)");
    if (_count >= _width) {
      return fail(fmt::format("has more than {} values; a {} record has {}", _width,
                              kinds()[_batch.kind].name, _width));
    }
    _batch.cells.push_back(c);
    ++_count;
    return true;
  }

  bool container(const char* what) {
    if (_depth == 0) return fail_outer(fmt::format("is not an array of records (it is {})", what));
    if (_depth == 1) return fail(fmt::format("is not an array (it is {})", what));
    return fail_value(fmt::format("{} is not a single value", what));
  }

  // Never called: numbers come as text under kParseNumbersAsStringsFlag.
  bool unexpected_number() { return fail("number not read as text"); }

  bool number(std::string_view t) {
    const char* const b = t.data();
    const char* const e = b + t.size();
    const std::size_t lead = (!t.empty() && t[0] == '-') ? 1 : 0;
    if (t.size() > lead && (t[lead] == 'N' || t[lead] == 'I')) {
      // The reader also takes Inf, -Inf and -NaN; the wire writes only these three.
      if (t != "NaN" && t != "Infinity" && t != "-Infinity") {
        return fail_value(
            fmt::format("'{}' is not a number; the non-finite numbers are NaN, "
                        "Infinity and -Infinity",
                        t));
      }
      _lossy = true;  // NaN, Infinity, -Infinity: NULL in the column, kept in raw_json
      return value(Cell{});
    }
    const bool integral = t.find_first_of(".eE") == std::string_view::npos;
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(b, e, i);
      if (r.ec == std::errc{} && r.ptr == e) return value(Cell::integer(i));
    }
    double d = 0;
    const auto r = std::from_chars(b, e, d);
    if (r.ec != std::errc{} || r.ptr != e) {
      const std::string z(t);
      d = std::strtod(z.c_str(), nullptr);
      // Beyond the largest double (2e308, 1.7976931348623159e308): refused, as 1e400 is by
      // the reader. Below the smallest (1e-400): the nearest real, the text kept.
      if (std::isinf(d)) return fail_value(too_big);
      _lossy = true;
    } else if (integral) {
      _lossy = true;  // an integer beyond 64 bits held as the nearest real
    }
    return value(Cell::real(d));
  }

  std::string_view field_name() const {
    const auto& f = kinds()[_batch.kind].fields;
    return _count < f.size() ? f[_count] : std::string_view("?");
  }

  bool fail(const std::string& what) {
    _error = fmt::format("record {} {}", _batch.records, what);
    _error_record = _batch.records;
    return false;
  }
  bool fail_value(const std::string& what) {
    _error = value_message(what);
    _error_record = _batch.records;
    return false;
  }

  bool fail_outer(const std::string& what) {
    _error = fmt::format("the JSON text {}", what);
    return false;
  }

  KindBatch& _batch;
  const std::string_view _json;
  const std::size_t _width;
  Stream& _stream;
  int _depth = 0;
  std::size_t _count = 0;
  std::size_t _record_start = 0;
  bool _lossy = false;
  bool _surrogate_escapes = false;
  std::string _error;
  std::optional<std::size_t> _error_record;
};

}  // namespace

KindBatch parse_records_general(std::size_t kind, std::string_view json) {
  const auto& k = kinds()[kind];
  KindBatch batch;
  batch.kind = kind;
  const std::string name(k.name);
  // The reader takes a NUL byte as the end of the text; a NUL is never valid in JSON text,
  // so one would otherwise hide whatever follows it.
  if (const auto nul = json.find('\0'); nul != std::string::npos) {
    throw PostError(fmt::format("JSON text does not parse: a NUL byte at offset {}", nul), name);
  }
  batch.cells.reserve(json.size() / 12);
  batch.text.reserve(json.size() / 4);
  Stream stream(json.data(), json.size());
  RecordsHandler handler(batch, json, k.width(), stream);
  rapidjson::Reader reader;
  const auto result = reader.Parse<parse_flags>(stream, handler);
  if (result.IsError()) {
    if (!handler.error().empty()) throw PostError(handler.error(), name, handler.record());
    const auto code = result.Code();
    std::string what;
    if (code == rapidjson::kParseErrorStringInvalidEncoding) {
      what = "text is not valid UTF-8";
    } else if (code == rapidjson::kParseErrorNumberTooBig && handler.record()) {
      // The same words as a real the reader passes but a double cannot hold.
      throw PostError(handler.value_message(too_big), name, handler.record());
    } else {
      what = fmt::format("JSON text does not parse: {}", rapidjson::GetParseError_En(code));
    }
    if (const auto r = handler.record()) {
      what = fmt::format("record {}: {} (offset {})", *r, what, result.Offset());
    } else {
      what = fmt::format("{} (offset {})", what, result.Offset());
    }
    throw PostError(what, name, handler.record());
  }
  batch.cells.shrink_to_fit();
  batch.json = json;
  return batch;
}

}  // namespace veltra_feedd
