// `veltra sweep` as a user runs it: the real executable over a small grid, each point a run
// of its own. With the real plug-in, a real veltra-feedd on 127.0.0.1:10300 and a real
// results database: a failing point does not stop the others, and each run is recorded
// with its parameters. With the recording test mod: Ctrl-C tears every running run down,
// --list and --task spread a sweep over machines, and bad options are refused up front.

#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/e2e/process.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using veltra_e2e::Process;
using veltra_e2e::read_file;
using veltra_test::TempDir;

void write_file(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

std::size_t count_lines(const std::string& text, const std::string& prefix) {
  std::size_t n = 0;
  for (const auto& l : lines_of(text))
    if (l.rfind(prefix, 0) == 0) ++n;
  return n;
}

struct Result {
  int code = -1;
  std::string out, err;
};

class SweepTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    bundle_dir_ = std::make_unique<TempDir>();
    Process synth({VELTRA_EXE, "bundle", "synth", "--out", (bundle_dir_->path() / "b").string(),
                   "--from", "2020-01-01", "--to", "2020-02-28", "--stocks", "2", "--futures", "0"},
                  {}, (bundle_dir_->path() / "out").string(),
                  (bundle_dir_->path() / "err").string());
    ASSERT_EQ(synth.wait(), 0);
  }
  static void TearDownTestSuite() { bundle_dir_.reset(); }

  // The run config: 20 trading days; `mod` is the mod section (the recorder by default).
  void write_config(const std::string& mod) {
    write_file(dir / "run.toml",
               fmt::format("[base]\nstart_date = 2020-01-06\nend_date = 2020-01-31\n"
                           "strategy_file = \"strategy.lua\"\naccounts = {{ STOCK = 100000 }}\n"
                           "data_bundle_path = \"{}\"\n\n[params]\nfast = 1\n\n{}",
                           (bundle_dir_->path() / "b").string(), mod));
  }
  std::string recorder() const {
    return fmt::format("[mod.recorder]\nenabled = true\nlib = \"{}\"\nrecord_file = \"{}\"\n",
                       RECORDER_LIB, (dir / "record.txt").string());
  }
  std::string records() const { return read_file((dir / "record.txt").string()); }

  Result sweep(const std::vector<std::string>& args,
               const std::map<std::string, std::string>& env = {}) {
    std::vector<std::string> argv{VELTRA_EXE, "sweep", (dir / "run.toml").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    Process p(argv, env, (dir / "sweep.out").string(), (dir / "sweep.err").string());
    Result r;
    r.code = p.wait(std::chrono::seconds(120));
    r.out = read_file((dir / "sweep.out").string());
    r.err = read_file((dir / "sweep.err").string());
    return r;
  }

  // A results database with its tables and a package configuration naming it; the path of
  // the database.
  fs::path package_conf(const std::string& bundle) const {
    fs::path results = dir / "results.sqlite";
    SQLite::Database db(results.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(VELTRA_SOURCE_DIR "/schema/results.sql"));
    write_file(dir / "veltra-pro.toml",
               fmt::format("sqlite_path = \"{}\"\npid_path = \"{}\"\nbundle_path = \"{}\"\n"
                           "dalvex_username = \"demo\"\ndalvex_password = \"secret\"\n"
                           "dalvex_host = \"127.0.0.1\"\ndalvex_port = 16010\n",
                           results.string(), (dir / "pids").string(), bundle));
    return results;
  }
  // veltra-feedd on the plug-in's address, once it listens.
  std::unique_ptr<Process> start_feedd() const {
    auto feedd = std::make_unique<Process>(
        std::vector<std::string>{VELTRA_FEEDD_BIN, "--listen", "127.0.0.1:10300", "--db",
                                 (dir / "feeds.sqlite").string()},
        std::map<std::string, std::string>{}, (dir / "feedd.out").string(),
        (dir / "feedd.err").string());
    for (int i = 0;
         i < 1000 && read_file((dir / "feedd.out").string()).find("listening") == std::string::npos;
         ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return feedd;
  }

  TempDir dir;
  static std::unique_ptr<TempDir> bundle_dir_;
};

std::unique_ptr<TempDir> SweepTest::bundle_dir_;

// Every point is a run with its own parameters; one that fails leaves the others to run
// to their end, each recorded by the plug-in with its parameters and its dashboard address.
TEST_F(SweepTest, AFailingPointFailsTheSweepAndTheOthersAreRecordedWithTheirParameters) {
  const fs::path results = package_conf((bundle_dir_->path() / "b").string());
  write_config(fmt::format("[mod.veltra_pro]\nenabled = true\nlib = \"{}\"\n", VELTRA_PRO_MOD_LIB));
  write_file(dir / "strategy.lua", R"(
function handle_bar(c, b)
  if c.params.fast == 10 and c.params.slow == 30 then error('no luck at this point') end
  order_target_percent('S0001', c.params.fast / 100)
end
)");
  const auto feedd = start_feedd();
  ASSERT_THAT(read_file((dir / "feedd.out").string()), HasSubstr("listening"))
      << read_file((dir / "feedd.err").string());

  const std::map<std::string, std::string> env{
      {"VELTRA_PRO_CONF", (dir / "veltra-pro.toml").string()}};
  const Result r =
      sweep({"--param", "fast=5,10", "--param", "slow=20,30", "-j", "2", "--json"}, env);
  feedd->signal(SIGTERM);
  EXPECT_EQ(feedd->wait(), 0);
  EXPECT_EQ(r.code, 1) << r.err;

  const auto doc = nlohmann::json::parse(r.out);
  EXPECT_EQ(doc["points"], 4);
  EXPECT_EQ(doc["completed"], 3);
  EXPECT_EQ(doc["failed"], 1);
  ASSERT_EQ(doc["runs"].size(), 4u);
  // Ranked by sharpe, the failed point last.
  const auto& last = doc["runs"][3];
  EXPECT_EQ(last["params"], nlohmann::json::parse(R"({"fast": 10, "slow": 30})"));
  EXPECT_EQ(last["exit_code"], 1);
  EXPECT_THAT(last["error"].get<std::string>(), HasSubstr("no luck at this point"));
  double previous = 1e300;
  std::map<std::int64_t, nlohmann::json> by_id;
  for (const auto& run : doc["runs"]) {
    ASSERT_TRUE(run["backtest_id"].is_number_integer()) << run.dump();
    const auto id = run["backtest_id"].get<std::int64_t>();
    EXPECT_EQ(run["dashboard"], fmt::format("http://127.0.0.1:10300/runs/{}", id));
    by_id[id] = run;
    if (run["exit_code"] != 0) continue;
    EXPECT_LE(run["sharpe"].get<double>(), previous);
    previous = run["sharpe"].get<double>();
  }
  ASSERT_EQ(by_id.size(), 4u);

  // The results database: each run under its own comment, the failed one with its exception.
  SQLite::Database db(results.string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT id, comment, uuid, exception FROM backtests ORDER BY id");
  std::set<std::string> comments;
  while (rows.executeStep()) {
    const auto id = rows.getColumn(0).getInt64();
    ASSERT_TRUE(by_id.count(id)) << id;
    const auto& run = by_id[id];
    const std::string comment = rows.getColumn(1).getString();
    comments.insert(comment);
    EXPECT_EQ(comment, fmt::format("strategy fast={} slow={}", run["params"]["fast"].get<int>(),
                                   run["params"]["slow"].get<int>()));
    EXPECT_EQ(rows.getColumn(2).getString(), run["uuid"].get<std::string>());
    EXPECT_EQ(rows.getColumn(3).isNull(), run["exit_code"] == 0) << comment;
  }
  EXPECT_EQ(comments.size(), 4u);
  // The feed server has each run's parameters and, for the three that completed, its end.
  SQLite::Database feeds((dir / "feeds.sqlite").string(), SQLite::OPEN_READONLY);
  for (const auto& [id, run] : by_id) {
    SCOPED_TRACE(run.dump());
    SQLite::Statement q(feeds,
                        "SELECT "
                        "sum(text LIKE '% INFO run parameters: {\"fast\": ' || ? || ', \"slow\": ' "
                        "|| ? || '}'), sum(text LIKE '% INFO run completed normally: 20 of 20 "
                        "trading days') FROM log_feeds WHERE backtest_id = ?");
    q.bind(1, run["params"]["fast"].get<int>());
    q.bind(2, run["params"]["slow"].get<int>());
    q.bind(3, id);
    ASSERT_TRUE(q.executeStep());
    EXPECT_EQ(q.getColumn(0).getInt(), 1);
    EXPECT_EQ(q.getColumn(1).getInt(), run["exit_code"] == 0 ? 1 : 0);
  }
}

// Both example configs switch the plug-in on: with a package configuration, each run is
// recorded under its comment and reaches the feed server.
TEST_F(SweepTest, TheExampleRunsReachTheFeedServer) {
  const fs::path results = package_conf(VELTRA_SOURCE_DIR "/examples/bundle");
  const auto feedd = start_feedd();
  for (const char* config : {"run.toml", "futures.toml"}) {
    SCOPED_TRACE(config);
    Process run({VELTRA_EXE, "run", std::string(VELTRA_SOURCE_DIR "/examples/") + config, "--json",
                 "--quiet"},
                {{"VELTRA_PRO_CONF", (dir / "veltra-pro.toml").string()}},
                (dir / "run.out").string(), (dir / "run.err").string());
    EXPECT_EQ(run.wait(), 0) << read_file((dir / "run.err").string());
  }
  feedd->signal(SIGTERM);
  EXPECT_EQ(feedd->wait(), 0);
  SQLite::Database db(results.string(), SQLite::OPEN_READONLY);
  SQLite::Database feeds((dir / "feeds.sqlite").string(), SQLite::OPEN_READONLY);
  SQLite::Statement rows(db, "SELECT id, comment FROM backtests ORDER BY id");
  std::vector<std::string> comments;
  while (rows.executeStep()) {
    comments.push_back(rows.getColumn(1).getString());
    SQLite::Statement risk(feeds, "SELECT count(*) FROM risk_feeds WHERE backtest_id = ?");
    risk.bind(1, rows.getColumn(0).getInt64());
    ASSERT_TRUE(risk.executeStep());
    EXPECT_GT(risk.getColumn(0).getInt(), 700) << comments.back();
  }
  EXPECT_EQ(comments, (std::vector<std::string>{"ma_cross on examples/bundle",
                                                "futures_long_short on examples/bundle"}));
}

TEST_F(SweepTest, AStoppedSweepTearsEveryRunningRunDown) {
  struct Case {
    const char* name;
    int sig;             // to the sweep
    int sweep_status;    // its exit status (128 + signal when killed)
    const char* ending;  // the running runs' tear-down
  } cases[] = {
      {"Ctrl-C: passed on once, the sweep waits and exits 130", SIGINT, 130,
       "recorder tear_down code=130 exception=interrupted by SIGINT"},
      {"SIGTERM", SIGTERM, 143, "recorder tear_down code=143 exception=interrupted by SIGTERM"},
      {"the sweep killed: its runs get SIGTERM", SIGKILL, 128 + SIGKILL,
       "recorder tear_down code=143 exception=interrupted by SIGTERM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "record.txt");
    for (int k = 1; k <= 4; ++k) fs::remove(dir / fmt::format("started-{}", k));
    write_config(recorder());
    // Each run says it runs, then loops until it is stopped.
    write_file(dir / "strategy.lua",
               fmt::format("function init(c)\n  io.open('{}/started-' .. c.params.fast, "
                           "'w'):close()\n  while true do end\nend\n",
                           dir.path().string()));
    Process p(
        {VELTRA_EXE, "sweep", (dir / "run.toml").string(), "--param", "fast=1,2,3,4", "-j", "2"},
        {}, (dir / "sweep.out").string(), (dir / "sweep.err").string());
    const auto started = [&] {
      int n = 0;
      for (int k = 1; k <= 4; ++k) n += fs::exists(dir / fmt::format("started-{}", k)) ? 1 : 0;
      return n;
    };
    for (int i = 0; i < 2000 && started() < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(started(), 2);
    p.signal(c.sig);
    EXPECT_EQ(p.wait(std::chrono::seconds(30)), c.sweep_status);
    // The two running runs tore down; the other two never started. A killed sweep does not
    // wait for its runs: give them the time to end.
    for (int i = 0; i < 2000 && count_lines(records(), c.ending) < 2; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(count_lines(records(), "recorder start_up"), 2u);
    EXPECT_EQ(count_lines(records(), c.ending), 2u) << records();
    EXPECT_EQ(started(), 2);
    if (c.sig == SIGKILL) continue;
    EXPECT_THAT(read_file((dir / "sweep.out").string()),
                HasSubstr("0 of 4 runs completed, 2 failed, 2 not started"));
    EXPECT_THAT(read_file((dir / "sweep.err").string()),
                HasSubstr(fmt::format("sweep stopped by {} after every running run tore down",
                                      c.sig == SIGINT ? "SIGINT" : "SIGTERM")));
  }
}

TEST_F(SweepTest, ListAndTaskSpreadOneSweepOverMachines) {
  write_config(recorder());
  write_file(dir / "strategy.lua",
             "function init(c)\n  logger.warn('point ' .. c.params.fast .. ' ' .. c.params.name)\n"
             "end\n");
  const std::vector<std::string> grid{"--param", "fast=5,10,20", "--param", "name=a,\"b c\""};
  std::vector<std::string> list_args = grid;
  list_args.push_back("--list");
  const Result list = sweep(list_args);
  ASSERT_EQ(list.code, 0) << list.err;
  EXPECT_EQ(lines_of(list.out),
            (std::vector<std::string>{"0 fast=5 name=a", "1 fast=5 name=\"b c\"",
                                      "2 fast=10 name=a", "3 fast=10 name=\"b c\"",
                                      "4 fast=20 name=a", "5 fast=20 name=\"b c\""}));
  EXPECT_FALSE(fs::exists(dir / "record.txt")) << "--list runs nothing";

  std::vector<std::string> task_args = grid;
  task_args.insert(task_args.end(), {"--task", "3"});
  const Result task = sweep(task_args);
  ASSERT_EQ(task.code, 0) << task.err;
  EXPECT_EQ(count_lines(records(), "recorder start_up"), 1u);
  EXPECT_EQ(count_lines(records(), "recorder tear_down code=0 exception=null"), 1u);
  // The table: one run, its parameters as given, no dashboard without the plug-in.
  const auto lines = lines_of(task.out);
  ASSERT_EQ(lines.size(), 3u) << task.out;
  EXPECT_THAT(lines[0],
              ::testing::MatchesRegex(
                  "# +point +fast +name +total return +sharpe +max drawdown +exit +dashboard"));
  EXPECT_THAT(lines[1], ::testing::MatchesRegex("1 +3 +10 +\"b c\" +0.00% +- +0.00% +0 +-"));
  EXPECT_EQ(lines[2], "1 of 1 runs completed, 0 failed (ranked by sharpe)");
}

TEST_F(SweepTest, BadOptionsAreRefusedBeforeAnyRun) {
  write_config(recorder());
  write_file(dir / "strategy.lua", "");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {"no value", {"--param", "fast="}, "--param fast=: an empty value"},
      {"an empty value among others",
       {"--param", "fast=5,,6"},
       "--param fast=5,,6: an empty value"},
      {"no name", {"--param", "=5"}, "--param =5: expected NAME=V1,V2,..."},
      {"no '='", {"--param", "fast"}, "--param fast: expected NAME=V1,V2,..."},
      {"a value that is no parameter",
       {"--param", "fast=5,[1]"},
       "--param fast=5,[1]: an array cannot be a parameter"},
      {"a name given twice",
       {"--param", "fast=5", "--param", "fast=6"},
       "--param fast: given twice"},
      {"a task beyond the grid",
       {"--param", "fast=5,6", "--task", "2"},
       "--task 2: the grid has 2 points (0 to 1)"},
      {"an unknown metric", {"--param", "fast=5", "--rank", "luck"}, "--rank luck: not a metric"},
      {"no runs at once", {"--param", "fast=5", "-j", "0"}, "-j"},
      {"no --param", {}, "--param is required"},
      {"a config error",
       {"--param", "fast=5", "--param", "slow=2020-01-01"},
       "--param slow=2020-01-01: a date cannot be a parameter"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Result r = sweep(c.args);
    EXPECT_EQ(r.code, 2) << r.out;
    EXPECT_THAT(r.err, HasSubstr(c.message));
    EXPECT_FALSE(fs::exists(dir / "record.txt"));
  }
  // A config the runs cannot read is one error, not one per run.
  write_file(dir / "run.toml", "[base]\nstart_date = 42\n");
  const Result bad = sweep({"--param", "fast=5,6"});
  EXPECT_EQ(bad.code, 2);
  EXPECT_THAT(bad.err, HasSubstr("run.toml:2: base.start_date: expected a date"));
}

// On a terminal the sweep shows how far it is on one line of standard error, and clears it
// before the table.
TEST_F(SweepTest, OnATerminalAProgressLineSaysHowFarTheSweepIs) {
  write_config(recorder());
  write_file(dir / "strategy.lua", "function init(c)\n  os.execute('sleep 0.3')\nend\n");
  int terminal = -1;
  const pid_t pid = forkpty(&terminal, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    const int out = open((dir / "sweep.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (out < 0) _exit(126);
    dup2(out, 1);
    execl(VELTRA_EXE, VELTRA_EXE, "sweep", (dir / "run.toml").c_str(), "--param", "fast=1,2,3",
          "-j", "2", static_cast<char*>(nullptr));
    _exit(127);
  }
  std::string screen;
  char chunk[4096];
  for (ssize_t n; (n = read(terminal, chunk, sizeof chunk)) > 0;)
    screen.append(chunk, static_cast<std::size_t>(n));
  close(terminal);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
  EXPECT_THAT(screen, ::testing::ContainsRegex(
                          "sweep: 0 of 3 done, 0 failed, 2 running, time left unknown"));
  EXPECT_THAT(screen, ::testing::ContainsRegex(
                          "sweep: [12] of 3 done, 0 failed, [12] running, about [0-9]+ s left"));
  // Cleared at the end: the last thing on the terminal's line is nothing.
  EXPECT_EQ(screen.substr(screen.rfind('\r')), "\r\x1b[K");
  EXPECT_THAT(read_file((dir / "sweep.out").string()), HasSubstr("3 of 3 runs completed"));
}

// --rank orders the runs by the metric asked for: more first, but least drawdown first.
TEST_F(SweepTest, RankOrdersTheRunsByTheMetricAskedFor) {
  write_config(recorder());
  // fast trades on the first `fast` days: one trade each.
  write_file(dir / "strategy.lua",
             "local day = 0\nfunction handle_bar(c, b)\n  day = day + 1\n"
             "  if day <= c.params.fast then order_shares('S0001', 100) end\nend\n");
  const Result r = sweep({"--param", "fast=1,3,2", "--rank", "trades", "--json"});
  ASSERT_EQ(r.code, 0) << r.err;
  const auto doc = nlohmann::json::parse(r.out);
  std::vector<int> order;
  for (const auto& run : doc["runs"]) order.push_back(run["trades"].get<int>());
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  const Result drawdown = sweep({"--param", "fast=1,3,2", "--rank", "max_drawdown", "--json"});
  ASSERT_EQ(drawdown.code, 0) << drawdown.err;
  double previous = -1;
  const auto ranked = nlohmann::json::parse(drawdown.out);  // the loop's range must outlive it
  for (const auto& run : ranked["runs"]) {
    EXPECT_GE(run["max_drawdown"].get<double>(), previous);
    previous = run["max_drawdown"].get<double>();
  }
  // The table shows the metric ranked by when it is none of its usual columns.
  const Result table = sweep({"--param", "fast=1,3,2", "--rank", "trades"});
  ASSERT_EQ(table.code, 0);
  EXPECT_THAT(lines_of(table.out).at(0),
              ::testing::EndsWith("max drawdown  trades  exit  dashboard"));
}

}  // namespace
