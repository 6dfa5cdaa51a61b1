#pragma once
// What belongs to one run of the plug-in: the environment, the run's identifiers, the
// results database connection and the feed poster. The constructor decides `activate`:
// true when both identifiers are configured, or after it has recorded the run itself.
// Thread rule: host thread only (the poster guards itself).

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "veltra/config.hpp"
#include "veltra/environment.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/conf.hpp"
#include "veltra_pro/export.hpp"
#include "veltra_pro/poster/batch_poster.hpp"

namespace SQLite {
class Database;
}

namespace veltra_pro {

inline constexpr const char* feed_server_url = "http://127.0.0.1:10300/api/v1/feedgroup";
inline constexpr const char* unknown_comment = "Unknown veltra instance";
// What a run that finds nothing listening at feed_server_url is told.
inline constexpr const char* feed_server_hint =
    "is the feed server running? Start it with `veltra-feedd` (it listens on 127.0.0.1:10300)";

class SqliteStatementBuilder;  // results_db.hpp

// What the production constructor takes from the machine; tests may supply their own.
struct RunContextOptions {
  // The mapping `conf`; empty: conf::conf() at construction.
  std::optional<conf::Conf> conf;
  // The clock of last_modified; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
  BatchPosterOptions poster;
};

class VELTRA_PRO_API RunContext {
 public:
  RunContext(veltra::Environment& env, const veltra::ConfigTable& mod_config);
  RunContext(veltra::Environment& env, const veltra::ConfigTable& mod_config,
             RunContextOptions options);
  ~RunContext();
  RunContext(const RunContext&) = delete;
  RunContext& operator=(const RunContext&) = delete;

  veltra::Environment& env() const { return _env; }
  // The configured value unchanged, the new row's id, or null.
  const veltra::Value& algorithm_id() const { return _algorithm_id; }
  const veltra::Value& backtest_id() const { return _backtest_id; }
  const veltra::Value& comment() const { return _comment; }  // text or null
  // The package configuration's sqlite_path (the results database file) and pid_path.
  const std::string& sqlite_path() const { return _sqlite_path; }
  const std::string& pid_path() const { return _pid_path; }
  // True when the run is to produce feeds.
  bool active() const { return _activate; }
  // The run's one feed poster (it guards itself, so any thread may use it).
  BatchPoster& feeds_writer() const;

  // A new version-1 UUID, lower-case canonical text.
  static std::string identify_process();
  // Stores the exception's text in the run's row and commits. No row with backtest_id:
  // nothing changes.
  void save_exception(const std::exception_ptr& exception);

 private:
  // Tests reach the state through it (tests/support/run_context_access.hpp).
  friend struct RunContextTestAccess;

  void _record_run(const RunContextOptions& options, const std::string& identity);
  // The identity file line and the system log's entry of a recorded run.
  void _write_identity(const std::string& identity, std::int64_t run_backtest_id);

  veltra::Environment& _env;
  veltra::Value _algorithm_id;
  veltra::Value _backtest_id;
  std::string _sqlite_path;
  std::string _pid_path;
  veltra::Value _comment;
  std::unique_ptr<SQLite::Database> _conn;
  std::unique_ptr<SqliteStatementBuilder> _statements;
  bool _activate = false;
  std::unique_ptr<BatchPoster> _feeds_writer;
};

}  // namespace veltra_pro
