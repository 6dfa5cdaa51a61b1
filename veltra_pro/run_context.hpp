#pragma once
// What belongs to one run of the plug-in: the environment, the run's identifiers, the
// results database connection and the feed poster. The constructor decides `activate`.
// Thread rule: host thread only (the poster guards itself).

#include <exception>
#include <memory>
#include <string>

#include "veltra/config.hpp"
#include "veltra/environment.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/feeder/batch_poster.hpp"

namespace SQLite {
class Database;
}

namespace veltra_pro {

inline constexpr const char* feed_server_url = "http://127.0.0.1:10300/api/v1/feedgroup";

class SqliteResult;  // the statement builder, results_db.hpp

class RunContext {
 public:
  RunContext(veltra::Environment& env, const veltra::ConfigTable& mod_config);
  ~RunContext();

  veltra::Environment& env;
  const veltra::ConfigTable& mod_config;
  veltra::Value algorithm_id;  // configured value unchanged, the new row id, or null
  veltra::Value backtest_id;
  std::string sqlite_url;
  std::string pid_path;
  veltra::Value comment;       // text or null
  std::unique_ptr<SQLite::Database> conn;
  std::unique_ptr<SqliteResult> sqlite_result;
  bool activate = false;
  std::unique_ptr<BatchPoster> feeds_writer;

  // A new version-1 UUID, lower-case canonical text.
  static std::string identify_process();
  // Stores the exception's text in the run's row and commits.
  void save_exception(const std::exception_ptr& exception);
};

}  // namespace veltra_pro
