/*
 * Turns query text into checked values, builds responses and runs the server's loops from start to
 * stop. A query is split and decoded into pairs once; the typed readers then look names up in
 * those pairs and throw HttpError 400 for a bad value, which guarded() turns into a JSON answer.
 * run() drives one io_context on two threads and joins the handler pools once both loops have
 * ended. stop() only posts the shutdown to the acceptor's strand, so it takes effect when a loop
 * runs it.
 */
#include "feedd/http.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdio>
#include <thread>

#include "feedd/http_core.hpp"
#include "feedd/text.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

}  // namespace

// An empty `field` and an absent `record` both come out as null, while record 0 is written as 0,
// so the first record stays distinct from none.
std::string error_json(std::string_view what, std::string_view field,
                       std::optional<std::size_t> record) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  // The writer copies bytes as they are: make sure they are UTF-8.
  const auto safe = valid_utf8(what);
  w.StartObject();
  w.Key("error");
  w.String(safe.data(), static_cast<rapidjson::SizeType>(safe.size()));
  w.Key("field");
  if (field.empty()) {
    w.Null();
  } else {
    const auto f = valid_utf8(field);
    w.String(f.data(), static_cast<rapidjson::SizeType>(f.size()));
  }
  w.Key("record");
  if (record) {
    w.Uint64(*record);
  } else {
    w.Null();
  }
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string percent_decode(std::string_view text, bool plus_is_space) {
  // Decoding never lengthens the text, so a buffer of the input's size is enough; `n` receives the
  // length really written and the tail is cut off below.
  std::string out(text.size(), '\0');
  std::size_t n = 0;
  if (const auto i = percent_decode_to(out.data(), text, plus_is_space, n);
      i != std::string_view::npos) {
    // `i` is the offset of the bad escape in `text`: for "x%zz" it is 1 and the message quotes
    // "%zz". Near the end of the text substr gives fewer than three characters.
    throw HttpError(
        400, fmt::format("bad percent escape '{}' in '{}'", shown(text.substr(i, 3)), shown(text)));
  }
  out.resize(n);
  return out;
}

// The view points into this request's `headers` and holds only while they are unchanged.
std::optional<std::string_view> HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) return std::string_view(v);
  }
  return std::nullopt;
}

const std::string& HttpRequest::path_param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  // Not an HttpError, so guarded() answers 500: a wrong name here is a mismatch between route and
  // handler, not the client's mistake.
  throw std::out_of_range(fmt::format("the route has no path parameter '{}'", name));
}

namespace {

struct IntParam {
  std::int64_t value = 0;
  std::string error;  // empty when `value` holds the number
};

IntParam parse_int_param(std::string_view name, std::string_view text, std::int64_t lo,
                         std::int64_t hi) {
  IntParam p;
  const auto* b = text.data();
  const auto* e = b + text.size();
  const auto r = std::from_chars(b, e, p.value);
  // from_chars stops at the first character that is no digit, so "12x" parses as 12 and only the
  // check of `r.ptr` refuses it. A number too large for 64 bits sets `r.ec`. Both bounds are
  // allowed values.
  if (text.empty() || r.ec != std::errc{} || r.ptr != e || p.value < lo || p.value > hi) {
    p.error = fmt::format("query parameter {}='{}' must be an integer from {} to {}", name,
                          shown(text), lo, hi);
  }
  return p;
}

}  // namespace

QueryParams::QueryParams(std::initializer_list<Pair> pairs)
    : QueryParams(std::vector<Pair>(pairs)) {}

// Compares decoded names, so "a=1&%61=2" is refused as a repeat of "a". Each name is checked
// against all before it, so the cost grows with the square of their number.
QueryParams::QueryParams(std::vector<Pair> pairs) : _pairs(std::move(pairs)) {
  for (std::size_t i = 0; i < _pairs.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (_pairs[j].first == _pairs[i].first) {
        throw HttpError(
            400, fmt::format("query parameter {} is given more than once", shown(_pairs[i].first)));
      }
    }
  }
}

QueryParams QueryParams::parse(std::string_view rest) {
  std::vector<Pair> pairs;
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    const auto part = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
    if (part.empty()) continue;
    const auto eq = part.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays part of its name or
    // value. Only the first '=' splits: "a=b=c" gives "a" and "b=c", and "flag" alone gives an
    // empty value.
    pairs.emplace_back(
        percent_decode(part.substr(0, eq), true),
        eq == std::string_view::npos ? std::string() : percent_decode(part.substr(eq + 1), true));
  }
  return QueryParams(std::move(pairs));
}

std::optional<std::string_view> QueryParams::get(std::string_view name) const {
  for (const auto& [k, v] : _pairs) {
    if (k == name) return std::string_view(v);
  }
  return std::nullopt;
}

std::int64_t QueryParams::int_param(std::string_view name, std::int64_t fallback, std::int64_t lo,
                                    std::int64_t hi) const {
  const auto text = get(name);
  // The fallback is returned as it is, without a check against lo and hi.
  if (!text) return fallback;
  auto p = parse_int_param(name, *text, lo, hi);
  if (!p.error.empty()) throw HttpError(400, p.error);
  return p.value;
}

std::string_view QueryParams::choice_param(std::string_view name, std::string_view fallback,
                                           const std::vector<std::string_view>& choices) const {
  const auto text = get(name);
  if (!text) return fallback;
  for (auto c : choices) {
    // Returns the caller's own choice rather than the view into the query, so the result does not
    // depend on the request's lifetime.
    if (c == *text) return c;
  }
  throw HttpError(400, fmt::format("query parameter {}='{}' must be one of {}", name, shown(*text),
                                   fmt::join(choices, ", ")));
}

HttpResponse HttpResponse::json(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::with_type(int status, std::string_view content_type, std::string body) {
  HttpResponse r;
  r.status = status;
  r.content_type = std::string(content_type);
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::error(int status, std::string_view what) {
  return json(status, error_json(what));
}

// HttpError derives from std::exception, so its handler must stay first, or every refusal would
// become a 500. Something thrown that is not a std::exception passes through.
HttpResponse guarded(const std::function<HttpResponse()>& f) {
  try {
    return f();
  } catch (const HttpError& e) {
    return HttpResponse::error(e.status, e.what());
  } catch (const std::exception& e) {
    return HttpResponse::error(500, e.what());
  }
}

// Keeps empty segments: "/" gives one empty segment and "/a/" gives "a" and "", so it differs from
// "/a". The views point into `path`.
std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    const auto slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// Building Impl compiles the route patterns and throws std::logic_error for a route that is both
// quick and reads_posts.
HttpServer::HttpServer(std::vector<Route> routes, HttpLimits limits, HttpHooks hooks,
                       AccessPolicy access)
    : _impl(
          std::make_unique<Impl>(std::move(routes), limits, std::move(hooks), std::move(access))) {}

HttpServer::~HttpServer() {
  stop();
  // The handlers use members of Impl, so both pools must finish before `_impl` is destroyed.
  _impl->workers.join();
  _impl->readers.join();
}

void HttpServer::run() {
  auto& s = *_impl;
  // Without this guard ioc.run() would return as soon as no work was pending.
  s.guard.emplace(asio::make_work_guard(s.ioc));
  s.accept();
  s.running = true;
  if (s.stop_asked) stop();  // asked before: the guard set now must go too
  // Two loops: reading and writing is cheap, the handlers run on the workers (a quick one
  // on a loop when nothing else is handled). An exception
  // out of a completion handler ends that handler's connection, not the server: the loop
  // goes on (and a throw on this thread must not leave `second` joinable).
  const auto loop = [&s] {
    // An io_context may be run again after a handler threw, without restart(); a normal return
    // means that no work is left.
    while (true) {
      try {
        s.ioc.run();
        return;
      } catch (const std::exception& e) {
        fmt::print(stderr, "veltra-feedd: a connection failed: {}\n", valid_utf8(e.what()));
      } catch (...) {
        fmt::print(stderr, "veltra-feedd: a connection failed (unknown exception)\n");
      }
      std::fflush(stderr);
    }
  };
  std::thread second(loop);
  loop();
  second.join();
  s.running = false;
  s.workers.join();
  s.readers.join();
}

bool HttpServer::is_running() const { return _impl->running; }

void HttpServer::stop() {
  auto& s = *_impl;
  // Set before the post, so that a run() starting at the same time can see it.
  s.stop_asked = true;
  asio::post(s.accept_strand, [&s] {
    // The error is ignored: stop() may come more than once, and closing again must not throw.
    beast::error_code ec;
    s.acceptor.close(ec);
    s.stop_sessions();
    // From here the loops return once the remaining connections have no more work for them.
    s.guard.reset();
  });
}

std::size_t HttpServer::connections() const { return _impl->open; }

}  // namespace veltra_feedd
