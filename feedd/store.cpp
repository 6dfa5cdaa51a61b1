#include "feedd/store.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>
#include <vector>

#include "feedd/kinds.hpp"
#include "feedd/results_db.hpp"
#include "feedd/run_status.hpp"
#include "feedd/sqlite_runs.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using sql::quoted;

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

// A file of one run keeps, instead of the single file's index position_feeds_by_day, one
// row per date-time of its positions with the first and last row id that holds it. Rows
// arrive in date order, so a day costs one row per post holding it instead of an index
// entry per position; a day stored again later (a replay, a run posted twice) widens its
// span, and the dashboard's query still filters the span's rows by the date-time.
constexpr const char* position_days_sql = R"(
CREATE TABLE IF NOT EXISTS position_days (
  calendar_dt PRIMARY KEY,
  first_id INTEGER NOT NULL,
  last_id INTEGER NOT NULL
) WITHOUT ROWID;
DROP INDEX IF EXISTS position_feeds_by_day;
)";

// schema.sql without the index of the single file's positions of a day (a run file that
// an earlier server wrote has it: position_days_sql drops it).
std::string run_file_schema() {
  std::string s(schema_sql());
  const auto at = s.find("CREATE INDEX IF NOT EXISTS position_feeds_by_day");
  if (at != std::string::npos) s.erase(at, s.find(';', at) + 1 - at);
  return s;
}

// Writes a column as JSON: non-finite reals as null; `boolean` columns as false/true.
void write_column(Writer& w, const sql::Statement& st, int col, bool boolean = false) {
  switch (sqlite3_column_type(st.handle(), col)) {
    case SQLITE_INTEGER: {
      const auto i = st.int64(col);
      if (boolean && (i == 0 || i == 1)) {
        w.Bool(i == 1);
      } else {
        w.Int64(i);
      }
      break;
    }
    case SQLITE_FLOAT: {
      const double d = st.real(col);
      if (std::isfinite(d)) {
        w.Double(d);
      } else {
        w.Null();
      }
      break;
    }
    case SQLITE_TEXT: {
      const auto t = st.text(col);
      w.String(t.data(), static_cast<rapidjson::SizeType>(t.size()));
      break;
    }
    default:  // NULL; a BLOB is never written by this server
      w.Null();
  }
}

// A NULL is bound only where the parameter holds a value: the insert statements keep
// their bindings from row to row of a batch, so a record's NULLs (an empty raw_json, a
// stock's futures fields) cost nothing after the first.
void bind_cell(sql::Statement& st, int index, const KindBatch& batch, const Cell& cell) {
  switch (cell.type) {
    case Cell::Type::null: st.bind_null_once(index); break;
    case Cell::Type::integer: st.bind(index, cell.i); break;
    case Cell::Type::real: st.bind(index, cell.d); break;
    case Cell::Type::text:
      // Bound without a copy: the batch outlives the statement's use of it.
      st.bind_view(index, batch.text_of(cell));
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

void configure_sqlite() {
  // SQLITE_MISUSE once SQLite is initialised: the statistics then stay as they are.
  sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
}

std::string utc_now_text() { return received_text(std::chrono::system_clock::now()); }

SqliteStore::SqliteStore(const std::string& path_, const SqliteStoreOptions& options)
    : path(path_), _shared_checkpointer(options.checkpointer) {
  using Mode = sql::Connection::Mode;
  _db = std::make_unique<sql::Connection>(path, Mode::read_write_create);
  // Before the log exists: a file in WAL mode keeps its page size.
  if (options.page_size > 0) _db->exec(fmt::format("PRAGMA page_size={}", options.page_size));
  {
    sql::Statement q(*_db, "PRAGMA journal_mode=WAL");
    const std::string mode(q.step() ? q.text(0) : "");
    if (mode != "wal") {
      throw StoreError(
          fmt::format("database {}: cannot use WAL mode (journal mode is '{}')", path, mode));
    }
  }
  // In WAL mode NORMAL loses no committed post on a crash of the server, only on a crash
  // of the machine, and spares a sync per post.
  _db->exec(options.sync_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  const auto cache = fmt::format("PRAGMA cache_size=-{}", options.cache_kib);
  if (options.cache_kib > 0) _db->exec(cache);
  {
    sql::WriteTransaction tx(*_db);
    check_layout(true);  // first, so that a table of another layout is named as such
    // Each query ends before the schema changes (a DROP fails beside an unfinished read).
    const auto has_table = [&](const char* name) {
      sql::Statement q(*_db, "SELECT count(*) FROM sqlite_master WHERE name = ?1");
      q.bind_view(1, name);
      return q.step() && q.int64(0) > 0;
    };
    const bool had_runs = has_table("runs");
    const bool had_facts = has_table("run_log_facts");
    if (options.run_file) {
      _db->exec(run_file_schema());
      _db->exec(position_days_sql);
    } else {
      _db->exec(schema_sql());
    }
    check_layout(false);
    if (options.run_file) keep_position_days();
    if (!had_runs) rebuild_runs();
    prepare_log_facts();
    if (!had_facts) rebuild_log_facts();
    tx.commit();
  }
  for (std::size_t k = 0; k < kinds().size(); ++k) {
    const auto& kind = kinds()[k];
    std::string cols, row;
    for (auto f : kind.fields) {
      cols += quoted(f) + ", ";
      row += "?, ";
    }
    row = fmt::format("({}?, ?)", row);
    const auto insert = fmt::format("INSERT INTO {} ({}\"received_at\", \"raw_json\") VALUES ",
                                    quoted(kind.name), cols);
    std::string rows = row;
    for (std::size_t c = 0; c < chunk_sizes; ++c) {
      _insert[k][c].emplace(*_db, insert + rows, true);
      _insert[k][c]->track_values();
      rows += ", " + rows;
    }
  }
  _run_update.emplace(*_db,
                      "UPDATE runs SET records = records + ?4, "
                      "first_dt = coalesce(min(first_dt, ?5), first_dt, ?5), "
                      "last_dt = coalesce(max(last_dt, ?6), last_dt, ?6), "
                      "first_id = min(first_id, ?7), last_id = max(last_id, ?8) "
                      "WHERE backtest_id IS ?2 AND algorithm_id IS ?1 AND kind = ?3",
                      true);
  _run_insert.emplace(*_db,
                      "INSERT INTO runs (algorithm_id, backtest_id, kind, records, first_dt, "
                      "last_dt, first_id, last_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                      true);
  _set_applied.emplace(*_db,
                       "INSERT INTO feedd_applied (id, seq) VALUES (1, ?1) "
                       "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq",
                       true);
  _remember_post.emplace(*_db,
                         "INSERT INTO feedd_posts (run, n) VALUES (?1, ?2) "
                         "ON CONFLICT (run, n) DO NOTHING",
                         true);
  if (options.run_file) {
    _position_day.emplace(*_db,
                          "INSERT INTO position_days (calendar_dt, first_id, last_id) "
                          "VALUES (?1, ?2, ?3) ON CONFLICT (calendar_dt) DO UPDATE SET "
                          "first_id = min(first_id, excluded.first_id), "
                          "last_id = max(last_id, excluded.last_id)",
                          true);
  }
  _reader = std::make_unique<sql::Connection>(path, Mode::read_only);
  if (options.cache_kib > 0) _reader->exec(cache);
  if (!options.results_db.empty()) _results = std::make_unique<ResultsDb>(options.results_db);
  _checkpointer = std::make_unique<sql::Connection>(path, Mode::read_write);
  if (options.cache_kib > 0) _checkpointer->exec(cache);
  {
    // A connection checkpoints only once it has read the file and so opened its log.
    sql::Statement q(*_checkpointer, "PRAGMA journal_mode");
    if (!q.step() || q.text(0) != "wal") {
      throw StoreError(
          fmt::format("database {}: the checkpoint connection is not in WAL mode", path));
    }
  }
  // Replaces SQLite's automatic checkpoint, which would run inside the post's commit.
  sqlite3_wal_hook(_db->handle(), &SqliteStore::on_wal_commit, this);
  if (!_shared_checkpointer) _checkpoint_thread = std::thread([this] { checkpoint_loop(); });
}

SqliteStore::~SqliteStore() {
  if (_db) sqlite3_wal_hook(_db->handle(), nullptr, nullptr);
  if (_shared_checkpointer) _shared_checkpointer->forget(this);
  if (_checkpoint_thread.joinable()) {
    {
      std::lock_guard lock(_checkpoint_mutex);
      _closing = true;
    }
    _checkpoint_wanted.notify_one();
    _checkpoint_thread.join();
  }
  // The writer closes last (members in reverse order): the last connection to close
  // checkpoints the whole log and removes it.
}

// noexcept: SQLite calls it from C. A lock that fails leaves the checkpoint to the next
// commit; the commit itself has succeeded.
int SqliteStore::on_wal_commit(void* self, sqlite3* db, const char* name, int pages) noexcept {
  auto* store = static_cast<SqliteStore*>(self);
  if (pages >= writer_checkpoint_pages) {
    sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  } else if (pages >= checkpoint_pages) {
    if (store->_shared_checkpointer) {
      try {
        store->_shared_checkpointer->want(store);
      } catch (const std::system_error&) {
      }
      return SQLITE_OK;
    }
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

void SqliteStore::checkpoint_loop() {
  std::unique_lock lock(_checkpoint_mutex);
  while (true) {
    _checkpoint_wanted.wait(lock, [this] { return _checkpoint_due || _closing; });
    if (_closing) return;
    _checkpoint_due = false;
    lock.unlock();
    checkpoint();
    lock.lock();
  }
}

void SqliteStore::checkpoint() {
  // PASSIVE: copies what no reader still needs and never blocks the writer. A failure
  // only delays the copy; the log stays valid and the next commit asks again.
  const int rc = sqlite3_wal_checkpoint_v2(_checkpointer->handle(), nullptr,
                                           SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
    fmt::print(stderr, "veltra-feedd: database {}: checkpoint failed: {}\n", path,
               sqlite3_errmsg(_checkpointer->handle()));
  }
}

WalCheckpointer::WalCheckpointer(std::size_t threads) {
  for (std::size_t t = 0; t < std::max<std::size_t>(threads, 1); ++t) {
    _threads.emplace_back([this] { loop(); });
  }
}

WalCheckpointer::~WalCheckpointer() {
  {
    std::lock_guard lock(_mutex);
    _closing = true;
  }
  _wanted.notify_all();
  for (auto& t : _threads) t.join();
}

void WalCheckpointer::want(SqliteStore* store) {
  {
    std::lock_guard lock(_mutex);
    if (std::find(_due.begin(), _due.end(), store) != _due.end()) return;
    _due.push_back(store);
  }
  _wanted.notify_one();
}

void WalCheckpointer::forget(SqliteStore* store) {
  std::unique_lock lock(_mutex);
  _due.erase(std::remove(_due.begin(), _due.end(), store), _due.end());
  _done.wait(lock, [&] { return std::find(_busy.begin(), _busy.end(), store) == _busy.end(); });
}

void WalCheckpointer::loop() {
  std::unique_lock lock(_mutex);
  while (true) {
    // A store being copied by another thread waits for its turn.
    const auto next = [&] {
      return std::find_if(_due.begin(), _due.end(), [&](SqliteStore* s) {
        return std::find(_busy.begin(), _busy.end(), s) == _busy.end();
      });
    };
    _wanted.wait(lock, [&] { return _closing || next() != _due.end(); });
    if (_closing) return;
    const auto it = next();
    SqliteStore* store = *it;
    _due.erase(it);
    _busy.push_back(store);
    lock.unlock();
    store->checkpoint();
    lock.lock();
    _busy.erase(std::find(_busy.begin(), _busy.end(), store));
    _done.notify_all();
    if (!_due.empty()) _wanted.notify_one();
  }
}

void SqliteStore::check_layout(bool existing_only) {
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
    sql::Statement q(*_db, fmt::format("PRAGMA table_info({})", quoted(name)));
    while (q.step()) have.emplace_back(q.text(1));
    if (existing_only && have.empty()) continue;
    if (have != want) {
      throw StoreError(fmt::format(
          "database {}: table {} has the columns ({}), this server writes ({}); use another "
          "--db file",
          path, name, fmt::join(have, ", "), fmt::join(want, ", ")));
    }
  }
}

void SqliteStore::rebuild_runs() {
  for (const auto& kind : kinds()) {
    const std::string dt = kind.run_time_field >= 0
                               ? quoted(kind.fields[static_cast<std::size_t>(kind.run_time_field)])
                               : "NULL";
    _db->exec(
        fmt::format("INSERT INTO runs (algorithm_id, backtest_id, kind, records, first_dt, "
                    "last_dt, first_id, last_id) SELECT algorithm_id, backtest_id, '{0}', "
                    "count(*), min({1}), max({1}), min(id), max(id) FROM {2} "
                    "GROUP BY algorithm_id, backtest_id",
                    kind.name, dt, quoted(kind.name)));
  }
}

void SqliteStore::keep_position_days() {
  // Row ids only grow: the rows after the last span are those no span covers yet.
  const bool behind = [&] {
    sql::Statement q(*_db,
                     "SELECT count(*) FROM (SELECT 1 FROM position_feeds WHERE id > "
                     "(SELECT coalesce(max(last_id), 0) FROM position_days) AND "
                     "calendar_dt IS NOT NULL LIMIT 1)");
    return q.step() && q.int64(0) > 0;
  }();
  if (!behind) return;
  _db->exec(
      "DELETE FROM position_days; "
      "INSERT INTO position_days (calendar_dt, first_id, last_id) "
      "SELECT calendar_dt, min(id), max(id) FROM position_feeds "
      "WHERE calendar_dt IS NOT NULL GROUP BY calendar_dt");
}

void SqliteStore::prepare_log_facts() {
  _facts_update.emplace(*_db,
                        "UPDATE run_log_facts SET completed = max(completed, ?3), "
                        "params = coalesce(params, ?4) "
                        "WHERE backtest_id IS ?2 AND algorithm_id IS ?1",
                        true);
  _facts_insert.emplace(*_db,
                        "INSERT INTO run_log_facts (algorithm_id, backtest_id, completed, params) "
                        "VALUES (?1, ?2, ?3, ?4)",
                        true);
}

void SqliteStore::note_log_fact(const sql::Value& algorithm_id, const sql::Value& backtest_id,
                                std::string_view text) {
  const bool completed = text.find(completed_marker) != std::string_view::npos;
  const bool has_params = text.find(params_marker) != std::string_view::npos;
  if (!completed && !has_params) return;
  const auto params = has_params ? params_of_line(text).value_or("{}") : std::string();
  for (auto* st : {&*_facts_update, &*_facts_insert}) {
    st->bind(1, algorithm_id).bind(2, backtest_id).bind(3, std::int64_t{completed});
    if (has_params) {
      st->bind_text(4, params);
    } else {
      st->bind_null(4);
    }
    st->execute();
    if (st == &*_facts_update && sqlite3_changes(_db->handle()) > 0) break;
  }
}

void SqliteStore::note_log_facts(const KindBatch& batch) {
  constexpr std::size_t text_field = 3;  // log_feeds: ids, datetime, text, log_tag
  const auto width = kinds()[batch.kind].width();
  const auto value = [&](const Cell& c) {
    switch (c.type) {
      case Cell::Type::integer: return sql::Value::of(c.i);
      case Cell::Type::real: return sql::Value{sql::Value::Type::real, 0, c.d, {}};
      case Cell::Type::text: return sql::Value::of_text(std::string(batch.text_of(c)));
      default: return sql::Value{};
    }
  };
  for (std::size_t r = 0; r < batch.records; ++r) {
    const Cell* rec = batch.cells.data() + r * width;
    const Cell& text = rec[text_field];
    if (text.type != Cell::Type::text) continue;
    const auto t = batch.text_of(text);
    // Most lines hold neither marker: look for their common part first.
    if (t.find(" INFO run ") == std::string_view::npos) continue;
    note_log_fact(value(rec[0]), value(rec[1]), t);
  }
}

void SqliteStore::rebuild_log_facts() {
  sql::Statement st(*_db,
                    "SELECT algorithm_id, backtest_id, text FROM log_feeds "
                    "WHERE instr(text, ?1) > 0 OR instr(text, ?2) > 0 ORDER BY id");
  st.bind_view(1, completed_marker).bind_view(2, params_marker);
  while (st.step()) note_log_fact(st.value(0), st.value(1), st.text(2));
}

void SqliteStore::insert(const Post& post, std::string_view received_at) {
  if (post.records() == 0) return;
  std::lock_guard lock(_write_mutex);
  try {
    sql::WriteTransaction tx(*_db);
    for (const auto& batch : post.batches) insert_rows(batch, received_at);
    tx.commit();
  } catch (const StoreError& e) {
    throw StoreError(fmt::format("storing a post: {}", e.what()));
  }
}

std::size_t SqliteStore::insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) {
  return insert_group(posts, seq, nullptr);
}

std::size_t SqliteStore::insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq,
                                      std::vector<char>* skipped) {
  std::lock_guard lock(_write_mutex);
  std::size_t repeated = 0;
  if (skipped) skipped->assign(posts.size(), 0);
  try {
    sql::WriteTransaction tx(*_db);
    for (std::size_t k = 0; k < posts.size(); ++k) {
      const auto& p = posts[k];
      if (p.id && !remember_post(*p.id)) {
        ++repeated;
        if (skipped) (*skipped)[k] = 1;
        continue;
      }
      for (const auto& batch : p.post->batches) insert_rows(batch, p.received_at);
    }
    _set_applied->bind(1, static_cast<std::int64_t>(seq));
    _set_applied->execute();
    tx.commit();
  } catch (const StoreError& e) {
    throw StoreError(fmt::format("storing {} posts: {}", posts.size(), e.what()));
  }
  return repeated;
}

bool SqliteStore::remember_post(const PostId& id) {
  _remember_post->bind_view(1, id.run).bind(2, static_cast<std::int64_t>(id.n));
  _remember_post->execute();
  return sqlite3_changes(_db->handle()) > 0;
}

std::uint64_t SqliteStore::applied_seq() {
  std::lock_guard lock(_write_mutex);
  sql::Statement q(*_db, "SELECT seq FROM feedd_applied WHERE id = 1");
  return q.step() ? static_cast<std::uint64_t>(q.int64(0)) : 0;
}

void SqliteStore::insert_rows(const KindBatch& batch, std::string_view received_at) {
  const auto& kind = kinds()[batch.kind];
  const int width = static_cast<int>(kind.width());
  const int per_row = width + 2;
  std::vector<RunRows> runs;
  // A run file's positions: the current date-time and its span of row ids, stored when
  // the date-time changes (rows of one day come together).
  const bool days = _position_day && kind.name == "position_feeds";
  const Cell* day = nullptr;
  std::int64_t day_first = 0, day_last = 0;
  // The insert statements run with their bindings kept from chunk to chunk (each chunk
  // binds every parameter), their views into this batch dropped when it is stored.
  sql::KeptBindings kept;
  const auto store_day = [&] {
    if (!day || day->type == Cell::Type::null) return;
    bind_cell(*_position_day, 1, batch, *day);
    _position_day->bind(2, day_first).bind(3, day_last);
    _position_day->execute();
  };
  std::size_t r = 0;
  while (r < batch.records) {
    std::size_t c = chunk_sizes - 1;
    while ((std::size_t{1} << c) > batch.records - r) --c;
    auto& st = *_insert[batch.kind][c];
    const std::size_t rows = std::size_t{1} << c;
    const Cell* cell = batch.cells.data() + r * static_cast<std::size_t>(width);
    for (std::size_t k = 0; k < rows; ++k) {
      const int base = static_cast<int>(k) * per_row;
      for (int j = 1; j <= width; ++j, ++cell) bind_cell(st, base + j, batch, *cell);
      st.bind_view(base + width + 1, received_at);
      const auto raw = batch.raw_of(r + k);
      if (raw.empty()) {
        st.bind_null_once(base + width + 2);
      } else {
        st.bind_view(base + width + 2, raw);
      }
    }
    kept.keep(st);
    st.execute_keeping_bindings();
    // The rows of one INSERT get consecutive ids, the last one reported by SQLite.
    const std::int64_t last = sqlite3_last_insert_rowid(_db->handle());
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
      if (days) {
        const Cell& dt = rec[kind.run_time_field];
        if (!day || !same_cell(batch, *day, dt)) {
          store_day();
          day = &dt;
          day_first = id;
        }
        day_last = id;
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
  store_day();
  if (kind.name == "log_feeds") note_log_facts(batch);
  const Cell null_cell{};
  for (const auto& run : runs) {
    for (auto* st : {&*_run_update, &*_run_insert}) {
      bind_cell(*st, 1, batch, *run.algorithm_id);
      bind_cell(*st, 2, batch, *run.backtest_id);
      st->bind_view(3, kind.name);
      st->bind(4, run.records);
      bind_cell(*st, 5, batch, run.first_dt ? *run.first_dt : null_cell);
      bind_cell(*st, 6, batch, run.last_dt ? *run.last_dt : null_cell);
      st->bind(7, run.first_id);
      st->bind(8, run.last_id);
      st->execute();
      if (st == &*_run_update && sqlite3_changes(_db->handle()) > 0) break;
    }
  }
}

std::string SqliteStore::runs_json() {
  std::vector<RunEntry> runs;
  {
    std::lock_guard lock(_read_mutex);
    // One read transaction, so the counts of all kinds belong to the same moment.
    sql::ReadTransaction read(*_reader);
    runs = run_entries(*_reader, _results.get());
  }
  return runs_list_json(std::move(runs));
}

std::string SqliteStore::records_sql(std::size_t kind_index) {
  const auto& kind = kinds().at(kind_index);
  std::string cols = "id";
  for (auto f : kind.fields) cols += ", " + quoted(f);
  cols += ", received_at, raw_json";
  // The table name comes from the kinds table, never from the request. The run's rows lie
  // within ?3 < id <= ?4 (the span of its row ids): a range of the table's b-tree. The
  // unary + keeps SQLite from reading by an index of backtest_id instead (the positions of
  // a day have one), which would sort every row of the run for a page.
  return fmt::format("SELECT {} FROM {} WHERE id > ?3 AND id <= ?4 AND {} ORDER BY id LIMIT ?5",
                     cols, quoted(kind.name), sql::RunIdMatch::clause("+backtest_id", 1));
}

std::string SqliteStore::records_json(std::string_view backtest_id, std::size_t kind_index,
                                      std::int64_t after, std::int64_t limit) {
  const auto& kind = kinds().at(kind_index);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("backtest_id");
  w.String(backtest_id.data(), static_cast<rapidjson::SizeType>(backtest_id.size()));
  w.Key("kind");
  w.String(kind.name.data(), static_cast<rapidjson::SizeType>(kind.name.size()));
  w.Key("records");
  w.StartArray();
  write_records(w, backtest_id, kind_index, after, limit, 0);
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::int64_t SqliteStore::write_records(Writer& w, std::string_view backtest_id,
                                        std::size_t kind_index, std::int64_t after,
                                        std::int64_t limit, std::int64_t id_base) {
  const auto& kind = kinds().at(kind_index);
  const sql::RunIdMatch id(backtest_id);
  std::int64_t written = 0;
  std::lock_guard lock(_read_mutex);
  sql::ReadTransaction read(*_reader);
  // The span of row ids of every run with this backtest id (of any algorithm).
  sql::Statement span(*_reader, "SELECT min(first_id), max(last_id) FROM runs WHERE " +
                                    sql::RunIdMatch::clause("backtest_id", 1) + " AND kind = ?3");
  id.bind(span, 1);
  span.bind_view(3, kind.name);
  if (span.step() && !span.is_null(0)) {
    sql::Statement st(*_reader, records_sql(kind_index));
    id.bind(st, 1);
    st.bind(3, std::max(after, span.int64(0) - 1)).bind(4, span.int64(1)).bind(5, limit);
    const int width = static_cast<int>(kind.width());
    while (st.step()) {
      w.StartObject();
      w.Key("id");
      w.Int64(id_base + st.int64(0));
      for (int j = 0; j < width; ++j) {
        const auto name = kind.fields[static_cast<std::size_t>(j)];
        w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
        write_column(w, st, j + 1, j == kind.boolean_field);
      }
      w.Key("received_at");
      write_column(w, st, width + 1);
      w.Key("raw_json");
      write_column(w, st, width + 2);
      w.EndObject();
      ++written;
    }
  }
  return written;
}

HttpResponse SqliteStore::strategy(std::string_view backtest_id, const QueryParams& params) {
  std::lock_guard lock(_read_mutex);
  RunLogFacts logs;
  return dashboard_strategy({*_reader, _results.get(), logs}, backtest_id, params);
}

HttpResponse SqliteStore::dashboard_runs(const QueryParams& params) {
  std::lock_guard lock(_read_mutex);
  RunLogFacts logs;
  return veltra_feedd::dashboard_runs({*_reader, _results.get(), logs}, params);
}

HttpResponse SqliteStore::dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                             const QueryParams& params) {
  std::lock_guard lock(_read_mutex);
  RunLogFacts logs;
  return veltra_feedd::dashboard_run_view({*_reader, _results.get(), logs}, backtest_id, view,
                                          params);
}

HttpResponse SqliteStore::dashboard_compare(const QueryParams& params) {
  std::lock_guard lock(_read_mutex);
  RunLogFacts logs;
  return veltra_feedd::dashboard_compare({*_reader, _results.get(), logs}, params);
}

int SqliteStore::dashboard_run_status(std::string_view backtest_id, const QueryParams& params) {
  std::lock_guard lock(_read_mutex);
  RunLogFacts logs;
  return veltra_feedd::dashboard_run_status({*_reader, _results.get(), logs}, backtest_id, params);
}

}  // namespace veltra_feedd
