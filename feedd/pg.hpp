#pragma once
// A small RAII layer over libpq for the PostgreSQL store: one connection type, one result
// type, COPY FROM STDIN, and the text forms of values. libpq stays out of every other
// header (PGconn and PGresult are only declared here).
//
// Every failure is a pg::Error naming the server (host, port and database, never the
// password), what was run and PostgreSQL's reason; lost() tells a broken connection (the
// server away, a network fault) from a refused statement.
//
// Thread rule: a Connection and its Results are used by one thread at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

struct pg_conn;
struct pg_result;

namespace veltra_feedd::pg {

class Error : public std::runtime_error {
 public:
  Error(const std::string& what, bool lost) : std::runtime_error(what), _lost(lost) {}
  // The connection is gone (or never came up): the same work may succeed on a new one.
  bool lost() const { return _lost; }

 private:
  bool _lost;
};

// Checks a libpq connection string (URI or keyword=value form) without connecting and
// returns the server it names, "host:port/database" with libpq's defaults for what it
// leaves out. Throws Error (not lost) naming what is malformed.
std::string describe_target(const std::string& conninfo);

class Result {
 public:
  Result() = default;
  explicit Result(pg_result* r);
  int rows() const;
  int columns() const;
  bool is_null(int row, int col) const;
  std::string_view text(int row, int col) const;  // valid while the Result lives
  std::int64_t int64(int row, int col) const;     // throws Error on a non-integer
  // The text or none for NULL.
  std::optional<std::string> optional_text(int row, int col) const;

 private:
  struct Clear {
    void operator()(pg_result* r) const;
  };
  std::unique_ptr<pg_result, Clear> _r;
};

class Connection {
 public:
  // Connects; throws Error naming the server: lost when it cannot be reached (down,
  // starting, shutting down, no route), not lost when it answers and refuses (a wrong
  // password, a role or database it does not have).
  explicit Connection(const std::string& conninfo);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // "PostgreSQL HOST:PORT/DB", for messages.
  const std::string& name() const { return _name; }
  pg_conn* handle() const { return _conn.get(); }
  // Whether the connection is still up as far as libpq knows.
  bool ok() const;

  // Runs one or more statements; the last one's rows. Throws Error naming `sql`.
  Result exec(std::string_view sql);
  // One statement with text parameters ($1, $2, ...; none for NULL).
  Result exec(std::string_view sql, const std::vector<std::optional<std::string>>& params);
  // Runs `copy_sql` (COPY ... FROM STDIN) and sends `data` in the statement's format.
  // Returns the number of rows copied.
  std::int64_t copy_in(std::string_view copy_sql, std::string_view data);

 private:
  [[noreturn]] void fail(std::string_view what) const;
  Result check(pg_result* r, std::string_view what) const;

  struct Finish {
    void operator()(pg_conn* c) const;
  };
  std::unique_ptr<pg_conn, Finish> _conn;
  std::string _name;
};

// COPY's text format: appends one field (tab between fields and newline at the row's end
// are the caller's). Escapes backslash, tab, newline and carriage return.
void append_copy_text(std::string& out, std::string_view text);
// A text as an SQL literal '...' (standard_conforming_strings on, which PostgreSQL has
// been by default since 9.1 and the store sets).
std::string literal(std::string_view text);

}  // namespace veltra_feedd::pg
