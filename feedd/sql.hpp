#pragma once
// The SQL layer of veltra-feedd's SQLite store: one connection type, one statement type
// whose every bind and step is checked, one value type, and the two rules every query of a
// run shares (which rows a run id matches, and where the run's rows lie in a kind's table).
//
// Every failure is a StoreError naming the file, the statement and SQLite's reason.
//
// Thread rule: a Connection and its Statements are used by one thread at a time (the
// store's locks see to it); nothing here is shared.

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace veltra_feedd {

// A failure of the database, with the file and what failed.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

namespace sql {

class Statement;

// An SQLite connection. read_only: SQLITE_OPEN_READONLY (never creates the file).
class Connection {
 public:
  enum class Mode { read_write_create, read_write, read_only };
  Connection(const std::string& path, Mode mode, int busy_timeout_ms = 5000);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  sqlite3* handle() const { return _db.get(); }
  const std::string& path() const { return _path; }
  // Runs statements without results; throws naming `sql`.
  void exec(std::string_view sql);
  // A statement prepared once per connection and kept, for one asked again and again (once
  // per run of a list); reset with its bindings cleared when the handle goes, so that it
  // holds no read snapshot. One handle of a text at a time.
  class Cached;
  Cached cached(const std::string& sql);
  // A StoreError "database FILE: what: SQLite's last message".
  [[noreturn]] void fail(std::string_view what) const;

 private:
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::string _path;
  std::unique_ptr<sqlite3, Closer> _db;
  std::map<std::string, std::unique_ptr<Statement>, std::less<>> _cached;
};

// A value of any SQLite type, ordered as SQLite orders them (NULL, numbers, text, blob).
struct Value {
  enum class Type { null, integer, real, text, blob };
  Type type = Type::null;
  std::int64_t i = 0;
  double d = 0;
  std::string s;  // text or blob bytes

  static Value of(std::int64_t v) { return {Type::integer, v, 0, {}}; }
  static Value of_text(std::string v) { return {Type::text, 0, 0, std::move(v)}; }
  bool is_null() const { return type == Type::null; }
  // As a user writes it in a URL: "17", "1.5", the text; "null".
  std::string text() const;
  // Numbers as double (non-finite reals: none).
  std::optional<double> number() const;
  friend bool operator<(const Value& a, const Value& b);
  friend bool operator==(const Value& a, const Value& b);
};

// A prepared statement. Binds are 1-based and checked; texts bound with bind_view must
// outlive the next step (reset() drops them).
class Statement {
 public:
  // `persistent`: kept for the connection's life (SQLITE_PREPARE_PERSISTENT).
  Statement(Connection& db, std::string_view sql, bool persistent = false);
  ~Statement();
  Statement(Statement&&) noexcept;
  Statement& operator=(Statement&&) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t v);
  Statement& bind(int index, double v);
  Statement& bind_null(int index);
  // For a statement run with kept bindings (execute_keeping_bindings): from now on it
  // notes which parameters hold a value, so that bind_null_once() can skip the NULLs that
  // are bound already. Called before the first bind.
  void track_values();
  // A NULL, bound only when the parameter holds a value (always, on a statement that does
  // not track its values). Inline: most cells of some kinds are NULL.
  Statement& bind_null_once(int index) {
    // An index out of range is not skipped: bind_null names it.
    const auto i = static_cast<std::size_t>(index);
    if (index > 0 && i < _valued.size() && !_valued[i]) return *this;
    return bind_null(index);
  }
  Statement& bind_text(int index, std::string_view v);  // copied
  Statement& bind_view(int index, std::string_view v);  // not copied
  Statement& bind(int index, const Value& v);           // copied

  // One step: true on a row, false when done; throws on an error.
  bool step();
  // Steps a statement that returns no row (or whose rows do not matter) to its end.
  void run();
  // Ready to run again, bindings cleared.
  void reset();
  // run(), then reset() (also when the step fails): for a statement used again and again.
  void execute();
  // run(), then a reset that keeps the bindings (also when the step fails), for a statement
  // whose parameters are all bound again before each run: no pass over every parameter.
  // Texts bound with bind_view stay pointed to: the caller clears the bindings before
  // what they point into goes (KeptBindings).
  void execute_keeping_bindings();
  // Every parameter NULL again.
  void clear_bindings() noexcept;

  int columns() const;
  bool is_null(int col) const;
  std::int64_t int64(int col) const;
  double real(int col) const;
  std::string_view text(int col) const;  // valid until the next step
  Value value(int col) const;

  sqlite3_stmt* handle() const { return _st; }
  // The plan SQLite chooses for the statement (EXPLAIN QUERY PLAN), one step a line.
  std::string plan() const;

 private:
  void check_bind(int rc, int index);
  void note_value(int index) {
    if (!_valued.empty()) _valued[static_cast<std::size_t>(index)] = 1;
  }
  Connection* _db;
  sqlite3_stmt* _st = nullptr;
  std::vector<char> _valued;  // per parameter from 1, when tracked: holds a value
};

// Clears the bindings of the statements it was given when it ends (also on an exception),
// so that a statement run with execute_keeping_bindings() holds no view into data that is
// gone once the scope that bound them ends.
class KeptBindings {
 public:
  KeptBindings() = default;
  ~KeptBindings() {
    for (auto* st : _kept) st->clear_bindings();
  }
  KeptBindings(const KeptBindings&) = delete;
  KeptBindings& operator=(const KeptBindings&) = delete;
  // Before the statement's first run with kept bindings; each statement once.
  void keep(Statement& st) {
    if (std::find(_kept.begin(), _kept.end(), &st) == _kept.end()) _kept.push_back(&st);
  }

 private:
  std::vector<Statement*> _kept;
};

class Connection::Cached {
 public:
  explicit Cached(Statement& st) : _st(&st) {}
  ~Cached();
  Cached(const Cached&) = delete;
  Cached& operator=(const Cached&) = delete;
  Statement& operator*() const { return *_st; }
  Statement* operator->() const { return _st; }

 private:
  Statement* _st;
};

// A read transaction: every statement run while it lives sees the same posts. Its BEGIN is
// checked; COMMIT ends it (a read cannot lose anything when that fails).
class ReadTransaction {
 public:
  explicit ReadTransaction(Connection& db);
  ~ReadTransaction();
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;

 private:
  Connection& _db;
};

// A writing transaction: BEGIN IMMEDIATE (a deferred one that reads first could fail at
// once with SQLITE_BUSY, ignoring the busy timeout); rolled back unless committed.
class WriteTransaction {
 public:
  explicit WriteTransaction(Connection& db);
  ~WriteTransaction();
  WriteTransaction(const WriteTransaction&) = delete;
  WriteTransaction& operator=(const WriteTransaction&) = delete;
  void commit();

 private:
  Connection& _db;
  bool _open = true;
};

// A run id from a URL: a backtest id that reads as an integer (its decimal text exactly)
// also matches the integer, since a run's ids are stored as posted (17 or "17").
struct RunIdMatch {
  std::string text;
  std::optional<std::int64_t> as_integer;

  explicit RunIdMatch(std::string_view id);
  // The clause "COLUMN IN (?a, ?b)" for parameters `first` and first + 1; bind() fills them.
  static std::string clause(std::string_view column, int first);
  void bind(Statement& st, int first) const;
};

// Where a run's rows of one kind lie: the span of row ids from the runs table. Reads of one
// run walk this range of the table's own b-tree, whatever other runs the table holds.
struct RowRange {
  std::int64_t first = 1, last = 0;  // empty when last < first
  bool empty() const { return last < first; }
  // "id BETWEEN first AND last" (a literal range: an empty one selects nothing).
  std::string clause() const;
};

// A name quoted for SQL ("name"); names come from the kinds table, never from a request.
std::string quoted(std::string_view name);

}  // namespace sql
}  // namespace veltra_feedd
