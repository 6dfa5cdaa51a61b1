/*
 * Keeps a background thread that copies what the results database tells of a run into PostgreSQL's
 * run_fields table. note() files runs in _tracked under _mutex; loop() wakes after a period or on
 * request and calls round(), which reads the due runs, compares them with _written and upserts the
 * differences. The counters _wanted and _rounds let refresh_now() wait for a round begun after its
 * call. PostgreSQL is not contacted before start(), while read() goes straight to the results
 * database.
 */
#include "feedd/pg_run_fields.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>

#include <exception>
#include <stdexcept>
#include <string_view>

#include "feedd/journal.hpp"
#include "feedd/pg.hpp"
#include "feedd/results_db.hpp"
#include "feedd/sql.hpp"

namespace veltra_feedd {
namespace {

// A run id as the results database is asked for it: 17 and "17" both find row 17.
sql::Value id_value(const std::string& json) {
  rapidjson::Document d;
  d.Parse(json.data(), json.size());
  if (d.HasParseError()) return {};
  // 17 becomes an integer and "17" a text. An integer beyond 64 signed bits fails this test and
  // ends as a real below, like 1.5.
  if (d.IsInt64()) return sql::Value::of(d.GetInt64());
  if (d.IsString()) return sql::Value::of_text(std::string(d.GetString(), d.GetStringLength()));
  if (d.IsNumber()) return sql::Value{sql::Value::Type::real, 0, d.GetDouble(), {}};
  return {};  // null, a boolean: no row has such an id
}

std::string literal_or_null(const std::optional<std::string>& text) {
  return text ? pg::literal(*text) : std::string("NULL");
}

// A run read again this often while its groups come, and this often in its tail.
constexpr std::chrono::seconds tail_period{5};
constexpr std::chrono::seconds busy_window{10};

}  // namespace

PgRunFields::PgRunFields(PgRunFieldsOptions options)
    : _options(std::move(options)), _results(std::make_unique<ResultsDb>(_options.results_db)) {
  _thread = std::thread([this] { loop(); });
}

PgRunFields::~PgRunFields() {
  {
    std::lock_guard lock(_mutex);
    // Set under the mutex, or the loop could test its condition just before, miss the notify and
    // sleep on for a whole period.
    _stopping = true;
  }
  _wake.notify_all();
  _done.notify_all();
  _thread.join();
}

void PgRunFields::start() {
  {
    std::lock_guard lock(_mutex);
    _started = true;
    ++_wanted;  // the first round at once
  }
  _wake.notify_all();
}

void PgRunFields::note(const std::set<RunIds>& runs) {
  const auto now = Clock::now();
  std::lock_guard lock(_mutex);
  for (const auto& run : runs) {
    // A new run is due at once. For a known one only last_note moves, so frequent groups do not
    // make its reads more frequent.
    auto [it, fresh] = _tracked.try_emplace(run, Tracked{now, now});
    if (!fresh) it->second.last_note = now;
  }
}

void PgRunFields::refresh_now(std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  // With 4 rounds asked for and done, the ticket is 5. A round already running took 4 as its goal
  // and does not end the wait; the next one does. A failed round counts too, so returning does not
  // prove that the fields were written.
  const auto ticket = ++_wanted;
  _wake.notify_all();
  _done.wait_for(lock, limit, [&] { return _stopping || _rounds >= ticket; });
}

std::optional<ResultsFields> PgRunFields::read(const RunIds& run) {
  try {
    ResultsFields f;
    if (auto row = _results->find(id_value(run.first), id_value(run.second), false)) {
      f.has_row = true;
      f.comment = std::move(row->comment);
      f.exception = std::move(row->exception);
      f.uuid = std::move(row->uuid);
    }
    return f;
  } catch (const std::exception&) {
    return std::nullopt;  // the keeper's round says why
  }
}

void PgRunFields::loop() {
  std::unique_lock lock(_mutex);
  while (true) {
    _wake.wait_for(lock, _options.period,
                   [&] { return _stopping || (_started && _wanted > _rounds); });
    if (_stopping) {
      // What the last groups' runs hold now goes in before the server ends; not when the
      // last round failed, so that a stop while PostgreSQL is away does not wait for it.
      if (_started && _failing.empty()) {
        try {
          round(lock, true);
        } catch (const std::exception& e) {
          say("veltra-feedd: the run fields of source {} are not all written to PostgreSQL "
              "at the stop (the next start does it): {}\n",
              _options.source, e.what());
        }
      }
      return;
    }
    if (!_started) continue;
    const auto wanted = _wanted;
    try {
      round(lock, false);
      if (!_failing.empty()) {
        say("veltra-feedd: the run fields of source {} are written to PostgreSQL again\n",
            _options.source);
        _failing.clear();
      }
    } catch (const std::exception& e) {
      std::string what = e.what();
      if (const auto* p = dynamic_cast<const pg::Error*>(&e); p && p->lost()) {
        _conn.reset();
        // The writer says that PostgreSQL is away; this would say it once more.
        what = "PostgreSQL unreachable";
      }
      if (what != _failing) {
        say("veltra-feedd: the run fields of source {} (comment, exception, uuid from the "
            "results database {}) are not written to PostgreSQL for now, tried again every "
            "round: {}\n",
            _options.source, _options.results_db, what);
        _failing = what;
      }
    }
    _rounds = std::max(_rounds, wanted);
    _done.notify_all();
  }
}

// Fills _written from PostgreSQL, so that a restart writes differences alone. Rows whose has_row
// is null were made by the store for its log facts and hold nothing from the results database yet.
void PgRunFields::sweep(pg::Connection& c) {
  const std::vector<std::optional<std::string>> src = {_options.source};
  const auto known = c.exec(
      "SELECT algorithm_id, backtest_id, has_row, comment, exception, uuid FROM run_fields "
      "WHERE source = $1 AND has_row IS NOT NULL",
      src);
  _written.clear();
  for (int i = 0; i < known.rows(); ++i) {
    _written[{std::string(known.text(i, 0)), std::string(known.text(i, 1))}] =
        ResultsFields{known.text(i, 2) == "t", known.optional_text(i, 3), known.optional_text(i, 4),
                      known.optional_text(i, 5)};
  }
  const auto runs =
      c.exec("SELECT DISTINCT algorithm_id, backtest_id FROM runs WHERE source = $1", src);
  // With a tail of 60 s, last_note is put 60 s back: round() finds the run due and past its tail,
  // reads it and erases it. A run that note() filed meanwhile keeps its own times.
  const auto now = Clock::now();
  std::lock_guard lock(_mutex);
  for (int i = 0; i < runs.rows(); ++i) {
    // Once now; then as any run, only when its groups come.
    _tracked.try_emplace({std::string(runs.text(i, 0)), std::string(runs.text(i, 1))},
                         Tracked{now - _options.tail, now});
  }
}

void PgRunFields::round(std::unique_lock<std::mutex>& lock, bool all) {
  // Entered and left with the mutex held, but the databases are used without it, so that note()
  // does not wait for them. Relock takes it back on a throw too, as loop() then touches _failing
  // and _rounds.
  lock.unlock();
  struct Relock {
    std::unique_lock<std::mutex>& lock;
    ~Relock() { lock.lock(); }
  } relock{lock};
  if (!_conn) _conn = std::make_unique<pg::Connection>(_options.conninfo);
  if (!_swept) {
    sweep(*_conn);
    _swept = true;
  }
  // The runs due now; those past their tail are read once more and forgotten.
  std::vector<RunIds> due;
  {
    const auto now = Clock::now();
    std::lock_guard guard(_mutex);
    for (auto it = _tracked.begin(); it != _tracked.end();) {
      auto& t = it->second;
      if (t.next_read > now && !all) {
        ++it;
        continue;
      }
      due.push_back(it->first);
      // With the defaults, a run noted 3 s ago is read again after 1 s, one noted 30 s ago after 5
      // s, and one noted 60 s ago now for the last time.
      if (now - t.last_note >= _options.tail) {
        it = _tracked.erase(it);
        continue;
      }
      t.next_read =
          now + (now - t.last_note < busy_window
                     ? _options.period
                     : std::chrono::duration_cast<std::chrono::milliseconds>(tail_period));
      ++it;
    }
  }
  std::string values, failure;
  std::vector<std::pair<RunIds, ResultsFields>> changed;
  for (const auto& run : due) {
    ResultsFields f;
    try {
      if (auto row = _results->find(id_value(run.first), id_value(run.second), false)) {
        f.has_row = true;
        f.comment = std::move(row->comment);
        f.exception = std::move(row->exception);
        f.uuid = std::move(row->uuid);
      }
    } catch (const std::exception& e) {
      // Read again at the next round.
      if (failure.empty()) failure = e.what();
      const auto now = Clock::now();
      std::lock_guard guard(_mutex);
      // Puts back a run that was just erased, with a fresh tail; one still tracked keeps its
      // last_note and is merely due again.
      _tracked.try_emplace(run, Tracked{now, now}).first->second.next_read = now;
      continue;
    }
    const auto w = _written.find(run);
    // A run missing from _written counts as having no row, so it is written once it gets one. A
    // row that vanished is written with has_row false.
    if (w == _written.end() ? !f.has_row : w->second == f) continue;
    if (!values.empty()) values += ",\n";
    values += fmt::format("({}, {}, {}, {}, {}, {}, {})", pg::literal(_options.source),
                          pg::literal(run.first), pg::literal(run.second),
                          f.has_row ? "true" : "false", literal_or_null(f.comment),
                          literal_or_null(f.exception), literal_or_null(f.uuid));
    changed.emplace_back(run, std::move(f));
  }
  if (!values.empty()) {
    // The runs come from the keys of a map, so no key occurs twice in the statement, which ON
    // CONFLICT DO UPDATE would reject. completed and params are not listed and stay as the store
    // wrote them.
    _conn->exec(
        "INSERT INTO run_fields AS f (source, algorithm_id, backtest_id, has_row, comment, "
        "exception, uuid) VALUES " +
        values +
        " ON CONFLICT (source, backtest_id, algorithm_id) DO UPDATE SET has_row = "
        "excluded.has_row, comment = excluded.comment, exception = excluded.exception, uuid = "
        "excluded.uuid");
    for (auto& [run, f] : changed) _written[run] = std::move(f);
  }
  if (!failure.empty()) throw std::runtime_error(failure);
}

}  // namespace veltra_feedd
