#include "feedd/server.hpp"

#include <sys/socket.h>

#include <fmt/format.h>
#include <httplib.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>

#include "feedd/dashboard.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/store.hpp"

namespace veltra_feedd {
namespace {

using Clock = std::chrono::steady_clock;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr const char* json_type = "application/json";
constexpr std::int64_t default_limit = 1000;
constexpr std::int64_t max_limit = 10000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

void put_string(Writer& w, std::string_view s) {
  w.String(s.data(), static_cast<rapidjson::SizeType>(s.size()));
}

// {"error": what, "field": ..., "record": ...}; field and record null when not known.
std::string error_json(std::string_view what, std::string_view field = {},
                       std::optional<std::size_t> record = std::nullopt) {
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("error");
  put_string(w, what);
  w.Key("field");
  if (field.empty()) {
    w.Null();
  } else {
    put_string(w, field);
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

void reply(httplib::Response& res, int status, const std::string& body) {
  res.status = status;
  res.set_content(body, json_type);
}

std::string peer(const httplib::Request& req) {
  return fmt::format("{}:{}", req.remote_addr, req.remote_port);
}

// One line on standard error; errors are always reported, as the poster reads no reply.
void report_rejection(const httplib::Request& req, int status, std::string_view what) {
  fmt::print(stderr, "veltra-feedd: post from {} refused ({}): {}\n", peer(req), status, what);
  std::fflush(stderr);
}

// Reads a non-negative integer query parameter; throws std::invalid_argument.
std::int64_t int_param(const httplib::Request& req, const char* name, std::int64_t fallback,
                       std::int64_t lo, std::int64_t hi) {
  if (!req.has_param(name)) return fallback;
  const auto text = req.get_param_value(name);
  std::int64_t v = 0;
  const auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || r.ec != std::errc{} || r.ptr != text.data() + text.size() || v < lo ||
      v > hi) {
    throw std::invalid_argument(fmt::format("query parameter {}='{}' must be an integer from {} "
                                            "to {}",
                                            name, valid_utf8(text), lo, hi));
  }
  return v;
}

}  // namespace

FeedServer::FeedServer(FeedStore& store, ServerOptions options)
    : _store(store), _options(std::move(options)), _server(std::make_unique<httplib::Server>()) {
  setup();
}

FeedServer::~FeedServer() = default;

void FeedServer::setup() {
  auto& svr = *_server;
  // Without it a keep-alive client waits about 40 ms per post (Nagle with delayed ACK).
  svr.set_tcp_nodelay(true);
  // SO_REUSEADDR only: the library's default also sets SO_REUSEPORT, which would let a
  // second server bind the same address and silently take a share of the posts.
  svr.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  // A feed poster keeps one connection for a whole run.
  svr.set_keep_alive_max_count(std::size_t{1} << 30);
  svr.set_payload_max_length(_options.max_body);

  svr.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!res.body.empty()) return;
    reply(res, res.status,
          error_json(fmt::format("{} {}: {}", req.method, valid_utf8(req.path),
                                 res.status == 404 ? "no such resource"
                                                   : fmt::format("status {}", res.status))));
  });
  svr.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
        std::string what = "unknown failure";
        try {
          std::rethrow_exception(ep);
        } catch (const std::exception& e) {
          what = e.what();
        } catch (...) {
        }
        reply(res, 500, error_json(what));
      });

  // The post is read by the handler itself: the library's own reading of form bodies
  // refuses anything over 8 KiB and parses the fields a second time.
  svr.Post("/api/v1/feedgroup", [this](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& content_reader) {
    const auto t0 = Clock::now();
    const std::size_t max = _options.max_body;
    // The library would read a multipart body with its own parser: refuse it unread.
    if (req.is_multipart_form_data()) {
      const auto what = fmt::format("not a form: the Content-Type is '{}'; a post is "
                                    "application/x-www-form-urlencoded",
                                    valid_utf8(req.get_header_value("Content-Type")));
      report_rejection(req, 400, what);
      reply(res, 400, error_json(what));
      res.set_header("Connection", "close");
      return;
    }
    std::string body;
    if (req.has_header("Content-Length")) {
      const auto n = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
      if (n <= max) body.reserve(n);
    }
    bool over = false;
    std::size_t seen = 0;
    const bool read = content_reader([&](const char* data, std::size_t n) {
      seen += n;
      if (seen > max) {
        over = true;  // keep reading to the end so the reply reaches the client
        body.clear();
        return true;
      }
      body.append(data, n);
      return true;
    });
    if (over || res.status == 413) {
      const auto what = fmt::format("the body is larger than {} bytes (--max-body)", max);
      report_rejection(req, 413, what);
      reply(res, 413, error_json(what));
      return;
    }
    if (!read) {
      report_rejection(req, 400, "the body could not be read");
      reply(res, 400, error_json("the body could not be read"));
      res.set_header("Connection", "close");
      return;
    }
    const double read_ms = ms_since(t0);
    const auto t1 = Clock::now();
    Post post;
    try {
      post = parse_post(body, req.get_header_value("Content-Type"));
    } catch (const PostError& e) {
      report_rejection(req, 400, e.what());
      reply(res, 400, error_json(e.what(), e.field, e.record));
      return;
    }
    const double check_ms = ms_since(t1);
    const auto t2 = Clock::now();
    try {
      _store.insert(post, utc_now_text());
    } catch (const std::exception& e) {
      report_rejection(req, 500, e.what());
      reply(res, 500, error_json(e.what()));
      return;
    }
    const double store_ms = ms_since(t2);

    rapidjson::StringBuffer buf;
    Writer w(buf);
    w.StartObject();
    w.Key("stored");
    w.Uint64(post.records());
    w.Key("kinds");
    w.StartObject();
    std::string per_kind;
    for (const auto& b : post.batches) {
      put_string(w, kinds()[b.kind].name);
      w.Uint64(b.records);
      per_kind += fmt::format("{}{} {}", per_kind.empty() ? "" : ", ", kinds()[b.kind].name,
                              b.records);
    }
    w.EndObject();
    w.EndObject();
    reply(res, 200, std::string(buf.GetString(), buf.GetSize()));
    if (_options.verbose) {
      fmt::print("post from {}: {} fields, {} records ({}), {} bytes, {:.3f} ms (read {:.3f}, "
                 "check {:.3f}, store {:.3f})\n",
                 peer(req), post.batches.size(), post.records(),
                 per_kind.empty() ? "none" : per_kind, body.size(), ms_since(t0), read_ms,
                 check_ms, store_ms);
      std::fflush(stdout);
    }
  });

  svr.Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    reply(res, 200, R"({"status":"ok"})");
  });

  svr.Get("/api/v1/runs", [this](const httplib::Request&, httplib::Response& res) {
    try {
      reply(res, 200, _store.runs_json());
    } catch (const std::exception& e) {
      reply(res, 500, error_json(e.what()));
    }
  });

  svr.Get(R"(/api/v1/runs/([^/]+)/([^/]+))", [this](const httplib::Request& req,
                                                     httplib::Response& res) {
    const std::string backtest_id = req.matches[1];
    const std::string kind_name = req.matches[2];
    const auto kind = find_kind(kind_name);
    if (!kind) {
      reply(res, 404,
            error_json(fmt::format("unknown kind '{}'; one of {}", valid_utf8(kind_name),
                                   kind_list())));
      return;
    }
    try {
      const auto after = int_param(req, "after", 0, 0, INT64_MAX);
      const auto limit = int_param(req, "limit", default_limit, 1, max_limit);
      reply(res, 200, _store.records_json(valid_utf8(backtest_id), *kind, after, limit));
    } catch (const std::invalid_argument& e) {
      reply(res, 400, error_json(e.what()));
    } catch (const std::exception& e) {
      reply(res, 500, error_json(e.what()));
    }
  });

  // The dashboard's pages, files and queries (feedd/dashboard.hpp).
  auto dashboard = std::make_shared<Dashboard>(_store.path);
  for (const auto& route : Dashboard::routes()) {
    std::string pattern;  // the path as a regular expression
    for (char c : route.path) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '/') pattern += '\\';
      pattern += c;
    }
    svr.Get(route.prefix ? pattern + ".*" : pattern,
            [dashboard](const httplib::Request& req, httplib::Response& res) {
              auto reply = dashboard->handle({req.path, {req.params.begin(), req.params.end()}});
              res.status = reply.status;
              res.set_content(std::move(reply.body), reply.content_type);
            });
  }
}

int FeedServer::bind() {
  const auto& a = _options.listen;
  errno = 0;
  int port = a.port;
  bool ok;
  if (a.port == 0) {
    port = _server->bind_to_any_port(a.host);
    ok = port > 0;
  } else {
    ok = _server->bind_to_port(a.host, a.port);
  }
  if (!ok) {
    throw std::runtime_error(fmt::format("cannot listen on {}: {}", a.text(),
                                         errno ? std::strerror(errno) : "bind failed"));
  }
  return port;
}

void FeedServer::run() {
  if (!_server->listen_after_bind()) {
    throw std::runtime_error(fmt::format("serving on {} failed: {}", _options.listen.text(),
                                         errno ? std::strerror(errno) : "accept failed"));
  }
}

bool FeedServer::is_running() const { return _server->is_running(); }

void FeedServer::stop() { _server->stop(); }

}  // namespace veltra_feedd
