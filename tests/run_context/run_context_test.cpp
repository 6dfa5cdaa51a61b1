// RunContext on a real host environment and real SQLite files: the decision of
// `activate`, a recorded run read back, the identity file, failures that leave nothing
// half-done, and storing an exception.

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <ctime>
#include <functional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <nlohmann/json.hpp>

#include "tests/run_context/fixtures.hpp"
#include "tests/support/run_context_access.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/results_db.hpp"
#include "veltra_pro/run_context.hpp"

namespace {

using namespace rc_test;
using veltra::Value;
using veltra_pro::RunContext;
using access = veltra_pro::RunContextTestAccess;
using veltra_pro::RunContextOptions;

// The identity file is named after this process id, and the expected log line contains it.
const std::string pid_text = std::to_string(::getpid());

// One run's world: a temp dir whose database and identity directories do not exist yet,
// a strategy file, a host environment with a filled configuration and a section.
struct Scene {
  TempDir dir;
  fs::path db = dir / "data" / "db" / "results.sqlite";
  fs::path pids = dir / "run" / "pids";
  fs::path strategy = dir / "strategy.lua";
  veltra::Environment env;
  // Starts out empty, so a scene that sets nothing here takes the path that records a run.
  veltra::ConfigTable section;

  Scene() {
    fill_config(env.config, strategy);
    write_file(strategy, "function handle_bar(context, bars) end\n");
    // The log capture is a single instance shared by the tests, so messages of an earlier scene
    // would otherwise turn up in the exact comparisons of log_messages().
    SystemLogCapture::instance().clear();
  }
  // SQLite creates a missing file but not its directory, so the directory has to come first.
  void create_schema() const {
    fs::create_directories(db.parent_path());
    apply_schema(db);
  }
  // Reads db and pids at the moment of the call, so a test that redirects one of them must do so
  // before make().
  RunContextOptions options() const {
    RunContextOptions o;
    o.conf = veltra_pro::conf::Conf{{"sqlite_path", db.string()}, {"pid_path", pids.string()}};
    // A fixed clock lets RecordedRunReadBack compare last_modified with one exact text.
    o.clock = new_year_eve_2017_utc;
    return o;
  }
  // The decision to record is taken inside the constructor, so environment, section, schema and
  // strategy file must be in their final state before this call.
  std::unique_ptr<RunContext> make() {
    return std::make_unique<RunContext>(env, section, options());
  }
  // Named by process and not by run: contexts built in the same process share one file.
  fs::path identity_file() const { return pids / (pid_text + ".identity"); }
};

std::vector<std::string> log_messages() { return SystemLogCapture::instance().messages(); }

TEST(RunContextDecision, TableOfCases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, veltra::ConfigValue>> section;
    bool strategy_exists = true;
    // Whether rows, an identity file and a log line are expected.
    bool records = false;
    // Expected active(). It can be true while records is false: with both ids configured, the run
    // takes part in the results without being inserted here.
    bool activate = false;
    Value algorithm_id, backtest_id, comment;  // afterwards
  };
  const Value null{};
  // Each case has its own new database, so the first row of either table gets id 1.
  const Value one = std::int64_t{1};
  // Expected only where a run is recorded without a configured comment; a run that is not recorded
  // keeps null.
  const Value unknown = std::string(veltra_pro::unknown_comment);
  // Two ids that are not null make the run active without recording it, whatever their type and
  // even when they are 0. Exactly one id leaves it inactive, and that id can still be read. With
  // neither, the strategy file decides: present means record, absent means inactive. An explicit
  // null counts like an absent key, as "both present with null" shows against "neither, strategy
  // file".
  const std::vector<Case> cases = {
      {"both ids",
       {{"algorithm_id", std::int64_t{7}}, {"backtest_id", std::int64_t{9}}},
       true,
       false,
       true,
       std::int64_t{7},
       std::int64_t{9},
       null},
      {"both ids zero",
       {{"algorithm_id", std::int64_t{0}}, {"backtest_id", std::int64_t{0}}},
       true,
       false,
       true,
       std::int64_t{0},
       std::int64_t{0},
       null},
      {"both ids as text, with comment",
       {{"algorithm_id", std::string("a-7")},
        {"backtest_id", std::string("b-9")},
        {"comment", std::string("kept")}},
       true,
       false,
       true,
       std::string("a-7"),
       std::string("b-9"),
       std::string("kept")},
      {"only algorithm_id",
       {{"algorithm_id", std::int64_t{7}}},
       true,
       false,
       false,
       std::int64_t{7},
       null,
       null},
      {"only backtest_id, no strategy",
       {{"backtest_id", std::int64_t{9}}},
       false,
       false,
       false,
       null,
       std::int64_t{9},
       null},
      {"one id given, the other null",
       {{"algorithm_id", std::int64_t{5}}, {"backtest_id", veltra::Null{}}},
       true,
       false,
       false,
       std::int64_t{5},
       null,
       null},
      {"neither, no strategy file", {}, false, false, false, null, null, null},
      {"neither, strategy file", {}, true, true, true, one, one, unknown},
      {"both present with null",
       {{"algorithm_id", veltra::Null{}}, {"backtest_id", veltra::Null{}}},
       true,
       true,
       true,
       one,
       one,
       unknown},
      {"neither, strategy file, comment",
       {{"comment", std::string("nightly")}},
       true,
       true,
       true,
       one,
       one,
       std::string("nightly")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    // A run that records needs the tables; otherwise the database directory and file
    // do not exist before and must be created all the same.
    if (c.records) scene.create_schema();
    // The Scene constructor has already written the file, so the case without one has to remove
    // it.
    if (!c.strategy_exists) fs::remove(scene.strategy);
    for (const auto& [key, value] : c.section) scene.section.set(key, value);

    auto rc = scene.make();

    EXPECT_EQ(rc->active(), c.activate);
    EXPECT_EQ(rc->algorithm_id(), c.algorithm_id);
    EXPECT_EQ(rc->backtest_id(), c.backtest_id);
    EXPECT_EQ(rc->comment(), c.comment);
    EXPECT_EQ(rc->sqlite_path(), scene.db.string());
    EXPECT_EQ(rc->pid_path(), scene.pids.string());
    // ASSERT, because the next line uses the feeds writer. The three members must exist in an
    // inactive context too.
    ASSERT_TRUE(access::conn(*rc) && access::statements(*rc) && access::feeds_writer(*rc));
    EXPECT_EQ(rc->feeds_writer().url(), "http://127.0.0.1:10300/api/v1/feedgroup");
    EXPECT_TRUE(fs::is_regular_file(scene.db));  // opened and created in every case

    if (!c.records) {
      // A run that is not recorded leaves no trace outside the database file: not even the
      // identity directory is made.
      EXPECT_FALSE(fs::exists(scene.pids));
      EXPECT_TRUE(log_messages().empty());
      continue;
    }
    EXPECT_EQ(count_rows(scene.db, "algorithms"), 1);
    EXPECT_EQ(count_rows(scene.db, "backtests"), 1);
    // The uuid is different in each run, so it is read from the row and then looked for in the
    // identity file and the log line; the three must agree.
    const auto uuid = query(scene.db, "SELECT uuid FROM backtests WHERE id = 1").at(0).at(0);
    // One entry is the uuid, a single space and the backtest id, with no line end.
    EXPECT_EQ(read_file(scene.identity_file()), uuid + " 1");
    EXPECT_EQ(log_messages(), std::vector<std::string>{"INFO created pid " + pid_text +
                                                       ", identity " + uuid + ", backtest_id 1"});
  }
}

TEST(RunContextDecision, ProductionConstructorReadsThePackageConfiguration) {
  Scene scene;
  scene.create_schema();
  const auto file = scene.dir / "config.toml";
  write_file(file, "sqlite_path = \"" + scene.db.string() + "\"\npid_path = \"" +
                       scene.pids.string() + "\"\n");
  // The two-argument constructor takes no options and finds its configuration through this
  // variable, so it must be set before the context is built.
  ScopedEnv conf_env(veltra_pro::conf::conf_env, file.string());
  RunContext rc(scene.env, scene.section);
  EXPECT_EQ(rc.sqlite_path(), scene.db.string());
  EXPECT_EQ(rc.pid_path(), scene.pids.string());
  EXPECT_TRUE(rc.active());
  EXPECT_EQ(count_rows(scene.db, "backtests"), 1);
}

TEST(RunContextRecording, RecordedRunReadBack) {
  ScopedEnv tz("TZ", "America/New_York");  // last_modified must not depend on it
  ::tzset();
  Scene scene;
  scene.create_schema();
  // A byte order mark, multi-byte characters and CRLF line ends are what a text-mode read or a
  // cleaning step would alter.
  const std::string code = "\xEF\xBB\xBF-- 双均线\r\nfunction init(context)\r\nend\r\n";
  write_file(scene.strategy, code);
  // A benchmark outside ASCII makes the escaping in the settings text visible further down.
  scene.env.config.set("base.benchmark", std::string("沪深300"));
  scene.section.set("comment", std::string("夜间 run"));

  auto rc = scene.make();
  ASSERT_TRUE(rc->active());
  ASSERT_EQ(rc->algorithm_id(), Value(std::int64_t{1}));
  ASSERT_EQ(rc->backtest_id(), Value(std::int64_t{1}));
  // No transaction stays open after the recording.
  EXPECT_NE(sqlite3_get_autocommit(access::conn(*rc)->getHandle()), 0);

  // A second connection sees only committed data, so finding the rows here also proves that the
  // recording was committed.
  SQLite::Database conn(scene.db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement a(conn,
                      "SELECT id, name, securities, code, config, last_modified, "
                      "typeof(code) FROM algorithms");
  ASSERT_TRUE(a.executeStep());
  EXPECT_EQ(a.getColumn(0).getInt64(), 1);
  EXPECT_EQ(a.getColumn(1).getString(), "外部回测");
  EXPECT_EQ(a.getColumn(2).getString(), "stock");
  EXPECT_EQ(a.getColumn(3).getString(), code);  // BOM and CRLF kept, byte for byte
  // Kept for two later uses: the comparison with the backtests row and the check of its format.
  const std::string settings_text = a.getColumn(4).getString();
  EXPECT_EQ(a.getColumn(5).getString(), "2018-01-01 04:00:00");
  EXPECT_EQ(a.getColumn(6).getString(), "text");
  // No second row: one run inserts one algorithm.
  EXPECT_FALSE(a.executeStep());

  SQLite::Statement b(conn,
                      "SELECT id, algorithm_id, typeof(algorithm_id), config, state, comment, "
                      "time_spent, typeof(time_spent), uuid, code, exception FROM backtests");
  ASSERT_TRUE(b.executeStep());
  EXPECT_EQ(b.getColumn(0).getInt64(), 1);
  EXPECT_EQ(b.getColumn(1).getInt64(), 1);
  // getInt64 would also convert a stored text "1", so typeof is needed to tell that the column
  // really holds an integer.
  EXPECT_EQ(b.getColumn(2).getString(), "integer");
  EXPECT_EQ(b.getColumn(3).getString(), settings_text);  // the same text in both rows
  EXPECT_EQ(b.getColumn(4).getString(), "executing");
  EXPECT_EQ(b.getColumn(5).getString(), "夜间 run");
  EXPECT_EQ(b.getColumn(6).getInt64(), 0);
  EXPECT_EQ(b.getColumn(7).getString(), "integer");
  // The third group must start with 1, the version, and the fourth with 8, 9, a or b, the variant
  // bits of a standard uuid.
  EXPECT_TRUE(std::regex_match(b.getColumn(8).getString(),
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                          "[0-9a-f]{12}")));
  EXPECT_EQ(b.getColumn(9).getString(), code);
  // Stays NULL until a failure is stored for the run.
  EXPECT_TRUE(b.getColumn(10).isNull());
  EXPECT_FALSE(b.executeStep());

  // The settings text: thirteen members, ASCII only, ", " and ": " separators.
  for (unsigned char ch : settings_text) EXPECT_LT(ch, 0x80);
  // The two Chinese characters become one four-digit escape each, while the digits 300 follow as
  // they are.
  EXPECT_NE(settings_text.find("\"benchmark\": \"\\u6caa\\u6df1300\""), std::string::npos)
      << settings_text;
  // Parsing turns the escapes back into characters, so the expected value below can hold the
  // benchmark in plain form.
  const auto settings = nlohmann::json::parse(settings_text);
  const nlohmann::json expected = {{"start_date", "2017-01-03"},
                                   {"end_date", "2017-12-29"},
                                   {"stock_starting_cash", 100000},
                                   {"future_starting_cash", 0},
                                   {"frequency", "1d"},
                                   {"benchmark", "沪深300"},
                                   {"commission_multiplier", 1.5},
                                   {"margin_multiplier", 1},
                                   {"matching_type", "current_bar"},
                                   {"slippage", 0.0},
                                   {"enable_profiler", false},
                                   {"enable_short_stock", true},
                                   {"securities", "stock"}};
  // This comparison ignores the order of members and treats 1 and 1.0 as equal, which is why the
  // number types are checked separately below.
  EXPECT_EQ(settings, expected) << settings_text;
  EXPECT_EQ(settings.size(), 13u);
  // Integers stay integers, reals stay reals.
  EXPECT_TRUE(settings["stock_starting_cash"].is_number_integer());
  EXPECT_TRUE(settings["margin_multiplier"].is_number_integer());
  EXPECT_TRUE(settings["slippage"].is_number_float());
}

TEST(RunContextRecording, SecuritiesOverTheCashCases) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, veltra::ConfigValue>> accounts;  // STOCK, FUTURE
    std::string securities;
    // Expected starting cash of each account. An absent or null account gives 0, and a fraction
    // such as 50000.5 is kept.
    nlohmann::json stock, future;
  };
  // Stock cash alone gives "stock" and cash in both gives "stock_future". The remaining cases give
  // "future", even when there is no cash at all: with STOCK 0 and FUTURE 0 the text is still
  // "future".
  const std::vector<Case> cases = {
      {"stock only", {{"STOCK", std::int64_t{100000}}}, "stock", 100000, 0},
      {"future only", {{"STOCK", std::int64_t{0}}, {"FUTURE", 50000.5}}, "future", 0, 50000.5},
      {"both",
       {{"STOCK", std::int64_t{100000}}, {"FUTURE", std::int64_t{50000}}},
       "stock_future",
       100000,
       50000},
      {"both zero", {{"STOCK", std::int64_t{0}}, {"FUTURE", std::int64_t{0}}}, "future", 0, 0},
      {"both absent", {}, "future", 0, 0},
      {"stock null", {{"STOCK", veltra::Null{}}, {"FUTURE", std::int64_t{7}}}, "future", 0, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.create_schema();
    auto& accounts = *scene.env.config.find_table("base.accounts");
    // The filled configuration comes with a STOCK account, which would survive in "both absent"
    // and turn the result into "stock".
    accounts.erase("STOCK");
    for (const auto& [key, value] : c.accounts) accounts.set(key, value);
    scene.env.config.find_table("base")->erase("benchmark");  // absent: null

    auto rc = scene.make();
    const auto row = query(scene.db, "SELECT securities, config FROM algorithms").at(0);
    // The column and the member of the settings text must carry the same word.
    EXPECT_EQ(row[0], c.securities);
    const auto settings = nlohmann::json::parse(row[1]);
    EXPECT_EQ(settings["securities"], c.securities);
    EXPECT_EQ(settings["stock_starting_cash"], c.stock);
    EXPECT_EQ(settings["future_starting_cash"], c.future);
    // A benchmark that is not configured appears as null in the settings.
    EXPECT_TRUE(settings["benchmark"].is_null());
  }
}

TEST(RunContextRecording, IdentityFileAfterTwoRunsInOneProcess) {
  Scene scene;
  scene.create_schema();
  // The first context stays alive while the second records, so an open transaction or lock left
  // behind by the first would make the second fail.
  auto first = scene.make();
  auto second = scene.make();
  EXPECT_EQ(second->algorithm_id(), Value(std::int64_t{2}));
  EXPECT_EQ(second->backtest_id(), Value(std::int64_t{2}));
  const auto uuids = query(scene.db, "SELECT uuid FROM backtests ORDER BY id");
  ASSERT_EQ(uuids.size(), 2u);
  // The process is the same but the uuid is not: it identifies the run.
  EXPECT_NE(uuids[0][0], uuids[1][0]);
  // Entries follow each other with no separator and no line end.
  EXPECT_EQ(read_file(scene.identity_file()), uuids[0][0] + " 1" + uuids[1][0] + " 2");
  EXPECT_EQ(log_messages().size(), 2u);
}

// Version 1 uuids are built from the time, so calls in a tight loop are the case in which two
// could coincide.
TEST(RunContextIdentity, VersionOneAndNewEachCall) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-1[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    const auto id = RunContext::identify_process();
    ASSERT_TRUE(std::regex_match(id, canonical)) << id;
    seen.insert(id);
  }
  // The set drops duplicates, so a size of 100 means that no two calls gave the same uuid.
  EXPECT_EQ(seen.size(), 100u);
}

// A construction that fails must leave nothing half-done.
TEST(RunContextFailures, MissingPackageKeysFailBeforeAnythingIsCreated) {
  // The keys are removed one at a time. Without pid_path the database could still be opened, so
  // this case shows that both keys are checked before the disk is touched.
  for (const char* missing : {"sqlite_path", "pid_path"}) {
    SCOPED_TRACE(missing);
    Scene scene;
    auto options = scene.options();
    options.conf->erase(missing);
    try {
      RunContext rc(scene.env, scene.section, options);
      ADD_FAILURE() << "built without " << missing;
    } catch (const veltra::ConfigError& e) {
      // The message must name the key that is missing, not merely report a bad configuration.
      EXPECT_NE(std::string(e.what()).find(missing), std::string::npos) << e.what();
    }
    // The directory is checked rather than the database file, since it has to be created first and
    // would be the earliest trace.
    EXPECT_FALSE(fs::exists(scene.db.parent_path()));
    EXPECT_FALSE(fs::exists(scene.pids));
  }
}

TEST(RunContextFailures, DatabaseDirectoryThatCannotBeCreated) {
  Scene scene;
  // A regular file in the place of a parent directory stops the creation for root as well, which
  // removing permissions would not do.
  write_file(scene.dir / "data", "a regular file where the directory should go");
  try {
    scene.make();
    ADD_FAILURE() << "built";
  } catch (const veltra::Error& e) {
    EXPECT_NE(std::string(e.what()).find((scene.dir / "data").string()), std::string::npos)
        << e.what();
  }
  EXPECT_FALSE(fs::exists(scene.pids));
  EXPECT_TRUE(log_messages().empty());
}

TEST(RunContextFailures, RecordingFailuresCommitNothing) {
  struct Case {
    std::string name;
    // "<schema>" stands for the complete schema through apply_schema; an empty text leaves a
    // database without tables.
    std::string schema;    // SQL run on the new database
    std::string strategy;  // bytes of the strategy file; "<dir>" makes it a directory
    std::string message;   // part of the error
  };
  // The first two cases fail in SQL, the others at the strategy file. Byte E9 opens a three-byte
  // UTF-8 sequence but is followed by a quote; E5 8F are the first two bytes of such a sequence
  // and the file ends there with a line end missing the third byte's place.
  const std::vector<Case> cases = {
      {"no tables", "", "ok\n", "no such table: algorithms"},
      // The first insert succeeds; the second fails and takes the first back with it.
      {"no backtests table",
       "CREATE TABLE algorithms (id INTEGER PRIMARY KEY, name, "
       "securities, code, config, last_modified)",
       "ok\n", "no such table: backtests"},
      {"strategy not UTF-8", "<schema>", "print('caf\xE9')\n", "not valid UTF-8"},
      {"strategy cut inside a character", "<schema>", "-- \xE5\x8F", "not valid UTF-8"},
      {"strategy unreadable", "<schema>", "<dir>", "cannot read the strategy file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scene scene;
    fs::create_directories(scene.db.parent_path());
    if (c.schema == "<schema>") {
      apply_schema(scene.db);
    } else {
      // The connection lives only in this block and is closed before the context opens the same
      // file.
      SQLite::Database conn(scene.db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
      if (!c.schema.empty()) conn.exec(c.schema);
    }
    if (c.strategy == "<dir>") {
      // A directory still exists under the strategy path, so the run is not passed over as one
      // without a strategy: the attempt to record starts and then fails on reading.
      fs::remove(scene.strategy);
      fs::create_directory(scene.strategy);
    } else {
      write_file(scene.strategy, c.strategy);
    }
    try {
      scene.make();
      ADD_FAILURE() << "built";
    } catch (const veltra::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.message), std::string::npos) << what;
      // The error names the file at fault.
      const bool strategy_fault = c.message.find("strategy") != std::string::npos ||
                                  c.message.find("UTF-8") != std::string::npos;
      // Chosen from the expected message: "not valid UTF-8" and "cannot read the strategy file"
      // must name the strategy path, "no such table" the database path.
      const auto& culprit = strategy_fault ? scene.strategy : scene.db;
      EXPECT_NE(what.find(culprit.string()), std::string::npos) << what;
    }
    SQLite::Database conn(scene.db.string(), SQLite::OPEN_READONLY);
    for (const char* table : {"algorithms", "backtests"}) {
      // Some cases lack one or both tables, and counting rows in a missing table would throw. In
      // "no backtests table" the count of 0 in algorithms shows that the first insert was rolled
      // back.
      if (conn.tableExists(table)) {
        EXPECT_EQ(conn.execAndGet(std::string("SELECT count(*) FROM ") + table).getInt64(), 0)
            << table;
      }
    }
    // The identity file and the log line come after the commit, so a failed recording produces
    // neither.
    EXPECT_FALSE(fs::exists(scene.pids));
    EXPECT_TRUE(log_messages().empty());
  }
}

// The rows stay committed and the run's row holds the failure, so the run does not look
// as if it were still executing.
TEST(RunContextFailures, IdentityFileThatCannotBeWrittenLeavesTheRowsCommitted) {
  // Three ways to stop the write: the directory cannot be made because a file has its name, the
  // file cannot be opened because a directory has its name, or the file system refuses new
  // directories.
  enum class Obstacle { pid_path_is_file, identity_path_is_dir, under_proc };
  struct Case {
    std::string name;
    Obstacle obstacle;
  };
  for (const Case& c : {Case{"pid_path is a file", Obstacle::pid_path_is_file},
                        Case{"identity path is a dir", Obstacle::identity_path_is_dir},
                        Case{"pid_path under /proc", Obstacle::under_proc}}) {
    SCOPED_TRACE(c.name);
    Scene scene;
    scene.create_schema();
    // Creates only the parent, so that the name of pids itself is still free for the obstacle.
    fs::create_directories(scene.pids.parent_path());
    switch (c.obstacle) {
      case Obstacle::pid_path_is_file: write_file(scene.pids, "x"); break;
      case Obstacle::identity_path_is_dir: fs::create_directories(scene.identity_file()); break;
      // Changes the scene before make() reads it; /proc accepts no new directories, even from
      // root.
      case Obstacle::under_proc: scene.pids = "/proc/veltra-pro-pids"; break;
    }
    // Kept beyond the catch block to be compared with the text stored in the database.
    std::string failure;
    try {
      scene.make();
      ADD_FAILURE() << "built";
    } catch (const veltra::Error& e) {
      failure = e.what();
      EXPECT_NE(failure.find(scene.pids.string()), std::string::npos) << failure;
    }
    // The rows are committed before the identity file is attempted, so they remain although the
    // constructor throws.
    EXPECT_EQ(count_rows(scene.db, "algorithms"), 1);
    EXPECT_EQ(count_rows(scene.db, "backtests"), 1);
    // The exception column holds exactly the text that the caller received.
    EXPECT_EQ(query(scene.db, "SELECT exception FROM backtests"),
              (std::vector<std::vector<std::string>>{{failure}}));
    // The message about the created file is logged only once the file has been written.
    EXPECT_TRUE(log_messages().empty());
  }
}

// feed_retry_seconds of the package configuration sets the poster's retry budget.
TEST(RunContextPoster, RetryBudgetFromThePackageConfiguration) {
  const struct {
    // No value means that the key is left out, and the default of BatchPosterOptions applies.
    std::optional<Value> seconds;
    std::chrono::milliseconds budget;  // -1: an error naming the key and the value
    // How the refused value must appear in the message; empty where the value is accepted.
    const char* value_text;
  } cases[] = {
      {std::nullopt, veltra_pro::BatchPosterOptions{}.retry_budget, ""},
      {Value(std::int64_t{3}), std::chrono::milliseconds(3000), ""},
      {Value(2.5), std::chrono::milliseconds(2500), ""},
      {Value(0.0), std::chrono::milliseconds(0), ""},
      {Value(-1.0), std::chrono::milliseconds(-1), "-1"},
      {Value(std::string("ten")), std::chrono::milliseconds(-1), "ten"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds ? veltra::to_display(*c.seconds) : "absent");
    Scene scene;
    // With both ids configured nothing is recorded, so this test needs no schema.
    scene.section.set("algorithm_id", std::int64_t{1});
    scene.section.set("backtest_id", std::int64_t{2});
    RunContextOptions o = scene.options();
    if (c.seconds) (*o.conf)["feed_retry_seconds"] = *c.seconds;
    // The budget of -1 is only a mark for "must be refused". The setting 0.0 is valid and gives a
    // budget of 0 ms, while 2.5 becomes 2500 ms.
    if (c.budget.count() < 0) {
      try {
        RunContext rc(scene.env, scene.section, std::move(o));
        ADD_FAILURE() << "built";
      } catch (const veltra::ConfigError& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find("feed_retry_seconds"), std::string::npos) << what;
        EXPECT_NE(what.find(c.value_text), std::string::npos) << what;
      }
      continue;
    }
    RunContext rc(scene.env, scene.section, std::move(o));
    EXPECT_EQ(rc.feeds_writer().options().retry_budget, c.budget);
  }
}

TEST(RunContextSaveException, OnTheRecordedRun) {
  Scene scene;
  scene.create_schema();
  auto other = scene.make();  // a second run in the same file must stay untouched
  // The context under test owns row 2 and the other one row 1, so an update without the right
  // condition would show in row 1.
  auto rc = scene.make();
  // Lists the columns that must not change and leaves out exception, the only one that
  // save_exception may write.
  const std::string before_sql =
      "SELECT id, algorithm_id, config, state, comment, time_spent, uuid, code FROM backtests "
      "ORDER BY id";
  const auto before = query(scene.db, before_sql);

  rc->save_exception(std::make_exception_ptr(std::runtime_error("boom: 失败 at line 3")));

  EXPECT_EQ(query(scene.db, before_sql), before);
  // query() shows an SQL NULL as "<null>". The stored text is the message of the exception, with
  // its characters outside ASCII intact.
  EXPECT_EQ(query(scene.db, "SELECT exception FROM backtests ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"<null>"}, {"boom: 失败 at line 3"}}));
  EXPECT_NE(sqlite3_get_autocommit(access::conn(*rc)->getHandle()), 0);  // committed
}

TEST(RunContextSaveException, OnConfiguredIds) {
  Scene scene;
  scene.create_schema();
  // The context is dropped at once, but its committed row stays and serves as the foreign run.
  scene.make();  // another party's run: row 1
  struct Case {
    Value backtest_id;
    std::string stored;  // exception of row 1 afterwards
  };
  // Id 999 matches no row: nothing is stored and nothing is thrown. Id 1 matches, and the failure
  // is stored although this context did not insert the row. The order matters, because row 1 must
  // still be NULL after the first case.
  for (const Case& c : {Case{std::int64_t{999}, "<null>"}, Case{std::int64_t{1}, "late"}}) {
    veltra::ConfigTable section;
    section.set("algorithm_id", std::int64_t{1});
    section.set("backtest_id", std::get<std::int64_t>(c.backtest_id));
    RunContext rc(scene.env, section, scene.options());
    ASSERT_TRUE(rc.active());
    EXPECT_NO_THROW(rc.save_exception(std::make_exception_ptr(std::runtime_error("late"))));
    EXPECT_EQ(query(scene.db, "SELECT exception FROM backtests"),
              (std::vector<std::vector<std::string>>{{c.stored}}));
    // Saving only updates; an unknown id does not lead to a new row.
    EXPECT_EQ(count_rows(scene.db, "backtests"), 1);
  }
}

}  // namespace

namespace {

// The posts of a recorded run carry its uuid (the row's); a run recorded elsewhere gets a
// random one of its poster's. Either way the poster knows what to say when nothing listens.
TEST(RunContextPoster, PostsCarryTheRunsUuid) {
  Scene scene;
  scene.create_schema();
  auto recorded = scene.make();
  // Comparing with the row ties the posts to the stored run, since both must carry the same uuid.
  EXPECT_EQ(recorded->feeds_writer().run_id(),
            query(scene.db, "SELECT uuid FROM backtests WHERE id = 1").at(0).at(0));
  EXPECT_NE(recorded->feeds_writer().options().unreachable_hint.find("veltra-feedd"),
            std::string::npos);

  veltra::ConfigTable section;
  section.set("algorithm_id", std::int64_t{7});
  section.set("backtest_id", std::int64_t{8});
  // Both contexts have the same configured ids, so different run ids show that the id is not
  // derived from them.
  RunContext a(scene.env, section, scene.options()), b(scene.env, section, scene.options());
  // 32 hex digits and 4 hyphens.
  EXPECT_EQ(a.feeds_writer().run_id().size(), 36u);
  EXPECT_NE(a.feeds_writer().run_id(), b.feeds_writer().run_id());
}

// A results database whose tables were never created: the message says how to create them.
TEST(RunContextFailures, NoTablesNamesTheSchemaFile) {
  Scene scene;
  fs::create_directories(scene.db.parent_path());
  { SQLite::Database empty(scene.db.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE); }
  // Runs the action and expects an error with two parts: the message of SQLite, and the shell
  // command that creates the tables in this very database file.
  const auto names_schema = [&](const std::function<void()>& action) {
    try {
      action();
      ADD_FAILURE() << "no error";
    } catch (const veltra::Error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("no such table"), std::string::npos) << what;
      EXPECT_NE(what.find("sqlite3 " + scene.db.string() + " < schema/results.sql"),
                std::string::npos)
          << what;
    }
  };
  names_schema([&] { scene.make(); });  // recording the run
  veltra::ConfigTable section;
  section.set("algorithm_id", std::int64_t{1});
  section.set("backtest_id", std::int64_t{2});
  // Building succeeds without tables, because configured ids mean that nothing is inserted; the
  // missing table shows only when an exception is stored.
  RunContext configured(scene.env, section, scene.options());
  // The error "x" is what should be stored, not what is caught. Its text contains neither expected
  // part, so the check cannot pass by rethrowing it.
  names_schema([&] { configured.save_exception(std::make_exception_ptr(veltra::Error("x"))); });
}

}  // namespace
