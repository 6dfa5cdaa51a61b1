#include "feedd/store.hpp"

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <SQLiteCpp/Transaction.h>
#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <ctime>
#include <map>
#include <tuple>
#include <vector>

#include "feedd/kinds.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string quoted(std::string_view name) { return fmt::format("\"{}\"", name); }

// A column value of any SQLite type, ordered as SQLite orders them (NULL, numbers, text).
struct SqlValue {
  int type = SQLITE_NULL;
  std::int64_t i = 0;
  double d = 0;
  std::string s;

  static SqlValue read(sqlite3_stmt* st, int col) {
    SqlValue v;
    v.type = sqlite3_column_type(st, col);
    if (v.type == SQLITE_INTEGER) {
      v.i = sqlite3_column_int64(st, col);
    } else if (v.type == SQLITE_FLOAT) {
      v.d = sqlite3_column_double(st, col);
    } else if (v.type == SQLITE_TEXT) {
      v.s.assign(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
                 static_cast<std::size_t>(sqlite3_column_bytes(st, col)));
    }
    return v;
  }
  auto key() const { return std::tie(type, i, d, s); }
  bool operator<(const SqlValue& o) const { return key() < o.key(); }
};

// Writes a column as JSON: non-finite reals as null; `boolean` columns as false/true.
void write_column(Writer& w, sqlite3_stmt* st, int col, bool boolean = false) {
  switch (sqlite3_column_type(st, col)) {
    case SQLITE_INTEGER: {
      const auto i = sqlite3_column_int64(st, col);
      if (boolean && (i == 0 || i == 1)) {
        w.Bool(i == 1);
      } else {
        w.Int64(i);
      }
      break;
    }
    case SQLITE_FLOAT: {
      const double d = sqlite3_column_double(st, col);
      if (std::isfinite(d)) {
        w.Double(d);
      } else {
        w.Null();
      }
      break;
    }
    case SQLITE_TEXT:
      w.String(reinterpret_cast<const char*>(sqlite3_column_text(st, col)),
               static_cast<rapidjson::SizeType>(sqlite3_column_bytes(st, col)));
      break;
    default:  // NULL; a BLOB is never written by this server
      w.Null();
  }
}

void write_value(Writer& w, const SqlValue& v) {
  switch (v.type) {
    case SQLITE_INTEGER:
      w.Int64(v.i);
      break;
    case SQLITE_FLOAT:
      if (std::isfinite(v.d)) {
        w.Double(v.d);
      } else {
        w.Null();
      }
      break;
    case SQLITE_TEXT:
      w.String(v.s.data(), static_cast<rapidjson::SizeType>(v.s.size()));
      break;
    default:
      w.Null();
  }
}

}  // namespace

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(us.count() / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900,
                     tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                     us.count() % 1000000);
}

void FeedStore::StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

FeedStore::FeedStore(const std::string& path_) : path(path_) {
  try {
    _db = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    _db->setBusyTimeout(5000);
    const auto mode = _db->execAndGet("PRAGMA journal_mode=WAL").getString();
    if (mode != "wal") {
      throw StoreError(fmt::format("database {}: cannot use WAL mode (journal mode is '{}')",
                                   path, mode));
    }
    // In WAL mode NORMAL loses no committed post on a crash of the server, only on a crash
    // of the machine, and spares a sync per post.
    _db->exec("PRAGMA synchronous=NORMAL");
    {
      SQLite::Transaction tx(*_db, SQLite::TransactionBehavior::IMMEDIATE);
      check_layout(true);  // before the schema, whose indexes would fail on other tables
      _db->exec(std::string(schema_sql()));
      check_layout(false);
      tx.commit();
    }
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      const auto& kind = kinds()[k];
      std::string cols, marks;
      for (auto f : kind.fields) {
        cols += quoted(f) + ", ";
        marks += "?, ";
      }
      _insert[k] = prepare(*_db, fmt::format("INSERT INTO {} ({}\"received_at\", \"raw_json\") "
                                             "VALUES ({}?, ?)",
                                             quoted(kind.name), cols, marks));
    }
    _reader = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY);
    _reader->setBusyTimeout(5000);
  } catch (const SQLite::Exception& e) {
    throw StoreError(fmt::format("database {}: {}", path, e.what()));
  }
}

FeedStore::~FeedStore() = default;

void FeedStore::check_layout(bool existing_only) {
  for (const auto& kind : kinds()) {
    std::vector<std::string> want{"id"};
    for (auto f : kind.fields) want.emplace_back(f);
    want.emplace_back("received_at");
    want.emplace_back("raw_json");
    std::vector<std::string> have;
    SQLite::Statement q(*_db, fmt::format("PRAGMA table_info({})", quoted(kind.name)));
    while (q.executeStep()) have.push_back(q.getColumn(1).getString());
    if (existing_only && have.empty()) continue;
    if (have != want) {
      throw StoreError(fmt::format(
          "database {}: table {} has the columns ({}), this server writes ({}); use another "
          "--db file",
          path, kind.name, fmt::join(have, ", "), fmt::join(want, ", ")));
    }
  }
}

FeedStore::Stmt FeedStore::prepare(SQLite::Database& db, const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v3(db.getHandle(), sql.c_str(), static_cast<int>(sql.size()),
                         SQLITE_PREPARE_PERSISTENT, &st, nullptr) != SQLITE_OK) {
    fail(db, sql);
  }
  return Stmt(st);
}

void FeedStore::fail(SQLite::Database& db, std::string_view what) {
  throw StoreError(fmt::format("database {}: {}: {}", path, what, sqlite3_errmsg(db.getHandle())));
}

void FeedStore::insert(const Post& post, std::string_view received_at) {
  if (post.records() == 0) return;
  std::lock_guard lock(_write_mutex);
  try {
    SQLite::Transaction tx(*_db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& batch : post.batches) {
      const auto& kind = kinds()[batch.kind];
      sqlite3_stmt* st = _insert[batch.kind].get();
      const int width = static_cast<int>(kind.width());
      // Text is bound without a copy: the batch outlives the statement's use of it.
      sqlite3_bind_text(st, width + 1, received_at.data(), static_cast<int>(received_at.size()),
                        SQLITE_STATIC);
      const Cell* cell = batch.cells.data();
      for (std::size_t r = 0; r < batch.records; ++r) {
        for (int j = 1; j <= width; ++j, ++cell) {
          switch (cell->type) {
            case Cell::Type::null:
              sqlite3_bind_null(st, j);
              break;
            case Cell::Type::integer:
              sqlite3_bind_int64(st, j, cell->i);
              break;
            case Cell::Type::real:
              sqlite3_bind_double(st, j, cell->d);
              break;
            case Cell::Type::text:
              sqlite3_bind_text(st, j, batch.text.data() + cell->i, static_cast<int>(cell->len),
                                SQLITE_STATIC);
              break;
          }
        }
        const auto raw = batch.raw_of(r);
        if (raw.empty()) {
          sqlite3_bind_null(st, width + 2);
        } else {
          sqlite3_bind_text(st, width + 2, raw.data(), static_cast<int>(raw.size()),
                            SQLITE_STATIC);
        }
        const int rc = sqlite3_step(st);
        sqlite3_reset(st);
        if (rc != SQLITE_DONE) {
          sqlite3_clear_bindings(st);
          fail(*_db, fmt::format("storing record {} of {}", r, kind.name));
        }
      }
      sqlite3_clear_bindings(st);  // drop the pointers into this post
    }
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw StoreError(fmt::format("database {}: storing a post: {}", path, e.what()));
  }
}

std::string FeedStore::runs_json() {
  struct Run {
    std::array<std::int64_t, 7> counts{};
    SqlValue first, last;  // NULL when no kind has a date-time
  };
  std::map<std::pair<SqlValue, SqlValue>, Run> runs;
  {
    std::lock_guard lock(_read_mutex);
    try {
      // One read transaction, so the counts of all kinds belong to the same moment.
      _reader->exec("BEGIN");
      struct End {
        SQLite::Database& db;
        ~End() {
          try {
            db.exec("COMMIT");
          } catch (...) {
          }
        }
      } end{*_reader};
      for (std::size_t k = 0; k < kinds().size(); ++k) {
        const auto& kind = kinds()[k];
        const std::string span =
            kind.run_time_field >= 0
                ? fmt::format("min({0}), max({0})",
                              quoted(kind.fields[static_cast<std::size_t>(kind.run_time_field)]))
                : "NULL, NULL";
        const auto st = prepare(*_reader, fmt::format(
                                              "SELECT algorithm_id, backtest_id, count(*), {} "
                                              "FROM {} GROUP BY algorithm_id, backtest_id",
                                              span, quoted(kind.name)));
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
          auto& run = runs[{SqlValue::read(st.get(), 0), SqlValue::read(st.get(), 1)}];
          run.counts[k] = sqlite3_column_int64(st.get(), 2);
          auto lo = SqlValue::read(st.get(), 3);
          auto hi = SqlValue::read(st.get(), 4);
          if (lo.type != SQLITE_NULL && (run.first.type == SQLITE_NULL || lo < run.first)) {
            run.first = std::move(lo);
          }
          if (hi.type != SQLITE_NULL && (run.last.type == SQLITE_NULL || run.last < hi)) {
            run.last = std::move(hi);
          }
        }
        if (rc != SQLITE_DONE) fail(*_reader, fmt::format("reading {}", kind.name));
      }
    } catch (const SQLite::Exception& e) {
      throw StoreError(fmt::format("database {}: reading the runs: {}", path, e.what()));
    }
  }
  // Runs in the order of their first date-time; runs without one last.
  std::vector<const std::pair<const std::pair<SqlValue, SqlValue>, Run>*> order;
  for (const auto& r : runs) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](auto a, auto b) {
    const bool an = a->second.first.type == SQLITE_NULL, bn = b->second.first.type == SQLITE_NULL;
    if (an != bn) return bn;
    return a->second.first < b->second.first;
  });
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("runs");
  w.StartArray();
  for (const auto* r : order) {
    w.StartObject();
    w.Key("algorithm_id");
    write_value(w, r->first.first);
    w.Key("backtest_id");
    write_value(w, r->first.second);
    w.Key("first_dt");
    write_value(w, r->second.first);
    w.Key("last_dt");
    write_value(w, r->second.last);
    w.Key("counts");
    w.StartObject();
    std::int64_t total = 0;
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      w.Key(kinds()[k].name.data(), static_cast<rapidjson::SizeType>(kinds()[k].name.size()));
      w.Int64(r->second.counts[k]);
      total += r->second.counts[k];
    }
    w.EndObject();
    w.Key("records");
    w.Int64(total);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string FeedStore::records_json(std::string_view backtest_id, std::size_t kind_index,
                                    std::int64_t after, std::int64_t limit) {
  const auto& kind = kinds().at(kind_index);
  std::string cols = "id";
  for (auto f : kind.fields) cols += ", " + quoted(f);
  cols += ", received_at, raw_json";
  // The table name comes from the kinds table, never from the request.
  const auto sql = fmt::format("SELECT {} FROM {} WHERE backtest_id IN (?1, ?2) AND id > ?3 "
                               "ORDER BY id LIMIT ?4",
                               cols, quoted(kind.name));
  std::int64_t as_int = 0;
  const auto* b = backtest_id.data();
  const auto* e = b + backtest_id.size();
  const auto r = std::from_chars(b, e, as_int);
  const bool integral = r.ec == std::errc{} && r.ptr == e && fmt::format("{}", as_int) == backtest_id;

  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("backtest_id");
  w.String(backtest_id.data(), static_cast<rapidjson::SizeType>(backtest_id.size()));
  w.Key("kind");
  w.String(kind.name.data(), static_cast<rapidjson::SizeType>(kind.name.size()));
  w.Key("records");
  w.StartArray();
  {
    std::lock_guard lock(_read_mutex);
    const auto st = prepare(*_reader, sql);
    sqlite3_bind_text(st.get(), 1, backtest_id.data(), static_cast<int>(backtest_id.size()),
                      SQLITE_STATIC);
    if (integral) {
      sqlite3_bind_int64(st.get(), 2, as_int);
    } else {
      sqlite3_bind_text(st.get(), 2, backtest_id.data(), static_cast<int>(backtest_id.size()),
                        SQLITE_STATIC);
    }
    sqlite3_bind_int64(st.get(), 3, after);
    sqlite3_bind_int64(st.get(), 4, limit);
    const int width = static_cast<int>(kind.width());
    int rc;
    while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
      w.StartObject();
      w.Key("id");
      w.Int64(sqlite3_column_int64(st.get(), 0));
      for (int j = 0; j < width; ++j) {
        const auto name = kind.fields[static_cast<std::size_t>(j)];
        w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        write_column(w, st.get(), j + 1, j == kind.boolean_field);
      }
      w.Key("received_at");
      write_column(w, st.get(), width + 1);
      w.Key("raw_json");
      write_column(w, st.get(), width + 2);
      w.EndObject();
    }
    if (rc != SQLITE_DONE) fail(*_reader, fmt::format("reading {}", kind.name));
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace veltra_feedd
