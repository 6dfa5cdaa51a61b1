/*
 * Stores groups of posts in PostgreSQL under growing sequence numbers and answers queries on runs
 * and records as JSON. insert_group() opens the store when needed and paces the tries during an
 * outage; store_group() spreads the records over slots by a hash of their run, and each slot
 * commits its share with its own mark in feedd_applied. The mark of slot -1, written last, says
 * that a group is whole, and recover() removes what lies past it. Calls of insert_group() must not
 * overlap, as the slots have no lock; readers share another connection under _read_mutex.
 */
#include "feedd/pg_store.hpp"

#include <fmt/format.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <type_traits>

#include "feedd/http.hpp"
#include "feedd/journal.hpp"
#include "feedd/pg.hpp"
#include "feedd/pg_run_fields.hpp"
#include "feedd/results_db.hpp"
#include "feedd/run_status.hpp"

namespace veltra_feedd {
namespace {

using Writer = rapidjson::Writer<rapidjson::StringBuffer>;

// For names from kinds() and names built on them: a quote inside a name is not doubled.
std::string quoted_name(std::string_view name) { return fmt::format("\"{}\"", name); }

// A value's JSON text, as stored: integers in decimal, reals always with a point or
// an exponent (so that 5.0 stays a real), texts escaped.
void append_json(std::string& out, const KindBatch& batch, const Cell& cell) {
  switch (cell.type) {
    case Cell::Type::null: out += "null"; break;
    case Cell::Type::integer: fmt::format_to(std::back_inserter(out), "{}", cell.i); break;
    case Cell::Type::real: {
      const auto at = out.size();
      fmt::format_to(std::back_inserter(out), "{}", cell.d);
      // 5.0 is formatted as 5 and gets the suffix, while 1e+20 has its exponent. The n in the set
      // keeps nan and inf from getting one. The search starts at `at`, because `out` may already
      // hold other values.
      if (out.find_first_of(".eEn", at) == std::string::npos) out += ".0";
      break;
    }
    case Cell::Type::text: {
      out += '"';
      for (const char c : batch.text_of(cell)) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
          out += '\\';
          out += c;
        } else if (u < 0x20) {
          fmt::format_to(std::back_inserter(out), "\\u{:04x}", u);
        } else {
          out += c;
        }
      }
      out += '"';
      break;
    }
  }
}

std::string json_of(const KindBatch& batch, const Cell& cell) {
  std::string s;
  append_json(s, batch, cell);
  return s;
}

// A date-time bound of a run, ordered as the SQLite store orders them: numbers, then texts.
struct Bound {
  // The rank is compared first, so a number sorts before a text whatever their values. The member
  // that a bound does not use keeps its default and so does not affect the comparison. json is
  // what gets stored.
  int rank = 0;  // 1 number, 2 text
  double number = 0;
  std::string text;
  std::string json;
  static Bound of(const KindBatch& b, const Cell& c) {
    Bound v;
    v.json = json_of(b, c);
    if (c.type == Cell::Type::text) {
      v.rank = 2;
      v.text = std::string(b.text_of(c));
    } else {
      // Takes whatever is not a text, so the caller has to leave null cells out, as store_group()
      // does.
      v.rank = 1;
      v.number = c.type == Cell::Type::integer ? static_cast<double>(c.i) : c.d;
    }
    return v;
  }
  bool operator<(const Bound& o) const {
    return std::tie(rank, number, text) < std::tie(o.rank, o.number, o.text);
  }
};

// What one group adds to one run's line in `runs` for one kind.
struct RunDelta {
  std::size_t kind;
  std::string algorithm_id, backtest_id;  // JSON
  std::int64_t records = 0;
  std::optional<Bound> first_dt, last_dt;
  // Compared as plain texts, which gives the earliest and latest only while received_at has a form
  // that sorts by its bytes.
  std::string first_received, last_received;
};

// The key of a backtest id's rows in the index of a kind's table: a 64-bit hash of the id's
// JSON text. An integer key compares far cheaper than the texts (the index is most of the
// cost of a row); the texts themselves are compared too, so a collision costs nothing.
std::int64_t run_key(std::string_view backtest_json) {
  // The result is stored in the run_key column and records_json() searches by it, so a change of
  // the constants or of the steps would leave rows already stored unfindable.
  std::uint64_t h = 1469598103934665603ull;
  for (const char c : backtest_json) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ull;
  }
  // The column is a signed bigint: values from 2^63 up turn negative. That does no harm, since
  // keys are only tested for equality.
  return static_cast<std::int64_t>(h);
}

// Picks the slot of a run. Identities in feedd_posts are kept per slot, so with another hash or
// slot count a repeated post would be looked up under slots where it was not recorded, and be
// stored again.
std::uint64_t fnv1a(std::string_view a, std::string_view b) {
  std::uint64_t h = 1469598103934665603ull;
  const auto mix = [&](std::string_view s) {
    for (const char c : s) {
      h ^= static_cast<unsigned char>(c);
      h *= 1099511628211ull;
    }
    // Closes each text with a separator, so that the ids 1 and 23 do not feed the hash the same
    // bytes as 12 and 3.
    h ^= 0x1f;
    h *= 1099511628211ull;
  };
  mix(a);
  mix(b);
  return h;
}

// The column order here is the order in which store_group() writes the fields of a row, in both
// forms; change them together. id is left out, so that its sequence fills it.
std::string copy_sql(std::size_t k, bool binary) {
  const auto& kind = kinds()[k];
  std::string cols = "source, seq, run_key";
  for (auto f : kind.fields) cols += ", " + quoted_name(f);
  return fmt::format("COPY {} ({}, received_at, raw_json) FROM STDIN{}", quoted_name(kind.name),
                     cols, binary ? " WITH (FORMAT binary)" : "");
}

// COPY's binary form: a header, per row the field count and each field as its length
// (-1: null) and bytes (a text as is, a bigint in 8 bytes, big-endian), a trailer.
constexpr std::string_view binary_header{"PGCOPY\n\xff\r\n\0\0\0\0\0\0\0\0\0", 19};
// Two 0xff bytes are a 16-bit -1 where the next row's field count would stand, which ends the
// data. The header needs its explicit length, as the zero bytes in it would otherwise cut it
// short.
constexpr std::string_view binary_trailer{"\xff\xff", 2};

template <typename T>
void put_be(std::string& out, T v) {
  using U = std::make_unsigned_t<T>;
  // Shifting the unsigned value keeps the bit pattern: a 32-bit -1 gives ff ff ff ff, and a 16-bit
  // 9 gives 00 09.
  const auto u = static_cast<U>(v);
  for (int b = static_cast<int>(sizeof(T)) - 1; b >= 0; --b) {
    out += static_cast<char>((u >> (8 * b)) & 0xff);
  }
}

void put_binary_text(std::string& out, std::string_view text) {
  // The length counts bytes, not characters, and has to fit in 32 signed bits, where -1 is taken
  // for null.
  put_be(out, static_cast<std::int32_t>(text.size()));
  out.append(text);
}

// A field whose bytes `fill` appends: its length written once they are there.
template <typename F>
void put_binary_field(std::string& out, F&& fill) {
  // Keeps an offset and not a pointer, because fill() may make the string reallocate. Four zero
  // bytes hold the place; after the JSON text "abc" with its quotes, n is 5 and they become 00 00
  // 00 05. fill() must append to this same string.
  const auto at = out.size();
  put_be(out, std::int32_t{0});
  fill();
  const auto n = static_cast<std::uint32_t>(out.size() - at - 4);
  for (int b = 0; b < 4; ++b)
    out[at + static_cast<std::size_t>(b)] = static_cast<char>((n >> (8 * (3 - b))) & 0xff);
}

constexpr std::size_t log_text_field = 3;  // log_feeds: ids, date-time, text, log tag

StoreError store_error(const std::string& name, std::string_view what, const std::exception& e) {
  return StoreError(fmt::format("{}: {}: {}", name, what, e.what()));
}

}  // namespace

void PgStore::check_ready(std::string_view what) const {
  // _ready turns true in open_store(), and a later outage does not clear it: queries then fail on
  // their connection and end in fail_query().
  if (_ready) return;
  throw HttpError(503, fmt::format("{}: PostgreSQL has been unreachable since this server "
                                   "started; the posts are kept in the journal meanwhile: try "
                                   "again when it is back",
                                   what));
}

void PgStore::fail_query(const pg::Error& e, std::string_view what) const {
  // The server away is a 503 (the HTTP layer answers an HttpError with its status): try
  // again later, nothing is lost.
  if (e.lost()) {
    throw HttpError(503, fmt::format("{}: PostgreSQL is unreachable; the posts are kept in the "
                                     "journal meanwhile: try again when it is back ({})",
                                     what, e.what()));
  }
  // Both ways out of this method throw. The callers count on that: records_json() would otherwise
  // go on and return an empty list as if the run had no records.
  throw store_error(name(), what, e);
}

// One connection of the writer and what it stores of the current group.
struct PgStore::Slot {
  // What the log lines of the group tell of a run.
  struct LogFacts {
    bool completed = false;
    std::optional<std::string> params;  // of the first parameters line
  };
  std::unique_ptr<pg::Connection> conn;
  // Survives a failed group, unlike the members below. On the next try of the same sequence it
  // tells which slots have already committed.
  std::uint64_t applied = 0;                 // the last group stored in this slot
  std::array<std::string, kind_count> rows;  // COPY text per kind
  std::map<std::string, RunDelta> runs;      // by kind, algorithm and backtest id
  std::map<RunIds, LogFacts> facts;          // by algorithm and backtest id
  std::size_t records = 0;
  std::string ids;    // VALUES of the posts' identities
  std::string error;  // why the last store failed, or empty
  // Tells a lost connection from an error that the server answered; store_group() passes it on as
  // _lost, which decides between pausing and failing outright.
  bool lost = false;
};

PgStore::PgStore(const std::string& conninfo, PgStoreOptions options)
    : _conninfo(conninfo), _options(std::move(options)) {
  if (_options.source.empty()) throw StoreError("--source: the source name is empty");
  try {
    _target = pg::describe_target(conninfo);
  } catch (const pg::Error& e) {
    throw StoreError(e.what());
  }
  // The slots and the keeper must exist before open_store(), since recover() sets the slots' marks
  // and the last step starts the keeper.
  for (std::size_t s = 0; s < slot_count; ++s) _slots.push_back(std::make_unique<Slot>());
  if (!_options.results_db.empty()) {
    _fields = std::make_unique<PgRunFields>(
        PgRunFieldsOptions{conninfo, _options.source, _options.results_db});
    _results = std::make_unique<ResultsDb>(_options.results_db);
  }
  try {
    open_store();
  } catch (const pg::Error& e) {
    // A server that answers and refuses (a password, a role, a database) is a mistake to
    // fix now; one that is away is an outage like any later one: posts are answered and
    // journaled meanwhile, if the new ones can be numbered after those already stored.
    if (!e.lost()) throw StoreError(e.what());
    const auto stored = read_state();
    if (!stored) {
      throw StoreError(fmt::format(
          "{} is unreachable at the start ({}), and {} does not tell how far this machine's "
          "posts are stored in it, so that new posts cannot be numbered after them: start "
          "veltra-feedd once while PostgreSQL is reachable; afterwards it also starts without",
          name(), e.what(),
          _options.state_file.empty() ? std::string("no state file")
                                      : "the state file " + _options.state_file));
    }
    // The number from the state file stands in for the marks in the table until insert_group()
    // gets through and recover() reads the real ones. _next_try is now, so the first group tries
    // the connection at once.
    _applied_all = *stored;
    for (auto& s : _slots) s->applied = *stored;
    const auto now = std::chrono::steady_clock::now();
    _away = true;
    _away_since = now;
    _next_try = now;
    say("veltra-feedd: {} is unreachable at the start; posts are still answered and kept in the "
        "journal, and stored when it is back ({})\n",
        name(), e.what());
  }
}

// The order matters: recover() needs the tables, and _ready may be set only when the marks in
// memory match the table. If a step before that throws, _ready stays false and insert_group() runs
// the whole sequence again, which the IF NOT EXISTS statements allow.
void PgStore::open_store() {
  _control.reset();
  _control = std::make_unique<pg::Connection>(_conninfo);
  create_tables(*_control);
  recover(*_control);
  _ready = true;
  write_state(_applied_all);
  if (_fields) _fields->start();
}

std::optional<std::uint64_t> PgStore::read_state() const {
  if (_options.state_file.empty()) return std::nullopt;
  std::ifstream in(_options.state_file);
  std::string target, source, seq;
  // Three lines: target, source, number. A file that is missing or cut short reads as no state,
  // and so does an empty path above.
  if (!std::getline(in, target) || !std::getline(in, source) || !std::getline(in, seq)) {
    return std::nullopt;
  }
  // Of another database or source, it says nothing of this one.
  if (target != _target || source != _options.source) return std::nullopt;
  std::uint64_t v = 0;
  const auto r = std::from_chars(seq.data(), seq.data() + seq.size(), v);
  // The whole line has to be the number: 12x parses as 12 but stops before the end and is refused,
  // and so is an empty line.
  if (r.ec != std::errc{} || r.ptr != seq.data() + seq.size()) return std::nullopt;
  return v;
}

void PgStore::write_state(std::uint64_t seq) {
  if (_options.state_file.empty()) return;
  // Written whole or not at all (a rename); not synced: after a crash the journal still
  // holds every entry past a stale number, so the numbering stays after them.
  const auto tmp = _options.state_file + ".tmp";
  bool ok = false;
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << _target << '\n' << _options.source << '\n' << seq << '\n';
    // Flushing here brings out a full disk before the rename, so that a good state file is not
    // replaced by a truncated one. The stream is closed at the end of this block, before the
    // rename.
    ok = static_cast<bool>(out.flush());
  }
  std::error_code ec;
  if (ok) std::filesystem::rename(tmp, _options.state_file, ec);
  if (!ok || ec) {
    // Said once per run of failures; a write that succeeds clears the flag, and the next failure
    // is said again.
    if (!_state_failed) {
      say("veltra-feedd: cannot write the state file {} ({}); a start while PostgreSQL is "
          "away will be refused until it can\n",
          _options.state_file, ok ? ec.message() : std::string("write failed"));
    }
    _state_failed = true;
    return;
  }
  _state_failed = false;
}

// Defined here, where Slot, PgRunFields and ResultsDb are complete types, as destroying a
// unique_ptr to them requires.
PgStore::~PgStore() = default;

void PgStore::refresh_run_fields() {
  if (_fields) _fields->refresh_now();
}

std::string PgStore::name() const {
  return fmt::format("PostgreSQL {} (source {})", _target, _options.source);
}

void PgStore::create_tables(pg::Connection& c) {
  // The advisory lock belongs to the transaction and is held until COMMIT or ROLLBACK. Two servers
  // starting together thus create the tables one after the other, and the second finds them there.
  std::string ddl =
      "BEGIN; SELECT pg_advisory_xact_lock(7362019); "
      "CREATE TABLE IF NOT EXISTS feedd_schema (version integer NOT NULL); ";
  c.exec(ddl);
  try {
    const auto v = c.exec("SELECT max(version) FROM feedd_schema");
    // max() over an empty table gives one row holding null, which means a fresh database. An equal
    // or older version passes.
    if (!v.is_null(0, 0) && v.int64(0, 0) > schema_version) {
      throw StoreError(fmt::format(
          "PostgreSQL {}: the tables are of layout version {}, made by a newer veltra-feedd; "
          "this one writes version {}",
          _target, v.int64(0, 0), schema_version));
    }
    std::string s;
    for (const auto& kind : kinds()) {
      std::string cols;
      // The columns hold JSON texts, so 17 and "17" remain different ids. COLLATE "C" makes
      // PostgreSQL compare them by bytes, as the std::string comparisons in load_runs() do.
      for (auto f : kind.fields) cols += fmt::format("  {} text COLLATE \"C\",\n", quoted_name(f));
      // CACHE 1000 hands a connection 1000 ids at a time, so ids have gaps and do not follow the
      // order of storage across slots. Within a run they still grow, because one slot stores it.
      // The index on run_key and id serves the paged reads of records_json().
      s += fmt::format(
          "CREATE SEQUENCE IF NOT EXISTS {0} CACHE 1000;\n"
          "CREATE TABLE IF NOT EXISTS {1} (\n  id bigint PRIMARY KEY DEFAULT nextval('{0}'),\n"
          "  source text NOT NULL,\n  seq bigint NOT NULL,\n  run_key bigint NOT NULL,\n{2}"
          "  received_at text NOT NULL,\n  raw_json text\n);\n"
          "CREATE INDEX IF NOT EXISTS {3} ON {1} (run_key, id);\n",
          quoted_name(std::string(kind.name) + "_id"), quoted_name(kind.name), cols,
          quoted_name(std::string(kind.name) + "_by_run"));
    }
    s += "CREATE TABLE IF NOT EXISTS runs (\n"
         "  source text NOT NULL, algorithm_id text COLLATE \"C\" NOT NULL,\n"
         "  backtest_id text COLLATE \"C\" NOT NULL, kind text NOT NULL, records bigint NOT NULL,\n"
         "  first_dt text COLLATE \"C\", last_dt text COLLATE \"C\",\n"
         "  first_received text NOT NULL, last_received text NOT NULL,\n"
         "  PRIMARY KEY (source, backtest_id, algorithm_id, kind));\n"
         // A run page finds its run by the backtest id alone, of any source.
         "CREATE INDEX IF NOT EXISTS runs_by_backtest ON runs (backtest_id);\n"
         "CREATE TABLE IF NOT EXISTS feedd_posts (\n"
         "  source text NOT NULL, run text NOT NULL, n bigint NOT NULL, slot integer NOT NULL,\n"
         "  seq bigint NOT NULL, PRIMARY KEY (source, run, n, slot));\n"
         "CREATE TABLE IF NOT EXISTS run_fields (\n"
         "  source text NOT NULL, algorithm_id text COLLATE \"C\" NOT NULL,\n"
         "  backtest_id text COLLATE \"C\" NOT NULL, completed boolean NOT NULL DEFAULT false,\n"
         "  params text, has_row boolean, comment text, exception text, uuid text,\n"
         "  PRIMARY KEY (source, backtest_id, algorithm_id));\n"
         "CREATE INDEX IF NOT EXISTS run_fields_by_backtest ON run_fields (backtest_id);\n"
         "CREATE TABLE IF NOT EXISTS feedd_applied (\n"
         "  source text NOT NULL, slot integer NOT NULL, seq bigint NOT NULL,\n"
         "  PRIMARY KEY (source, slot));\n";
    c.exec(s);
    // The version is recorded in a fresh database only; a row already there keeps its number.
    if (c.exec("SELECT count(*) FROM feedd_schema").int64(0, 0) == 0) {
      c.exec(fmt::format("INSERT INTO feedd_schema (version) VALUES ({})", schema_version));
    }
    c.exec("COMMIT");
  } catch (...) {
    // A broken connection is not asked to roll back: the error of that call would replace the one
    // being rethrown.
    if (c.ok()) c.exec("ROLLBACK");
    throw;
  }
}

void PgStore::recover(pg::Connection& c) {
  const auto src = pg::literal(_options.source);
  c.exec("BEGIN");
  try {
    const auto r =
        c.exec(fmt::format("SELECT slot, seq FROM feedd_applied WHERE source = {}", src));
    std::uint64_t all = 0;
    // Slot -1 holds the last group known to be whole. It may come anywhere in the result, so a
    // first pass finds it and a second compares the other slots with it. With -1 at 41, slot 0 at
    // 42 and slot 1 at 40, `all` is 41 and `ahead` 42: group 42 is unfinished, while slot 1 merely
    // had no share in 41.
    std::uint64_t ahead = 0;
    for (int i = 0; i < r.rows(); ++i) {
      const auto slot = r.int64(i, 0);
      const auto seq = static_cast<std::uint64_t>(r.int64(i, 1));
      if (slot < 0) all = seq;
    }
    for (int i = 0; i < r.rows(); ++i) {
      const auto slot = r.int64(i, 0);
      const auto seq = static_cast<std::uint64_t>(r.int64(i, 1));
      if (slot >= 0 && seq > all) ahead = std::max(ahead, seq);
    }
    if (ahead > 0) {
      // A group stored in some slots only: remove its rows and count its runs again, so
      // that the replay stores it whole.
      for (std::size_t k = 0; k < kinds().size(); ++k) {
        const auto& kind = kinds()[k];
        const auto t = quoted_name(kind.name);
        // A kind without a run time gets a typed null, so that the same statement yields null
        // bounds for it.
        const std::string dt =
            kind.run_time_field >= 0
                ? "t." + quoted_name(kind.fields[static_cast<std::size_t>(kind.run_time_field)])
                : "NULL::text";
        // Once per kind: delete the rows past `all` and remember their runs, drop those runs'
        // lines, then count them afresh from the rows left. A run with no rows left gets no line.
        // The temporary table is dropped at the end because the next kind creates it again in the
        // same transaction. run_fields needs no undoing, as the replay merges the same facts into
        // it.
        c.exec(fmt::format(
            "CREATE TEMP TABLE unfinished ON COMMIT DROP AS WITH d AS (DELETE FROM {0} WHERE "
            "source = {1} AND seq > {2} RETURNING algorithm_id, backtest_id) "
            "SELECT DISTINCT algorithm_id, backtest_id FROM d;"
            "DELETE FROM runs r USING unfinished u WHERE r.source = {1} AND r.kind = {3} AND "
            "r.algorithm_id = u.algorithm_id AND r.backtest_id = u.backtest_id;"
            "INSERT INTO runs (source, algorithm_id, backtest_id, kind, records, first_dt, "
            "last_dt, first_received, last_received) SELECT {1}, t.algorithm_id, t.backtest_id, "
            "{3}, count(*), (array_agg({4} ORDER BY {4}) FILTER (WHERE {4} IS NOT NULL))[1], "
            "(array_agg({4} ORDER BY {4} DESC) FILTER (WHERE {4} IS NOT NULL))[1], "
            "min(t.received_at), max(t.received_at) "
            "FROM {0} t JOIN unfinished u ON t.algorithm_id = u.algorithm_id AND "
            "t.backtest_id = u.backtest_id WHERE t.source = {1} "
            "GROUP BY t.algorithm_id, t.backtest_id;"
            "DROP TABLE unfinished",
            t, src, all, pg::literal(kind.name), dt));
      }
      // The identities have to go as well, or the replay would insert them a second time and fail
      // on the primary key.
      c.exec(fmt::format("DELETE FROM feedd_posts WHERE source = {} AND seq > {}", src, all));
      // Without this, a slot that reconnects during the replay would read the old mark, take its
      // share for stored and skip rows that were just deleted.
      c.exec(fmt::format("UPDATE feedd_applied SET seq = {} WHERE source = {} AND slot >= 0", all,
                         src));
    }
    c.exec("COMMIT");
    // Taken over after COMMIT, so a failed recovery leaves the marks in memory as they were.
    _applied_all = all;
    for (auto& s : _slots) s->applied = all;
  } catch (...) {
    if (c.ok()) c.exec("ROLLBACK");
    throw;
  }
}

std::size_t PgStore::insert_group(const std::vector<StoredPost>& posts, std::uint64_t seq) {
  using Clock = std::chrono::steady_clock;
  // PostgreSQL away: tried again after a growing pause (up to 5 s), not at every call of
  // the writer; said once on standard error, and once more when it is back.
  if (_away && Clock::now() < _next_try) {
    throw StoreError(
        fmt::format("{}: unreachable since {:.0f} s; trying again shortly", name(),
                    std::chrono::duration<double>(Clock::now() - _away_since).count()));
  }
  std::size_t repeated = 0;
  try {
    if (!_ready) {
      try {
        open_store();
      } catch (const pg::Error& e) {
        // The StoreError thrown next lands in the outer handler, which sees no pg::Error any more
        // and goes by _lost.
        _lost = e.lost();
        throw store_error(name(), "opening the store", e);
      } catch (const StoreError&) {
        _lost = false;  // a layout of a newer version: not an outage
        throw;
      }
    }
    repeated = store_group(posts, seq);
  } catch (const StoreError& e) {
    // An error that the server answered is passed on without a pause, since waiting is meant for
    // outages.
    if (!_lost) throw;
    const auto now = Clock::now();
    if (!_away) {
      _away = true;
      _away_since = now;
      _pause = std::chrono::milliseconds(250);
      fmt::print(stderr,
                 "veltra-feedd: {} is unreachable; posts are still answered and kept in the "
                 "journal, and stored when it is back ({})\n",
                 name(), e.what());
      std::fflush(stderr);
    } else {
      // The pauses are 250, 500, 1000, 2000 and 4000 ms, then 5 s from there on.
      _pause = std::min<std::chrono::milliseconds>(_pause * 2, std::chrono::seconds(5));
    }
    _next_try = now + _pause;
    throw;
  }
  // Reached once a whole group is stored, so a connection that opens but fails again does not
  // count as being back.
  if (_away) {
    _away = false;
    fmt::print(stderr, "veltra-feedd: {} is back after {:.1f} s; storing the journaled posts\n",
               name(), std::chrono::duration<double>(Clock::now() - _away_since).count());
    std::fflush(stderr);
  }
  // Follows each stored group, so that the state file can number new posts if the next start finds
  // PostgreSQL away.
  write_state(_applied_all);
  return repeated;
}

// Sorts the records into slots, commits the shares in parallel and then writes the mark of slot
// -1. Returns how many posts were repeats, wholly or in part. After a failure it can be called
// again with the same posts and number: slots that committed are passed over.
std::size_t PgStore::store_group(const std::vector<StoredPost>& posts, std::uint64_t seq) {
  _lost = false;
  const auto src = pg::literal(_options.source);
  // Each slot's share of the group: the records of the runs it holds.
  for (auto& s : _slots) {
    for (auto& r : s->rows) r.clear();
    s->runs.clear();
    s->facts.clear();
    s->records = 0;
    s->ids.clear();
    s->error.clear();
    s->lost = false;
  }
  const auto seq_text = fmt::format("{}", seq);
  // The identities stored before, per slot: (run, n, slot); not those of an earlier try of
  // this group, whose slots that committed are skipped by their sequence.
  std::set<std::tuple<std::string, std::uint64_t, std::size_t>> known;
  {
    std::string wanted;
    for (const auto& p : posts) {
      // Posts without an identity are not looked up, so if sent twice they are stored twice.
      if (!p.id) continue;
      if (!wanted.empty()) wanted += ", ";
      wanted += fmt::format("({}, {})", pg::literal(p.id->run), p.id->n);
    }
    if (!wanted.empty()) {
      try {
        with_retry(_control, [&](pg::Connection& c) {
          const auto r = c.exec(fmt::format(
              "SELECT run, n, slot FROM feedd_posts WHERE source = {} AND seq < {} AND (run, n) IN "
              "({})",
              src, seq, wanted));
          for (int i = 0; i < r.rows(); ++i) {
            known.emplace(std::string(r.text(i, 0)), static_cast<std::uint64_t>(r.int64(i, 1)),
                          static_cast<std::size_t>(r.int64(i, 2)));
          }
        });
      } catch (const pg::Error& e) {
        _lost = e.lost();
        throw store_error(name(), "reading the identities of the posts", e);
      }
    }
  }
  std::size_t repeated = 0;
  std::string a_json, b_json;
  static const std::size_t log_kind = *find_kind("log_feeds");
  for (const auto& p : posts) {
    // A post with an identity: its share in each slot once, however often it comes.
    bool skipped = false;
    std::array<bool, slot_count> taken{};
    // Says whether the current post may store records in slot s. The first record to reach a slot
    // claims (run, n, s) in `known`; later ones pass through `taken`. Since the claim goes into
    // the same set, a post that occurs twice within one group is caught as well.
    const auto share = [&](std::size_t s) {
      if (!p.id) return true;
      if (taken[s]) return true;
      if (!known.emplace(p.id->run, p.id->n, s).second) {
        skipped = true;
        return false;
      }
      taken[s] = true;
      // The identity is committed with the slot's share, so a slot that already has this group
      // must not insert it again: its primary key would reject the row.
      if (_slots[s]->applied < seq) {
        auto& ids = _slots[s]->ids;
        if (!ids.empty()) ids += ", ";
        ids += fmt::format("({}, {}, {}, {}, {})", src, pg::literal(p.id->run), p.id->n, s, seq);
      }
      return true;
    };
    // A post without records reaches no slot by hash. Slot 0 keeps its identity, so that a repeat
    // is still recognized and counted.
    if (p.id && p.post->records() == 0) share(0);
    for (const auto& batch : p.post->batches) {
      const auto& kind = kinds()[batch.kind];
      const auto width = kind.width();
      for (std::size_t r = 0; r < batch.records; ++r) {
        // Cells lie record after record in one array: with a width of 4, record 2 starts at cell
        // 8. The first two fields are the algorithm id and the backtest id.
        const Cell* rec = batch.cells.data() + r * width;
        a_json.clear();
        b_json.clear();
        append_json(a_json, batch, rec[0]);
        append_json(b_json, batch, rec[1]);
        // A run's records share one slot, so its line in `runs` is updated by one transaction of
        // this group and the slots do not wait for each other's row locks.
        const auto slot_index = fnv1a(a_json, b_json) % slot_count;
        auto& slot = *_slots[slot_index];
        if (!share(slot_index)) continue;   // stored before under its identity
        if (slot.applied >= seq) continue;  // stored by an earlier try of this group
        if (batch.kind == log_kind && rec[log_text_field].type == Cell::Type::text) {
          // What the runner's log lines tell of how a run ended and what it was given.
          const auto t = batch.text_of(rec[log_text_field]);
          if (t.find(" INFO run ") != std::string_view::npos) {
            const bool completed = t.find(completed_marker) != std::string_view::npos;
            const bool has_params = t.find(params_marker) != std::string_view::npos;
            if (completed || has_params) {
              auto& f = slot.facts[{a_json, b_json}];
              f.completed = f.completed || completed;
              // The first parameters line seen is kept, and one that cannot be parsed still
              // counts, as {}. `completed` stays true once a line has set it.
              if (has_params && !f.params) f.params = params_of_line(t).value_or("{}");
            }
          }
        }
        std::string& out = slot.rows[batch.kind];
        if (_options.binary_copy) {
          if (out.empty()) out.append(binary_header);
          // The count covers source, seq and run_key, the kind's own fields, then received_at and
          // raw_json: 9 for a width of 4. PostgreSQL rejects the COPY if it differs from the
          // column list of copy_sql().
          put_be(out, static_cast<std::int16_t>(3 + width + 2));
          put_binary_text(out, _options.source);
          // The 8 is the byte length of the bigint that follows, not a value.
          put_be(out, std::int32_t{8});
          put_be(out, static_cast<std::int64_t>(seq));
          put_be(out, std::int32_t{8});
          put_be(out, run_key(b_json));
          for (std::size_t j = 0; j < width; ++j) {
            // A null cell is stored as SQL NULL and not as the JSON text null, which is what the
            // IS NOT NULL filters and records_json() expect.
            if (rec[j].type == Cell::Type::null) {
              put_be(out, std::int32_t{-1});
            } else {
              put_binary_field(out, [&] { append_json(out, batch, rec[j]); });
            }
          }
          put_binary_text(out, p.received_at);
          // An empty raw text is stored as NULL, in both forms.
          if (const auto raw = batch.raw_of(r); raw.empty()) {
            put_be(out, std::int32_t{-1});
          } else {
            put_binary_text(out, raw);
          }
        } else {
          pg::append_copy_text(out, _options.source);
          out += '\t';
          out += seq_text;
          fmt::format_to(std::back_inserter(out), "\t{}", run_key(b_json));
          std::string v;
          for (std::size_t j = 0; j < width; ++j) {
            out += '\t';
            if (rec[j].type == Cell::Type::null) {
              out += "\\N";
            } else {
              v.clear();
              // Escaped twice on purpose: first as JSON, then for COPY, which undoes its own
              // layer. A quote in a text is \" in JSON and travels with its backslash doubled.
              append_json(v, batch, rec[j]);
              pg::append_copy_text(out, v);
            }
          }
          out += '\t';
          pg::append_copy_text(out, p.received_at);
          out += '\t';
          const auto raw = batch.raw_of(r);
          if (raw.empty()) {
            out += "\\N";
          } else {
            pg::append_copy_text(out, raw);
          }
          out += '\n';
        }
        ++slot.records;
        auto key = fmt::format("{}\x1f{}\x1f{}", batch.kind, a_json, b_json);
        auto [it, fresh] = slot.runs.try_emplace(std::move(key));
        auto& run = it->second;
        if (fresh) {
          run.kind = batch.kind;
          run.algorithm_id = a_json;
          run.backtest_id = b_json;
          // Both bounds start from this record. Left empty, first_received would remain so, since
          // an empty text is the smallest.
          run.first_received = run.last_received = std::string(p.received_at);
        }
        ++run.records;
        run.first_received = std::min(run.first_received, std::string(p.received_at));
        run.last_received = std::max(run.last_received, std::string(p.received_at));
        if (kind.run_time_field >= 0) {
          const Cell& dt = rec[kind.run_time_field];
          if (dt.type != Cell::Type::null) {
            auto b = Bound::of(batch, dt);
            // The first assignment copies because b is still needed for the second test; only the
            // last use may move it.
            if (!run.first_dt || b < *run.first_dt) run.first_dt = b;
            if (!run.last_dt || *run.last_dt < b) run.last_dt = std::move(b);
          }
        }
      }
    }
    if (skipped) ++repeated;
  }
  if (_options.binary_copy) {
    for (auto& slot : _slots) {
      for (auto& rows : slot->rows) {
        // An empty buffer stays empty, as that is how store_slot() knows that a kind has no rows.
        if (!rows.empty()) rows.append(binary_trailer);
      }
    }
  }

  // Commits one slot's share in a single transaction. Errors are left in the slot instead of being
  // thrown, because this also runs on helper threads, where an escaping exception would end the
  // process.
  const auto store_slot = [&](std::size_t index) {
    auto& slot = *_slots[index];
    try {
      if (!slot.conn || !slot.conn->ok()) {
        slot.conn.reset();
        slot.conn = std::make_unique<pg::Connection>(_conninfo);
        // A connection lost during COMMIT leaves it unknown whether the share is stored:
        // the table says.
        const auto r = slot.conn->exec(fmt::format(
            "SELECT seq FROM feedd_applied WHERE source = {} AND slot = {}", src, index));
        if (r.rows() == 1) {
          // The larger value wins, since the table lags for a slot that had no share in recent
          // groups: with 40 in the table and 41 in memory it stays 41. If the table says `seq`,
          // the lost COMMIT did go through and the share must not be stored again.
          slot.applied = std::max(slot.applied, static_cast<std::uint64_t>(r.int64(0, 0)));
        }
        if (slot.applied >= seq) return;
      }
      auto& c = *slot.conn;
      c.exec("BEGIN");
      try {
        for (std::size_t k = 0; k < kind_count; ++k) {
          if (!slot.rows[k].empty()) c.copy_in(copy_sql(k, _options.binary_copy), slot.rows[k]);
        }
        std::string values;
        for (const auto& [key, run] : slot.runs) {
          if (!values.empty()) values += ",\n";
          values += fmt::format("({}, {}, {}, {}, {}, {}, {}, {}, {})", src,
                                pg::literal(run.algorithm_id), pg::literal(run.backtest_id),
                                pg::literal(kinds()[run.kind].name), run.records,
                                run.first_dt ? pg::literal(run.first_dt->json) : "NULL",
                                run.last_dt ? pg::literal(run.last_dt->json) : "NULL",
                                pg::literal(run.first_received), pg::literal(run.last_received));
        }
        if (!values.empty()) {
          // The counts are added up, so storing a share twice would double them; the mark written
          // in the same transaction prevents that. LEAST and GREATEST ignore nulls in PostgreSQL,
          // so a group without date-times leaves the bounds alone.
          c.exec(
              "INSERT INTO runs AS r (source, algorithm_id, backtest_id, kind, records, "
              "first_dt, last_dt, first_received, last_received) VALUES " +
              values +
              " ON CONFLICT (source, backtest_id, algorithm_id, kind) DO UPDATE SET "
              "records = r.records + excluded.records, "
              "first_dt = LEAST(r.first_dt, excluded.first_dt), "
              "last_dt = GREATEST(r.last_dt, excluded.last_dt), "
              "first_received = LEAST(r.first_received, excluded.first_received), "
              "last_received = GREATEST(r.last_received, excluded.last_received)");
        }
        std::string facts;
        for (const auto& [ids, f] : slot.facts) {
          if (!facts.empty()) facts += ",\n";
          facts += fmt::format("({}, {}, {}, {}, {})", src, pg::literal(ids.first),
                               pg::literal(ids.second), f.completed ? "true" : "false",
                               f.params ? pg::literal(*f.params) : "NULL");
        }
        if (!facts.empty()) {
          // The first parameters line of a run wins, as its rows are stored in order.
          c.exec(
              "INSERT INTO run_fields AS f (source, algorithm_id, backtest_id, completed, "
              "params) VALUES " +
              facts +
              " ON CONFLICT (source, backtest_id, algorithm_id) DO UPDATE SET completed = "
              "f.completed OR excluded.completed, params = COALESCE(f.params, excluded.params)");
        }
        if (!slot.ids.empty()) {
          c.exec("INSERT INTO feedd_posts (source, run, n, slot, seq) VALUES " + slot.ids);
        }
        // Part of the same transaction as the rows: the mark and the share become visible together
        // or not at all.
        c.exec(fmt::format(
            "INSERT INTO feedd_applied AS a (source, slot, seq) VALUES ({}, {}, {}) ON CONFLICT "
            "(source, slot) DO UPDATE SET seq = excluded.seq",
            src, index, seq));
        c.exec("COMMIT");
      } catch (...) {
        if (c.ok()) {
          // A failing ROLLBACK is ignored, so that the error which caused it is the one rethrown
          // below.
          try {
            c.exec("ROLLBACK");
          } catch (const pg::Error&) {
          }
        }
        throw;
      }
      slot.applied = seq;
    } catch (const pg::Error& e) {
      slot.error = e.what();
      slot.lost = e.lost();
      // Dropping the connection makes the next call reconnect and read the slot's mark from the
      // table first.
      if (e.lost()) slot.conn.reset();
    } catch (const std::exception& e) {
      slot.error = e.what();
    }
  };
  // A connection that was up may have gone with a restart of the server since its last
  // use: one more try on a new one before the group fails.
  const auto store_share = [&](std::size_t index) {
    // A share whose connection was opened just now is not tried twice: if that one is lost, the
    // server is taken to be away.
    const bool had = _slots[index]->conn != nullptr;
    store_slot(index);
    if (had && _slots[index]->lost) {
      _slots[index]->error.clear();
      _slots[index]->lost = false;
      store_slot(index);
    }
  };
  std::vector<std::size_t> busy;
  for (std::size_t s = 0; s < slot_count; ++s) {
    // A slot may have identities but no records, from an empty post, and still has to commit them.
    if (_slots[s]->applied < seq && (_slots[s]->records > 0 || !_slots[s]->ids.empty())) {
      busy.push_back(s);
    }
  }
  {
    // The first share here, the others on threads of their own: all at once.
    std::vector<std::jthread> helpers;
    for (std::size_t i = 1; i < busy.size(); ++i) {
      // The slot number is captured by value, as i moves on while the thread runs. The threads
      // write to different slots, and the jthreads are joined at the end of this block, before the
      // errors are read.
      helpers.emplace_back([&, s = busy[i]] { store_share(s); });
    }
    if (!busy.empty()) store_share(busy[0]);
  }
  // The first failed slot gives the message. Shares that were committed stay, and their `applied`
  // keeps the next try from repeating them.
  for (const auto s : busy) {
    if (!_slots[s]->error.empty()) {
      _lost = _slots[s]->lost;
      throw StoreError(
          fmt::format("{}: storing {} posts: {}", name(), posts.size(), _slots[s]->error));
    }
  }
  try {
    // Written after the shares, because recover() trusts this mark to mean that no slot lacks
    // anything. If this statement fails, the next try finds no busy slot and has just the mark to
    // write.
    with_retry(_control, [&](pg::Connection& c) {
      c.exec(fmt::format(
          "INSERT INTO feedd_applied (source, slot, seq) VALUES ({0}, -1, {1}) ON CONFLICT "
          "(source, slot) DO UPDATE SET seq = excluded.seq",
          src, seq));
    });
  } catch (const pg::Error& e) {
    _lost = e.lost();
    throw store_error(name(), "recording the last stored journal entry", e);
  }
  _applied_all = seq;
  // Slots without a share move on in memory too, though their rows in feedd_applied are not
  // touched.
  for (auto& s : _slots) s->applied = std::max(s->applied, seq);
  if (_fields) {
    std::set<RunIds> stored;
    for (const auto s : busy) {
      for (const auto& [key, run] : _slots[s]->runs)
        stored.emplace(run.algorithm_id, run.backtest_id);
    }
    _fields->note(stored);
  }
  return repeated;
}

std::uint64_t PgStore::applied_seq() { return _applied_all; }

void PgStore::with_retry(std::unique_ptr<pg::Connection>& conn,
                         const std::function<void(pg::Connection&)>& work) {
  // Only a connection that was open before can have gone stale unnoticed. If a new one fails, the
  // error is passed on without a second try.
  const bool had = conn && conn->ok();
  try {
    if (!had) {
      conn.reset();
      conn = std::make_unique<pg::Connection>(_conninfo);
    }
    // May run twice, so `work` has to be repeatable: the reads here replace their result or add to
    // a set, and the write is an upsert of a fixed number.
    work(*conn);
  } catch (const pg::Error& e) {
    if (!e.lost()) throw;
    conn.reset();
    if (!had) throw;
    // Gone since its last use (a restart of the server): once more on a new connection.
    conn = std::make_unique<pg::Connection>(_conninfo);
    try {
      work(*conn);
    } catch (const pg::Error& again) {
      // After a second loss the dead connection is dropped, so that the next call begins with a
      // new one.
      if (again.lost()) conn.reset();
      throw;
    }
  }
}

// Runs fn in one read-only transaction, so that several queries see the same state. fn can be
// called a second time after a lost connection and must then overwrite its earlier result. The
// mutex is held throughout, as readers share one connection.
void PgStore::snapshot(std::string_view what, const std::function<void(pg::Connection&)>& fn) {
  check_ready(what);
  std::lock_guard lock(_read_mutex);
  try {
    with_retry(_reader, [&](pg::Connection& c) {
      // JIT off: the queries are index probes per run, whose estimated cost over many runs
      // makes PostgreSQL compile them for longer (0.5 s for 10,000 runs) than they run.
      c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY; SET LOCAL jit = off");
      try {
        fn(c);
        c.exec("COMMIT");
      } catch (...) {
        if (c.ok()) c.exec("ROLLBACK");
        throw;
      }
    });
  } catch (const pg::Error& e) {
    fail_query(e, what);
  }
}

// Gives the two stored forms that an id from a request can match. 17 yields "17" with quotes and
// the bare 17. For abc or 017 both results are the quoted text, since 017 does not print back the
// same.
std::pair<std::string, std::string> PgStore::id_texts(std::string_view backtest_id) {
  std::int64_t as_int = 0;
  const auto* b = backtest_id.data();
  const auto* e = b + backtest_id.size();
  const auto parsed = std::from_chars(b, e, as_int);
  const bool integral =
      parsed.ec == std::errc{} && parsed.ptr == e && fmt::format("{}", as_int) == backtest_id;
  // Goes through append_json() so that the escaping is byte for byte that of the stored ids; a
  // text escaped otherwise would match nothing.
  KindBatch scratch;
  scratch.text.assign(backtest_id.begin(), backtest_id.end());
  auto id_json = json_of(scratch, Cell::text(0, static_cast<std::uint32_t>(backtest_id.size())));
  auto int_json = integral ? fmt::format("{}", as_int) : id_json;
  return {std::move(id_json), std::move(int_json)};
}

std::int64_t PgStore::key_of(std::string_view backtest_json) { return run_key(backtest_json); }

// Folds the lines of `runs`, one per kind, into one PgRun per source and ids, then adds the
// fields. The two queries share their condition and parameters and belong together only inside a
// snapshot().
std::vector<PgRun> PgStore::load_runs(pg::Connection& c,
                                      std::optional<std::string_view> backtest_id) {
  std::string where;
  std::vector<std::optional<std::string>> params;
  if (backtest_id) {
    auto [text, integer] = id_texts(*backtest_id);
    params = {std::move(text), std::move(integer)};
    where = " WHERE backtest_id IN ($1, $2)";
  }
  const auto r = c.exec(
      "SELECT source, algorithm_id, backtest_id, kind, records, first_dt, last_dt, "
      "first_received, last_received FROM runs" +
          where,
      params);
  const auto f = c.exec(
      "SELECT source, algorithm_id, backtest_id, completed, params, has_row, comment, "
      "exception, uuid FROM run_fields" +
          where,
      params);
  // By source and ids (JSON texts).
  std::map<std::tuple<std::string, std::string, std::string>, PgRun> runs;
  for (int i = 0; i < r.rows(); ++i) {
    const auto kind = find_kind(r.text(i, 3));
    // Lines of a kind that this program does not know are passed over, so they count in no total.
    if (!kind) continue;
    auto& run =
        runs[{std::string(r.text(i, 0)), std::string(r.text(i, 1)), std::string(r.text(i, 2))}];
    run.counts[*kind] += r.int64(i, 4);
    // The bounds are JSON texts of date-times, all of them strings: they order as
    // their bytes.
    if (!r.is_null(i, 5) && (!run.first || r.text(i, 5) < *run.first)) {
      run.first = std::string(r.text(i, 5));
    }
    if (!r.is_null(i, 6) && (!run.last || r.text(i, 6) > *run.last)) {
      run.last = std::string(r.text(i, 6));
    }
    auto& facts = run.facts;
    const auto first = r.text(i, 7), last = r.text(i, 8);
    // Empty means not set yet and needs its own test for the minimum. The maximum does without, as
    // an empty text sorts before the others.
    if (facts.first_received.empty() || first < facts.first_received) {
      facts.first_received = std::string(first);
    }
    if (last > facts.last_received) facts.last_received = std::string(last);
  }
  for (int i = 0; i < f.rows(); ++i) {
    const auto it = runs.find(
        {std::string(f.text(i, 0)), std::string(f.text(i, 1)), std::string(f.text(i, 2))});
    if (it == runs.end()) continue;  // fields of a run with no rows (yet)
    auto& facts = it->second.facts;
    facts.completed_log = f.text(i, 3) == "t";
    facts.params = f.optional_text(i, 4);
    facts.has_row = f.text(i, 5) == "t";
    facts.comment = f.optional_text(i, 6);
    facts.exception = f.optional_text(i, 7);
    facts.uuid = f.optional_text(i, 8);
  }
  std::vector<PgRun> out;
  out.reserve(runs.size());
  for (auto& [key, run] : runs) {
    std::tie(run.source, run.algorithm_id, run.backtest_id) = key;
    // Other sources keep what PostgreSQL holds, and so does this one when read() returns none.
    // This costs one lookup in the results database per run, made while the caller's transaction
    // is open.
    if (_fields && run.source == _options.source) {
      // This machine's runs as its results database holds them now: what PgRunFields
      // copies into PostgreSQL a moment later.
      if (const auto now_fields = _fields->read({run.algorithm_id, run.backtest_id})) {
        run.facts.has_row = now_fields->has_row;
        run.facts.comment = now_fields->comment;
        run.facts.exception = now_fields->exception;
        run.facts.uuid = now_fields->uuid;
      }
    }
    out.push_back(std::move(run));
  }
  return out;
}

std::string PgStore::runs_json() {
  std::vector<PgRun> runs;
  // Taken once, so that the fields that depend on the time are worked out for the same moment in
  // the whole list.
  const auto now = std::chrono::system_clock::now();
  // One snapshot for the counts and the fields, so that they belong to one moment.
  snapshot("reading the runs", [&](pg::Connection& c) { runs = load_runs(c, std::nullopt); });
  // Sorts pointers and not the runs themselves; `runs` must therefore not change from here on.
  std::vector<const PgRun*> order;
  order.reserve(runs.size());
  for (const auto& r : runs) order.push_back(&r);
  // In the order of their first date-time (runs without one last), then of their keys.
  std::stable_sort(order.begin(), order.end(), [](auto a, auto b) {
    const bool an = !a->first, bn = !b->first;
    // If only one of the two has a date-time, that one comes first. Two runs without one compare
    // as equal, and the stable sort leaves them in the key order of load_runs().
    if (an != bn) return bn;
    return an ? false : *a->first < *b->first;
  });
  rapidjson::StringBuffer buf;
  Writer w(buf);
  const auto raw = [&](const std::string& json) {
    // The ids and bounds are JSON already and are written as they are; String() would quote them
    // again. The source is plain text and does go through String().
    w.RawValue(json.data(), json.size(), rapidjson::kStringType);
  };
  w.StartObject();
  w.Key("runs");
  w.StartArray();
  for (const auto* r : order) {
    const auto& run = *r;
    w.StartObject();
    w.Key("source");
    w.String(run.source.data(), static_cast<rapidjson::SizeType>(run.source.size()));
    w.Key("algorithm_id");
    raw(run.algorithm_id);
    w.Key("backtest_id");
    raw(run.backtest_id);
    w.Key("first_dt");
    raw(run.first.value_or("null"));
    w.Key("last_dt");
    raw(run.last.value_or("null"));
    w.Key("counts");
    w.StartObject();
    std::int64_t total = 0;
    for (std::size_t k = 0; k < kind_count; ++k) {
      w.Key(kinds()[k].name.data(), static_cast<rapidjson::SizeType>(kinds()[k].name.size()));
      w.Int64(run.counts[k]);
      total += run.counts[k];
    }
    w.EndObject();
    w.Key("records");
    w.Int64(total);
    write_run_fields(w, run.facts, now);
    w.EndObject();
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

std::string PgStore::records_json(std::string_view backtest_id, std::size_t kind_index,
                                  std::int64_t after, std::int64_t limit, std::string_view source) {
  // at() throws std::out_of_range for an index past the last kind.
  const auto& kind = kinds().at(kind_index);
  std::string cols = "id";
  // Puts the id in result column 0 and field j in column j + 1, which the loops below rely on.
  for (auto f : kind.fields) cols += ", " + quoted_name(f) + "::text";
  cols += ", received_at, raw_json";
  // A backtest id that reads as an integer (its decimal text exactly) also matches the
  // integer, as ids are stored as posted.
  const auto [id_json, int_json] = id_texts(backtest_id);
  std::vector<std::optional<std::string>> params = {id_json,
                                                    int_json,
                                                    fmt::format("{}", after),
                                                    fmt::format("{}", limit),
                                                    fmt::format("{}", run_key(id_json)),
                                                    fmt::format("{}", run_key(int_json))};
  // run_key with id lets the index find and order the rows; the test of backtest_id removes those
  // whose hash merely collides. The id bound is exclusive: for the next page, the caller passes
  // the last id it got as `after`.
  std::string where = "run_key IN ($5::bigint, $6::bigint) AND backtest_id IN ($1, $2) AND id > $3";
  if (!source.empty()) {
    where += " AND source = $7";
    // Has to be the seventh parameter, to match the $7 in the condition.
    params.emplace_back(std::string(source));
  }
  const auto sql = fmt::format("SELECT {}, source FROM {} WHERE {} ORDER BY id LIMIT $4", cols,
                               quoted_name(kind.name), where);
  rapidjson::StringBuffer buf;
  Writer w(buf);
  w.StartObject();
  w.Key("backtest_id");
  w.String(backtest_id.data(), static_cast<rapidjson::SizeType>(backtest_id.size()));
  w.Key("kind");
  w.String(kind.name.data(), static_cast<rapidjson::SizeType>(kind.name.size()));
  w.Key("records");
  w.StartArray();
  check_ready(fmt::format("reading {}", kind.name));
  {
    std::lock_guard lock(_read_mutex);
    try {
      pg::Result r;
      // The rows are turned into JSON after with_retry() has returned, so a query that ran twice
      // does not write a row twice.
      with_retry(_reader, [&](pg::Connection& c) { r = c.exec(sql, params); });
      const int width = static_cast<int>(kind.width());
      for (int i = 0; i < r.rows(); ++i) {
        w.StartObject();
        w.Key("id");
        w.Int64(r.int64(i, 0));
        for (int j = 0; j < width; ++j) {
          const auto name = kind.fields[static_cast<std::size_t>(j)];
          w.Key(name.data(), static_cast<rapidjson::SizeType>(name.size()));
          if (r.is_null(i, j + 1)) {
            w.Null();
          } else if (j == kind.boolean_field &&
                     (r.text(i, j + 1) == "0" || r.text(i, j + 1) == "1")) {
            // A boolean field stored as 0 or 1 is answered as false or true; other values in it go
            // out as the JSON they are.
            w.Bool(r.text(i, j + 1) == "1");
          } else {
            const auto v = r.text(i, j + 1);
            w.RawValue(v.data(), v.size(), rapidjson::kStringType);
          }
        }
        // With a width of 4 the fields are columns 1 to 4, received_at is 5, raw_json 6 and source
        // 7. These are plain texts, so String() escapes them, and raw_json comes out as a string
        // and not as nested JSON.
        for (const auto& [name, col] : {std::pair{"received_at", width + 1},
                                        {"raw_json", width + 2},
                                        {"source", width + 3}}) {
          w.Key(name);
          if (r.is_null(i, col)) {
            w.Null();
          } else {
            const auto v = r.text(i, col);
            w.String(v.data(), static_cast<rapidjson::SizeType>(v.size()));
          }
        }
        w.EndObject();
      }
    } catch (const pg::Error& e) {
      fail_query(e, fmt::format("reading {}", kind.name));
    }
  }
  w.EndArray();
  w.EndObject();
  return std::string(buf.GetString(), buf.GetSize());
}

}  // namespace veltra_feedd
