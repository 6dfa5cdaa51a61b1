#include "feedd/ingest.hpp"

#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "feedd/bytes.hpp"
#include "feedd/form.hpp"
#include "feedd/kinds.hpp"
#include "veltra_feed/utf8.hpp"

namespace veltra_feedd {

std::size_t Post::records() const {
  std::size_t n = 0;
  for (const auto& b : batches) n += b.records;
  return n;
}

// The shared replacement (veltra_feed/utf8.hpp): one U+FFFD per maximal bad subpart.
std::string valid_utf8(std::string_view s) { return veltra_feed::utf8::replace_invalid(s); }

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
    _batch.text.append(str, len);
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
        _batch.text.append(_json.substr(_record_start, _stream.Tell() - _record_start));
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

// The common case, read in one pass without the general reader: "[[v, ...], ...]" with
// texts, numbers, true, false, null and the three non-finite words. It takes only JSON
// that the reader takes too and yields the same values; at anything else (an error, an
// escape it does not know, a number a double cannot hold) it gives up and the reader reads
// the text again, for its exact message.
class FastRecords {
 public:
  FastRecords(KindBatch& batch, std::string_view json, std::size_t width)
      : _b(batch), _p(json.data()), _end(json.data() + json.size()), _width(width) {}

  bool run() {
    ws();
    if (!eat('[')) return false;
    ws();
    if (peek() == ']') {
      ++_p;
    } else {
      while (true) {
        if (!record()) return false;
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        if (!eat(']')) return false;
        break;
      }
    }
    ws();
    return _p == _end;
  }

 private:
  char peek() const { return _p < _end ? *_p : '\0'; }
  bool eat(char c) {
    if (_p < _end && *_p == c) {
      ++_p;
      return true;
    }
    return false;
  }
  void ws() {
    while (_p < _end && (*_p == ' ' || *_p == '\n' || *_p == '\r' || *_p == '\t')) ++_p;
  }

  bool record() {
    const char* const start = _p;
    if (!eat('[')) return false;
    _lossy = false;
    std::size_t count = 0;
    ws();
    if (peek() != ']') {
      while (true) {
        if (count == _width || !value()) return false;
        ++count;
        ws();
        if (eat(',')) {
          ws();
          continue;
        }
        break;
      }
    }
    if (!eat(']') || count != _width) return false;
    if (_lossy) {
      const auto offset = _b.text.size();
      const auto len = static_cast<std::size_t>(_p - start);
      _b.text.append(start, len);
      _b.raw.emplace_back(offset, len);
    } else {
      _b.raw.emplace_back(0, 0);
    }
    ++_b.records;
    return true;
  }

  bool word(std::string_view w) {
    if (static_cast<std::size_t>(_end - _p) < w.size() || std::string_view(_p, w.size()) != w) {
      return false;
    }
    _p += w.size();
    return true;
  }

  bool value() {
    switch (peek()) {
      case '"': return string();
      case 't':
        if (!word("true")) return false;
        _b.cells.push_back(Cell::integer(1));
        return true;
      case 'f':
        if (!word("false")) return false;
        _b.cells.push_back(Cell::integer(0));
        return true;
      case 'n':
        if (!word("null")) return false;
        _b.cells.push_back(Cell{});
        return true;
      case 'N': return non_finite("NaN");
      case 'I': return non_finite("Infinity");
      default:
        if (_p + 1 < _end && _p[0] == '-' && _p[1] == 'I') return non_finite("-Infinity");
        return number();
    }
  }

  bool non_finite(std::string_view w) {
    if (!word(w)) return false;
    _lossy = true;
    _b.cells.push_back(Cell{});
    return true;
  }

  bool number() {
    const char* const b = _p;
    eat('-');
    if (eat('0')) {
    } else if (_p < _end && *_p >= '1' && *_p <= '9') {
      while (_p < _end && *_p >= '0' && *_p <= '9') ++_p;
    } else {
      return false;
    }
    bool integral = true;
    if (eat('.')) {
      integral = false;
      if (!(_p < _end && *_p >= '0' && *_p <= '9')) return false;
      while (_p < _end && *_p >= '0' && *_p <= '9') ++_p;
    }
    if (_p < _end && (*_p == 'e' || *_p == 'E')) {
      integral = false;
      ++_p;
      if (!eat('+')) eat('-');
      if (!(_p < _end && *_p >= '0' && *_p <= '9')) return false;
      while (_p < _end && *_p >= '0' && *_p <= '9') ++_p;
    }
    if (integral) {
      std::int64_t i = 0;
      const auto r = std::from_chars(b, _p, i);
      if (r.ec == std::errc{} && r.ptr == _p) {
        _b.cells.push_back(Cell::integer(i));
        return true;
      }
    }
    double d = 0;
    const auto r = std::from_chars(b, _p, d);
    // Out of range either way (beyond 64 bits is fine as a real, below or above a double
    // is the reader's case).
    if (r.ec != std::errc{} || r.ptr != _p) return false;
    if (integral) _lossy = true;  // an integer beyond 64 bits held as the nearest real
    _b.cells.push_back(Cell::real(d));
    return true;
  }

  bool string() {
    ++_p;  // the opening quote
    const auto offset = _b.text.size();
    while (true) {
      const char* run = _p;
      // Plain bytes up to a quote, a backslash, a control byte or a non-ASCII byte.
      while (_end - _p >= 8) {
        const auto stops = bytes::text_stops(bytes::load(_p));
        if (stops != 0) {
          _p += bytes::first(stops);
          break;
        }
        _p += 8;
      }
      while (_p < _end) {
        const auto c = static_cast<unsigned char>(*_p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        ++_p;
      }
      _b.text.append(run, static_cast<std::size_t>(_p - run));
      if (_p >= _end) return false;
      const auto c = static_cast<unsigned char>(*_p);
      if (c == '"') {
        ++_p;
        break;
      }
      if (c < 0x20) return false;
      if (c >= 0x80) {
        const auto n = utf8_length(_p);
        if (n == 0) return false;
        _b.text.append(_p, n);
        _p += n;
        continue;
      }
      // An escape.
      if (_end - _p < 2) return false;
      const char e = _p[1];
      _p += 2;
      switch (e) {
        case '"': _b.text.push_back('"'); break;
        case '\\': _b.text.push_back('\\'); break;
        case '/': _b.text.push_back('/'); break;
        case 'b': _b.text.push_back('\b'); break;
        case 'f': _b.text.push_back('\f'); break;
        case 'n': _b.text.push_back('\n'); break;
        case 'r': _b.text.push_back('\r'); break;
        case 't': _b.text.push_back('\t'); break;
        case 'u': {
          std::uint32_t cp = 0;
          if (!hex4(cp)) return false;
          if (cp >= 0xdc00 && cp <= 0xdfff) return false;  // unpaired low half
          if (cp >= 0xd800 && cp <= 0xdbff) {
            std::uint32_t lo = 0;
            if (!(word("\\u") && hex4(lo) && lo >= 0xdc00 && lo <= 0xdfff)) return false;
            cp = 0x10000 + ((cp - 0xd800) << 10) + (lo - 0xdc00);
          }
          put_utf8(cp);
          break;
        }
        default: return false;
      }
    }
    _b.cells.push_back(Cell::text(offset, static_cast<std::uint32_t>(_b.text.size() - offset)));
    return true;
  }

  bool hex4(std::uint32_t& v) {
    if (_end - _p < 4) return false;
    for (int i = 0; i < 4; ++i) {
      const char c = *_p++;
      int d;
      if (c >= '0' && c <= '9') {
        d = c - '0';
      } else if (c >= 'a' && c <= 'f') {
        d = c - 'a' + 10;
      } else if (c >= 'A' && c <= 'F') {
        d = c - 'A' + 10;
      } else {
        return false;
      }
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return true;
  }

  void put_utf8(std::uint32_t cp) {
    auto& t = _b.text;
    if (cp < 0x80) {
      t.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      t.push_back(static_cast<char>(0xc0 | (cp >> 6)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else if (cp < 0x10000) {
      t.push_back(static_cast<char>(0xe0 | (cp >> 12)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    } else {
      t.push_back(static_cast<char>(0xf0 | (cp >> 18)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
      t.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
      t.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
    }
  }

  // Length of the well-formed UTF-8 sequence at p (2 to 4 bytes), or 0.
  std::size_t utf8_length(const char* p) const {
    char32_t cp = 0;
    const int n = veltra_feed::utf8::decode(reinterpret_cast<const unsigned char*>(p),
                                            static_cast<std::size_t>(_end - p), 0, cp);
    return n > 0 ? static_cast<std::size_t>(n) : 0;
  }

  KindBatch& _b;
  const char* _p;
  const char* const _end;
  const std::size_t _width;
  bool _lossy = false;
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

KindBatch parse_records(std::size_t kind, std::string_view json) {
  KindBatch batch;
  batch.kind = kind;
  // Values are at most one more than the commas: room for all of them at once, so that
  // the cells are never moved (a move holds two copies of them for a moment).
  batch.cells.reserve(bytes::count(json, ',') + 1);
  batch.text.reserve(json.size() / 4);
  // A NUL byte anywhere makes the one-pass reader give up (it is no JSON whitespace and
  // no text byte), and the general reader names it.
  if (FastRecords(batch, json, kinds()[kind].width()).run()) {
    // Commas inside texts leave room over; give it back only when it is much.
    if (batch.cells.capacity() > batch.cells.size() + batch.cells.size() / 4 + 64) {
      batch.cells.shrink_to_fit();
    }
    batch.json = json;
    return batch;
  }
  return parse_records_general(kind, json);
}

Post parse_post(std::string_view body, std::string_view content_type) {
  std::string copy(body);
  Post post = parse_post_in_place(copy, content_type);
  // The fields' JSON lay in the copy, which ends here: no view may outlive it.
  for (auto& batch : post.batches) batch.json = {};
  return post;
}

Post parse_post_in_place(std::string& body, std::string_view content_type) {
  Post post;
  post.body_bytes = body.size();
  if (!content_type.empty()) {
    const auto mt = media_type(content_type);
    if (mt != "application/x-www-form-urlencoded") {
      throw PostError(
          fmt::format("not a form: the Content-Type is '{}'; a post is "
                      "application/x-www-form-urlencoded",
                      valid_utf8(mt)));
    }
  }
  std::vector<FormView> fields;
  try {
    fields = decode_form_in_place(body);
  } catch (const FormError& e) {
    throw PostError(fmt::format("not a form: {}", valid_utf8(e.what())));
  }
  std::array<bool, kind_count> seen{};
  for (auto& f : fields) {
    const auto kind = find_kind(f.name);
    if (!kind) {
      throw PostError(
          fmt::format("unknown kind '{}'; a field is one of {}", valid_utf8(f.name), kind_list()),
          valid_utf8(f.name));
    }
    if (seen[*kind]) {
      throw PostError(fmt::format("duplicate field '{}'", f.name), std::string(f.name));
    }
    seen[*kind] = true;
  }
  post.batches.reserve(fields.size());
  for (auto& f : fields) {
    post.batches.push_back(parse_records(*find_kind(f.name), f.value));
  }
  return post;
}

// ---------------------------------------------------------------------------------------
// Journal entries: "VFP2", the received_at text, the number of fields, then per field its
// kind, the length of its JSON text and the text. Native byte order: an entry is read back
// by the same server on the same machine.

namespace {

constexpr std::string_view entry_magic = "VFP2";

template <typename T>
void put(std::string& out, const T& v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

class EntryReader {
 public:
  explicit EntryReader(std::string_view b) : _b(b) {}
  template <typename T>
  T get() {
    T v;
    std::memcpy(&v, take(sizeof v).data(), sizeof v);
    return v;
  }
  std::string_view take(std::size_t n) {
    if (n > _b.size()) throw std::runtime_error("a journal entry is cut short");
    const auto s = _b.substr(0, n);
    _b.remove_prefix(n);
    return s;
  }
  bool done() const { return _b.empty(); }

 private:
  std::string_view _b;
};

}  // namespace

std::vector<std::string_view> entry_pieces(const Post& post, std::string_view received_at,
                                           std::string& scratch) {
  scratch.clear();
  scratch.append(entry_magic);
  put(scratch, static_cast<std::uint32_t>(received_at.size()));
  scratch.append(received_at);
  put(scratch, static_cast<std::uint32_t>(post.batches.size()));
  const std::size_t head = scratch.size();
  for (const auto& b : post.batches) {
    put(scratch, static_cast<std::uint32_t>(b.kind));
    put(scratch, static_cast<std::uint64_t>(b.json.size()));
  }
  // Views only now: scratch no longer grows.
  std::vector<std::string_view> pieces;
  pieces.reserve(1 + 2 * post.batches.size());
  const std::string_view all(scratch);
  pieces.push_back(all.substr(0, head));
  for (std::size_t i = 0; i < post.batches.size(); ++i) {
    pieces.push_back(all.substr(head + i * 12, 12));
    pieces.push_back(post.batches[i].json);
  }
  return pieces;
}

void decode_entry(std::string_view bytes, Post& post, std::string& received_at) {
  EntryReader r(bytes);
  if (r.take(entry_magic.size()) != entry_magic) {
    throw std::runtime_error("not a journal entry of this server (no VFP2 mark)");
  }
  received_at = std::string(r.take(r.get<std::uint32_t>()));
  const auto fields = r.get<std::uint32_t>();
  if (fields > kinds().size()) throw std::runtime_error("a journal entry has too many fields");
  post = Post{};
  post.batches.reserve(fields);
  for (std::uint32_t f = 0; f < fields; ++f) {
    const auto kind = r.get<std::uint32_t>();
    const auto len = r.get<std::uint64_t>();
    if (kind >= kinds().size()) throw std::runtime_error("a journal entry names no kind");
    auto batch = parse_records(kind, r.take(len));
    post.body_bytes += len;
    batch.json = {};
    post.batches.push_back(std::move(batch));
  }
  if (!r.done()) throw std::runtime_error("a journal entry has bytes after its end");
}

}  // namespace veltra_feedd
