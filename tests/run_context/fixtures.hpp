#pragma once
// Fixtures of the run context tests: temporary directories, a host environment with a
// filled configuration, the results schema, a capture of the system log, reading rows
// back and starting helper processes.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.hpp"
#include "veltra/environment.hpp"
#include "veltra/logging.hpp"
#include "veltra/value.hpp"

namespace rc_test {

namespace fs = std::filesystem;

using veltra_test::TempDir;

void write_file(const fs::path& path, const std::string& bytes);
std::string read_file(const fs::path& path);

// Creates the tables of schema/results.sql in the database file.
void apply_schema(const fs::path& db);

// The host configuration of a daily stock run; the strategy file path is set only when
// given. Accounts: STOCK 100000, no FUTURE.
void fill_config(veltra::ConfigTable& config, const std::optional<fs::path>& strategy);

// A 2017-12-31 20:00:00 UTC clock.
std::chrono::system_clock::time_point new_year_eve_2017_utc();

// Entries of the host system log seen since the last clear().
class SystemLogCapture {
 public:
  static SystemLogCapture& instance();  // installed once on user_system_log()
  std::vector<std::string> messages() const;
  void clear();

 private:
  struct Handler;
  SystemLogCapture();
  std::shared_ptr<Handler> _handler;
};

// Rows of a table as text (NULL as "<null>"), by column name in the given order.
std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql);
std::int64_t count_rows(const fs::path& db, const std::string& table);

// A child process with a pipe on its stdin and one on its stdout.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv);
  ~Child();  // kills the child when it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return _pid; }
  void close_stdin();
  std::string read_line();  // one line of its stdout, without the line end
  std::string read_all();   // the rest of its stdout
  int wait();               // its exit status (128 + signal when killed)

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  bool _waited = false;
  int _status = 0;
};

// Sets an environment variable (or unsets it with nullopt) for the scope.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string _name;
  std::optional<std::string> _old;
};

// Changes the current directory for the scope.
class ScopedCwd {
 public:
  explicit ScopedCwd(const fs::path& dir);
  ~ScopedCwd();
  ScopedCwd(const ScopedCwd&) = delete;
  ScopedCwd& operator=(const ScopedCwd&) = delete;

 private:
  fs::path _old;
};

}  // namespace rc_test
