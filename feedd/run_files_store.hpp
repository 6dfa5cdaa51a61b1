#pragma once
// RunFilesStore: the embedded store that keeps each run (algorithm_id, backtest_id) in a
// SQLite file of its own under one folder, with a small catalog file of the runs:
//
//   FOLDER/catalog.sqlite      the runs and their file numbers; the last journal entry
//                              stored
//   FOLDER/runs/run-N.sqlite   one run's rows, in the layout of the single-file store
//                              (schema.sql) but for the positions of a day, found by a
//                              table of each day's span of row ids instead of an index
//                              (SqliteStoreOptions::run_file), served by a SqliteStore
//
// A group of posts is split by run and each run's part is written in one transaction of
// its file, the files written in parallel by a pool of threads, so that runs do not wait
// for one another's rows. Each file records the last journal entry it stored and the
// identities of its posts in the transaction of its rows: after a kill, the journal's
// replay stores in each file the posts it does not have yet, each once. The catalog's last
// entry is written once every file of the group has committed.
//
// Memory stays bounded: at most `open_files` files are open, counting those being closed
// (the least recently used one not in use is closed when one more is needed, and reopened
// on demand; when every open file is in use, the next one waits for one to be free), each
// with a small page cache; one WalCheckpointer checkpoints every file's log.
//
// Ids in the records API: a record's id is N * 2^32 + its row id in file N, so that the
// ids of the runs of one backtest id in several files never meet and a page's `after`
// finds its place.
//
// Thread rule: as FeedStore (insert_group and applied_seq from the one writer thread,
// queries from any thread). The catalog in memory is under its own lock; the open files
// under another; each file's SqliteStore keeps its own write and read locks. A thread uses
// one file at a time (a lease), so a wait for a free file always ends.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "feedd/store.hpp"

namespace veltra_feedd {

// Whether --db names this layout: an existing folder, or a new path without the extension
// of a database file (.sqlite, .sqlite3, .db); an existing file, or a new one with such an
// extension, is a single-file database (SqliteStore).
bool use_run_files(const std::filesystem::path& db);

struct RunFilesStoreOptions {
  // Every commit synced to disk (synchronous=FULL), for the --fsync mode.
  bool sync_commits = false;
  // The plug-in's results database; none when empty.
  std::string results_db;
  // Run files open at most (a query or a writer needing another waits for one to be free).
  std::size_t open_files = 64;
  // Threads writing the files of a group, the writer's own included; 0: the cores the
  // process may run on (its affinity mask).
  std::size_t writers = 0;
  // The page cache of each connection of a run file, in KiB.
  int cache_kib = 1024;
  // The page size of a new run file in bytes; 0: SQLite's default.
  int page_size = 0;
  // A file not used for this long is closed at the next open of another one.
  std::chrono::milliseconds idle_close{60000};
};

class RunFilesStore final : public FeedStore, private RunFileSet {
 public:
  // Opens or creates the folder and its catalog. Throws StoreError naming the folder or
  // file at fault.
  RunFilesStore(const std::filesystem::path& folder, const RunFilesStoreOptions& options);
  ~RunFilesStore() override;
  RunFilesStore(const RunFilesStore&) = delete;
  RunFilesStore& operator=(const RunFilesStore&) = delete;

  std::string name() const override { return "database folder " + _folder.string(); }
  std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) override;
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

  // The file of run number n.
  std::filesystem::path run_file(std::int64_t n) const;
  // The number of run files open now (for the check of the cap).
  std::size_t open_file_count();

 private:
  struct Run;
  struct Open;
  class Pool;
  class Lease;

  void read_files(std::optional<std::string_view> backtest_id,
                  const std::function<void(SqliteReads)>& fn) override;
  // The runs of the catalog whose backtest id may match (all for none), by file number.
  std::vector<std::int64_t> files_of(std::optional<std::string_view> backtest_id);
  // The run's file, opened (or created) when it is not open, in use until the lease ends.
  Lease open(std::int64_t n);
  void release(std::int64_t n);
  // The catalog's run of (algorithm_id, backtest_id), added when new.
  Run& run_of(const sql::Value& algorithm_id, const sql::Value& backtest_id,
              std::vector<std::unique_ptr<Run>>& added);

  const std::filesystem::path _folder;
  const RunFilesStoreOptions _options;
  std::unique_ptr<WalCheckpointer> _checkpointer;
  std::unique_ptr<ResultsDb> _results;

  // The catalog: the writer's connection and, in memory, every run.
  std::unique_ptr<sql::Connection> _catalog;
  std::optional<sql::Statement> _add_run, _set_applied;
  std::uint64_t _applied = 0;
  std::mutex _runs_mutex;  // _runs and _by_key: the writer adds, queries read
  std::vector<std::unique_ptr<Run>> _runs;
  std::map<std::pair<sql::Value, sql::Value>, Run*> _by_key;

  std::mutex _open_mutex;                 // _open, _closing, _tick
  std::condition_variable _open_changed;  // a file no longer in use, or closed
  std::map<std::int64_t, Open> _open;
  std::size_t _closing = 0;  // files taken off _open, being closed
  std::uint64_t _tick = 0;

  std::unique_ptr<Pool> _pool;  // last: its threads stop first
};

}  // namespace veltra_feedd
