#include "feedd/server.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <chrono>
#include <cstdio>
#include <memory>

#include "feedd/dashboard.hpp"
#include "feedd/form.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/post_id.hpp"
#include "feedd/store.hpp"
#include "feedd/text.hpp"
#include "feedd/writer.hpp"

namespace veltra_feedd {
namespace {

using Clock = std::chrono::steady_clock;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

constexpr std::int64_t default_limit = 1000;
constexpr std::int64_t max_limit = 10000;

double ms_since(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// One line on standard error; errors are always reported, as the poster reads no reply.
void report_rejection(const std::string& peer, int status, std::string_view what) {
  fmt::print(stderr, "veltra-feedd: post from {} refused ({}): {}\n", peer, status,
             valid_utf8(what));
  std::fflush(stderr);
}

// A post's form, decoded as its body comes (check_post finishes it).
class PostBodyStage : public BodyStage {
 public:
  explicit PostBodyStage(std::string_view content_type) : form(content_type) {}
  void on_arrived(std::string& body, std::size_t arrived) noexcept override {
    form.feed(body, arrived);
  }
  FormDecoding form;
};

std::unique_ptr<BodyStage> post_body_stage(std::string_view content_type) {
  return std::make_unique<PostBodyStage>(content_type);
}

}  // namespace

FeedServer::FeedServer(FeedStore& store, IngestWriter& writer, ServerOptions options)
    : _store(store),
      _writer(writer),
      _options(std::move(options)),
      _dashboard(std::make_unique<Dashboard>(_store)) {
  auto limits = _options.limits;
  limits.max_body = _options.max_body;
  HttpHooks hooks;
  hooks.on_refused = &report_rejection;
  hooks.settle = [this](const HttpRequest& req) { return _settle(req); };
  hooks.admit = [this](std::string_view peer, std::string_view method,
                       std::optional<std::string_view> authorization) {
    auto refusal = _options.remote.admit({peer, method, authorization});
    // A wrong token or a post from afar is worth a line; a browser's first try is not.
    if (refusal && (authorization || refusal->status == 403)) {
      fmt::print(stderr, "veltra-feedd: {} from {} refused ({}): {}\n", method, peer,
                 refusal->status,
                 refusal->status == 401 ? "wrong access token" : "only loopback may post");
      std::fflush(stderr);
    }
    return refusal;
  };
  // A path of no route answers the dashboard's not-found page, but JSON under /api/.
  hooks.not_found = [d = _dashboard.get()](std::string_view path) -> std::optional<HttpResponse> {
    if (path == "/api" || path.starts_with("/api/")) return std::nullopt;
    return d->not_found_page();
  };
  AccessPolicy access;
  for (const auto& name : _options.allow_hosts) access.allow_name(name);
  _http = std::make_unique<HttpServer>(routes(), limits, std::move(hooks), std::move(access));
}

FeedServer::~FeedServer() = default;

// The server's one route table.
std::vector<Route> FeedServer::routes() {
  const auto on = [this](HttpResponse (FeedServer::*m)(HttpRequest&)) -> HttpHandler {
    return [this, m](HttpRequest& r) { return (this->*m)(r); };
  };
  const auto page = [d = _dashboard.get()](HttpResponse (Dashboard::*m)(HttpRequest&)) {
    return HttpHandler([d, m](HttpRequest& r) { return (d->*m)(r); });
  };
  constexpr bool reads_posts = true;
  // Handlers that only compute: they run on the I/O thread that read the request.
  constexpr bool quick = true;
  // Routes are Access::data unless marked: they read or change the store.
  constexpr auto page_access = Access::page, file_access = Access::open;
  return {
      // Posting and the records API.
      {"POST", "/api/v1/feedgroup", on(&FeedServer::_on_post), !reads_posts, Access::data, quick,
       post_body_stage},
      {"GET", "/healthz", on(&FeedServer::_on_healthz), !reads_posts, Access::data, quick},
      {"GET", "/api/v1/runs", on(&FeedServer::_on_runs), reads_posts},
      // Before the records route, whose {kind} it would otherwise be.
      {"GET", "/api/v1/runs/{backtest_id}/strategy", on(&FeedServer::_on_strategy), reads_posts},
      {"GET", "/api/v1/runs/{backtest_id}/{kind}", on(&FeedServer::_on_records), reads_posts},
      // The dashboard's pages and assets (feedd/dashboard/).
      {"GET", "/", page(&Dashboard::_on_runs_page), false, page_access},
      {"GET", "/compare", page(&Dashboard::_on_compare_page), false, page_access},
      {"GET", "/runs/{backtest_id}", page(&Dashboard::_on_run_page), reads_posts, page_access},
      {"GET", "/assets/{name}", page(&Dashboard::_on_asset), false, file_access},
      {"GET", "/favicon.ico", page(&Dashboard::_on_icon), false, file_access},
      // The dashboard's views (feedd/dashboard_api.hpp).
      {"GET", "/api/v1/dashboard/runs", page(&Dashboard::_on_runs), reads_posts},
      {"GET", "/api/v1/dashboard/runs/{backtest_id}/{view}", page(&Dashboard::_on_run_view),
       reads_posts},
      {"GET", "/api/v1/dashboard/compare", page(&Dashboard::_on_compare), reads_posts},
  };
}

std::optional<HttpResponse> FeedServer::_settle(const HttpRequest&) {
  // Everything answered before this request is in the database before it reads.
  const auto seq = _writer.journaled();
  if (_writer.wait_applied(seq, _options.query_wait)) return std::nullopt;
  return HttpResponse::error(
      503, fmt::format("the posts answered before this query are not stored yet (still "
                       "storing after {} ms); try again",
                       _options.query_wait.count()));
}

HttpResponse FeedServer::_on_post(HttpRequest& req) {
  const double read_ms =
      std::chrono::duration<double, std::milli>(Clock::now() - req.started).count();
  const auto t1 = Clock::now();
  const auto refuse = [&](int status, const PostError& e) {
    report_rejection(req.peer, status, e.what());
    return HttpResponse::json(status, error_json(e.what(), e.field, e.record));
  };
  const auto post_id = read_post_id(req.header(post_id_header));  // 400 when malformed
  const auto content_type = std::string(req.header("Content-Type").value_or(""));
  const std::size_t bytes = req.body.size();
  Post post;
  try {
    auto* stage = dynamic_cast<PostBodyStage*>(req.body_stage.get());
    post = check_post(std::move(req.body), content_type, stage ? &stage->form : nullptr);
  } catch (const PostError& e) {
    auto r = refuse(400, e);
    // A multipart body is not a form: the rest of it is not worth reading.
    if (media_type(content_type).starts_with("multipart/")) r.close = true;
    return r;
  }
  const double check_ms = ms_since(t1);

  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("stored");
  w.Uint64(post.records());
  w.Key("kinds");
  w.StartObject();
  std::string per_kind;
  for (const auto& b : post.batches) {
    const auto name = kinds()[b.kind].name;
    w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
    w.Uint64(b.records);
    if (_options.verbose) {
      per_kind += fmt::format("{}{} {}", per_kind.empty() ? "" : ", ", name, b.records);
    }
  }
  w.EndObject();
  w.EndObject();
  const auto fields = post.batches.size();
  const auto records = post.records();

  const auto t2 = Clock::now();
  auto answer = HttpResponse::json(200, std::string(buf.GetString(), buf.GetSize()));
  const auto journaled = [this, &req, t2, fields, records, per_kind = std::move(per_kind), bytes,
                          read_ms, check_ms] {
    req.body = std::string();  // the post holds what the writer needs
    if (_options.verbose) {
      fmt::print(
          "post from {}: {} fields, {} records ({}), {} bytes, {:.3f} ms (read {:.3f}, "
          "check {:.3f}, journal {:.3f})\n",
          req.peer, fields, records, per_kind.empty() ? "none" : per_kind, bytes,
          ms_since(req.started), read_ms, check_ms, ms_since(t2));
      std::fflush(stdout);
    }
  };
  if (records == 0) {
    journaled();
    return answer;
  }
  const auto received_at = utc_now_text();
  try {
    if (_writer.submit_now(post, received_at, post_id)) {
      journaled();
      return answer;
    }
  } catch (const std::exception& e) {
    report_rejection(req.peer, 500, e.what());
    return HttpResponse::error(500, e.what());
  }
  // No room in the backlog now, or each post is synced to the disk first: the wait goes to
  // a worker, off the I/O thread this may run on.
  HttpResponse later;
  later.then = [this, &req, held = std::make_shared<Post>(std::move(post)), received_at, post_id,
                answer = std::move(answer), journaled]() mutable -> HttpResponse {
    try {
      _writer.submit(std::move(*held), received_at, post_id);
    } catch (const std::exception& e) {
      report_rejection(req.peer, 500, e.what());
      return HttpResponse::error(500, e.what());
    }
    journaled();
    return std::move(answer);
  };
  return later;
}

HttpResponse FeedServer::_on_healthz(HttpRequest&) {
  return HttpResponse::json(200, R"({"status":"ok"})");
}

HttpResponse FeedServer::_on_runs(HttpRequest&) {
  return HttpResponse::json(200, _store.runs_json());
}

HttpResponse FeedServer::_on_records(HttpRequest& req) {
  const auto& kind_name = req.path_param("kind");
  const auto kind = find_kind(kind_name);
  if (!kind) {
    throw HttpError(404,
                    fmt::format("unknown kind '{}'; one of {}", shown(kind_name), kind_list()));
  }
  const auto after = req.int_param("after", 0, 0, INT64_MAX);
  const auto limit = req.int_param("limit", default_limit, 1, max_limit);
  return HttpResponse::json(
      200, _store.records_json(valid_utf8(req.path_param("backtest_id")), *kind, after, limit));
}

HttpResponse FeedServer::_on_strategy(HttpRequest& req) {
  return _store.strategy(req.path_param("backtest_id"), req.query);
}

int FeedServer::bind() { return _http->bind(_options.listen); }

void FeedServer::run() { _http->run(); }

bool FeedServer::is_running() const { return _http->is_running(); }

void FeedServer::stop() { _http->stop(); }

}  // namespace veltra_feedd
