#pragma once
// Test fixtures for veltra-feedd: the real server as a child process on an ephemeral
// port, a scratch folder, form bodies and reads of the server's SQLite file.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tests/support/temp_dir.hpp"

namespace feedd_test {

using ScratchDir = veltra_test::TempDir;

// The veltra-feedd of this build tree, started with the given arguments. Its standard
// output and error go to files in `dir`.
//
// Thread rule: one thread at a time; port() and url() may be read from any thread.
class FeeddProcess {
 public:
  // Starts the server and waits for its "listening HOST:PORT" line; when the process ends
  // first, running() is false and exit_code() tells why.
  FeeddProcess(const std::filesystem::path& dir, std::vector<std::string> args);
  // Stops a running server with SIGTERM (SIGKILL after 20 s).
  ~FeeddProcess();
  FeeddProcess(const FeeddProcess&) = delete;
  FeeddProcess& operator=(const FeeddProcess&) = delete;

  bool running() const { return _running; }
  int port() const { return _port; }
  pid_t pid() const { return _pid; }
  std::string url(std::string_view path = "/api/v1/feedgroup") const;

  // Sends the signal and waits for the end; returns the exit code (128 + signal when it
  // was killed). Also for a process that has already ended.
  int stop(int sig = 15);
  // Exit code of a process that has ended, else none.
  std::optional<int> exit_code() const { return _exit_code; }

  std::string stdout_text() const;
  std::string stderr_text() const;

 private:
  int wait_for_exit(std::chrono::milliseconds timeout);

  std::filesystem::path _out, _err;
  pid_t _pid = -1;
  int _port = 0;
  bool _running = false;
  std::optional<int> _exit_code;
};

// application/x-www-form-urlencoded of (name, value) pairs, in the given order.
std::string form(const std::vector<std::pair<std::string, std::string>>& fields);
std::string form_escape(std::string_view text);

using Headers = std::vector<std::pair<std::string, std::string>>;

// An HTTP reply: status, headers, body; status 0 when the request failed.
struct Reply {
  int status = 0;
  std::string body;
  std::string error;  // why the request failed
  Headers headers;

  // The value of a header (case-insensitive name), or none.
  std::optional<std::string> header(std::string_view name) const;
};
Reply post(int port, const std::string& body,
           const std::string& content_type = "application/x-www-form-urlencoded");
Reply get(int port, const std::string& path);
// A request with the given headers (a "Host" among them replaces the client's own); a
// POST when `body` is given.
Reply request(int port, const std::string& path, const Headers& headers,
              const std::optional<std::string>& body = std::nullopt);
// Writes `request` as it is to a new connection and reads the reply until the server
// closes, the reply is whole or 10 s pass. The body is as sent (not decoded).
Reply raw_request(int port, const std::string& request);
// The same request written in pieces, `pause` apart.
Reply raw_request(int port, const std::vector<std::string>& pieces,
                  std::chrono::milliseconds pause);

// Waits until the server has stored every post it answered (a query waits for that) and
// fails the test if it cannot; call it before reading the database file directly.
void settle(int port);

// Number of rows of a table of the server's database (read-only connection).
long long count_rows(const std::filesystem::path& db, std::string_view table);
long long count_all_rows(const std::filesystem::path& db);

// The seven kinds in the poster's order.
const std::vector<std::string>& kind_names();

}  // namespace feedd_test
