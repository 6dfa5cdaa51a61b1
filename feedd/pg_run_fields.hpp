#pragma once
// The run fields that the plug-in's results database holds (comment, exception, uuid, and
// whether the run has a row at all), copied into PostgreSQL's run_fields table for the runs
// of this server's source, so that a veltra-feedd on any machine shows them for every
// machine's runs. The store writes the rest of run_fields (what the run's log lines tell)
// in the transactions of the records.
//
// When a row is read again: the runs of every stored group (at most once a `period` each),
// and each run for `tail` after its last stored group, since the plug-in writes the
// exception at tear-down, after its last posts, and a run may end without posting again.
// At the first contact, every run of the source once, for what changed while no
// veltra-feedd was there to see it; at the stop, every run still followed. Only what
// changed is written.
//
// A results database that cannot be read, or PostgreSQL away, costs nothing but time: the
// rows are read again at the next round (standard error says so once per failure, and once
// more when it works again).
//
// Thread rule: note(), start() and refresh_now() from any thread; the rows are read and
// written by the keeper's own thread, with its own connection.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace veltra_feedd {

class ResultsDb;
namespace pg {
class Connection;
}

struct PgRunFieldsOptions {
  std::string conninfo;
  std::string source;
  std::string results_db;  // the plug-in's results database; not empty
  std::chrono::milliseconds period{1000};
  std::chrono::seconds tail{60};
};

// What the results database tells of a run.
struct ResultsFields {
  bool has_row = false;
  std::optional<std::string> comment, exception, uuid;
  friend bool operator==(const ResultsFields&, const ResultsFields&) = default;
};

// A run by its ids as the store keeps them (their JSON texts).
using RunIds = std::pair<std::string, std::string>;

class PgRunFields {
 public:
  explicit PgRunFields(PgRunFieldsOptions options);
  ~PgRunFields();
  PgRunFields(const PgRunFields&) = delete;
  PgRunFields& operator=(const PgRunFields&) = delete;

  // The tables exist: the keeper begins, with one round over every run of the source.
  void start();
  // Runs of a group just stored.
  void note(const std::set<RunIds>& runs);
  // A round now, without waiting for the period (the runs list asks for the fields it
  // shows; a test). Returns when it is done, or after `limit`.
  void refresh_now(std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

  // The results database's row of a run (for the runs of this source), read now; none when
  // it cannot be read.
  std::optional<ResultsFields> read(const RunIds& run);

 private:
  using Clock = std::chrono::steady_clock;
  struct Tracked {
    Clock::time_point last_note;
    Clock::time_point next_read;
  };
  void loop();
  // One round: reads the due rows (`all`: every tracked one) and writes what changed.
  // Throws on a failure.
  void round(std::unique_lock<std::mutex>& lock, bool all);
  void sweep(pg::Connection& c);

  const PgRunFieldsOptions _options;
  std::unique_ptr<ResultsDb> _results;
  std::unique_ptr<pg::Connection> _conn;  // the keeper's thread only

  std::mutex _mutex;
  std::condition_variable _wake, _done;
  std::map<RunIds, Tracked> _tracked;
  std::map<RunIds, ResultsFields> _written;  // as PostgreSQL holds them
  bool _started = false, _swept = false, _stopping = false;
  std::uint64_t _rounds = 0, _wanted = 0;  // refresh_now(): rounds done and asked for
  std::string _failing;                    // the failure said on standard error, if any
  std::thread _thread;                     // last: started when everything else exists
};

}  // namespace veltra_feedd
