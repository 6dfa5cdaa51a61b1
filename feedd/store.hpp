#pragma once
// The server's SQLite file: one table per feed kind (schema.sql), written in WAL mode.
//
// Thread rule: any thread may call any operation. Posts are stored one at a time under a
// write lock on the writing connection; queries run on a second, read-only connection
// under their own lock, so a query never waits for a post (WAL readers see the last
// committed post). A thread of the store checkpoints the write-ahead log on a third
// connection, so that a post never waits for the copy into the database file.

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/post_id.hpp"

struct sqlite3;
struct sqlite3_stmt;
namespace SQLite {
class Database;
}

namespace veltra_feedd {

// A failure of the database, with the file and what failed.
class StoreError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The embedded schema.sql.
std::string_view schema_sql();

// A post to store with the time it was received and its identity, if it has one.
struct StoredPost {
  const Post* post;
  std::string_view received_at;
  const PostId* id = nullptr;
};

class FeedStore {
 public:
  // Opens or creates the file, creates missing tables and checks that every table has the
  // columns this server writes. Throws StoreError naming the file. With `sync_commits`
  // every commit is synced to disk (synchronous=FULL), for the --fsync mode.
  explicit FeedStore(const std::string& path, bool sync_commits = false);
  ~FeedStore();
  FeedStore(const FeedStore&) = delete;
  FeedStore& operator=(const FeedStore&) = delete;

  // Stores every record of the post in one transaction, or nothing (StoreError).
  // `received_at` is stored with every row.
  void insert(const Post& post, std::string_view received_at);
  // Stores many posts in one transaction, with `seq` as the last applied journal entry.
  // A post with an identity stored before (by an earlier group, or earlier in this one) is
  // skipped; the identities are stored in the same transaction. Returns the posts skipped.
  std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq);
  // The last journal entry stored by insert_group (0 for none).
  std::uint64_t applied_seq();

  // {"runs": [...]}: each (algorithm_id, backtest_id) with its first and last date-time and
  // its record count per kind.
  std::string runs_json();

  // {"backtest_id": ..., "kind": ..., "records": [...]}: rows of one kind of one backtest
  // with id > after, by id, at most limit. A backtest id that reads as an integer matches
  // both the integer and the text. The runs table gives the span of row ids to read.
  std::string records_json(std::string_view backtest_id, std::size_t kind, std::int64_t after,
                           std::int64_t limit);

  const std::string path;  // NOLINT(misc-non-private-member-variables-in-classes): read-only

 private:
  struct StmtDeleter {
    void operator()(sqlite3_stmt* s) const;
  };
  using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

  // Every table (or, before the schema ran, every existing one) has the columns written.
  void check_layout(bool existing_only);
  void rebuild_runs();
  Stmt prepare(SQLite::Database& db, const std::string& sql);
  [[noreturn]] void fail(SQLite::Database& db, std::string_view what);
  void insert_rows(const KindBatch& batch, std::string_view received_at);
  // Stores the identity; false when it was stored before.
  bool remember_post(const PostId& id);
  static int on_wal_commit(void* self, sqlite3* db, const char* name, int pages) noexcept;
  void checkpoint_loop();

  // Statements are declared after their connection so that they are finalised first.
  std::mutex _write_mutex;
  std::unique_ptr<SQLite::Database> _db;
  std::array<std::array<Stmt, 5>, kind_count> _insert;  // per kind: 1, 2, 4, 8 and 16 rows
  Stmt _run_update, _run_insert;                        // the runs table
  Stmt _set_applied;
  Stmt _remember_post;  // a post's identity, unless stored before
  std::mutex _read_mutex;
  std::unique_ptr<SQLite::Database> _reader;

  std::mutex _checkpoint_mutex;
  std::condition_variable _checkpoint_wanted;
  bool _checkpoint_due = false;
  bool _closing = false;
  std::unique_ptr<SQLite::Database> _checkpointer;
  std::thread _checkpoint_thread;  // last: started when everything else exists
};

// Current UTC time as "YYYY-MM-DD HH:MM:SS.ffffff".
std::string utc_now_text();

}  // namespace veltra_feedd
