#include "feedd/run_files_store.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <sched.h>
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>

#include "feedd/kinds.hpp"
#include "feedd/results_db.hpp"
#include "feedd/sqlite_runs.hpp"

namespace veltra_feedd {
namespace {

namespace fs = std::filesystem;
using Writer = rapidjson::Writer<rapidjson::StringBuffer>;
using Key = std::pair<sql::Value, sql::Value>;  // (algorithm_id, backtest_id)

constexpr const char* catalog_name = "catalog.sqlite";
constexpr const char* runs_dir = "runs";
// A record's id in the records API: its file number in the high bits, its row id below.
constexpr int id_bits = 32;
constexpr std::int64_t id_mask = (std::int64_t{1} << id_bits) - 1;

constexpr const char* catalog_sql = R"(
CREATE TABLE IF NOT EXISTS run_files (
  file INTEGER PRIMARY KEY,
  algorithm_id,
  backtest_id,
  created_at TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS feedd_applied (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  seq INTEGER NOT NULL
);
)";

sql::Value value_of(const KindBatch& batch, const Cell& c) {
  switch (c.type) {
    case Cell::Type::integer: return sql::Value::of(c.i);
    case Cell::Type::real: return sql::Value{sql::Value::Type::real, 0, c.d, {}};
    case Cell::Type::text: return sql::Value::of_text(std::string(batch.text_of(c)));
    default: return sql::Value{};
  }
}

// The same value, of the same type (SQLite's 17 and 17.0 are one key: such a post takes
// the slower way, where the keys decide).
bool same_value(const KindBatch& batch, const Cell& c, const sql::Value& v) {
  switch (c.type) {
    case Cell::Type::null: return v.type == sql::Value::Type::null;
    case Cell::Type::integer: return v.type == sql::Value::Type::integer && v.i == c.i;
    case Cell::Type::real: return v.type == sql::Value::Type::real && v.d == c.d;
    case Cell::Type::text: return v.type == sql::Value::Type::text && v.s == batch.text_of(c);
  }
  return false;
}

// The run of every record of the post when it has one run only; none for a post of
// several runs or of no record.
std::optional<Key> single_run(const Post& post) {
  std::optional<Key> key;
  for (const auto& b : post.batches) {
    const auto width = kinds()[b.kind].width();
    for (std::size_t r = 0; r < b.records; ++r) {
      const Cell* rec = b.cells.data() + r * width;
      if (!key) {
        key.emplace(value_of(b, rec[0]), value_of(b, rec[1]));
      } else if (!same_value(b, rec[0], key->first) || !same_value(b, rec[1], key->second)) {
        return std::nullopt;
      }
    }
  }
  return key;
}

// The post's records split by run, each run's part a post of its own.
std::vector<std::pair<Key, Post>> split_by_run(const Post& post) {
  std::map<Key, Post> parts;
  for (const auto& b : post.batches) {
    const auto width = kinds()[b.kind].width();
    std::map<Key, std::vector<std::size_t>> records;
    for (std::size_t r = 0; r < b.records; ++r) {
      const Cell* rec = b.cells.data() + r * width;
      records[{value_of(b, rec[0]), value_of(b, rec[1])}].push_back(r);
    }
    for (auto& [key, rows] : records) {
      KindBatch part;
      part.kind = b.kind;
      part.records = rows.size();
      part.text = b.text;  // whole: the cells keep their offsets (such posts are rare)
      part.cells.reserve(rows.size() * width);
      part.raw.reserve(rows.size());
      for (const auto r : rows) {
        part.cells.insert(part.cells.end(),
                          b.cells.begin() + static_cast<std::ptrdiff_t>(r * width),
                          b.cells.begin() + static_cast<std::ptrdiff_t>((r + 1) * width));
        part.raw.push_back(b.raw[r]);
      }
      parts[key].batches.push_back(std::move(part));
    }
  }
  std::vector<std::pair<Key, Post>> out;
  out.reserve(parts.size());
  for (auto& [key, p] : parts) out.emplace_back(key, std::move(p));
  return out;
}

// A backtest id from a URL may name a stored text or integer (as find_runs matches it).
bool may_match(const sql::Value& stored, const sql::RunIdMatch& id) {
  switch (stored.type) {
    case sql::Value::Type::text: return stored.s == id.text;
    case sql::Value::Type::integer: return id.as_integer && stored.i == *id.as_integer;
    case sql::Value::Type::real:
      return id.as_integer && stored.d == static_cast<double>(*id.as_integer);
    default: return false;
  }
}

// The cores this process may run on (its affinity mask, as taskset or a container sets
// it), else the machine's: more writers than cores only take turns.
std::size_t usable_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

struct RunFilesStore::Run {
  std::int64_t number = 0;
  sql::Value algorithm_id, backtest_id;
  // The last journal entry its file stored, once read (by the writer's threads only).
  std::optional<std::uint64_t> applied;
};

struct RunFilesStore::Open {
  std::unique_ptr<SqliteStore> store;
  std::size_t users = 0;  // leases
  std::uint64_t tick = 0;
  std::chrono::steady_clock::time_point used;
};

// One thread's use of an open run file: the file stays open until the lease ends.
class RunFilesStore::Lease {
 public:
  Lease(RunFilesStore& owner, std::int64_t n, SqliteStore& store)
      : _owner(&owner), _n(n), _store(&store) {}
  Lease(Lease&& o) noexcept
      : _owner(std::exchange(o._owner, nullptr)), _n(o._n), _store(o._store) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;
  ~Lease() {
    if (_owner) _owner->release(_n);
  }
  SqliteStore* operator->() const { return _store; }

 private:
  RunFilesStore* _owner;
  std::int64_t _n;
  SqliteStore* _store;
};

// Runs the tasks of one group on its threads and the caller's, each task once.
//
// Thread rule: run() from one thread at a time.
class RunFilesStore::Pool {
 public:
  explicit Pool(std::size_t threads) {
    for (std::size_t t = 1; t < threads; ++t) _threads.emplace_back([this] { loop(); });
  }
  ~Pool() {
    {
      std::lock_guard lock(_mutex);
      _closing = true;
    }
    _start.notify_all();
    for (auto& t : _threads) t.join();
  }
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Calls task(k) for every k below count; returns when all have returned. The tasks
  // catch their own exceptions.
  void run(std::size_t count, const std::function<void(std::size_t)>& task) {
    if (count == 0) return;
    if (count == 1 || _threads.empty()) {
      for (std::size_t k = 0; k < count; ++k) task(k);
      return;
    }
    {
      std::lock_guard lock(_mutex);
      _task = &task;
      _count = count;
      _next = 0;
      _done = 0;
    }
    _start.notify_all();
    work();
    std::unique_lock lock(_mutex);
    _finished.wait(lock, [&] { return _done == _count; });
    _task = nullptr;
  }

 private:
  // Takes tasks until none is left.
  void work() {
    std::unique_lock lock(_mutex);
    while (_task && _next < _count) {
      const auto k = _next++;
      const auto* task = _task;
      lock.unlock();
      (*task)(k);
      lock.lock();
      if (++_done == _count) _finished.notify_all();
    }
  }

  void loop() {
    std::unique_lock lock(_mutex);
    while (true) {
      _start.wait(lock, [&] { return _closing || (_task && _next < _count); });
      if (_closing) return;
      lock.unlock();
      work();
      lock.lock();
    }
  }

  std::mutex _mutex;
  std::condition_variable _start, _finished;
  const std::function<void(std::size_t)>* _task = nullptr;
  std::size_t _count = 0, _next = 0, _done = 0;
  bool _closing = false;
  std::vector<std::thread> _threads;  // last: started when everything else exists
};

bool use_run_files(const fs::path& db) {
  std::error_code ec;
  const auto st = fs::status(db, ec);
  if (fs::exists(st)) return fs::is_directory(st);
  const auto ext = db.extension().string();
  return ext != ".sqlite" && ext != ".sqlite3" && ext != ".db";
}

RunFilesStore::RunFilesStore(const fs::path& folder, const RunFilesStoreOptions& options)
    : _folder(folder), _options(options) {
  std::error_code ec;
  const bool had_catalog = fs::exists(_folder / catalog_name, ec);
  if (!had_catalog && fs::is_directory(_folder, ec)) {
    // A folder of other files is not taken over.
    for (const auto& entry : fs::directory_iterator(_folder, ec)) {
      if (entry.path().filename() != runs_dir) {
        throw StoreError(fmt::format(
            "database folder {}: holds {} but no {}: give --db a new or empty folder, or "
            "an existing database file",
            _folder.string(), entry.path().filename().string(), catalog_name));
      }
    }
  }
  fs::create_directories(_folder / runs_dir, ec);
  if (ec) {
    throw StoreError(fmt::format("database folder {}: cannot create {}: {}", _folder.string(),
                                 (_folder / runs_dir).string(), ec.message()));
  }
  const auto catalog = (_folder / catalog_name).string();
  _catalog = std::make_unique<sql::Connection>(catalog, sql::Connection::Mode::read_write_create);
  {
    sql::Statement q(*_catalog, "PRAGMA journal_mode=WAL");
    const std::string mode(q.step() ? q.text(0) : "");
    if (mode != "wal") {
      throw StoreError(
          fmt::format("database {}: cannot use WAL mode (journal mode is '{}')", catalog, mode));
    }
  }
  _catalog->exec(options.sync_commits ? "PRAGMA synchronous=FULL" : "PRAGMA synchronous=NORMAL");
  {
    sql::WriteTransaction tx(*_catalog);
    _catalog->exec(catalog_sql);
    tx.commit();
  }
  {
    sql::Statement st(*_catalog,
                      "SELECT file, algorithm_id, backtest_id FROM run_files ORDER BY file");
    while (st.step()) {
      auto run = std::make_unique<Run>();
      run->number = st.int64(0);
      run->algorithm_id = st.value(1);
      run->backtest_id = st.value(2);
      _by_key[{run->algorithm_id, run->backtest_id}] = run.get();
      _runs.push_back(std::move(run));
    }
    sql::Statement applied(*_catalog, "SELECT seq FROM feedd_applied WHERE id = 1");
    if (applied.step()) _applied = static_cast<std::uint64_t>(applied.int64(0));
  }
  _add_run.emplace(*_catalog,
                   "INSERT INTO run_files (algorithm_id, backtest_id, created_at) "
                   "VALUES (?1, ?2, ?3)",
                   true);
  _set_applied.emplace(*_catalog,
                       "INSERT INTO feedd_applied (id, seq) VALUES (1, ?1) "
                       "ON CONFLICT (id) DO UPDATE SET seq = excluded.seq",
                       true);
  if (!options.results_db.empty()) _results = std::make_unique<ResultsDb>(options.results_db);
  _checkpointer = std::make_unique<WalCheckpointer>(2);
  std::size_t writers = options.writers;
  if (writers == 0) writers = usable_cores();
  _pool = std::make_unique<Pool>(writers);
}

RunFilesStore::~RunFilesStore() {
  _pool.reset();
  // The files close before the checkpointer they use.
  std::lock_guard lock(_open_mutex);
  _open.clear();
}

fs::path RunFilesStore::run_file(std::int64_t n) const {
  return _folder / runs_dir / fmt::format("run-{}.sqlite", n);
}

std::size_t RunFilesStore::open_file_count() {
  std::lock_guard lock(_open_mutex);
  return _open.size() + _closing;
}

RunFilesStore::Lease RunFilesStore::open(std::int64_t n) {
  const auto cap = std::max<std::size_t>(_options.open_files, 1);
  std::unique_lock lock(_open_mutex);
  // Closes the given files after the lock, counting them until they are closed.
  const auto close = [&](std::vector<std::unique_ptr<SqliteStore>> files) {
    if (files.empty()) return;
    _closing += files.size();
    lock.unlock();
    const auto count = files.size();
    files.clear();
    lock.lock();
    _closing -= count;
    _open_changed.notify_all();
  };
  while (true) {
    const auto now = std::chrono::steady_clock::now();
    // Idle files first.
    std::vector<std::unique_ptr<SqliteStore>> idle;
    for (auto o = _open.begin(); o != _open.end();) {
      if (o->first != n && o->second.users == 0 && now - o->second.used > _options.idle_close) {
        idle.push_back(std::move(o->second.store));
        o = _open.erase(o);
      } else {
        ++o;
      }
    }
    if (!idle.empty()) {
      close(std::move(idle));
      continue;
    }
    auto it = _open.find(n);
    if (it == _open.end() && _open.size() + _closing < cap) {
      auto opened = std::make_unique<SqliteStore>(run_file(n).string(),
                                                  SqliteStoreOptions{_options.sync_commits,
                                                                     {},
                                                                     _checkpointer.get(),
                                                                     _options.cache_kib,
                                                                     true,
                                                                     _options.page_size});
      it = _open.emplace(n, Open{std::move(opened), 0, 0, now}).first;
    }
    if (it != _open.end()) {
      ++it->second.users;
      it->second.tick = ++_tick;
      it->second.used = now;
      return Lease(*this, n, *it->second.store);
    }
    // At the cap: close the least recently used file not in use, or wait for one.
    auto lru = _open.end();
    for (auto o = _open.begin(); o != _open.end(); ++o) {
      if (o->second.users == 0 && (lru == _open.end() || o->second.tick < lru->second.tick)) {
        lru = o;
      }
    }
    if (lru != _open.end()) {
      std::vector<std::unique_ptr<SqliteStore>> one;
      one.push_back(std::move(lru->second.store));
      _open.erase(lru);
      close(std::move(one));
      continue;
    }
    _open_changed.wait(lock);
  }
}

void RunFilesStore::release(std::int64_t n) {
  {
    std::lock_guard lock(_open_mutex);
    const auto it = _open.find(n);
    if (it == _open.end()) return;
    --it->second.users;
    it->second.used = std::chrono::steady_clock::now();
  }
  _open_changed.notify_all();
}

RunFilesStore::Run& RunFilesStore::run_of(const sql::Value& algorithm_id,
                                          const sql::Value& backtest_id,
                                          std::vector<std::unique_ptr<Run>>& added) {
  // Only this (the writer's) thread changes the catalog: reading it needs no lock.
  const auto it = _by_key.find({algorithm_id, backtest_id});
  if (it != _by_key.end()) return *it->second;
  for (auto& r : added) {
    if (r->algorithm_id == algorithm_id && r->backtest_id == backtest_id) return *r;
  }
  auto run = std::make_unique<Run>();
  run->algorithm_id = algorithm_id;
  run->backtest_id = backtest_id;
  run->applied = 0;  // a new file has stored nothing
  return *added.emplace_back(std::move(run));
}

std::size_t RunFilesStore::insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) {
  // Each run's part of the group, with the index of the post each of its posts comes from.
  struct Part {
    Run* run;
    std::vector<StoredPost> posts;
    std::vector<std::size_t> origin;
    std::vector<char> skipped;  // per post of the part: stored before (its identity)
    std::string error;
  };
  std::vector<Part> parts;
  std::map<Run*, std::size_t> part_of;
  std::deque<Post> pieces;                  // the parts of the posts of several runs
  std::vector<std::unique_ptr<Run>> added;  // new runs, numbered once in the catalog
  std::vector<std::size_t> parts_of_post(posts.size(), 0);
  const auto add = [&](std::size_t i, Run& run, const Post& post) {
    auto [it, fresh] = part_of.try_emplace(&run, parts.size());
    if (fresh) parts.push_back(Part{&run, {}, {}, {}, {}});
    auto& part = parts[it->second];
    const auto& p = posts[i];
    part.posts.push_back({&post, p.received_at, p.id, p.seq != 0 ? p.seq : seq});
    part.origin.push_back(i);
    ++parts_of_post[i];
  };
  try {
    for (std::size_t i = 0; i < posts.size(); ++i) {
      const Post& post = *posts[i].post;
      if (const auto key = single_run(post)) {
        add(i, run_of(key->first, key->second, added), post);
      } else if (post.records() > 0) {
        for (auto& [key, part] : split_by_run(post)) {
          pieces.push_back(std::move(part));
          add(i, run_of(key.first, key.second, added), pieces.back());
        }
      }
    }
    if (!added.empty()) {
      // The new runs are in the catalog before their files hold anything: a kill between
      // the two leaves a run with no rows, which no query shows.
      sql::WriteTransaction tx(*_catalog);
      const auto now = utc_now_text();
      for (auto& run : added) {
        _add_run->bind(1, run->algorithm_id).bind(2, run->backtest_id).bind_text(3, now);
        _add_run->execute();
        run->number = sqlite3_last_insert_rowid(_catalog->handle());
      }
      tx.commit();
      std::lock_guard lock(_runs_mutex);
      for (auto& run : added) {
        _by_key[{run->algorithm_id, run->backtest_id}] = run.get();
        _runs.push_back(std::move(run));
      }
    }
  } catch (const StoreError& e) {
    // The new runs are not in the catalog; the writer stores the group again.
    throw StoreError(fmt::format("storing {} posts: database {}: {}", posts.size(),
                                 (_folder / catalog_name).string(), e.what()));
  }
  _pool->run(parts.size(), [&](std::size_t k) {
    auto& part = parts[k];
    try {
      const auto store = open(part.run->number);
      if (!part.run->applied) part.run->applied = store->applied_seq();
      // On a replay, the posts the file stored before the kill are not stored again.
      std::vector<StoredPost> todo;
      std::vector<std::size_t> where;
      for (std::size_t j = 0; j < part.posts.size(); ++j) {
        if (part.posts[j].seq > *part.run->applied) {
          todo.push_back(part.posts[j]);
          where.push_back(j);
        }
      }
      part.skipped.assign(part.posts.size(), 0);
      if (todo.empty()) return;
      std::vector<char> skipped;
      store->insert_group(todo, seq, &skipped);
      part.run->applied = seq;
      for (std::size_t j = 0; j < where.size(); ++j) part.skipped[where[j]] = skipped[j];
    } catch (const std::exception& e) {
      part.error = e.what();
    }
  });
  for (const auto& part : parts) {
    if (!part.error.empty()) {
      // The files that committed skip their part when the writer stores the group again.
      throw StoreError(fmt::format("storing {} posts: {}", posts.size(), part.error));
    }
  }
  std::vector<std::size_t> skipped_parts(posts.size(), 0);
  for (const auto& part : parts) {
    for (std::size_t j = 0; j < part.posts.size(); ++j) {
      if (part.skipped[j]) ++skipped_parts[part.origin[j]];
    }
  }
  std::size_t repeated = 0;
  for (std::size_t i = 0; i < posts.size(); ++i) {
    if (parts_of_post[i] > 0 && skipped_parts[i] == parts_of_post[i]) ++repeated;
  }
  try {
    _set_applied->bind(1, static_cast<std::int64_t>(seq));
    _set_applied->execute();
  } catch (const StoreError& e) {
    throw StoreError(fmt::format("storing {} posts: database {}: {}", posts.size(),
                                 (_folder / catalog_name).string(), e.what()));
  }
  _applied = seq;
  return repeated;
}

std::uint64_t RunFilesStore::applied_seq() { return _applied; }

std::vector<std::int64_t> RunFilesStore::files_of(std::optional<std::string_view> backtest_id) {
  std::optional<sql::RunIdMatch> id;
  if (backtest_id) id.emplace(*backtest_id);
  std::vector<std::int64_t> out;
  std::lock_guard lock(_runs_mutex);
  for (const auto& run : _runs) {
    if (!id || may_match(run->backtest_id, *id)) out.push_back(run->number);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void RunFilesStore::read_files(std::optional<std::string_view> backtest_id,
                               const std::function<void(SqliteReads)>& fn) {
  for (const auto n : files_of(backtest_id)) {
    const auto store = open(n);
    store->read([&](sql::Connection& db) {
      sql::ReadTransaction read(db);
      RunLogFacts logs;
      fn(SqliteReads{db, _results.get(), logs});
    });
  }
}

std::string RunFilesStore::runs_json() {
  std::vector<RunEntry> runs;
  for (const auto n : files_of(std::nullopt)) {
    const auto store = open(n);
    auto entries = store->read([&](sql::Connection& db) {
      sql::ReadTransaction read(db);
      return run_entries(db, _results.get());
    });
    for (auto& e : entries) runs.push_back(std::move(e));
  }
  return runs_list_json(std::move(runs));
}

std::string RunFilesStore::records_json(std::string_view backtest_id, std::size_t kind_index,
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
  after = std::max<std::int64_t>(after, 0);
  const auto after_file = after >> id_bits;
  std::int64_t written = 0;
  for (const auto n : files_of(backtest_id)) {
    if (n < after_file || written >= limit) continue;
    const auto from = n == after_file ? (after & id_mask) : 0;
    written +=
        open(n)->write_records(w, backtest_id, kind_index, from, limit - written, n << id_bits);
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

HttpResponse RunFilesStore::strategy(std::string_view backtest_id, const QueryParams& params) {
  return dashboard_strategy(static_cast<RunFileSet&>(*this), backtest_id, params);
}

HttpResponse RunFilesStore::dashboard_runs(const QueryParams& params) {
  return veltra_feedd::dashboard_runs(static_cast<RunFileSet&>(*this), params);
}

HttpResponse RunFilesStore::dashboard_run_view(std::string_view backtest_id, std::string_view view,
                                               const QueryParams& params) {
  return veltra_feedd::dashboard_run_view(static_cast<RunFileSet&>(*this), backtest_id, view,
                                          params);
}

HttpResponse RunFilesStore::dashboard_compare(const QueryParams& params) {
  return veltra_feedd::dashboard_compare(static_cast<RunFileSet&>(*this), params);
}

int RunFilesStore::dashboard_run_status(std::string_view backtest_id, const QueryParams& params) {
  return veltra_feedd::dashboard_run_status(static_cast<RunFileSet&>(*this), backtest_id, params);
}

}  // namespace veltra_feedd
