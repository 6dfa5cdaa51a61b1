/*
 * Supplies the run context tests with files, a filled host configuration, database reads, captured
 * log entries and child processes. State that outlives a call is held by objects: ScopedEnv and
 * ScopedCwd save the old value when built and restore it when destroyed, so nested scopes unwind
 * in reverse order. Child owns a process and its two pipe ends, and its destructor kills and reaps
 * a process not yet waited for. The log capture is a single object for the whole program, so a
 * test clears it before the part it wants to observe. The database functions open a fresh
 * connection for each call and close it on return, so they hold no lock between calls.
 */
#include "tests/run_context/fixtures.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <sstream>
#include <stdexcept>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>

extern char** environ;

namespace rc_test {

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  // Checked after the write, which also catches a failed open, because output to an unopened
  // stream sets its error state. The parent directory must already exist.
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void apply_schema(const fs::path& db) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
  // exec runs all statements of the script in turn. The connection closes on return, before other
  // connections or processes use the file.
  conn.exec(read_file(fs::path(VELTRA_SOURCE_DIR) / "schema" / "results.sql"));
}

void fill_config(veltra::ConfigTable& config, const std::optional<fs::path>& strategy) {
  using namespace std::chrono;
  config.ensure_table("base.accounts");
  config.ensure_table("extra");
  config.ensure_table("mod.sys_simulation");
  config.ensure_table("mod.sys_risk");
  // The start date is given as a Date and the end date as text, so the configuration carries both
  // forms.
  config.set("base.start_date", veltra::Date{2017y / January / 3});
  config.set("base.end_date", std::string("2017-12-29"));
  config.set("base.accounts.STOCK", std::int64_t{100000});
  config.set("base.frequency", std::string("1d"));
  config.set("base.benchmark", std::string("AAPL"));
  config.set("base.margin_multiplier", std::int64_t{1});
  config.set("mod.sys_simulation.commission_multiplier", 1.5);
  config.set("mod.sys_simulation.matching_type", std::string("current_bar"));
  config.set("mod.sys_simulation.slippage", 0.0);
  config.set("extra.enable_profiler", false);
  config.set("mod.sys_risk.validate_position", true);
  if (strategy) config.set("base.strategy_file", strategy->string());
}

std::chrono::system_clock::time_point new_year_eve_2017_utc() {
  using namespace std::chrono;
  // 20:00 UTC is 04:00 the next day in Shanghai (UTC+8), so a conversion of this instant changes
  // the day, the month and the year at once.
  return sys_days{2017y / December / 31} + 20h;
}

struct SystemLogCapture::Handler : veltra::logging::Handler {
  Handler() : veltra::logging::Handler(veltra::logging::Level::NOTSET, {}, true) {}
  void emit(const veltra::logging::LogRecord& record) override {
    // Guards messages, which the test thread reads and clears while other threads may be logging.
    std::lock_guard lock(mutex);
    messages.push_back(record.level_name + " " + record.message);
  }
  mutable std::mutex mutex;
  std::vector<std::string> messages;
};

SystemLogCapture::SystemLogCapture() : _handler(std::make_shared<Handler>()) {
  // Nothing takes the handler off the list again, so a second capture object would add a second
  // handler; the private constructor and instance() keep it to one.
  veltra::user_system_log().handlers.push_back(_handler);
}

SystemLogCapture& SystemLogCapture::instance() {
  // Built at the first call, so entries logged before that are not captured.
  static SystemLogCapture capture;
  return capture;
}

std::vector<std::string> SystemLogCapture::messages() const {
  // The returned copy is made while the lock is held, so the caller can go through it freely while
  // logging continues.
  std::lock_guard lock(_handler->mutex);
  return _handler->messages;
}

void SystemLogCapture::clear() {
  std::lock_guard lock(_handler->mutex);
  _handler->messages.clear();
}

std::vector<std::vector<std::string>> query(const fs::path& db, const std::string& sql) {
  // Read-only: a missing file is an error and is not created. As a separate connection it sees
  // only what others have committed.
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement st(conn, sql);
  std::vector<std::vector<std::string>> rows;
  while (st.executeStep()) {
    std::vector<std::string> row;
    for (int i = 0; i < st.getColumnCount(); ++i) {
      auto column = st.getColumn(i);
      row.push_back(column.isNull() ? std::string("<null>") : column.getString());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::int64_t count_rows(const fs::path& db, const std::string& table) {
  SQLite::Database conn(db.string(), SQLite::OPEN_READONLY);
  // The table name becomes part of the statement because SQL cannot bind a name as a parameter.
  return conn.execAndGet("SELECT count(*) FROM " + table).getInt64();
}

Child::Child(const std::vector<std::string>& argv) {
  int in[2], out[2];
  // With O_CLOEXEC a child does not inherit the pipe ends of its siblings. Without it, a later
  // child would hold a copy of an earlier one's stdin pipe, and close_stdin() would not bring that
  // child to end of file. The dup2 copies on 0 and 1 do not carry the flag and survive the exec.
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // argv[0] is used as a path, without a PATH search. The error comes back as the return value,
  // not in errno.
  const int rc = ::posix_spawn(&_pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  // The parent keeps only its own two ends. Had it kept out[1] open, reading _out would not reach
  // end of file after the child exits.
  _in = in[1];
  _out = out[0];
  // A constructor that throws gets no destructor call, so the pipe ends are closed by hand.
  if (rc != 0) {
    ::close(_in);
    ::close(_out);
    throw std::runtime_error(argv[0] + ": cannot start: " + std::strerror(rc));
  }
}

Child::~Child() {
  if (_in >= 0) ::close(_in);
  if (_out >= 0) ::close(_out);
  // An unreaped child keeps its pid, so the kill cannot hit an unrelated process; waitpid then
  // removes the zombie.
  if (!_waited && _pid > 0) {
    ::kill(_pid, SIGKILL);
    ::waitpid(_pid, nullptr, 0);
  }
}

void Child::close_stdin() {
  if (_in >= 0) ::close(_in);
  // Marks the descriptor as closed, so the destructor does not close a number that may since
  // belong to another file.
  _in = -1;
}

std::string Child::read_line() {
  std::string line;
  char c;
  while (true) {
    // One byte at a time, so nothing after the line end is consumed and a later read_all() gets
    // the rest. End of file and errors return what was collected so far.
    const ssize_t n = ::read(_out, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || c == '\n') return line;
    line += c;
  }
}

std::string Child::read_all() {
  std::string text;
  char buffer[4096];
  while (true) {
    const ssize_t n = ::read(_out, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

int Child::wait() {
  // A process can be reaped only once, so later calls return the stored status.
  if (_waited) return _status;
  int status = 0;
  while (::waitpid(_pid, &status, 0) < 0 && errno == EINTR) {
  }
  _waited = true;
  // A child killed by SIGKILL, signal 9, gives 128 + 9 = 137.
  _status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return _status;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : _name(std::move(name)) {
  // Copied at once, since setenv may invalidate the pointer from getenv. _old stays empty for an
  // unset variable, which keeps it apart from one set to empty text.
  if (const char* old = std::getenv(_name.c_str())) _old = old;
  if (value)
    ::setenv(_name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(_name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (_old)
    ::setenv(_name.c_str(), _old->c_str(), 1);
  else
    ::unsetenv(_name.c_str());
}

ScopedCwd::ScopedCwd(const fs::path& dir) : _old(fs::current_path()) { fs::current_path(dir); }
ScopedCwd::~ScopedCwd() {
  // The error code overload is used because an exception leaving a destructor would end the
  // program.
  std::error_code ec;
  fs::current_path(_old, ec);
}

}  // namespace rc_test
