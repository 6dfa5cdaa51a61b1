#pragma once
// The plug-in's results database, read by veltra-feedd for each run's comment, source,
// settings and exception. veltra-feedd never writes it: a read-only connection with a
// busy timeout, reading one row at a time by its key, so a running plug-in's writes never
// wait on it for long (and never at all when the database is in WAL mode). Every read asks
// the file anew, so runs recorded after the start are found; a file that does not exist
// yet is opened once it does.
//
// Thread rule: any thread; reads are serialised on the one connection.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "feedd/sql.hpp"

namespace veltra_feedd {

// The backtests row of a run.
struct ResultsRow {
  std::optional<std::string> comment, exception, uuid;
  std::optional<std::string> code, config;  // only when asked for (they may be long)
};

class ResultsDb {
 public:
  explicit ResultsDb(std::string path);
  ~ResultsDb();
  ResultsDb(const ResultsDb&) = delete;
  ResultsDb& operator=(const ResultsDb&) = delete;

  // The row whose id is the backtest id and whose algorithm_id is the run's; none when the
  // file, its tables or the row are not there. Throws StoreError when the file cannot be
  // read (not a database, locked beyond the busy timeout).
  std::optional<ResultsRow> find(const sql::Value& algorithm_id, const sql::Value& backtest_id,
                                 bool with_source);

  const std::string& path() const { return _path; }

 private:
  std::string _path;
  std::mutex _mutex;
  std::unique_ptr<sql::Connection> _db;
  bool _has_tables = false;
};

// The results database the package configuration names, as the plug-in finds it: the
// file $VELTRA_PRO_CONF, else $XDG_CONFIG_HOME/veltra-pro/config.toml (an absolute
// $XDG_CONFIG_HOME), else ~/.config/veltra-pro/config.toml; its key sqlite_path, a
// relative path taken from the current folder like the plug-in does. None when there is no
// such file or key; std::runtime_error naming the file and line when it is not valid TOML
// or sqlite_path is not a non-empty text.
std::optional<std::string> configured_results_db();

}  // namespace veltra_feedd
