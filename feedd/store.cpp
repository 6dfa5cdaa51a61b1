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
#include <system_error>
#include <tuple>
#include <vector>

#include "feedd/kinds.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

std::string sql_name(std::string_view name) { return fmt::format("\"{}\"", name); }

// Rows per multi-row INSERT: one statement per power of two up to 16 rows (less work per
// row than one statement per row); a batch is stored in the largest chunks that fit.
constexpr std::size_t chunk_sizes = 5;  // 1, 2, 4, 8, 16 rows
// WAL pages after a commit from which the checkpoint thread copies pages into the database
// (SQLite's own default), and from which the writer checkpoints too. The thread, running
// beside the writes, never quite catches up with the last post, so under a steady stream
// the log would never start over; the writer's checkpoint, between two posts, copies the
// pages the thread has not yet copied and lets the next post start the log afresh. It is
// rare because each of its syncs costs a post milliseconds: the log stays below ~40 MB.
constexpr int checkpoint_pages = 1000;
constexpr int writer_checkpoint_pages = 10000;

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
    case SQLITE_INTEGER: w.Int64(v.i); break;
    case SQLITE_FLOAT:
      if (std::isfinite(v.d)) {
        w.Double(v.d);
      } else {
        w.Null();
      }
      break;
    case SQLITE_TEXT: w.String(v.s.data(), static_cast<rapidjson::SizeType>(v.s.size())); break;
    default: w.Null();
  }
}

// A bind's result: anything but SQLITE_OK (a text over SQLite's limit, no memory) fails the
// statement's use with the reason.
void bound(sqlite3_stmt* st, int rc) {
  if (rc != SQLITE_OK)
    throw StoreError(
        fmt::format("binding a value of \"{}\": {}", sqlite3_sql(st), sqlite3_errstr(rc)));
}

void bind_cell(sqlite3_stmt* st, int index, const KindBatch& batch, const Cell& cell) {
  switch (cell.type) {
    case Cell::Type::null: bound(st, sqlite3_bind_null(st, index)); break;
    case Cell::Type::integer: bound(st, sqlite3_bind_int64(st, index, cell.i)); break;
    case Cell::Type::real: bound(st, sqlite3_bind_double(st, index, cell.d)); break;
    case Cell::Type::text:
      // Bound without a copy: the batch outlives the statement's use of it.
      bound(st, sqlite3_bind_text(st, index, batch.text.data() + cell.i, static_cast<int>(cell.len),
                                  SQLITE_STATIC));
      break;
  }
}

// SQLite's order of values: NULL, then numbers, then texts by their bytes.
int compare_cells(const KindBatch& b, const Cell& x, const Cell& y) {
  const auto rank = [](const Cell& c) {
    return c.type == Cell::Type::null ? 0 : c.type == Cell::Type::text ? 2 : 1;
  };
  if (rank(x) != rank(y)) return rank(x) < rank(y) ? -1 : 1;
  switch (rank(x)) {
    case 0: return 0;
    case 1: {
      if (x.type == Cell::Type::integer && y.type == Cell::Type::integer) {
        return x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
      }
      const double a = x.type == Cell::Type::integer ? static_cast<double>(x.i) : x.d;
      const double c = y.type == Cell::Type::integer ? static_cast<double>(y.i) : y.d;
      return a < c ? -1 : a > c ? 1 : 0;
    }
    default: return b.text_of(x).compare(b.text_of(y));
  }
}

bool same_cell(const KindBatch& b, const Cell& x, const Cell& y) {
  if (x.type != y.type) return false;
  switch (x.type) {
    case Cell::Type::null: return true;
    case Cell::Type::integer: return x.i == y.i;
    case Cell::Type::real: return x.d == y.d;
    default: return b.text_of(x) == b.text_of(y);
  }
}

// The records of one run in one batch: count, date-time span and row id span.
struct RunRows {
  const Cell* algorithm_id;
  const Cell* backtest_id;
  std::int64_t records = 0;
  const Cell* first_dt = nullptr;
  const Cell* last_dt = nullptr;
  std::int64_t first_id = 0;
  std::int64_t last_id = 0;
};

}  // namespace

std::string utc_now_text() {
  const auto now = std::chrono::system_clock::now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch());
  const std::time_t secs = static_cast<std::time_t>(us.count() / 1000000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us.count() % 1000000);
}

void FeedStore::StmtDeleter::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

FeedStore::FeedStore(const std::string& path_, bool sync_commits) : path(path_) {
  try {
    // No mutex inside SQLite: each connection is only used under its own lock here.
    _db = std::make_unique<SQLite::Database>(
        path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE | SQLITE_OPEN_NOMUTEX);
    _db->setBusyTimeout(5000);
    const auto mode = _db->execAndGet("PRAGMA journal_mode=WAL").getString();
    if (mode != "wal") {
      throw StoreError(
          fmt::format("database {}: cannot use WAL mode (journal mode is '{}')", path, mode));
    }
    // In WAL mode NORMAL loses no committed post on a crash of the server, only on a crash
    // of the machine, and spares a sync per post.
    _db->exec(sync_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
    {
      SQLite::Transaction tx(*_db, SQLite::TransactionBehavior::IMMEDIATE);
      check_layout(true);  // first, so that a table of another layout is named as such
      const bool had_runs = _db->tableExists("runs");
      _db->exec(std::string(schema_sql()));
      check_layout(false);
      if (!had_runs) rebuild_runs();
      tx.commit();
    }
    for (std::size_t k = 0; k < kinds().size(); ++k) {
      const auto& kind = kinds()[k];
      std::string cols, row;
      for (auto f : kind.fields) {
        cols += sql_name(f) + ", ";
        row += "?, ";
      }
      row = fmt::format("({}?, ?)", row);
      const auto insert = fmt::format("INSERT INTO {} ({}\"received_at\", \"raw_json\") VALUES ",
                                      sql_name(kind.name), cols);
      std::string rows = row;
      for (std::size_t c = 0; c < chunk_sizes; ++c) {
        _insert[k][c] = prepare(*_db, insert + rows);
        rows += ", " + rows;
      }
    }
    _run_update = prepare(*_db,
                          "UPDATE runs SET records = records + ?4, "
                          "first_dt = coalesce(min(first_dt, ?5), first_dt, ?5), "
                          "last_dt = coalesce(max(last_dt, ?6), last_dt, ?6), "
                          "first_id = min(first_id, ?7), last_id = max(last_id, ?8) "
                          "WHERE backtest_id IS ?2 AND algorithm_id IS ?1 AND kind = ?3");
    _run_insert = prepare(*_db,
                          "INSERT INTO runs (algorithm_id, backtest_id, kind, records, first_dt, "
                          "last_dt, first_id, last_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    _set_applied = prepare(*_db,
                           "INSERT INTO feedd_applied (id, seq) VALUES (1, ?1) "
                           "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq");
    _remember_post = prepare(*_db,
                             "INSERT INTO feedd_posts (run, n) VALUES (?1, ?2) "
                             "ON CONFLICT (run, n) DO NOTHING");
    _reader = std::make_unique<SQLite::Database>(path, SQLite::OPEN_READONLY | SQLITE_OPEN_NOMUTEX);
    _reader->setBusyTimeout(5000);
    _checkpointer =
        std::make_unique<SQLite::Database>(path, SQLite::OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
    _checkpointer->setBusyTimeout(5000);
    // A connection checkpoints only once it has read the file and so opened its log.
    if (_checkpointer->execAndGet("PRAGMA journal_mode").getString() != "wal") {
      throw StoreError(
          fmt::format("database {}: the checkpoint connection is not in WAL mode", path));
    }
    // Replaces SQLite's automatic checkpoint, which would run inside the post's commit.
    sqlite3_wal_hook(_db->getHandle(), &FeedStore::on_wal_commit, this);
    _checkpoint_thread = std::thread([this] { checkpoint_loop(); });
  } catch (const SQLite::Exception& e) {
    throw StoreError(fmt::format("database {}: {}", path, e.what()));
  }
}

FeedStore::~FeedStore() {
  if (_checkpoint_thread.joinable()) {
    {
      std::lock_guard lock(_checkpoint_mutex);
      _closing = true;
    }
    _checkpoint_wanted.notify_one();
    _checkpoint_thread.join();
  }
  if (_db) sqlite3_wal_hook(_db->getHandle(), nullptr, nullptr);
  // The writer closes last (members in reverse order): the last connection to close
  // checkpoints the whole log and removes it.
}

// noexcept: SQLite calls it from C. A lock that fails leaves the checkpoint to the next
// commit; the commit itself has succeeded.
int FeedStore::on_wal_commit(void* self, sqlite3* db, const char* name, int pages) noexcept {
  auto* store = static_cast<FeedStore*>(self);
  if (pages >= writer_checkpoint_pages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= checkpoint_pages) {
    try {
      std::lock_guard lock(store->_checkpoint_mutex);
      store->_checkpoint_due = true;
    } catch (const std::system_error&) {
      return SQLITE_OK;
    }
    store->_checkpoint_wanted.notify_one();
  }
  return SQLITE_OK;
}

void FeedStore::checkpoint_loop() {
  std::unique_lock lock(_checkpoint_mutex);
  while (true) {
    _checkpoint_wanted.wait(lock, [this] { return _checkpoint_due || _closing; });
    if (_closing) return;
    _checkpoint_due = false;
    lock.unlock();
    // PASSIVE: copies what no reader still needs and never blocks the writer. A failure
    // only delays the copy; the log stays valid and the next commit asks again.
    const int rc = sqlite3_wal_checkpoint_v2(_checkpointer->getHandle(), nullptr,
                                             SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
      fmt::print(stderr, "veltra-feedd: database {}: checkpoint failed: {}\n", path,
                 sqlite3_errmsg(_checkpointer->getHandle()));
    }
    lock.lock();
  }
}

void FeedStore::check_layout(bool existing_only) {
  std::vector<std::pair<std::string, std::vector<std::string>>> tables;
  for (const auto& kind : kinds()) {
    std::vector<std::string> want{"id"};
    for (auto f : kind.fields) want.emplace_back(f);
    want.emplace_back("received_at");
    want.emplace_back("raw_json");
    tables.emplace_back(kind.name, std::move(want));
  }
  tables.emplace_back(
      "runs", std::vector<std::string>{"algorithm_id", "backtest_id", "kind", "records", "first_dt",
                                       "last_dt", "first_id", "last_id"});
  for (const auto& [name, want] : tables) {
    std::vector<std::string> have;
    SQLite::Statement q(*_db, fmt::format("PRAGMA table_info({})", sql_name(name)));
    while (q.executeStep()) have.push_back(q.getColumn(1).getString());
    if (existing_only && have.empty()) continue;
    if (have != want) {
      throw StoreError(fmt::format(
          "database {}: table {} has the columns ({}), this server writes ({}); use another "
          "--db file",
          path, name, fmt::join(have, ", "), fmt::join(want, ", ")));
    }
  }
}

void FeedStore::rebuild_runs() {
  for (const auto& kind : kinds()) {
    const std::string dt =
        kind.run_time_field >= 0
            ? sql_name(kind.fields[static_cast<std::size_t>(kind.run_time_field)])
            : "NULL";
    _db->exec(
        fmt::format("INSERT INTO runs (algorithm_id, backtest_id, kind, records, first_dt, "
                    "last_dt, first_id, last_id) SELECT algorithm_id, backtest_id, '{0}', "
                    "count(*), min({1}), max({1}), min(id), max(id) FROM {2} "
                    "GROUP BY algorithm_id, backtest_id",
                    kind.name, dt, sql_name(kind.name)));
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
    for (const auto& batch : post.batches) insert_rows(batch, received_at);
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw StoreError(fmt::format("database {}: storing a post: {}", path, e.what()));
  }
}

std::size_t FeedStore::insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) {
  std::lock_guard lock(_write_mutex);
  std::size_t repeated = 0;
  try {
    SQLite::Transaction tx(*_db, SQLite::TransactionBehavior::IMMEDIATE);
    for (const auto& p : posts) {
      if (p.id && !remember_post(*p.id)) {
        ++repeated;
        continue;
      }
      for (const auto& batch : p.post->batches) insert_rows(batch, p.received_at);
    }
    bound(_set_applied.get(),
          sqlite3_bind_int64(_set_applied.get(), 1, static_cast<std::int64_t>(seq)));
    const int rc = sqlite3_step(_set_applied.get());
    sqlite3_reset(_set_applied.get());
    if (rc != SQLITE_DONE) fail(*_db, "recording the last applied journal entry");
    tx.commit();
  } catch (const SQLite::Exception& e) {
    throw StoreError(
        fmt::format("database {}: storing {} posts: {}", path, posts.size(), e.what()));
  }
  return repeated;
}

bool FeedStore::remember_post(const PostId& id) {
  sqlite3_stmt* st = _remember_post.get();
  bound(st,
        sqlite3_bind_text(st, 1, id.run.data(), static_cast<int>(id.run.size()), SQLITE_STATIC));
  bound(st, sqlite3_bind_int64(st, 2, static_cast<std::int64_t>(id.n)));
  const int rc = sqlite3_step(st);
  sqlite3_reset(st);
  sqlite3_clear_bindings(st);
  if (rc != SQLITE_DONE) fail(*_db, fmt::format("recording post {}:{}", id.run, id.n));
  return sqlite3_changes(_db->getHandle()) > 0;
}

std::uint64_t FeedStore::applied_seq() {
  std::lock_guard lock(_write_mutex);
  try {
    SQLite::Statement q(*_db, "SELECT seq FROM feedd_applied WHERE id = 1");
    return q.executeStep() ? static_cast<std::uint64_t>(q.getColumn(0).getInt64()) : 0;
  } catch (const SQLite::Exception& e) {
    throw StoreError(
        fmt::format("database {}: reading the last applied journal entry: {}", path, e.what()));
  }
}

void FeedStore::insert_rows(const KindBatch& batch, std::string_view received_at) {
  const auto& kind = kinds()[batch.kind];
  const int width = static_cast<int>(kind.width());
  const int per_row = width + 2;
  std::vector<RunRows> runs;
  std::size_t r = 0;
  while (r < batch.records) {
    std::size_t c = chunk_sizes - 1;
    while ((std::size_t{1} << c) > batch.records - r) --c;
    sqlite3_stmt* st = _insert[batch.kind][c].get();
    const std::size_t rows = std::size_t{1} << c;
    const Cell* cell = batch.cells.data() + r * static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < rows; ++k) {
      const int base = static_cast<int>(k) * per_row;
      for (int j = 1; j <= width; ++j, ++cell) bind_cell(st, base + j, batch, *cell);
      bound(st, sqlite3_bind_text(st, base + width + 1, received_at.data(),
                                  static_cast<int>(received_at.size()), SQLITE_STATIC));
      const auto raw = batch.raw_of(r + k);
      if (raw.empty()) {
        bound(st, sqlite3_bind_null(st, base + width + 2));
      } else {
        bound(st, sqlite3_bind_text(st, base + width + 2, raw.data(), static_cast<int>(raw.size()),
                                    SQLITE_STATIC));
      }
    }
    const int rc = sqlite3_step(st);
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);  // drop the pointers into this post
    if (rc != SQLITE_DONE) fail(*_db, fmt::format("storing record {} of {}", r, kind.name));
    // The rows of one INSERT get consecutive ids, the last one reported by SQLite.
    const std::int64_t last = sqlite3_last_insert_rowid(_db->getHandle());
    for (std::size_t k = 0; k < rows; ++k, ++r) {
      const Cell* rec = batch.cells.data() + r * static_cast<std::size_t>(width);
      const std::int64_t id = last - static_cast<std::int64_t>(rows - 1 - k);
      RunRows* run = runs.empty() ? nullptr : &runs.back();
      if (!run || !same_cell(batch, *run->algorithm_id, rec[0]) ||
          !same_cell(batch, *run->backtest_id, rec[1])) {
        run = nullptr;
        for (auto& g : runs) {
          if (same_cell(batch, *g.algorithm_id, rec[0]) &&
              same_cell(batch, *g.backtest_id, rec[1])) {
            run = &g;
          }
        }
        if (!run) run = &runs.emplace_back(RunRows{&rec[0], &rec[1], 0, nullptr, nullptr, id, id});
      }
      ++run->records;
      run->first_id = std::min(run->first_id, id);
      run->last_id = std::max(run->last_id, id);
      if (kind.run_time_field >= 0) {
        const Cell& dt = rec[kind.run_time_field];
        if (dt.type != Cell::Type::null) {
          if (!run->first_dt || compare_cells(batch, dt, *run->first_dt) < 0) run->first_dt = &dt;
          if (!run->last_dt || compare_cells(batch, dt, *run->last_dt) > 0) run->last_dt = &dt;
        }
      }
    }
  }
  const Cell null_cell{};
  for (const auto& run : runs) {
    for (sqlite3_stmt* st : {_run_update.get(), _run_insert.get()}) {
      bind_cell(st, 1, batch, *run.algorithm_id);
      bind_cell(st, 2, batch, *run.backtest_id);
      bound(st, sqlite3_bind_text(st, 3, kind.name.data(), static_cast<int>(kind.name.size()),
                                  SQLITE_STATIC));
      bound(st, sqlite3_bind_int64(st, 4, run.records));
      bind_cell(st, 5, batch, run.first_dt ? *run.first_dt : null_cell);
      bind_cell(st, 6, batch, run.last_dt ? *run.last_dt : null_cell);
      bound(st, sqlite3_bind_int64(st, 7, run.first_id));
      bound(st, sqlite3_bind_int64(st, 8, run.last_id));
      const int rc = sqlite3_step(st);
      sqlite3_reset(st);
      sqlite3_clear_bindings(st);
      if (rc != SQLITE_DONE) fail(*_db, fmt::format("counting the records of {}", kind.name));
      if (st == _run_update.get() && sqlite3_changes(_db->getHandle()) > 0) break;
    }
  }
}

std::string FeedStore::runs_json() {
  struct Run {
    std::array<std::int64_t, kind_count> counts{};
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
      const auto st = prepare(*_reader,
                              "SELECT algorithm_id, backtest_id, kind, records, first_dt, last_dt "
                              "FROM runs");
      int rc;
      while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
        const auto kind =
            find_kind(reinterpret_cast<const char*>(sqlite3_column_text(st.get(), 2)));
        if (!kind) continue;  // a row this server did not write
        auto& run = runs[{SqlValue::read(st.get(), 0), SqlValue::read(st.get(), 1)}];
        run.counts[*kind] += sqlite3_column_int64(st.get(), 3);
        auto lo = SqlValue::read(st.get(), 4);
        auto hi = SqlValue::read(st.get(), 5);
        if (lo.type != SQLITE_NULL && (run.first.type == SQLITE_NULL || lo < run.first)) {
          run.first = std::move(lo);
        }
        if (hi.type != SQLITE_NULL && (run.last.type == SQLITE_NULL || run.last < hi)) {
          run.last = std::move(hi);
        }
      }
      if (rc != SQLITE_DONE) fail(*_reader, "reading the runs");
    } catch (const SQLite::Exception& e) {
      throw StoreError(fmt::format("database {}: reading the runs: {}", path, e.what()));
    }
  }
  // Runs in the order of their first date-time; runs without one last.
  std::vector<const std::pair<const std::pair<SqlValue, SqlValue>, Run>*> order;
  order.reserve(runs.size());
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
  for (auto f : kind.fields) cols += ", " + sql_name(f);
  cols += ", received_at, raw_json";
  // The table name comes from the kinds table, never from the request.
  const auto sql = fmt::format(
      "SELECT {} FROM {} WHERE backtest_id IN (?1, ?2) AND id > ?3 "
      "ORDER BY id LIMIT ?4",
      cols, sql_name(kind.name));
  std::int64_t as_int = 0;
  const auto* b = backtest_id.data();
  const auto* e = b + backtest_id.size();
  const auto r = std::from_chars(b, e, as_int);
  const bool integral =
      r.ec == std::errc{} && r.ptr == e && fmt::format("{}", as_int) == backtest_id;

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
    bound(st.get(), sqlite3_bind_text(st.get(), 1, backtest_id.data(),
                                      static_cast<int>(backtest_id.size()), SQLITE_STATIC));
    if (integral) {
      bound(st.get(), sqlite3_bind_int64(st.get(), 2, as_int));
    } else {
      bound(st.get(), sqlite3_bind_text(st.get(), 2, backtest_id.data(),
                                        static_cast<int>(backtest_id.size()), SQLITE_STATIC));
    }
    bound(st.get(), sqlite3_bind_int64(st.get(), 3, after));
    bound(st.get(), sqlite3_bind_int64(st.get(), 4, limit));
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
