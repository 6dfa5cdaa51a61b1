#pragma once
// The store of veltra-feedd: what the server needs of one (FeedStore, an interface), and
// its first implementation, SqliteStore: one SQLite file, one table per feed kind
// (schema.sql), written in WAL mode.
//
// Adding a store: a class implementing FeedStore, and a factory line in
// tests/feedd/store_conformance_test.cpp, whose suite every store passes unchanged.
//
// Thread rule (every store): insert_group() and applied_seq() from the one writer thread;
// the queries from any thread, several at once, each seeing every group stored before it
// began.
//
// SqliteStore: posts are stored one group at a time under a write lock on the writing
// connection; queries run on a second, read-only connection under their own lock, so a
// query never waits for a post (WAL readers see the last committed post). A thread of the
// store (or a WalCheckpointer shared by many stores) checkpoints the write-ahead log on a
// third connection, so that a post never waits for the copy into the database file.

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feedd/dashboard_api.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/post_id.hpp"
#include "feedd/sql.hpp"

namespace veltra_feedd {

class ResultsDb;

// The embedded schema.sql.
std::string_view schema_sql();

// A post to store with the time it was received and its identity, if it has one.
struct StoredPost {
  const Post* post;
  std::string_view received_at;
  const PostId* id = nullptr;
  // Its journal sequence number (0: the group's), for a store of several files that
  // skips, on a replay, the posts a file stored before.
  std::uint64_t seq = 0;
};

// What the server needs of a store. Every query answers as docs/feedd.md describes; a
// failure of the store is a StoreError.
class FeedStore {
 public:
  virtual ~FeedStore() = default;

  // For messages: "database FILE", or what else names the store.
  virtual std::string name() const = 0;

  // Stores many posts in one transaction, with `seq` as the last applied journal entry:
  // all of it or nothing. A post with an identity stored before (by an earlier group, or
  // earlier in this one) is skipped; the identities are stored in the same transaction as
  // the records, so that a post sent twice is stored once, also across a restart. Returns
  // the number of posts skipped.
  virtual std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) = 0;
  // The last journal entry stored by insert_group (0 for none).
  virtual std::uint64_t applied_seq() = 0;

  // GET /api/v1/runs: {"runs": [...]}, each (algorithm_id, backtest_id) with its first and
  // last date-time, its record count per kind, and its status and settings (run fields).
  virtual std::string runs_json() = 0;
  // GET /api/v1/runs/{id}/{kind}: {"backtest_id": ..., "kind": ..., "records": [...]}, the
  // rows of one kind of one backtest with id > after, by id, at most limit.
  virtual std::string records_json(std::string_view backtest_id, std::size_t kind,
                                   std::int64_t after, std::int64_t limit) = 0;
  // GET /api/v1/runs/{id}/strategy: {"code": ..., "config": ..., "params": {...}}.
  virtual HttpResponse strategy(std::string_view backtest_id, const QueryParams& params) = 0;

  // The dashboard's queries (dashboard_api.hpp).
  virtual HttpResponse dashboard_runs(const QueryParams& params) = 0;
  virtual HttpResponse dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                          const QueryParams& params) = 0;
  virtual HttpResponse dashboard_compare(const QueryParams& params) = 0;
  virtual int dashboard_run_status(std::string_view backtest_id, const QueryParams& params) = 0;
};

class SqliteStore;

// Checkpoints the write-ahead logs of many SqliteStores on a few threads of its own (a store
// of one file per run), so that neither a post nor each file needs a thread for it.
//
// Thread rule: any thread; it outlives every store that uses it.
class WalCheckpointer {
 public:
  explicit WalCheckpointer(std::size_t threads = 2);
  ~WalCheckpointer();
  WalCheckpointer(const WalCheckpointer&) = delete;
  WalCheckpointer& operator=(const WalCheckpointer&) = delete;

  // The store's log has pages to copy; never blocks on a copy.
  void want(SqliteStore* store);
  // The store closes: takes it off the list, waiting while its log is being copied.
  void forget(SqliteStore* store);

 private:
  void loop();

  std::mutex _mutex;
  std::condition_variable _wanted, _done;
  std::vector<SqliteStore*> _due, _busy;
  bool _closing = false;
  std::vector<std::thread> _threads;  // last: started when everything else exists
};

struct SqliteStoreOptions {
  // Every commit synced to disk (synchronous=FULL), for the --fsync mode.
  bool sync_commits = false;
  // The plug-in's results database, read for each run's comment, source and exception;
  // none when empty.
  std::string results_db;
  // Checkpoints the log instead of a thread of the store's own; null: its own thread.
  WalCheckpointer* checkpointer = nullptr;
  // The page cache of each connection, in KiB; 0: SQLite's default (2 MiB).
  int cache_kib = 0;
  // A file of one run (RunFilesStore): the positions of a day are found through the small
  // position_days table (a day's span of row ids) instead of the single file's index
  // position_feeds_by_day, which every stored position would update.
  bool run_file = false;
  // The page size of a new file in bytes (a power of two from 512 to 65536); 0: SQLite's
  // default. An existing file keeps its own.
  int page_size = 0;
};

class SqliteStore final : public FeedStore {
 public:
  // Opens or creates the file, creates missing tables and checks that every table has the
  // columns this server writes. Throws StoreError naming the file.
  SqliteStore(const std::string& path, const SqliteStoreOptions& options);
  explicit SqliteStore(const std::string& path, bool sync_commits = false)
      : SqliteStore(path, SqliteStoreOptions{sync_commits, {}}) {}
  ~SqliteStore() override;
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  std::string name() const override { return "database " + path; }
  // Stores every record of the post in one transaction, or nothing (StoreError).
  // `received_at` is stored with every row.
  void insert(const Post& post, std::string_view received_at);
  std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) override;
  // The same, marking in `skipped` (one entry per post) the posts stored before.
  std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq,
                           std::vector<char>* skipped);
  std::uint64_t applied_seq() override;

  std::string runs_json() override;
  std::string records_json(std::string_view backtest_id, std::size_t kind, std::int64_t after,
                           std::int64_t limit) override;
  HttpResponse strategy(std::string_view backtest_id, const QueryParams& params) override;
  HttpResponse dashboard_runs(const QueryParams& params) override;
  HttpResponse dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                  const QueryParams& params) override;
  HttpResponse dashboard_compare(const QueryParams& params) override;
  int dashboard_run_status(std::string_view backtest_id, const QueryParams& params) override;

  // The statement records_json() runs for a kind (for the check of its query plan).
  static std::string records_sql(std::size_t kind);
  // Writes the records of records_json() (the objects of its array), each id shifted by
  // id_base (a store of several files gives each file a range of ids); returns how many.
  std::int64_t write_records(rapidjson::Writer<rapidjson::StringBuffer>& w,
                             std::string_view backtest_id, std::size_t kind, std::int64_t after,
                             std::int64_t limit, std::int64_t id_base);

  // Calls fn with the read connection under the read lock (a store of many files reading
  // one of them); fn opens its own read transaction.
  template <typename F>
  decltype(auto) read(F&& fn) {
    std::lock_guard lock(_read_mutex);
    return fn(*_reader);
  }

  const std::string path;  // NOLINT(misc-non-private-member-variables-in-classes): read-only

 private:
  // Every table (or, before the schema ran, every existing one) has the columns written.
  void check_layout(bool existing_only);
  void rebuild_runs();
  void prepare_log_facts();
  void rebuild_log_facts();
  // Keeps run_log_facts for the log lines of a batch that tell how a run ended.
  void note_log_facts(const KindBatch& batch);
  void note_log_fact(const sql::Value& algorithm_id, const sql::Value& backtest_id,
                     std::string_view text);
  // A run file: position_days created, and rebuilt when rows of the positions table lie
  // beyond its spans (a file without it, or written by a server that does not keep it).
  void keep_position_days();
  void insert_rows(const KindBatch& batch, std::string_view received_at);
  // Stores the identity; false when it was stored before.
  bool remember_post(const PostId& id);
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages) noexcept;
  void checkpoint_loop();
  // Copies what it can of the log into the file, never blocking the writer.
  void checkpoint();
  friend class WalCheckpointer;

  // Statements are declared after their connection so that they are finalised first.
  std::mutex _write_mutex;
  std::unique_ptr<sql::Connection> _db;
  std::array<std::array<std::optional<sql::Statement>, 5>, kind_count>
      _insert;  // per kind: 1, 2, 4, 8 and 16 rows; bindings kept within a batch
  std::optional<sql::Statement> _run_update, _run_insert;  // the runs table
  std::optional<sql::Statement> _set_applied;
  std::optional<sql::Statement> _facts_update, _facts_insert;  // run_log_facts
  std::optional<sql::Statement> _remember_post;  // a post's identity, unless stored before
  std::optional<sql::Statement> _position_day;   // a run file's span of a day's positions
  std::mutex _read_mutex;
  std::unique_ptr<sql::Connection> _reader;
  std::unique_ptr<ResultsDb> _results;
  WalCheckpointer* const _shared_checkpointer;

  std::mutex _checkpoint_mutex;
  std::condition_variable _checkpoint_wanted;
  bool _checkpoint_due = false;
  bool _closing = false;
  std::unique_ptr<sql::Connection> _checkpointer;
  std::thread _checkpoint_thread;  // last: started when everything else exists
};

// Called once at the start of the process, before any database opens: turns off SQLite's
// memory statistics, whose one lock for the whole process every allocation of every
// connection takes, so that writers of many files at once do not queue on it. Later calls
// (SQLite already in use) change nothing.
void configure_sqlite();

// Current UTC time as "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now_text();

}  // namespace veltra_feedd
