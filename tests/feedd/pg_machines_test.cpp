// Machines as network namespaces of the test's own (each thread of a machine lives in one,
// with its loopback up, and so do the processes it starts): in each, a veltra-feedd on
// 127.0.0.1:10300, the plug-in's fixed address, with its own results database, and real
// `veltra run`s with the plug-in, all storing into the one PostgreSQL server of the test
// (its Unix socket is reachable from every namespace). Two machines whose backtest ids
// collide: every record of both stored once, and either machine's runs list shows both
// machines' runs with their sources and how they ended. PostgreSQL stopped during a run and
// started again: the run exits 0 and every record is stored once.

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feedd/kinds.hpp"
#include "feedd/pg.hpp"
#include "tests/e2e/process.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/support/postgres.hpp"

namespace feedd_test {
namespace {

namespace fs = std::filesystem;
namespace vf = veltra_feedd;
using nlohmann::json;
using veltra_e2e::Process;
using veltra_e2e::read_file;
using veltra_test::PostgresServer;
using Clock = std::chrono::steady_clock;

// A slow run spends ~40 ms of CPU a day, so that PostgreSQL can be stopped while it runs.
constexpr const char* strategy = R"(
local day = 0
function handle_bar(context, bars)
  day = day + 1
  order_target_percent("S0001", day % 2 == 1 and 0.5 or 0.0)
  if context.params.slow then
    local t = os.clock()
    while os.clock() - t < 0.04 do end
  end
end
)";

void write_file(const fs::path& p, const std::string& text) {
  std::ofstream(p, std::ios::binary) << text;
}

// Makes the calling thread's network namespace a new one with its loopback up; the
// processes it starts afterwards live in it too. Empty, or why it could not.
std::string enter_new_namespace() {
  if (unshare(CLONE_NEWNET) != 0) return std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
  const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("socket: ") + strerror(errno);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  std::string error;
  if (ioctl(fd, SIOCGIFFLAGS, &ifr) != 0) {
    error = std::string("SIOCGIFFLAGS lo: ") + strerror(errno);
  } else {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (ioctl(fd, SIOCSIFFLAGS, &ifr) != 0)
      error = std::string("SIOCSIFFLAGS lo: ") + strerror(errno);
  }
  close(fd);
  return error;
}

// Runs `body` on a thread of its own in a new network namespace; the failures of gtest's
// assertions in it count for the test.
std::thread on_machine(std::function<void()> body) {
  return std::thread([body = std::move(body)] {
    const auto error = enter_new_namespace();
    if (!error.empty()) {
      ADD_FAILURE() << "no network namespace for the machine: " << error;
      return;
    }
    body();
  });
}

// One machine: its folder with its results database and package configuration.
struct Machine {
  std::string name;
  fs::path dir;

  fs::path results() const { return dir / "results.sqlite"; }
  std::map<std::string, std::string> env() const {
    return {{"VELTRA_PRO_CONF", (dir / "veltra-pro.toml").string()}};
  }
  std::vector<std::string> feedd_args(const std::string& store) const {
    return {"--listen",     "127.0.0.1:10300",
            "--db",         (dir / "feeds.sqlite").string(),
            "--store",      store,
            "--source",     name,
            "--results-db", results().string()};
  }
  // A veltra run with the plug-in, its comment `comment`.
  std::unique_ptr<Process> run(const fs::path& root, const std::string& comment,
                               bool slow = false) const {
    const auto d = dir / comment;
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
slow = {}
)",
                           (root / "strategy.lua").string(), (root / "bundle").string(),
                           VELTRA_PRO_MOD_LIB, comment, slow ? "true" : "false"));
    return std::make_unique<Process>(
        std::vector<std::string>{VELTRA_BIN, "run", (d / "run.toml").string(), "--quiet"}, env(),
        (d / "out").string(), (d / "err").string());
  }
};

class PgMachines : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::bin_dir()) server = std::make_unique<PostgresServer>();
  }
  static void TearDownTestSuite() { server.reset(); }

  void SetUp() override {
    if (!server) GTEST_SKIP() << PostgresServer::missing_message();
    if (!server->running()) server->start();
    db = fmt::format("m{}", ++databases);
    vf::pg::Connection(server->conninfo()).exec("CREATE DATABASE " + db);
    root = dir.path();
    Process synth({VELTRA_BIN, "bundle", "synth", "--out", (root / "bundle").string(), "--stocks",
                   "2", "--from", "2020-01-02", "--to", "2020-12-31"},
                  {}, (root / "synth.out").string(), (root / "synth.err").string());
    ASSERT_EQ(synth.wait(), 0) << read_file((root / "synth.err").string());
    std::ifstream dates(root / "bundle" / "trading_dates.csv");
    for (std::string line; std::getline(dates, line);) days += line.empty() ? 0 : 1;
    ASSERT_GT(days, 200);
    write_file(root / "strategy.lua", strategy);
  }

  Machine machine(const std::string& name) const {
    Machine m{name, root / name};
    fs::create_directories(m.dir);
    SQLite::Database results(m.results().string(), SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    results.exec(read_file(VELTRA_SOURCE_DIR "/schema/results.sql"));
    write_file(
        m.dir / "veltra-pro.toml",
        fmt::format("sqlite_path = \"{}\"\npid_path = \"{}\"\nbundle_path = \"{}\"\n"
                    "dalvex_username = \"demo\"\ndalvex_password = \"secret\"\n"
                    "dalvex_host = \"127.0.0.1\"\ndalvex_port = 16010\n",
                    m.results().string(), (m.dir / "pids").string(), (root / "bundle").string()));
    return m;
  }

  std::string store() const { return server->conninfo() + " dbname=" + db; }

  // The runs list of the machine's veltra-feedd (on the calling thread's 127.0.0.1:10300)
  // once `done` holds of it, or the last one seen after 60 s.
  static json runs_when(const std::function<bool(const json&)>& done) {
    json last;
    for (const auto until = Clock::now() + std::chrono::seconds(60); Clock::now() < until;) {
      const auto r = get(10300, "/api/v1/runs");
      if (r.status == 200) {
        last = json::parse(r.body)["runs"];
        if (done(last)) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return last;
  }

  // Every record of the source's run stored once: a risk record a day, the portfolio and
  // the benchmark's a day, each once.
  void expect_stored_once(const std::string& source, const std::string& backtest_id) {
    SCOPED_TRACE(source + " backtest " + backtest_id);
    vf::pg::Connection c(store());
    const auto risk = vf::kinds()[*vf::find_kind("risk_feeds")];
    const auto portfolio = vf::kinds()[*vf::find_kind("portfolio_feeds")];
    const auto where = fmt::format("WHERE source = {} AND backtest_id = {}",
                                   vf::pg::literal(source), vf::pg::literal(backtest_id));
    const auto r = c.exec(fmt::format("SELECT count(*), count(DISTINCT \"{}\") FROM risk_feeds {}",
                                      risk.fields[2], where));
    EXPECT_EQ(r.int64(0, 0), days);
    EXPECT_EQ(r.int64(0, 1), days);
    const auto p = c.exec(
        fmt::format("SELECT count(*), count(DISTINCT (\"{}\", \"{}\")) FROM portfolio_feeds {}",
                    portfolio.fields[2], portfolio.fields[portfolio.boolean_field], where));
    EXPECT_EQ(p.int64(0, 0), 2 * days);
    EXPECT_EQ(p.int64(0, 1), 2 * days);
  }

  // Records per kind of a source's run.
  std::map<std::string, long long> counts(const std::string& source,
                                          const std::string& backtest_id) {
    vf::pg::Connection c(store());
    std::map<std::string, long long> out;
    for (const auto& kind : vf::kinds()) {
      out[std::string(kind.name)] =
          c.exec(fmt::format("SELECT count(*) FROM {} WHERE source = {} AND backtest_id = {}",
                             kind.name, vf::pg::literal(source), vf::pg::literal(backtest_id)))
              .int64(0, 0);
    }
    return out;
  }

  static std::unique_ptr<PostgresServer> server;
  static int databases;
  std::string db;
  ScratchDir dir;
  fs::path root;
  long long days = 0;
};
std::unique_ptr<PostgresServer> PgMachines::server;
int PgMachines::databases = 0;

TEST_F(PgMachines, TwoMachinesWhoseIdsCollideIntoOnePostgres) {
  const std::vector<Machine> machines = {machine("m1"), machine("m2")};
  std::latch ran(2), looked(2);
  std::map<std::string, json> seen;  // each machine's runs list
  std::mutex seen_mutex;
  std::vector<std::thread> threads;
  for (const auto& m : machines) {
    threads.push_back(on_machine([&, m] {
      ASSERT_NE(get(10300, "/healthz").status, 200) << "the namespace is not the machine's own";
      FeeddProcess feedd(m.dir, m.feedd_args(store()));
      if (!feedd.running()) {
        ran.count_down();
        looked.count_down();
        FAIL() << feedd.stderr_text();
      }
      // Two runs at once on each machine: backtests 1 and 2 of each results database.
      {
        const auto first = m.run(root, m.name + " first");
        const auto second = m.run(root, m.name + " second");
        for (auto* run : {first.get(), second.get()}) {
          EXPECT_EQ(run->wait(std::chrono::seconds(120)), 0);
        }
      }
      ran.arrive_and_wait();
      // Every machine's runs, completed, with their comments and sources.
      const auto list = runs_when([](const json& runs) {
        int completed = 0;
        for (const auto& r : runs)
          completed += r["status"] == "completed" && r["comment"].is_string();
        return completed == 4;
      });
      {
        std::lock_guard lock(seen_mutex);
        seen[m.name] = list;
      }
      looked.arrive_and_wait();
      EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
    }));
  }
  for (auto& t : threads) t.join();
  for (const auto& m : machines) {
    SCOPED_TRACE("the runs list of " + m.name);
    std::map<std::pair<std::string, long long>, std::string> runs;  // comment by source, id
    for (const auto& r : seen[m.name]) {
      EXPECT_EQ(r["status"], "completed") << r;
      runs[{r["source"].get<std::string>(), r["backtest_id"].get<long long>()}] =
          r["comment"].is_string() ? r["comment"].get<std::string>() : "(none)";
    }
    // Runs are numbered by their machine's results database, in the order they were recorded.
    ASSERT_EQ(runs.size(), 4u) << seen[m.name];
    for (const auto& src : {"m1", "m2"}) {
      std::set<std::string> comments = {runs[{src, 1}], runs[{src, 2}]};
      EXPECT_EQ(comments,
                (std::set<std::string>{std::string(src) + " first", std::string(src) + " second"}));
    }
  }
  for (const auto& m : machines) {
    for (const auto* id : {"1", "2"}) expect_stored_once(m.name, id);
  }
  // The same runs on both machines: the same records, except the log lines' counts, which
  // tell of the machine.
  auto one = counts("m1", "1"), two = counts("m2", "1");
  one.erase("log_feeds");
  two.erase("log_feeds");
  EXPECT_EQ(one, two);
}

TEST_F(PgMachines, PostgresStoppedDuringARunAndStartedAgain) {
  const auto m = machine("m1");
  on_machine([&] {
    FeeddProcess feedd(m.dir, m.feedd_args(store()));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    const auto run = m.run(root, "slow", true);
    // Once the run's first records are in PostgreSQL, it goes away for a while.
    const auto before = runs_when([](const json& runs) {
      return runs.size() == 1 && runs[0]["records"].get<long long>() > 0;
    });
    ASSERT_EQ(before.size(), 1u);
    server->stop();
    std::this_thread::sleep_for(std::chrono::seconds(4));
    server->start();
    EXPECT_EQ(run->wait(std::chrono::seconds(120)), 0)
        << read_file((m.dir / "slow" / "err").string());
    const auto after = runs_when(
        [](const json& runs) { return runs.size() == 1 && runs[0]["status"] == "completed"; });
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0]["status"], "completed");
    EXPECT_EQ(after[0]["comment"], "slow");
    // The server said that PostgreSQL was away, and that it was back.
    EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
    EXPECT_NE(feedd.stderr_text().find("is unreachable"), std::string::npos) << feedd.stderr_text();
    EXPECT_NE(feedd.stderr_text().find("is back"), std::string::npos) << feedd.stderr_text();
  }).join();
  expect_stored_once("m1", "1");
}

}  // namespace
}  // namespace feedd_test
