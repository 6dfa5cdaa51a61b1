/*
 * Wraps SQLite's C calls so that a failed open, prepare, bind or step becomes a StoreError with
 * the file's path and SQLite's reason. A Connection owns the database handle and a map of
 * statements prepared on first use; a Statement goes through bind, step, column reads and reset.
 * Value carries a column out of a row and back into a bind with its SQLite type kept. The
 * transaction classes tie BEGIN and its end to a scope, while RunIdMatch and RowRange build the
 * conditions that select a run's rows.
 */
#include "feedd/sql.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <system_error>
#include <tuple>

namespace veltra_feedd::sql {

void Connection::Closer::operator()(sqlite3* db) const { sqlite3_close(db); }

Connection::Connection(const std::string& path, Mode mode, int busy_timeout_ms) : _path(path) {
  // No mutex inside SQLite: each connection is used under its owner's lock.
  int flags = SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case Mode::read_write_create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case Mode::read_write: flags |= SQLITE_OPEN_READWRITE; break;
    case Mode::read_only: flags |= SQLITE_OPEN_READONLY; break;
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  // Taken over before the check: SQLite hands out a handle even for most failed opens, and the
  // throw below must close it.
  _db.reset(db);
  if (rc != SQLITE_OK) {
    throw StoreError(fmt::format("database {}: cannot open it{}: {}", path,
                                 mode == Mode::read_only ? " to read" : "",
                                 db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(db, 1);
  sqlite3_busy_timeout(db, busy_timeout_ms);
}

// Members are destroyed in reverse order, so the cached statements are finalised before the handle
// closes; sqlite3_close refuses a connection that still has statements.
Connection::~Connection() = default;

void Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise. It stops at the
  // first statement that fails; earlier ones keep their effect unless a transaction encloses them.
  const std::string text(sql);
  if (sqlite3_exec(_db.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    fail(text.size() > 200 ? text.substr(0, 200) + "..." : text);
  }
}

Connection::Cached Connection::cached(const std::string& sql) {
  auto& st = _cached[sql];
  // A prepare that throws leaves a null entry in the map, so the next call for this text tries
  // again.
  if (!st) st = std::make_unique<Statement>(*this, sql, true);
  return Cached(*st);
}

Connection::Cached::~Cached() { _st->reset(); }

void Connection::fail(std::string_view what) const {
  // sqlite3_errmsg describes the connection's latest call, so nothing else may use the connection
  // between the failure and this line.
  throw StoreError(fmt::format("database {}: {}: {}", _path, what, sqlite3_errmsg(_db.get())));
}

// ---- Value -------------------------------------------------------------------------------

std::string Value::text() const {
  switch (type) {
    case Type::integer: return fmt::format("{}", i);
    case Type::real: return fmt::format("{}", d);
    case Type::text:
    case Type::blob: return s;
    // This word lets find_runs(), which compares ids as text, match a missing algorithm id.
    default: return "null";
  }
}

std::optional<double> Value::number() const {
  if (type == Type::integer) return static_cast<double>(i);
  if (type == Type::real && std::isfinite(d)) return d;
  return std::nullopt;
}

namespace {

int rank(Value::Type t) {
  switch (t) {
    case Value::Type::null: return 0;
    case Value::Type::integer:
    case Value::Type::real: return 1;
    case Value::Type::text: return 2;
    default: return 3;
  }
}

// -1, 0, 1 in SQLite's order; an integer and a real compare by value.
int compare(const Value& a, const Value& b) {
  const int ra = rank(a.type), rb = rank(b.type);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra == 0) return 0;
  if (ra == 1) {
    // Two integers are compared as such: as doubles, 9007199254740993 and 9007199254740992 would
    // tie.
    if (a.type == Value::Type::integer && b.type == Value::Type::integer) {
      return a.i < b.i ? -1 : a.i > b.i ? 1 : 0;
    }
    const double x = a.type == Value::Type::integer ? static_cast<double>(a.i) : a.d;
    const double y = b.type == Value::Type::integer ? static_cast<double>(b.i) : b.d;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  const int c = a.s.compare(b.s);
  return c < 0 ? -1 : c > 0 ? 1 : 0;
}

}  // namespace

// Neither of 17 and 17.0 is less than the other, so a std::map keyed by Value holds one entry for
// both, although == tells them apart.
bool operator<(const Value& a, const Value& b) { return compare(a, b) < 0; }
// Equal in SQLite's sense (17 and 17.0 are one key) and of the same type, so that a run
// posted with 17 and one posted with "17" stay two runs.
bool operator==(const Value& a, const Value& b) { return a.type == b.type && compare(a, b) == 0; }

// ---- Statement ---------------------------------------------------------------------------

Statement::Statement(Connection& db, std::string_view sql, bool persistent) : _db(&db) {
  const int rc = sqlite3_prepare_v3(db.handle(), sql.data(), static_cast<int>(sql.size()),
                                    persistent ? SQLITE_PREPARE_PERSISTENT : 0, &_st, nullptr);
  if (rc != SQLITE_OK) db.fail(sql);
}

Statement::~Statement() { sqlite3_finalize(_st); }

Statement::Statement(Statement&& o) noexcept
    : _db(o._db), _st(o._st), _valued(std::move(o._valued)) {
  o._st = nullptr;
}

Statement& Statement::operator=(Statement&& o) noexcept {
  if (this != &o) {
    sqlite3_finalize(_st);
    _db = o._db;
    _st = o._st;
    _valued = std::move(o._valued);
    o._st = nullptr;
  }
  return *this;
}

// Anything but SQLITE_OK (an index the statement lacks, a text over SQLite's limit, no
// memory) fails the statement's use with the reason.
void Statement::check_bind(int rc, int index) {
  if (rc != SQLITE_OK) {
    throw StoreError(fmt::format("database {}: binding parameter {} of \"{}\": {}", _db->path(),
                                 index, sqlite3_sql(_st), sqlite3_errstr(rc)));
  }
}

Statement& Statement::bind(int index, std::int64_t v) {
  check_bind(sqlite3_bind_int64(_st, index, v), index);
  // Comes after the check: an index the statement lacks has thrown by now, so it cannot reach past
  // the end of _valued.
  note_value(index);
  return *this;
}

Statement& Statement::bind(int index, double v) {
  check_bind(sqlite3_bind_double(_st, index, v), index);
  note_value(index);
  return *this;
}

Statement& Statement::bind_null(int index) {
  check_bind(sqlite3_bind_null(_st, index), index);
  if (!_valued.empty()) _valued[static_cast<std::size_t>(index)] = 0;
  return *this;
}

void Statement::track_values() {
  // Slot 0 stays unused because parameters count from 1: three parameters take four slots.
  // Starting at 0 is right only while every parameter is still NULL.
  _valued.assign(static_cast<std::size_t>(sqlite3_bind_parameter_count(_st)) + 1, 0);
}

Statement& Statement::bind_text(int index, std::string_view v) {
  check_bind(sqlite3_bind_text64(_st, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
             index);
  note_value(index);
  return *this;
}

Statement& Statement::bind_view(int index, std::string_view v) {
  check_bind(sqlite3_bind_text64(_st, index, v.data(), v.size(), SQLITE_STATIC, SQLITE_UTF8),
             index);
  note_value(index);
  return *this;
}

Statement& Statement::bind(int index, const Value& v) {
  switch (v.type) {
    case Value::Type::integer: return bind(index, v.i);
    case Value::Type::real: return bind(index, v.d);
    case Value::Type::text: return bind_text(index, v.s);
    case Value::Type::blob:
      // A std::string's data() is never null, so an empty blob is bound as an empty blob and not
      // as NULL.
      check_bind(sqlite3_bind_blob64(_st, index, v.s.data(), v.s.size(), SQLITE_TRANSIENT), index);
      note_value(index);
      return *this;
    default: return bind_null(index);
  }
}

bool Statement::step() {
  const int rc = sqlite3_step(_st);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  _db->fail(sqlite3_sql(_st));
}

void Statement::run() {
  while (step()) {
  }
}

void Statement::reset() {
  sqlite3_reset(_st);  // repeats the last step's error, already reported by step()
  // sqlite3_reset keeps the bindings, pointers from bind_view included, so they are dropped
  // separately.
  clear_bindings();
}

void Statement::execute() {
  // A destructor does the reset so that it also happens when run() throws; by then the exception
  // already holds SQLite's message.
  struct Reset {
    Statement& st;
    ~Reset() { st.reset(); }
  } reset{*this};
  run();
}

void Statement::execute_keeping_bindings() {
  struct Reset {
    sqlite3_stmt* st;
    ~Reset() { sqlite3_reset(st); }
  } reset{_st};
  run();
}

void Statement::clear_bindings() noexcept {
  sqlite3_clear_bindings(_st);
  std::fill(_valued.begin(), _valued.end(), 0);
}

int Statement::columns() const { return sqlite3_column_count(_st); }

bool Statement::is_null(int col) const { return sqlite3_column_type(_st, col) == SQLITE_NULL; }

std::int64_t Statement::int64(int col) const { return sqlite3_column_int64(_st, col); }

double Statement::real(int col) const { return sqlite3_column_double(_st, col); }

std::string_view Statement::text(int col) const {
  // The text is fetched before its length: the fetch may convert the value, and
  // sqlite3_column_bytes then counts the converted bytes. NULL gives a null pointer and so an
  // empty view.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(_st, col));
  return p ? std::string_view(p, static_cast<std::size_t>(sqlite3_column_bytes(_st, col)))
           : std::string_view();
}

Value Statement::value(int col) const {
  Value v;
  // The type is asked before any read, because a read may convert the value and leave its reported
  // type undefined.
  switch (sqlite3_column_type(_st, col)) {
    case SQLITE_INTEGER:
      v.type = Value::Type::integer;
      v.i = sqlite3_column_int64(_st, col);
      break;
    case SQLITE_FLOAT:
      v.type = Value::Type::real;
      v.d = sqlite3_column_double(_st, col);
      break;
    case SQLITE_TEXT:
      v.type = Value::Type::text;
      v.s = text(col);
      break;
    case SQLITE_BLOB: {
      v.type = Value::Type::blob;
      const auto* p = static_cast<const char*>(sqlite3_column_blob(_st, col));
      v.s.assign(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(_st, col)));
      break;
    }
    default: break;
  }
  return v;
}

std::string Statement::plan() const {
  Statement q(*_db, std::string("EXPLAIN QUERY PLAN ") + sqlite3_sql(_st));
  for (int k = 1; k <= sqlite3_bind_parameter_count(_st); ++k) q.bind_null(k);
  std::string out;
  while (q.step()) {
    // Column 3 of EXPLAIN QUERY PLAN is the readable detail, after id, parent and an unused
    // column.
    out += q.text(3);
    out += '\n';
  }
  return out;
}

// ---- ReadTransaction ---------------------------------------------------------------------

ReadTransaction::ReadTransaction(Connection& db) : _db(db) {
  // A plain BEGIN is deferred: the snapshot is fixed by the first read after it, not here. If it
  // fails, the constructor throws and the destructor's COMMIT does not run.
  if (sqlite3_exec(db.handle(), "BEGIN", nullptr, nullptr, nullptr) != SQLITE_OK) {
    db.fail("starting a read transaction");
  }
}

ReadTransaction::~ReadTransaction() {
  sqlite3_exec(_db.handle(), "COMMIT", nullptr, nullptr, nullptr);
}

WriteTransaction::WriteTransaction(Connection& db) : _db(db) { db.exec("BEGIN IMMEDIATE"); }

WriteTransaction::~WriteTransaction() {
  // Bypasses exec(), which could throw out of a destructor. An error is ignored, as SQLite may
  // have rolled back by itself already.
  if (_open) sqlite3_exec(_db.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void WriteTransaction::commit() {
  _db.exec("COMMIT");
  // Reached only when COMMIT succeeded; after a failed one _open stays true and the destructor
  // rolls back.
  _open = false;
}

// ---- run rules ---------------------------------------------------------------------------

RunIdMatch::RunIdMatch(std::string_view id) : text(id) {
  std::int64_t v = 0;
  const auto* b = id.data();
  const auto* e = b + id.size();
  const auto r = std::from_chars(b, e, v);
  // Accepts only an id that prints back unchanged. "17" gives 17; "017" parses but prints as "17",
  // "17a" stops before the end, and a number beyond 64 bits sets an error, so these match as text
  // alone.
  if (r.ec == std::errc{} && r.ptr == e && fmt::format("{}", v) == id) as_integer = v;
}

std::string RunIdMatch::clause(std::string_view column, int first) {
  return fmt::format("{} IN (?{}, ?{})", column, first, first + 1);
}

void RunIdMatch::bind(Statement& st, int first) const {
  st.bind_text(first, text);
  if (as_integer) {
    st.bind(first + 1, *as_integer);
  } else {
    // A NULL in an IN list equals nothing, so the clause then selects by the text alone.
    st.bind_null(first + 1);
  }
}

std::string RowRange::clause() const {
  // An empty range still gives valid SQL: first 1 and last 0 become "id BETWEEN 1 AND 0", which no
  // row satisfies.
  return fmt::format("id BETWEEN {} AND {}", first, empty() ? first - 1 : last);
}

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

}  // namespace veltra_feedd::sql
