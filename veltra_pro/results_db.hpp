#pragma once
// The results database: a local SQLite file with the tables `algorithms` and `backtests`
// (schema/results.sql creates them; nothing here creates a table). Opening, recording a
// run (two rows in one transaction) and storing the exception of a run.
//
// Every statement is built by SqliteStatementBuilder: SQL text with ? placeholders and the values
// bound as parameters. Table and column names are identifiers fixed in this code.
// Thread rule: one connection per thread, as SQLite wants; the functions keep no state.

#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "veltra/config.hpp"
#include "veltra/environment.hpp"
#include "veltra/value.hpp"
#include "veltra_pro/export.hpp"

namespace SQLite {
class Database;
}

namespace veltra_pro {

// One statement: SQL text with ? placeholders and the values bound to them, in order.
struct SqlStatement {
  std::string sql;
  std::vector<veltra::Value> params;
};

// The statement builder for the SQLite dialect. Names must be plain identifiers
// (letters, digits, underscore; veltra::ValueError otherwise) and are quoted; values
// never enter the SQL text.
class VELTRA_PRO_API SqliteStatementBuilder {
 public:
  using Columns = std::vector<std::pair<std::string_view, veltra::Value>>;

  // INSERT INTO "table" ("a", "b") VALUES (?, ?)
  SqlStatement insert(std::string_view table, const Columns& columns) const;
  // UPDATE "table" SET "a" = ? WHERE "key" = ?
  SqlStatement update(std::string_view table, const Columns& set, std::string_view key,
                      const veltra::Value& key_value) const;
  // Prepares the statement, binds its values and runs it; returns the rows changed.
  // SQLite's errors come as SQLite::Exception.
  int execute(SQLite::Database& conn, const SqlStatement& statement) const;
};

// The clock of last_modified; empty means the system clock.
using SystemClock = std::function<std::chrono::system_clock::time_point()>;

inline constexpr const char* algorithm_name = "外部回测";
inline constexpr std::chrono::milliseconds busy_timeout{5000};

// Opens (creating when missing) the database file at sqlite_path, made absolute against
// the current directory, after creating its directory with all missing parents. Waits up
// to 5 s on a lock. veltra::Error naming the path when the directory cannot be created or
// the file is not an SQLite database.
VELTRA_PRO_API std::unique_ptr<SQLite::Database> open_results_db(const std::string& sqlite_path);

// The ids of the two rows of a recorded run.
struct RecordedRun {
  std::int64_t algorithm_id = 0;
  std::int64_t backtest_id = 0;
};

// "stock_future", "stock" or "future", from the two starting cash values.
VELTRA_PRO_API std::string choose_securities(const veltra::Value& stock_cash,
                                             const veltra::Value& future_cash);

// The thirteen members of the settings text, from the host configuration.
VELTRA_PRO_API std::vector<std::pair<std::string, veltra::Value>> run_settings(
    const veltra::ConfigTable& config);

// A time as "%Y-%m-%d %H:%M:%S" in Asia/Shanghai, through the system tz database.
VELTRA_PRO_API std::string shanghai_time_text(std::chrono::system_clock::time_point t);

// True when the bytes are well-formed UTF-8 (no overlong forms, surrogates or code
// points above U+10FFFF).
VELTRA_PRO_API bool is_valid_utf8(std::string_view bytes);

// The whole file, byte for byte; veltra::Error naming the file when it cannot be read,
// veltra::ValueError naming it when it is not UTF-8.
VELTRA_PRO_API std::string read_strategy_source(const std::filesystem::path& path);

// Records the run: reads and checks the strategy file of config.base.strategy_file, builds
// the settings, then in one BEGIN IMMEDIATE transaction inserts the `algorithms` and the
// `backtests` row and commits. Nothing is committed when any step fails.
VELTRA_PRO_API RecordedRun record_run(SQLite::Database& conn, const SqliteStatementBuilder& sql,
                                      const veltra::Environment& env, const veltra::Value& comment,
                                      const std::string& identity, const SystemClock& clock = {});

// Sets `exception` of the backtests row with that id to the exception's text, commits.
// No row with that id: nothing changes and nothing fails.
VELTRA_PRO_API void store_exception(SQLite::Database& conn, const SqliteStatementBuilder& sql,
                                    const veltra::Value& backtest_id,
                                    const std::exception_ptr& exception);

}  // namespace veltra_pro
