// The results database shared by real processes: many writers at the same moment, and a
// lock held by another process shorter and longer than the 5-second wait.

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/run_context/fixtures.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/run_context.hpp"

namespace {

using namespace rc_test;
using veltra_pro::RunContext;

constexpr const char* helper = RECORD_HELPER;

// The schema is in place before a child starts, so the processes compete over inserting rows and
// not over creating tables. The pids directory is only named here, not created, which the
// failing-lock test relies on.
struct SharedDb {
  TempDir dir;
  fs::path db = dir / "results.sqlite";
  fs::path pids = dir / "pids";
  fs::path strategy = dir / "strategy.lua";
  SharedDb() {
    apply_schema(db);
    write_file(strategy, "function init(context) end\n");
  }
};

TEST(ResultsDbProcesses, ManyWritersAtOnceAllSucceedWithDistinctIds) {
  constexpr int writers = 12;
  SharedDb shared;
  std::vector<std::unique_ptr<Child>> children;
  // All children are started first and block reading stdin. Closing the pipes afterwards releases
  // them almost together, which keeps process start-up time from spreading the writes out.
  for (int i = 0; i < writers; ++i)
    children.push_back(std::make_unique<Child>(std::vector<std::string>{
        helper, "record", shared.db.string(), shared.pids.string(), shared.strategy.string()}));
  for (auto& child : children) child->close_stdin();  // go

  std::map<pid_t, std::pair<std::int64_t, std::int64_t>> ids;  // pid -> (algorithm, backtest)
  for (auto& child : children) {
    // Reads up to end of file before waiting, so a child cannot hang on a full pipe while the
    // parent waits for its exit.
    std::istringstream out(child->read_all());
    EXPECT_EQ(child->wait(), 0) << "writer " << child->pid();
    std::int64_t a = 0, b = 0;
    ASSERT_TRUE(out >> a >> b) << "writer " << child->pid();
    ids[child->pid()] = {a, b};
  }

  std::set<std::int64_t> algorithm_ids, backtest_ids;
  for (const auto& [pid, pair] : ids) {
    algorithm_ids.insert(pair.first);
    backtest_ids.insert(pair.second);
  }
  // A set drops duplicates, so 12 entries mean 12 different ids. The row counts below add that no
  // writer left an extra row behind.
  EXPECT_EQ(algorithm_ids.size(), static_cast<std::size_t>(writers));
  EXPECT_EQ(backtest_ids.size(), static_cast<std::size_t>(writers));
  EXPECT_EQ(count_rows(shared.db, "algorithms"), writers);
  EXPECT_EQ(count_rows(shared.db, "backtests"), writers);

  // Each run row points at its own strategy row, and each process wrote its own entry.
  for (const auto& [pid, pair] : ids) {
    const auto row = query(shared.db, "SELECT algorithm_id, uuid FROM backtests WHERE id = " +
                                          std::to_string(pair.second));
    ASSERT_EQ(row.size(), 1u);
    EXPECT_EQ(row[0][0], std::to_string(pair.first));
    // The entry is named after the writer's pid and holds the run's uuid and id: for run 7 the
    // text is "<uuid> 7".
    EXPECT_EQ(read_file(shared.pids / (std::to_string(pid) + ".identity")),
              row[0][1] + " " + std::to_string(pair.second));
  }
}

// Holds what a RunContext is built from. Declared before the context in a test, it is destroyed
// after it. The paths go in through options.conf, so no configuration file is involved.
struct Recording {
  veltra::Environment env;
  veltra::ConfigTable section;
  std::unique_ptr<RunContext> make(const SharedDb& shared) {
    fill_config(env.config, shared.strategy);
    veltra_pro::RunContextOptions options;
    options.conf = veltra_pro::conf::Conf{{"sqlite_path", shared.db.string()},
                                          {"pid_path", shared.pids.string()}};
    return std::make_unique<RunContext>(env, section, options);
  }
};

TEST(ResultsDbProcesses, LockHeldShorterThanTheWaitIsWaitedFor) {
  SharedDb shared;
  Child holder({helper, "hold", shared.db.string(), "1500"});
  // The helper prints this line after BEGIN IMMEDIATE succeeds, so the lock is certainly held
  // before the context is built. The 1500 ms then end well within the 5-second wait.
  ASSERT_EQ(holder.read_line(), "locked");
  Recording recording;
  auto rc = recording.make(shared);
  EXPECT_TRUE(rc->active());
  EXPECT_EQ(count_rows(shared.db, "backtests"), 1);
  EXPECT_EQ(holder.wait(), 0);
}

TEST(ResultsDbProcesses, LockHeldLongerThanTheWaitFailsAndCommitsNothing) {
  SharedDb shared;
  Child holder({helper, "hold", shared.db.string(), "30000"});
  ASSERT_EQ(holder.read_line(), "locked");
  // The capture is shared by the whole program, so entries of earlier tests must go before the
  // check that this failure logs nothing.
  SystemLogCapture::instance().clear();
  Recording recording;
  // The elapsed time is compared with 4500 ms, half a second under the 5-second wait, to leave
  // room for timer inaccuracy.
  const auto start = std::chrono::steady_clock::now();
  try {
    recording.make(shared);
    ADD_FAILURE() << "recorded while another process held the lock";
  } catch (const veltra::Error& e) {
    const std::string what = e.what();
    EXPECT_NE(what.find("database is locked"), std::string::npos) << what;
    EXPECT_NE(what.find("more than 5 s"), std::string::npos) << what;
    EXPECT_NE(what.find(shared.db.string()), std::string::npos) << what;
  }
  // It waited for the lock instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // Counting works although the holder still has its lock: BEGIN IMMEDIATE keeps out other
  // writers, not readers.
  EXPECT_EQ(count_rows(shared.db, "algorithms"), 0);
  EXPECT_EQ(count_rows(shared.db, "backtests"), 0);
  // The failed run must not leave the process directory behind either.
  EXPECT_FALSE(fs::exists(shared.pids));
  EXPECT_TRUE(SystemLogCapture::instance().messages().empty());
}  // the holder is killed here

}  // namespace
