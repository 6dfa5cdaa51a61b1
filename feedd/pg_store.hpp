#pragma once
// The PostgreSQL store of veltra-feedd (--store postgresql://...): the records of every
// machine's veltra-feedd in one database, each run keyed by its source (--source, the
// machine) with its algorithm and backtest ids, so that the runs of two machines whose
// results databases give the same ids never mix.
//
// Tables (created when missing, under an advisory lock so that servers starting at once do
// not race; feedd_schema holds the layout's version for a later one to migrate): one per
// feed kind, named after it, with the source, the journal entry of the row's group, one text
// column per record field holding the value's JSON text (so that a value keeps its type: an
// id posted as 17 or "17", a quantity as 5 or 5.0; cast to jsonb to compute with it),
// received_at and raw_json as in the SQLite file; `runs`, a row per source, run and kind with its
// count, date-time span and first and last reception; feedd_applied, per source and slot, the last
// journal entry stored; feedd_posts, the identities of the posts stored (Veltra-Post-Id),
// per slot, so that a post sent twice is stored once, also across a restart; run_fields, a
// row per source and run with what its log lines tell (completed, its parameters; written in
// the transactions of its records) and what the plug-in's results database holds of it
// (comment, exception, uuid; copied by PgRunFields, feedd/pg_run_fields.hpp), so that the
// runs list of any veltra-feedd on the database shows every source's runs with their status.
//
// Writing: a group's records are split by run over `slot_count` connections, each storing
// its share with COPY in its own transaction, all at once, so that the runs of one group do
// not wait for one another. A run always goes to the same slot, so its rows keep their
// order. Every row carries the journal entry of its group (seq); each slot's transaction
// records the group in feedd_applied, and when every slot has, the source's row of slot -1
// says so. A group that failed in some slots is stored again by the writer only in the
// others; after a kill between two slots' commits, the next start removes the rows of the
// unfinished group (and recounts its runs) before the journal's replay stores it whole. So
// nothing is stored twice and nothing is lost.
//
// A lost connection (the server away, a network fault) is opened again at the next use; a
// StoreError says what failed meanwhile. While PostgreSQL is unreachable the writer's tries
// are spaced out (250 ms doubling up to 5 s), standard error says so once and once more
// when it is back, and queries answer 503.
//
// Thread rule: insert_group() and applied_seq() from one thread (the writer); the queries
// from any thread (one read connection under a lock).

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/run_status.hpp"
#include "feedd/store.hpp"

namespace veltra_feedd {

namespace pg {
class Connection;
class Error;
}  // namespace pg
class PgRunFields;
class ResultsDb;

// A run as the PostgreSQL store's queries read it from `runs` and run_fields: its source,
// its ids as stored (JSON texts), its counts per kind, its date-time span and its facts.
struct PgRun {
  std::string source, algorithm_id, backtest_id;
  std::array<std::int64_t, kind_count> counts{};
  std::optional<std::string> first, last;  // JSON texts of the bounds
  RunFacts facts;
};

struct PgStoreOptions {
  // The machine this server stores for (every run is keyed by it); not empty.
  std::string source{};
  // The plug-in's results database of this machine, read for the run fields of this
  // source's runs; none when empty.
  std::string results_db{};
  // A local file saying how far this source's journal entries are stored (the database,
  // the source and the entry), so that a start while PostgreSQL is away can number new
  // posts after them; without one, such a start is refused.
  std::string state_file{};
  // Rows go in with COPY's binary form (else its text form).
  bool binary_copy = true;
};

class PgStore final : public FeedStore {
 public:
  // The version of the tables this server writes, kept in feedd_schema.
  static constexpr int schema_version = 1;
  // Connections that store at once.
  static constexpr std::size_t slot_count = 8;

  // Connects, creates the missing tables and checks the layout's version. Throws
  // StoreError naming the server (never the password) when it refuses (a password, a role,
  // a database, a layout of a newer version). A server that is away is not an error when
  // the state file says how far this source is stored: the store starts unready, its
  // queries answer 503 and insert_group() opens it once it is reachable.
  PgStore(const std::string& conninfo, PgStoreOptions options);
  ~PgStore() override;
  PgStore(const PgStore&) = delete;
  PgStore& operator=(const PgStore&) = delete;

  // "PostgreSQL HOST:PORT/DB (source NAME)", for messages.
  std::string name() const override;
  const std::string& source() const { return _options.source; }

  std::size_t insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) override;
  std::uint64_t applied_seq() override;

  // {"runs": [...]}: each (source, algorithm_id, backtest_id) of every source with its
  // first and last date-time, its record count per kind and its run fields (status,
  // exception, comment, params, started_at, duration_s, uuid) as the SQLite store gives
  // them; this source's from its results database as it is now, the others' as their
  // servers last copied them.
  std::string runs_json() override;
  // The run fields from the results database are in PostgreSQL as they are now (for tests).
  void refresh_run_fields();
  // The rows of one kind of one backtest with id > after, by id, at most limit; of every
  // source, or of `source` when given.
  std::string records_json(std::string_view backtest_id, std::size_t kind, std::int64_t after,
                           std::int64_t limit, std::string_view source);
  std::string records_json(std::string_view backtest_id, std::size_t kind, std::int64_t after,
                           std::int64_t limit) override {
    return records_json(backtest_id, kind, after, limit, {});
  }

  // The dashboard's queries (pg_dashboard.cpp), answered as the SQLite store answers them,
  // with each run's source, and a `source` parameter (`sources` for compare) that picks one
  // of the runs sharing a backtest id. The strategy's code and settings are read from this
  // machine's results database: null for the runs of other sources.
  HttpResponse strategy(std::string_view backtest_id, const QueryParams& params) override;
  HttpResponse dashboard_runs(const QueryParams& params) override;
  HttpResponse dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                  const QueryParams& params) override;
  HttpResponse dashboard_compare(const QueryParams& params) override;
  int dashboard_run_status(std::string_view backtest_id, const QueryParams& params) override;

 private:
  struct Slot;
  std::size_t store_group(const std::vector<StoredPost>& posts, std::uint64_t seq);
  [[noreturn]] void fail_query(const pg::Error& e, std::string_view what) const;
  // Queries before the first contact: 503.
  void check_ready(std::string_view what) const;
  // Calls fn with the read connection in one read-only snapshot (under the read lock, opened
  // again once when lost); a failure of PostgreSQL as 503 (away) or StoreError.
  void snapshot(std::string_view what, const std::function<void(pg::Connection&)>& fn);
  // The runs (of the backtest id, in either of its stored forms, when given), with this
  // source's fields as its results database holds them now; in the caller's snapshot.
  std::vector<PgRun> load_runs(pg::Connection& c, std::optional<std::string_view> backtest_id);
  // The JSON texts a backtest id from a URL matches: as a text, and as an integer when it
  // reads as one (the text itself otherwise).
  static std::pair<std::string, std::string> id_texts(std::string_view backtest_id);
  // The key of a backtest id's rows in the index of a kind's table.
  static std::int64_t key_of(std::string_view backtest_json);
  // Connects, creates the tables, recovers; then ready. Throws pg::Error or StoreError.
  void open_store();
  std::optional<std::uint64_t> read_state() const;
  void write_state(std::uint64_t seq);
  void create_tables(pg::Connection& c);
  // Removes what an unfinished group left and reads where each slot stands.
  void recover(pg::Connection& c);
  // Runs `work` on `conn`, opened when missing; a lost connection that was up is opened
  // again and `work` tried once more. Throws pg::Error.
  void with_retry(std::unique_ptr<pg::Connection>& conn,
                  const std::function<void(pg::Connection&)>& work);

  const std::string _conninfo;
  const PgStoreOptions _options;
  std::string _target;  // host:port/db
  std::vector<std::unique_ptr<Slot>> _slots;
  std::uint64_t _applied_all = 0;   // every entry up to it stored in every slot
  std::atomic<bool> _ready{false};  // the tables are there and recovered
  bool _state_failed = false;       // the state file could not be written
  bool _lost = false;               // the last group failed for a lost connection
  bool _away = false;               // PostgreSQL unreachable since _away_since
  std::chrono::steady_clock::time_point _away_since, _next_try;
  std::chrono::milliseconds _pause{250};
  std::unique_ptr<pg::Connection> _control;  // the writer's own statements
  std::mutex _read_mutex;
  std::unique_ptr<pg::Connection> _reader;
  std::unique_ptr<PgRunFields> _fields;  // none without a results database
  std::unique_ptr<ResultsDb> _results;   // the strategies of this source's runs
};

}  // namespace veltra_feedd
