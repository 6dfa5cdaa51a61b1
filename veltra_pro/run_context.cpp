/*
 * Prepares what one run needs: the ids of its two database rows, the results database connection
 * and the poster that sends to the feed server. The constructor reads ids and paths, opens the
 * database, decides whether this run is to be recorded, and builds the poster with the matching
 * identity. It then either inserts the rows and writes an identity file, or accepts two ids handed
 * in by the configuration. It leaves _activate true only when one of these two ways succeeded.
 * save_exception later writes to the row whose id is kept here.
 */
#include "veltra_pro/run_context.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <utility>

#include <SQLiteCpp/Database.h>
#include <fmt/format.h>

#include "veltra/errors.hpp"
#include "veltra/logging.hpp"
#include "veltra_pro/results_db.hpp"

namespace veltra_pro {
namespace fs = std::filesystem;
using veltra::Value;

namespace {

// A key of the section: its value unchanged when present and not null, else null.
Value configured(const veltra::ConfigTable& section, std::string_view key) {
  const veltra::ConfigValue* v = section.find(key);
  return v ? veltra::to_value(*v) : Value{};
}

// Called while another error is being worded, so a failure to find the path must not replace that
// error; a general phrase is used instead.
std::string conf_file_for_messages() {
  try {
    return conf::conf_path().string();
  } catch (const std::exception&) {
    return "the package configuration file";
  }
}

// A text key of `conf` that must be present and not empty.
std::string required_path(const conf::Conf& c, const char* key) {
  auto it = c.find(key);
  if (it == c.end() || veltra::is_null(it->second))
    throw veltra::ConfigError(fmt::format("the package configuration has no {} (set it in {})", key,
                                          conf_file_for_messages()));
  // No conversion takes place: a number is refused even if it could be printed as a path.
  const auto* text = std::get_if<std::string>(&it->second);
  if (text == nullptr)
    throw veltra::ConfigError(fmt::format("{} of the package configuration must be text", key));
  if (text->empty())
    throw veltra::ConfigError(fmt::format("{} of the package configuration is empty", key));
  return *text;
}

bool strategy_file_exists(const veltra::ConfigTable& config) {
  // Asked first, so the path is read only when one is set. A false result makes the constructor
  // skip recording without raising an error.
  if (!config.given("base.strategy_file")) return false;
  std::error_code ec;  // a path that cannot be examined does not exist for us
  return fs::exists(config.get_string("base.strategy_file"), ec);
}

// Owns one descriptor. Copying is forbidden because two owners would close the same number twice,
// and the second close could hit a file opened in between.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : _fd(fd) {}
  ~FileDescriptor() {
    if (_fd >= 0) ::close(_fd);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return _fd; }
  int release() { return std::exchange(_fd, -1); }

 private:
  int _fd;
};

void append_to_file(const std::string& path, const std::string& text) {
  FileDescriptor fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
  if (fd.get() < 0)
    throw veltra::Error(
        fmt::format("cannot open the identity file {}: {}", path, std::strerror(errno)));
  std::size_t done = 0;
  // write() may take fewer bytes than offered. If 25 of 40 bytes are taken, the next round starts
  // at offset 25 with 15 left.
  while (done < text.size()) {
    const ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw veltra::Error(
          fmt::format("cannot write the identity file {}: {}", path, std::strerror(errno)));
    done += static_cast<std::size_t>(n);
  }
  // close() can report a write error that came late, so its result is checked. release() leaves -1
  // behind, which keeps the destructor from closing the number again.
  if (::close(fd.release()) != 0)
    throw veltra::Error(
        fmt::format("cannot write the identity file {}: {}", path, std::strerror(errno)));
}

}  // namespace

RunContext::RunContext(veltra::Environment& env, const veltra::ConfigTable& mod_config)
    : RunContext(env, mod_config, RunContextOptions{}) {}

RunContext::RunContext(veltra::Environment& env_, const veltra::ConfigTable& mod_config_,
                       RunContextOptions options)
    : _env(env_) {
  _algorithm_id = configured(mod_config_, "algorithm_id");
  _backtest_id = configured(mod_config_, "backtest_id");

  {
    const conf::Conf package_conf = options.conf ? *options.conf : conf::conf();
    _sqlite_path = required_path(package_conf, "sqlite_path");
    _pid_path = required_path(package_conf, "pid_path");
    // A budget in the package configuration replaces the one in the caller's options.
    if (const auto budget = conf::feed_retry_budget(package_conf))
      options.poster.retry_budget = *budget;
  }

  _comment = configured(mod_config_, "comment");
  // Opened even when no run will be recorded, since save_exception uses this connection too.
  _conn = open_results_db(_sqlite_path);
  _statements = std::make_unique<SqliteStatementBuilder>();
  _activate = false;
  // A new run is recorded only if neither id was given and the strategy file exists. With just one
  // id given, nothing is recorded and _activate stays false.
  const bool record = veltra::is_null(_algorithm_id) && veltra::is_null(_backtest_id) &&
                      strategy_file_exists(_env.config);
  // A recorded run's posts carry its uuid; a run recorded elsewhere gets the poster's own.
  const std::string identity = record ? identify_process() : std::string();
  options.poster.run_id = identity;
  if (options.poster.unreachable_hint.empty()) options.poster.unreachable_hint = feed_server_hint;
  // options.poster is moved away here. _record_run gets the same options afterwards but reads only
  // the clock, and receives the identity as its own argument.
  _feeds_writer = std::make_unique<BatchPoster>(feed_server_url, std::move(options.poster));

  if (record) {
    _record_run(options, identity);
  } else if (!veltra::is_null(_algorithm_id) && !veltra::is_null(_backtest_id)) {
    _activate = true;
  }
}

// Defined here, where SQLite::Database is a complete type, as deleting it through a unique_ptr
// requires.
RunContext::~RunContext() = default;

BatchPoster& RunContext::feeds_writer() const {
  if (!_feeds_writer) throw veltra::Error("the run context has no feed poster (feeds_writer)");
  return *_feeds_writer;
}

void RunContext::_record_run(const RunContextOptions& options, const std::string& identity) {
  if (veltra::is_null(_comment)) _comment = std::string(unknown_comment);

  const RecordedRun run = record_run(*_conn, *_statements, _env, _comment, identity, options.clock);
  // The ids are stored before the identity file is written, because save_exception below needs
  // _backtest_id if that step fails.
  _algorithm_id = run.algorithm_id;
  _backtest_id = run.backtest_id;

  try {
    _write_identity(identity, run.backtest_id);
  } catch (...) {
    // The two rows are committed: the run's row says why the run went no further. The
    // identity failure is the one reported, even if storing it fails too.
    try {
      save_exception(std::current_exception());
    } catch (...) {
    }
    // The inner handler has ended, so this rethrows the identity failure and not an error from
    // storing it.
    throw;
  }
  _activate = true;
}

void RunContext::_write_identity(const std::string& identity, std::int64_t run_backtest_id) {
  std::error_code ec;
  fs::create_directories(_pid_path, ec);
  if (ec)
    throw veltra::Error(
        fmt::format("cannot create the identity directory {}: {}", _pid_path, ec.message()));
  const auto pid = static_cast<long>(::getpid());
  // For process 4321 and backtest 17 the file is 4321.identity, and the text added is the uuid, a
  // space and 17.
  append_to_file(fmt::format("{}/{}.identity", _pid_path, pid),
                 fmt::format("{} {}", identity, run_backtest_id));

  veltra::user_system_log().info(
      fmt::format("created pid {}, identity {}, backtest_id {}", pid, identity, run_backtest_id));
}

std::string RunContext::identify_process() {
  uuid_t uuid;
  uuid_generate_time(uuid);
  // 32 hex digits and 4 hyphens make 36 characters, plus the terminating zero, which the returned
  // string leaves out.
  char text[37];
  uuid_unparse_lower(uuid, text);
  return std::string(text, 36);
}

// Works for recorded and handed-in ids alike. With a null id no row changes, as comparing with
// NULL is never true in SQL.
void RunContext::save_exception(const std::exception_ptr& exception) {
  store_exception(*_conn, *_statements, _backtest_id, exception);
}

}  // namespace veltra_pro
