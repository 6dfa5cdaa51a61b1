#pragma once
// A real PostgreSQL server for the tests: initdb into a fresh temporary folder and pg_ctl,
// on a Unix socket in that folder only (no TCP port), stopped and removed at the end.
// PostgreSQL refuses to run as root: under root the server runs as the unprivileged user
// `nobody`, which owns the folder.
//
// A watchdog process stops the server when the test process ends in any way (a crash, a
// kill), so that no server outlives its test.
//
// Thread rule: one thread at a time.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace veltra_test {

struct PostgresOptions {
  // Off for the tests (they never crash the server's machine); on for benchmarks that
  // measure what a real deployment pays.
  bool durable = false;
  int max_connections = 100;
};

class PostgresServer {
 public:
  // The folder of initdb and pg_ctl (Debian's /usr/lib/postgresql/<version>/bin, else
  // PATH), or none: tests then skip, saying that PostgreSQL is not installed.
  static std::optional<std::filesystem::path> bin_dir();
  // The message of such a skip.
  static std::string missing_message();

  // initdb and start; throws std::runtime_error with the tool's output when one fails.
  explicit PostgresServer(PostgresOptions options = {});
  // Stops the server (immediate shutdown: nothing of it is kept).
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  // "host=DIR port=PORT user=postgres dbname=postgres": libpq's keyword form.
  std::string conninfo() const;
  // The same as a postgresql:// URI (the socket folder percent-encoded as the host).
  std::string uri() const;
  const std::filesystem::path& dir() const { return _dir.path(); }

  // A clean stop (waits for the server to end) and a start on the same data.
  void stop();
  void start();
  bool running() const { return _running; }

  // The server's log so far (for failure messages).
  std::string log() const;

 private:
  void run(const std::vector<std::string>& args, const std::string& what) const;
  void start_watchdog();

  std::filesystem::path _bin;
  TempDir _dir;
  PostgresOptions _options;
  int _port = 5432;
  bool _running = false;
  int _watchdog = -1;       // pid of the process that stops the server when this one ends
  int _watchdog_pipe = -1;  // its stdin's other end, held by this process alone
};

}  // namespace veltra_test
