/*
 * Wraps libpq so that connections and results have an owner and failures surface as exceptions
 * that say what was run and whether the link is gone. Opening a connection first parses the string
 * for a printable server name, then connects, then sets the session formats that later reads and
 * literals rely on. Statements go through one checking step, which takes the raw result and either
 * hands it back owned or throws with the server's reason. Bulk loading drives the COPY exchange by
 * hand: start, send, end, then drain until no result is left.
 */
#include "feedd/pg.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>

#include <algorithm>
#include <charconv>
#include <system_error>

namespace veltra_feedd::pg {
namespace {

std::string trimmed(const char* message) {
  std::string m = message ? message : "";
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  return m.empty() ? "no reason given" : m;
}

// A statement in a message: its start, on one line.
std::string shown(std::string_view sql) {
  std::string s(sql.substr(0, 160));
  std::replace(s.begin(), s.end(), '\n', ' ');
  if (sql.size() > 160) s += "...";
  return s;
}

// SQLSTATE classes that mean the connection, not the statement, failed: 08 (connection
// exception), 57P01-57P03 (the server shutting down or starting).
bool lost_state(const char* state) {
  // An error that libpq raised itself carries no SQLSTATE; check() then judges by the connection
  // status alone.
  if (!state) return false;
  const std::string_view s(state);
  return s.starts_with("08") || s == "57P01" || s == "57P02" || s == "57P03";
}

}  // namespace

std::string describe_target(const std::string& conninfo) {
  char* err = nullptr;
  PQconninfoOption* opts = PQconninfoParse(conninfo.c_str(), &err);
  if (!opts) {
    std::string reason = trimmed(err);
    PQfreemem(err);
    throw Error(fmt::format("--store: not a PostgreSQL connection string: {}", reason), false);
  }
  std::string host, port, db, user;
  for (auto* o = opts; o->keyword; ++o) {
    if (!o->val) continue;
    const std::string_view k(o->keyword);
    // A host name wins over hostaddr whichever comes first; the address only fills in when no name
    // was given.
    if (k == "host" || (k == "hostaddr" && host.empty())) host = o->val;
    if (k == "port") port = o->val;
    if (k == "dbname") db = o->val;
    if (k == "user") user = o->val;
  }
  PQconninfoFree(opts);
  if (host.empty()) host = "local socket";
  if (port.empty()) port = "5432";
  // libpq takes the user name as the database when none is named; with no user either, the message
  // shows a placeholder.
  if (db.empty()) db = user.empty() ? "(user name)" : user;
  return fmt::format("{}:{}/{}", host, port, db);
}

Result::Result(pg_result* r) : _r(r) {}
void Result::Clear::operator()(pg_result* r) const { PQclear(r); }
int Result::rows() const { return _r ? PQntuples(_r.get()) : 0; }
int Result::columns() const { return _r ? PQnfields(_r.get()) : 0; }
bool Result::is_null(int row, int col) const { return PQgetisnull(_r.get(), row, col) != 0; }
// NULL also reads as an empty text here, so only is_null() tells the two apart.
std::string_view Result::text(int row, int col) const {
  return {PQgetvalue(_r.get(), row, col),
          static_cast<std::size_t>(PQgetlength(_r.get(), row, col))};
}
std::int64_t Result::int64(int row, int col) const {
  const auto t = text(row, col);
  std::int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  // The whole text must be one integer: "12a" leaves the pointer at "a", while an empty text (so
  // also a NULL) or a value beyond 64 bits sets the error code.
  if (r.ec != std::errc{} || r.ptr != t.data() + t.size()) {
    throw Error(fmt::format("PostgreSQL answered '{}' where an integer was expected", t), false);
  }
  return v;
}
std::optional<std::string> Result::optional_text(int row, int col) const {
  if (is_null(row, col)) return std::nullopt;
  return std::string(text(row, col));
}

void Connection::Finish::operator()(pg_conn* c) const { PQfinish(c); }

Connection::Connection(const std::string& conninfo) {
  // Set before connecting, since the errors below use it; a malformed string throws here, before
  // any connection is tried.
  _name = "PostgreSQL " + describe_target(conninfo);
  // Our defaults first: what the connection string itself says wins (expand_dbname).
  const char* keys[] = {"connect_timeout", "application_name", "dbname", nullptr};
  const char* values[] = {"5", "veltra-feedd", conninfo.c_str(), nullptr};
  // _conn owns the handle even when connecting failed, so the throws below still release it.
  _conn.reset(PQconnectdbParams(keys, values, 1));
  if (!_conn) throw Error(_name + ": cannot connect: out of memory", true);
  if (PQstatus(_conn.get()) != CONNECTION_OK) {
    // A server that answers and refuses (a wrong password, an unknown role or database) is
    // not away: the same try would fail again. libpq's ping tells the two apart without
    // reading its messages, which may be translated.
    const bool answers = PQpingParams(keys, values, 1) == PQPING_OK;
    throw Error(fmt::format("{}: {}: {}", _name,
                            answers ? "the server refused the connection" : "cannot connect",
                            trimmed(PQerrorMessage(_conn.get()))),
                !answers);
  }
  // Notices ("table does not exist, skipping") are not for the server's standard error.
  PQsetNoticeProcessor(
      _conn.get(), [](void*, const char*) {}, nullptr);
  // Rows are written and read in these forms whatever the server's defaults.
  exec(
      "SET standard_conforming_strings = on; SET client_encoding = 'UTF8'; "
      "SET extra_float_digits = 3; SET DateStyle = 'ISO'; SET TimeZone = 'UTC'");
}

Connection::~Connection() = default;

bool Connection::ok() const { return PQstatus(_conn.get()) == CONNECTION_OK; }

void Connection::fail(std::string_view what) const {
  throw Error(fmt::format("{}: {}: {}", _name, what, trimmed(PQerrorMessage(_conn.get()))), !ok());
}

// Owning the result from the start frees it on the throwing paths too; its state and message are
// read while it is still alive.
Result Connection::check(pg_result* raw, std::string_view what) const {
  Result r(raw);
  if (!raw) fail(what);
  const auto status = PQresultStatus(raw);
  if (status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) return r;
  const char* state = PQresultErrorField(raw, PG_DIAG_SQLSTATE);
  throw Error(fmt::format("{}: {}: {}", _name, what, trimmed(PQresultErrorMessage(raw))),
              !ok() || lost_state(state));
}

Result Connection::exec(std::string_view sql) {
  const std::string s(sql);
  return check(PQexec(_conn.get(), s.c_str()), shown(sql));
}

Result Connection::exec(std::string_view sql,
                        const std::vector<std::optional<std::string>>& params) {
  const std::string s(sql);
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const auto& p : params) values.push_back(p ? p->c_str() : nullptr);
  // The null type list lets the server infer each parameter's type, and the final 0 asks for
  // results as text, which the readers in Result expect.
  return check(PQexecParams(_conn.get(), s.c_str(), static_cast<int>(values.size()), nullptr,
                            values.data(), nullptr, nullptr, 0),
               shown(sql));
}

std::int64_t Connection::copy_in(std::string_view copy_sql, std::string_view data) {
  const std::string s(copy_sql);
  const auto what = shown(copy_sql);
  {
    pg_result* start = PQexec(_conn.get(), s.c_str());
    if (PQresultStatus(start) != PGRES_COPY_IN) {
      check(start, what);  // throws: the statement failed
      throw Error(fmt::format("{}: {}: not a COPY FROM STDIN", _name, what), false);
    }
    PQclear(start);
  }
  // In pieces: PQputCopyData takes an int length.
  constexpr std::size_t piece = std::size_t{1} << 20;
  for (std::size_t at = 0; at < data.size(); at += piece) {
    // 2.5 MiB goes out as pieces of 1, 1 and 0.5 MiB; empty data sends none, and the COPY simply
    // ends.
    const auto n = std::min(piece, data.size() - at);
    if (PQputCopyData(_conn.get(), data.data() + at, static_cast<int>(n)) != 1) fail(what);
  }
  if (PQputCopyEnd(_conn.get(), nullptr) != 1) fail(what);
  std::int64_t rows = 0;
  pg_result* failed = nullptr;
  // The connection takes no new command until PQgetResult has returned null, so a failure is kept
  // aside instead of thrown at once.
  while (pg_result* r = PQgetResult(_conn.get())) {
    if (PQresultStatus(r) == PGRES_COMMAND_OK) {
      const char* n = PQcmdTuples(r);
      std::from_chars(n, n + std::char_traits<char>::length(n), rows);
      PQclear(r);
    } else if (!failed) {
      failed = r;  // the first failure; the loop drains the rest
    } else {
      PQclear(r);
    }
  }
  if (failed) check(failed, what);  // takes the result and throws
  return rows;
}

// Stretches without special characters are appended whole: for a, tab, b it adds "a", then a
// backslash and "t", then "b". A text of backslash and N gains a second backslash, so COPY does
// not read it as NULL.
void append_copy_text(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    const char* esc = c == '\\'   ? "\\\\"
                      : c == '\t' ? "\\t"
                      : c == '\n' ? "\\n"
                      : c == '\r' ? "\\r"
                                  : nullptr;
    if (!esc) continue;
    out.append(text.substr(from, i - from));
    out += esc;
    from = i + 1;
  }
  out.append(text.substr(from));
}

// O'Brien becomes 'O''Brien'. Backslashes pass through unchanged, which is why the constructor's
// first SET matters here.
std::string literal(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += '\'';
    out += c;
  }
  out += '\'';
  return out;
}

}  // namespace veltra_feedd::pg
