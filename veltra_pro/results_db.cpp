/*
 * Writes a strategy run into a local SQLite database and can later attach a failure text to it.
 * Statements are first built as SQL text plus a parameter list, then prepared, bound and run in
 * one place. Recording reads the strategy source, turns the host configuration into an ordered
 * settings list, encodes that as JSON, and inserts an algorithm row followed by a backtest row
 * that carries the first row's id. SQLite's exceptions leave the opening, recording and storing
 * functions as veltra::Error naming the database file. The connection belongs to the caller and is
 * passed into each call.
 */
#include "veltra_pro/results_db.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Exception.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "veltra/errors.hpp"
#include "veltra/time.hpp"
#include "veltra_feed/utf8.hpp"
#include "veltra_pro/poster/wire.hpp"

namespace veltra_pro {
namespace fs = std::filesystem;
using veltra::Value;

namespace {

// Compares explicit ASCII ranges, so the locale has no say. A digit is refused in first place:
// "a1" passes, "1a" and the empty name do not.
bool is_identifier(std::string_view name) {
  if (name.empty()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!(letter || (digit && i > 0))) return false;
  }
  return true;
}

// A name that passes the check cannot contain a double quote, which is why the quotes put around
// it need no escaping. The check comes before the first append, so a refused name never reaches
// the SQL text.
void append_identifier(std::string& sql, std::string_view name) {
  if (!is_identifier(name))
    throw veltra::ValueError(fmt::format("'{}' is not a plain SQL identifier", name));
  sql += '"';
  sql += name;
  sql += '"';
}

// The index counts from 1, as SQLite numbers its parameters.
void bind_value(SQLite::Statement& st, int index, const Value& v) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // bind() without a value binds NULL. SQLite has no boolean type, so true and false are
        // stored as the integers 1 and 0.
        if constexpr (std::is_same_v<T, veltra::Null>)
          st.bind(index);
        else if constexpr (std::is_same_v<T, bool>)
          st.bind(index, static_cast<std::int32_t>(x ? 1 : 0));
        else
          st.bind(index, x);  // an integer, a real, or a text (copied by SQLite)
      },
      v);
}

// A number compared with 0 as the host's values compare: true is 1, a text or any other
// non-number differs from 0.
bool differs_from_zero(const Value& v) {
  if (auto i = std::get_if<std::int64_t>(&v)) return *i != 0;
  // -0.0 counts as zero. NaN is unequal to everything, so it counts as different from zero.
  if (auto d = std::get_if<double>(&v)) return !(*d == 0.0);
  if (auto b = std::get_if<bool>(&v)) return *b;
  return true;
}

// A path the configuration lacks gives the null Value, so the settings text shows null for it and
// the run is still recorded.
Value leaf(const veltra::ConfigTable& config, std::string_view path) {
  const veltra::ConfigValue* v = config.find(path);
  return v ? veltra::to_value(*v) : Value{};
}

// The entry of config.base.accounts, or 0 when the mapping has none.
Value starting_cash(const veltra::ConfigTable& config, std::string_view account) {
  // A missing accounts table and a missing account are treated alike. The 0 is spelled as a 64-bit
  // integer so the Value holds its integer alternative, which differs_from_zero reads as no cash.
  const veltra::ConfigTable* accounts = config.find_table("base.accounts");
  if (accounts == nullptr || !accounts->given(account)) return std::int64_t{0};
  return veltra::to_value(accounts->at(account));
}

// SQLite's message, with what to do about it where we know.
std::string sqlite_failure(const SQLite::Exception& e, const std::string& file = {}) {
  std::string text = e.what();
  // The low byte of an SQLite result code is its primary code, so extended forms match too:
  // SQLITE_BUSY_SNAPSHOT is 517, and 517 & 0xff is 5, SQLITE_BUSY. The message's seconds come from
  // busy_timeout, 5000 / 1000 = 5.
  if ((e.getErrorCode() & 0xff) == SQLITE_BUSY)
    text += fmt::format(" (another connection held the lock for more than {} s)",
                        busy_timeout.count() / 1000);
  else if (text.rfind("no such table", 0) == 0)
    text += fmt::format(
        " (the plug-in never creates tables: create them once with `sqlite3 {} < "
        "schema/results.sql`, from the source tree or share/veltra-pro/ of an installed one)",
        file.empty() ? std::string("FILE") : file);
  return text;
}

}  // namespace

// One loop writes the column names, the placeholders and the parameters, which keeps the nth ?
// matched to the nth column. The column list must not be empty, since SQLite's grammar has no
// empty one.
SqlStatement SqliteStatementBuilder::insert(std::string_view table, const Columns& columns) const {
  SqlStatement st;
  st.sql = "INSERT INTO ";
  append_identifier(st.sql, table);
  st.sql += " (";
  std::string placeholders;
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i > 0) {
      st.sql += ", ";
      placeholders += ", ";
    }
    append_identifier(st.sql, columns[i].first);
    placeholders += '?';
    st.params.push_back(columns[i].second);
  }
  st.sql += ") VALUES (" + placeholders + ")";
  return st;
}

// Parameters are pushed in the order their placeholders appear in the text, so the key's value
// goes last, after all the SET values. Setting one column gives two parameters: the new value,
// then the key's value.
SqlStatement SqliteStatementBuilder::update(std::string_view table, const Columns& set,
                                            std::string_view key, const Value& key_value) const {
  SqlStatement st;
  st.sql = "UPDATE ";
  append_identifier(st.sql, table);
  st.sql += " SET ";
  for (std::size_t i = 0; i < set.size(); ++i) {
    if (i > 0) st.sql += ", ";
    append_identifier(st.sql, set[i].first);
    st.sql += " = ?";
    st.params.push_back(set[i].second);
  }
  st.sql += " WHERE ";
  append_identifier(st.sql, key);
  st.sql += " = ?";
  st.params.push_back(key_value);
  return st;
}

int SqliteStatementBuilder::execute(SQLite::Database& conn, const SqlStatement& statement) const {
  SQLite::Statement st(conn, statement.sql);
  // SQLite treats an unbound parameter as NULL without complaint, so a short list would store
  // wrong data silently. Comparing the counts before binding turns that into an error.
  if (st.getBindParameterCount() != static_cast<int>(statement.params.size()))
    throw veltra::ValueError(fmt::format("statement '{}' has {} placeholders for {} values",
                                         statement.sql, st.getBindParameterCount(),
                                         statement.params.size()));
  // Shifts the vector's positions 0, 1, 2 to SQLite's parameters 1, 2, 3.
  for (std::size_t i = 0; i < statement.params.size(); ++i)
    bind_value(st, static_cast<int>(i + 1), statement.params[i]);
  return st.exec();
}

std::unique_ptr<SQLite::Database> open_results_db(const std::string& sqlite_path) {
  if (sqlite_path.empty())
    throw veltra::ConfigError("sqlite_path of the package configuration is empty");
  std::error_code ec;
  // Resolved against the current directory before anything is created. With /work as that
  // directory, "out/r.db" becomes /work/out/r.db and its directory /work/out. The error messages
  // further down show this full path.
  const fs::path path = fs::absolute(sqlite_path, ec);
  if (ec)
    throw veltra::Error(
        fmt::format("cannot resolve the results database path {}: {}", sqlite_path, ec.message()));
  // A path without a directory part lies in the current directory, which exists.
  const fs::path dir = path.parent_path();
  // A directory that already exists is no error here. The return value only tells whether
  // something was created, so ec is what gets tested.
  fs::create_directories(dir, ec);
  if (ec)
    throw veltra::Error(fmt::format("cannot create the directory {} of the results database: {}",
                                    dir.string(), ec.message()));
  try {
    auto conn = std::make_unique<SQLite::Database>(path.string(),
                                                   SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE,
                                                   static_cast<int>(busy_timeout.count()));
    // Reads the header now, so a file that is not a database fails here, not mid-run.
    conn->exec("PRAGMA schema_version");
    return conn;
  } catch (const SQLite::Exception& e) {
    throw veltra::Error(
        fmt::format("cannot open the results database {}: {}", path.string(), sqlite_failure(e)));
  }
}

// With both values zero the answer is "future", as the last return also covers that case. Stock
// cash 100000 with future cash 0 gives "stock"; two non-zero values give "stock_future".
std::string choose_securities(const Value& stock_cash, const Value& future_cash) {
  const bool stock = differs_from_zero(stock_cash);
  const bool future = differs_from_zero(future_cash);
  if (stock && future) return "stock_future";
  if (stock) return "stock";
  return "future";
}

// The order matters twice: it is the order of members in the JSON text, and record_run takes the
// last member as the securities, so that entry must stay at the end. The securities are worked out
// before the cash values are moved into the list.
std::vector<std::pair<std::string, Value>> run_settings(const veltra::ConfigTable& config) {
  Value stock_cash = starting_cash(config, "STOCK");
  Value future_cash = starting_cash(config, "FUTURE");
  std::string securities = choose_securities(stock_cash, future_cash);
  return {
      {"start_date", veltra::to_text(config.get_date("base.start_date"))},
      {"end_date", veltra::to_text(config.get_date("base.end_date"))},
      {"stock_starting_cash", std::move(stock_cash)},
      {"future_starting_cash", std::move(future_cash)},
      {"frequency", leaf(config, "base.frequency")},
      {"benchmark", leaf(config, "base.benchmark")},
      {"commission_multiplier", leaf(config, "mod.sys_simulation.commission_multiplier")},
      {"margin_multiplier", leaf(config, "base.margin_multiplier")},
      {"matching_type", leaf(config, "mod.sys_simulation.matching_type")},
      {"slippage", leaf(config, "mod.sys_simulation.slippage")},
      {"enable_profiler", leaf(config, "extra.enable_profiler")},
      {"enable_short_stock", leaf(config, "mod.sys_risk.validate_position")},
      {"securities", std::move(securities)},
  };
}

std::string shanghai_time_text(std::chrono::system_clock::time_point t) {
  const date::time_zone* zone = nullptr;
  try {
    zone = date::locate_zone("Asia/Shanghai");
  } catch (const std::exception& e) {
    throw veltra::Error(
        fmt::format("the time zone Asia/Shanghai is not in the system tz database (is tzdata "
                    "installed?): {}",
                    e.what()));
  }
  // Rounding down to whole seconds also keeps fractions out of the text, as %S would print them
  // for a finer time. 16:30:05.7 UTC on 1 January 2024 becomes "2024-01-02 00:30:05", eight hours
  // ahead.
  const auto local = zone->to_local(std::chrono::floor<std::chrono::seconds>(t));
  return date::format("%Y-%m-%d %H:%M:%S", local);
}

// The policy for stored text: refuse what is not UTF-8 (veltra_feed/utf8.hpp says why).
bool is_valid_utf8(std::string_view s) { return veltra_feed::utf8::is_valid(s); }

std::string read_strategy_source(const fs::path& path) {
  // The error number is passed in by the caller straight from errno, before the formatting calls
  // can change it.
  const auto failure = [&](int error) {
    return veltra::Error(
        fmt::format("cannot read the strategy file {}: {}", path.string(), std::strerror(error)));
  };
  // Closes the file on every way out, including the throws below.
  struct Descriptor {
    int fd;
    ~Descriptor() {
      if (fd >= 0) ::close(fd);
    }
  } const file{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (file.fd < 0) throw failure(errno);
  std::string code;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
    // A signal arrived before any byte was read; nothing is lost, so the read is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw failure(errno);  // EISDIR for a directory
    if (n == 0) break;
    code.append(buffer, static_cast<std::size_t>(n));
  }
  // Checked on the whole text and not per chunk, because a multi-byte character may be split
  // across two reads of the buffer.
  if (!is_valid_utf8(code))
    throw veltra::ValueError(
        fmt::format("the strategy file {} is not valid UTF-8 text", path.string()));
  return code;
}

RecordedRun record_run(SQLite::Database& conn, const SqliteStatementBuilder& sql,
                       const veltra::Environment& env, const Value& comment,
                       const std::string& identity, const SystemClock& clock) {
  // Everything that can fail without the database comes first: no transaction is open
  // when the file or the settings are at fault.
  const std::string code = read_strategy_source(env.config.get_string("base.strategy_file"));
  const auto settings = run_settings(env.config);
  // The securities entry, which run_settings puts last.
  const Value securities = settings.back().second;
  const std::string settings_text = wire::encode_object(settings);
  const std::string last_modified =
      shanghai_time_text(clock ? clock() : std::chrono::system_clock::now());

  RecordedRun run;
  // IMMEDIATE takes the write lock at the start, so any wait for another writer happens before the
  // first insert. Only SQLite's exceptions are reworded below; others pass through unchanged, and
  // the transaction is rolled back for them as well.
  try {
    // Destroyed without commit() on any failure: rolled back, nothing half-done.
    SQLite::Transaction transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
    sql.execute(conn, sql.insert("algorithms", {{"name", std::string(algorithm_name)},
                                                {"securities", securities},
                                                {"code", code},
                                                {"config", settings_text},
                                                {"last_modified", last_modified}}));
    // Must be read before the next insert: SQLite keeps only the connection's latest row id, and
    // the backtests row needs this one as its algorithm_id.
    run.algorithm_id = conn.getLastInsertRowid();
    sql.execute(conn, sql.insert("backtests", {{"algorithm_id", run.algorithm_id},
                                               {"config", settings_text},
                                               {"state", std::string("executing")},
                                               {"comment", comment},
                                               {"time_spent", std::int64_t{0}},
                                               {"uuid", identity},
                                               {"code", code}}));
    run.backtest_id = conn.getLastInsertRowid();
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    throw veltra::Error(fmt::format("results database {}: recording the run failed: {}",
                                    conn.getFilename(), sqlite_failure(e, conn.getFilename())));
  }
  return run;
}

// The exception's text is made before the transaction starts, so the write lock is held just for
// the update. An empty exception pointer is refused before the database is touched.
void store_exception(SQLite::Database& conn, const SqliteStatementBuilder& sql,
                     const Value& backtest_id, const std::exception_ptr& exception) {
  if (!exception) throw veltra::ValueError("store_exception: no exception to store");
  const std::string text = veltra::exception_text(exception);
  try {
    SQLite::Transaction transaction(conn, SQLite::TransactionBehavior::IMMEDIATE);
    sql.execute(conn, sql.update("backtests", {{"exception", text}}, "id", backtest_id));
    transaction.commit();
  } catch (const SQLite::Exception& e) {
    throw veltra::Error(fmt::format(
        "results database {}: storing the exception of backtest {} failed: {}", conn.getFilename(),
        veltra::to_display(backtest_id), sqlite_failure(e, conn.getFilename())));
  }
}

}  // namespace veltra_pro
