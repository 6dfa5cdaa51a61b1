// How each run ended, as veltra-feedd tells it: real `veltra run`s with the plug-in, all at
// once, into one real veltra-feedd on 127.0.0.1:10300 that reads the real results database
// (found through the package configuration, as the plug-in finds it). One run completes,
// one raises, one is stopped by SIGINT, one by SIGTERM, one is killed with SIGKILL, and one
// is looked at while it runs.

#include <signal.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include "tests/e2e/process.hpp"
#include "tests/feedd/feedd_process.hpp"

namespace feedd_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using veltra_e2e::Process;
using veltra_e2e::read_file;
using Clock = std::chrono::steady_clock;

// Slow runs spend ~40 ms of CPU a day, so that a signal finds them running; a run with
// raise = true fails on its third day.
constexpr const char* strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  order_target_percent("S0001", day % 2 == 1 and 0.5 or 0.0)
  if context.params.slow then
    local t = os.clock()
    while os.clock() - t < 0.04 do end
  end
  if context.params.raise and day == 3 then error("strategy gave up on day 3") end
end
)";

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

struct RunCase {
  std::string name;    // also the run's comment
  std::string params;  // the [params] table's lines
  int signal = 0;      // sent once the run has posted
  const char* status;  // at the end
  bool exits_zero;
};

class RunStatus : public ::testing::Test {
 protected:
  void SetUp() override {
    root = dir.path();
    Process synth({VELTRA_BIN, "bundle", "synth", "--out", (root / "bundle").string(), "--stocks",
                   "2", "--from", "2020-01-02", "--to", "2020-12-31"},
                  {}, (root / "synth.out").string(), (root / "synth.err").string());
    ASSERT_EQ(synth.wait(), 0) << read_file((root / "synth.err").string());
    const auto results = root / "results.sqlite";
    SQLite::Database db(results.string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    db.exec(read_file(VELTRA_SOURCE_DIR "/schema/results.sql"));
    write_file(root / "veltra-pro.toml",
               fmt::format("sqlite_path = \"{}\"\npid_path = \"{}\"\nbundle_path = \"{}\"\n"
                           "dalvex_username = \"demo\"\ndalvex_password = \"secret\"\n"
                           "dalvex_host = \"127.0.0.1\"\ndalvex_port = 16010\n",
                           results.string(), (root / "pids").string(), (root / "bundle").string()));
    write_file(root / "strategy.lua", strategy);
  }

  std::map<std::string, std::string> env() const {
    return {{"VELTRA_PRO_CONF", (root / "veltra-pro.toml").string()}};
  }

  std::unique_ptr<Process> start_run(const RunCase& c) {
    const auto d = root / c.name;
    fs::create_directories(d);
    write_file(d / "run.toml",
               fmt::format(R"([base]
start_date = 2020-01-02
end_date = 2020-12-31
strategy_file = "{}"
data_bundle_path = "{}"
benchmark = "INDEX"
frequency = "1d"
[base.accounts]
STOCK = 100000
[extra]
log_level = "info"
[mod.sys_simulation]
matching_type = "current_bar"
[mod.tolvane_data]
[mod.veltra_pro]
enabled = true
lib = "{}"
comment = "{}"
[params]
{}
)",
                           (root / "strategy.lua").string(), (root / "bundle").string(),
                           VELTRA_PRO_MOD_LIB, c.name, c.params));
    return std::make_unique<Process>(
        std::vector<std::string>{VELTRA_BIN, "run", (d / "run.toml").string(), "--quiet"}, env(),
        (d / "out").string(), (d / "err").string());
  }

  // The runs of GET /api/v1/runs by comment.
  std::map<std::string, json> runs() const {
    const auto r = get(10300, "/api/v1/runs");
    std::map<std::string, json> out;
    if (r.status != 200) return out;
    const auto all = json::parse(r.body);
    for (const auto& run : all["runs"]) {
      if (run["comment"].is_string()) out[run["comment"].get<std::string>()] = run;
    }
    return out;
  }

  ScratchDir dir;
  fs::path root;
};

TEST_F(RunStatus, EveryWayARunEndsHasItsStatus) {
  ASSERT_NE(get(10300, "/healthz").status, 200)
      << "127.0.0.1:10300 is held by another program; this test needs that address (the "
         "plug-in's fixed feed server)";
  Process feedd(
      {VELTRA_FEEDD_BIN, "--listen", "127.0.0.1:10300", "--db", (root / "feeds.sqlite").string()},
      env(), (root / "feedd.out").string(), (root / "feedd.err").string());
  for (auto until = Clock::now() + std::chrono::seconds(10);
       read_file((root / "feedd.out").string()).find("listening") == std::string::npos;) {
    ASSERT_LT(Clock::now(), until) << read_file((root / "feedd.err").string());
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  const std::vector<RunCase> cases = {
      {"completes", "fast = 5\nname = \"x\"\non = true", 0, "completed", true},
      {"raises", "raise = true", 0, "failed", false},
      {"sigint", "slow = true", SIGINT, "interrupted", false},
      {"sigterm", "slow = true", SIGTERM, "interrupted", false},
      {"sigkill", "slow = true", SIGKILL, "stopped", false},
      {"looked-at", "slow = true", 0, "completed", true},
  };
  std::vector<std::unique_ptr<Process>> procs;
  for (const auto& c : cases) procs.push_back(start_run(c));

  // Each slow run is signalled once it has posted; the one looked at is live meanwhile.
  bool seen_live = false;
  std::vector<bool> signalled(cases.size(), false);
  std::optional<Clock::time_point> killed_at;
  const auto until = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < until) {
    const auto now = runs();
    bool pending = false;
    for (std::size_t k = 0; k < cases.size(); ++k) {
      if (!cases[k].signal || signalled[k]) continue;
      const auto it = now.find(cases[k].name);
      if (it != now.end() && it->second["records"].get<int>() > 0) {
        procs[k]->signal(cases[k].signal);
        signalled[k] = true;
        if (cases[k].signal == SIGKILL) killed_at = Clock::now();
      } else {
        pending = true;
      }
    }
    if (const auto it = now.find("looked-at"); it != now.end()) {
      // Whatever it shows while it runs, never that it has ended.
      const auto status = it->second["status"].get<std::string>();
      if (status == "live") seen_live = true;
      EXPECT_TRUE(status == "live" || status == "completed") << status;
    }
    if (const auto it = now.find("sigkill"); it != now.end()) {
      EXPECT_NE(it->second["status"], "completed");
    }
    if (!pending && seen_live) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (std::size_t k = 0; k < cases.size(); ++k) {
    SCOPED_TRACE(cases[k].name);
    const int code = procs[k]->wait(std::chrono::seconds(120));
    EXPECT_EQ(code == 0, cases[k].exits_zero) << code << "\n"
                                              << read_file((root / cases[k].name / "err").string());
  }
  EXPECT_TRUE(seen_live);
  ASSERT_TRUE(killed_at);
  // The killed run sends nothing more: it is live until the window has passed, never
  // completed, then stopped.
  std::map<std::string, json> last;
  while (true) {
    last = runs();
    ASSERT_TRUE(last.count("sigkill"));
    const auto status = last["sigkill"]["status"].get<std::string>();
    ASSERT_NE(status, "completed");
    if (status == "stopped") break;
    ASSERT_LT(Clock::now(), *killed_at + std::chrono::seconds(30)) << status;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }

  SQLite::Database results((root / "results.sqlite").string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(last.count(c.name));
    const auto& run = last[c.name];
    EXPECT_EQ(run["status"], c.status);
    SQLite::Statement row(results, "SELECT uuid, exception FROM backtests WHERE comment = ?");
    row.bind(1, c.name);
    ASSERT_TRUE(row.executeStep());
    EXPECT_EQ(run["uuid"], row.getColumn(0).getString());
    EXPECT_EQ(run["exception"],
              row.getColumn(1).isNull() ? json(nullptr) : json(row.getColumn(1).getString()));
    EXPECT_TRUE(run["started_at"].is_string());
    EXPECT_GE(run["duration_s"].get<double>(), 0.0);
  }
  EXPECT_EQ(last["sigint"]["exception"], "interrupted by SIGINT");
  EXPECT_EQ(last["sigterm"]["exception"], "interrupted by SIGTERM");
  EXPECT_EQ(last["completes"]["params"], json::parse(R"({"fast": 5, "name": "x", "on": true})"));

  // The completed run's source and settings, one request away.
  const auto id = last["completes"]["backtest_id"].dump();
  const auto s = get(10300, "/api/v1/runs/" + id + "/strategy");
  ASSERT_EQ(s.status, 200) << s.body;
  const auto j = json::parse(s.body);
  EXPECT_EQ(j["code"], strategy);
  EXPECT_TRUE(j["config"].is_string());
  EXPECT_EQ(j["params"], last["completes"]["params"]);
  EXPECT_EQ(get(10300, "/api/v1/runs/99999/strategy").status, 404);
  feedd.signal(SIGTERM);
  EXPECT_EQ(feedd.wait(), 0);
}

}  // namespace
}  // namespace feedd_test
