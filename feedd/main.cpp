// veltra-feedd: receives the feed posts of veltra-pro runs, checks them and stores every
// record in SQLite; answers queries about the stored runs.

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <memory>
#include <thread>

#include "feedd/journal.hpp"
#include "feedd/listen.hpp"
#include "feedd/pg_store.hpp"
#include "feedd/results_db.hpp"
#include "feedd/run_files_store.hpp"
#include "feedd/server.hpp"
#include "feedd/store.hpp"
#include "feedd/writer.hpp"
#include "veltra/version.hpp"

namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Each connection is a descriptor: allow as many as the hard limit does.
void raise_descriptor_limit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

// The machine's name, for --source.
std::string host_name() {
  std::array<char, 256> name{};
  if (gethostname(name.data(), name.size() - 1) != 0 || name[0] == '\0') return "localhost";
  return name.data();
}

int serve(const veltra_feedd::ServerOptions& options, const std::string& db,
          const veltra_feedd::WriterOptions& writer_options, const std::string& results_db,
          const std::string& store_uri, const std::string& source) {
  using namespace std::chrono_literals;
  // Blocked in every thread (the server's pool inherits the mask); one thread waits for
  // them and stops the server, which lets the posts in hand finish.
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that goes away must not end the server

  raise_descriptor_limit();
  // The journal first: its lock keeps a second server off the database.
  veltra_feedd::Journal journal(db + "-ingest", {.fsync = writer_options.fsync});
  // --store: PostgreSQL; else the folder of one file per run, or the single SQLite file,
  // that --db names. The journal lies beside --db.
  std::unique_ptr<veltra_feedd::FeedStore> owned;
  if (store_uri.empty() && veltra_feedd::use_run_files(db)) {
    owned = std::make_unique<veltra_feedd::RunFilesStore>(
        db, veltra_feedd::RunFilesStoreOptions{writer_options.fsync, results_db});
  } else if (store_uri.empty()) {
    owned = std::make_unique<veltra_feedd::SqliteStore>(
        db, veltra_feedd::SqliteStoreOptions{writer_options.fsync, results_db});
  } else {
    owned = std::make_unique<veltra_feedd::PgStore>(
        store_uri, veltra_feedd::PgStoreOptions{source, results_db, db + "-pg-applied"});
  }
  auto& store = *owned;
  auto options_of_writer = writer_options;
  // PostgreSQL away at the start is an outage like a later one: the server answers posts.
  options_of_writer.queue_replay_on_failure = !store_uri.empty();
  veltra_feedd::IngestWriter writer(store, journal, options_of_writer);
  // Posts answered before a kill are stored before anyone can post or query.
  writer.replay();
  int stopped_by = 0;
  {
    veltra_feedd::FeedServer server(store, writer, options);
    auto bound = options.listen;
    bound.port = server.bind();
    // The first line is read by scripts: keep it exactly so. The second is for people.
    fmt::print("listening {}\n", bound.text());
    auto shown_at = bound;
    if (shown_at.host == "0.0.0.0") shown_at.host = "127.0.0.1";  // every address: loopback too
    if (shown_at.host == "::") shown_at.host = "::1";
    fmt::print("dashboard http://{}/\n", shown_at.text());
    std::fflush(stdout);

    std::atomic<bool> done{false};
    std::thread waiter([&] {
      while (!done) {
        const timespec tick{0, 100'000'000};
        const int sig = sigtimedwait(&set, nullptr, &tick);
        if (sig <= 0) continue;
        stopped_by = sig;
        writer.request_stop();  // a store that keeps failing must not hold the stop up
        // stop() is a no-op before the server runs: wait until it does.
        while (!done && !server.is_running()) std::this_thread::sleep_for(5ms);
        if (!done) server.stop();
        return;
      }
    });
    try {
      server.run();
    } catch (...) {
      done = true;
      waiter.join();
      throw;
    }
    done = true;
    waiter.join();
  }
  writer.stop();
  if (options.verbose) {
    fmt::print("stopped by {}; {} closed\n",
               stopped_by == SIGINT    ? "SIGINT"
               : stopped_by == SIGTERM ? "SIGTERM"
                                       : "request",
               store.name());
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

// CLI11's set-up throws only on a mistake in these lines; what a run throws is caught below.
// NOLINTNEXTLINE(bugprone-exception-escape)
int main(int argc, char** argv) {
  veltra_feedd::configure_sqlite();
  CLI::App app{
      "veltra-feedd: receives the feed posts of veltra-pro runs and stores every "
      "record in SQLite (one file per run under a folder, or a single file)"};
  std::string listen = "127.0.0.1:10300";
  std::string db = "feeds";
  std::uint64_t max_body = std::uint64_t{64} << 20;
  bool allow_remote = false;
  bool verbose = false;
  bool fsync = false;
  std::uint64_t max_backlog = std::uint64_t{256} << 20;
  std::uint64_t max_body_memory = veltra_feedd::HttpLimits{}.max_body_memory;
  std::size_t max_connections = veltra_feedd::HttpLimits{}.max_connections;
  double idle_timeout = 60, header_timeout = 5;
  std::vector<std::string> allow_hosts;
  app.set_version_flag("--version", std::string("veltra-feedd ") + veltra::version,
                       "Print the version and exit");
  app.add_option("--listen", listen,
                 "HOST:PORT to listen on; port 0 takes a free port. The first line of "
                 "standard output is \"listening HOST:PORT\"")
      ->capture_default_str();
  app.add_option("--db", db,
                 "where the records are stored: a folder holding one SQLite file per run "
                 "(an existing folder, or a new path without a .sqlite, .sqlite3 or .db "
                 "extension), or a single SQLite file (an existing file, or a new path with "
                 "such an extension); created when missing. Without --db: the folder feeds, "
                 "or feeds.sqlite when only that file exists")
      ->capture_default_str();
  std::string store_uri, source;
  app.add_option("--store", store_uri,
                 "store into PostgreSQL instead of the --db file: a libpq connection URI "
                 "(postgresql://...) or keyword string; the journal stays beside --db");
  app.add_option("--source", source,
                 "the name of this machine in a shared store: every run is kept under it and "
                 "its backtest id (default: the host name)");
  std::string results_db;
  app.add_option("--results-db", results_db,
                 "the plug-in's results database, read-only, for each run's comment, source, "
                 "settings and exception (default: the sqlite_path of the package "
                 "configuration, when there is one)");
  app.add_option("--max-body", max_body,
                 "largest accepted post body in bytes (suffixes k, m, g: 1024-based)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Validator(
          [](std::string& bytes) {
            return bytes == "0" ? std::string("the limit must be at least 1 byte") : std::string();
          },
          "", "at least 1 byte"))
      ->capture_default_str();
  app.add_flag("--allow-remote", allow_remote,
               "allow listening on an address other than loopback (needs --token-file)");
  std::string token_file;
  app.add_option("--token-file", token_file,
                 "file (mode 0600) holding the access token that requests from other "
                 "machines must send (Authorization: Bearer TOKEN, or basic auth with the "
                 "token as password); they may read, never post");
  app.add_option("--allow-host", allow_hosts,
                 "a host name or address (no port) by which browsers may also reach the "
                 "server, besides 127.0.0.1, localhost, [::1] and the --listen host; a request "
                 "naming another host is answered 421 (repeatable)")
      ->check(CLI::Validator(
          [](std::string& host) {
            const bool ok = !host.empty() && host.size() <= 253 &&
                            host.find_first_not_of(
                                "abcdefghijklmnopqrstuvwxyz"
                                "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-:[]") == std::string::npos;
            return ok ? std::string()
                      : "'" + host + "' is not a host name or address (letters, digits, '.', '-')";
          },
          "HOST", "host name"));
  app.add_flag("--verbose", verbose, "print one line per post on standard output");
  app.add_flag("--fsync", fsync,
               "fdatasync the journal before a post is answered, and every commit: posts "
               "answered survive a power loss, not only a crash of the server");
  app.add_option("--max-backlog", max_backlog,
                 "journaled posts not yet in the database, in bytes, beyond which new posts "
                 "wait (suffixes k, m, g)")
      ->transform(CLI::AsSizeValue(false))
      ->capture_default_str();
  app.add_option("--max-body-memory", max_body_memory,
                 "post bodies held by all connections at once, in bytes, beyond which a new "
                 "post waits before its body is read (suffixes k, m, g)")
      ->transform(CLI::AsSizeValue(false))
      ->check(CLI::Range(std::uint64_t{1}, std::numeric_limits<std::uint64_t>::max()))
      ->capture_default_str();
  app.add_option("--max-connections", max_connections,
                 "open connections; one more is answered 503 and closed")
      ->check(CLI::Range(std::size_t{1}, std::size_t{1} << 20))
      ->capture_default_str();
  app.add_option("--idle-timeout", idle_timeout,
                 "seconds a keep-alive connection may wait for its next request")
      ->check(CLI::Range(0.1, 86400.0))
      ->capture_default_str();
  app.add_option("--header-timeout", header_timeout,
                 "seconds from a request's first byte to the end of its header")
      ->check(CLI::Range(0.1, 3600.0))
      ->capture_default_str();
  CLI11_PARSE(app, argc, argv);

  try {
    veltra_feedd::ServerOptions options;
    options.listen = veltra_feedd::parse_listen(listen);
    options.max_body = static_cast<std::size_t>(max_body);
    options.verbose = verbose;
    for (auto& h : allow_hosts) {
      // "[::1]" and "::1" name the same address.
      if (h.starts_with('[') && h.ends_with(']')) h = h.substr(1, h.size() - 2);
      options.allow_hosts.push_back(h);
    }
    options.limits.max_connections = max_connections;
    options.limits.max_body_memory = static_cast<std::size_t>(max_body_memory);
    options.limits.idle_time = std::chrono::milliseconds(static_cast<long>(idle_timeout * 1000));
    options.limits.header_time =
        std::chrono::milliseconds(static_cast<long>(header_timeout * 1000));
    veltra_feedd::WriterOptions writer_options;
    writer_options.fsync = fsync;
    writer_options.max_backlog = static_cast<std::size_t>(max_backlog);
    if (!veltra_feedd::is_loopback(options.listen.host)) {
      if (!allow_remote || token_file.empty()) {
        fmt::print(stderr,
                   "veltra-feedd: refusing to listen on {}: not a loopback address; give "
                   "--allow-remote and --token-file FILE (the access token other machines "
                   "must send) to serve the dashboard to other machines\n",
                   listen);
        return 2;
      }
    }
    // Checked also on loopback, so that a mistake in the file shows at once.
    if (!token_file.empty()) {
      options.remote = veltra_feedd::RemoteAccess(veltra_feedd::AccessToken::load(token_file));
    }
    if (results_db.empty()) {
      // The plug-in's configuration is not veltra-feedd's: a broken one costs the run
      // fields, not the server.
      try {
        results_db = veltra_feedd::configured_results_db().value_or("");
      } catch (const std::exception& e) {
        fmt::print(stderr,
                   "veltra-feedd: reading no results database ({}); give --results-db FILE\n",
                   e.what());
      }
    }
    if (source.empty()) source = host_name();
    // The journal lies beside the folder, never in it.
    while (db.size() > 1 && db.ends_with('/')) db.pop_back();
    if (app.count("--db") == 0 && !std::filesystem::exists("feeds") &&
        std::filesystem::is_regular_file("feeds.sqlite")) {
      // The database of an earlier version, served as it is.
      db = "feeds.sqlite";
      fmt::print(stderr,
                 "veltra-feedd: serving the single-file database feeds.sqlite (found here, "
                 "and no folder feeds); docs/feedd.md tells how to move it to the layout of "
                 "one file per run\n");
    }
    return serve(options, db, writer_options, results_db, store_uri, source);
  } catch (const std::exception& e) {
    fmt::print(stderr, "veltra-feedd: {}\n", e.what());
    return 1;
  }
}
