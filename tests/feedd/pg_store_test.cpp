// The PostgreSQL store in-process against a real PostgreSQL server of the test's own:
// values keep their JSON types, the records of one run among others by pages, two sources
// whose backtest ids collide, a group that failed in some connections stored once when
// tried again or after a restart, the server away and back, a layout of a newer version
// refused, and the run fields of every machine's results database in the runs list of any.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "feedd/http.hpp"
#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/pg.hpp"
#include "feedd/pg_store.hpp"
#include "feedd/post_id.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/support/postgres.hpp"

namespace {

using nlohmann::json;
namespace vf = veltra_feedd;
using veltra_test::PostgresServer;

std::string day_dt(int d) { return fmt::format("2024-01-{:02} 15:00:00", d + 2); }

// One day of a run: a risk record, the portfolio and benchmark, a trade and a log line.
std::string day_body(const json& alg, const json& bt, int d,
                     const std::vector<std::string>& log_texts = {}) {
  const auto dt = day_dt(d);
  json risk = {{alg, bt, dt, 0.01, 0.9, 1.0 + d, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09}};
  json portfolio = json::array();
  for (bool b : {false, true}) {
    portfolio.push_back({alg, bt, dt, b, 1000, 1e5, 9e4, 1.0 + d / 100.0, 1e5, 1.0, d / 100.0, 0.1,
                         1e5, 0.01, 1e5});
  }
  json trades = {{alg, bt, dt, "X0", d, "BUY", "OPEN", std::to_string(d), 1.0, 10, 10.0, 0.5, 0.5}};
  json logs = {{alg, bt, dt, dt + " INFO day " + std::to_string(d), 0}};
  for (const auto& t : log_texts) logs.push_back({alg, bt, dt, t, 0});
  return feedd_test::form({{"risk_feeds", risk.dump()},
                           {"portfolio_feeds", portfolio.dump()},
                           {"trade_feeds", trades.dump()},
                           {"log_feeds", logs.dump()}});
}
constexpr int records_per_day = 1 + 2 + 1 + 1;

class PgStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::bin_dir()) server = std::make_unique<PostgresServer>();
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!server) GTEST_SKIP() << PostgresServer::missing_message();
    if (!server->running()) server->start();
    // Each test on an empty database of its own.
    db = fmt::format("t{}", ++databases);
    vf::pg::Connection admin(server->conninfo());
    admin.exec("CREATE DATABASE " + db);
  }
  std::string conninfo() const { return server->conninfo() + " dbname=" + db; }
  std::unique_ptr<vf::PgStore> open(const std::string& source = "alpha",
                                    const std::string& results_db = {}) {
    return std::make_unique<vf::PgStore>(
        conninfo(), vf::PgStoreOptions{.source = source, .results_db = results_db});
  }
  // Stores the bodies as one group.
  static void store_group(vf::PgStore& store, const std::vector<std::string>& bodies,
                          std::uint64_t seq) {
    std::vector<vf::Post> posts;
    for (const auto& b : bodies)
      posts.push_back(vf::parse_post(b, "application/x-www-form-urlencoded"));
    std::vector<vf::StoredPost> group;
    const auto at = vf::utc_now_text();
    for (const auto& p : posts) group.push_back({&p, at});
    EXPECT_EQ(store.insert_group(group, seq), 0u);
  }
  long long count(const std::string& sql) {
    vf::pg::Connection c(conninfo());
    return c.exec(sql).int64(0, 0);
  }

  static std::unique_ptr<PostgresServer> server;
  static int databases;
  std::string db;
};
std::unique_ptr<PostgresServer> PgStoreTest::server;
int PgStoreTest::databases = 0;

TEST_F(PgStoreTest, ValuesKeepTheirJsonTypes) {
  auto store = open();
  const auto risk = *vf::find_kind("risk_feeds");
  const auto log = *vf::find_kind("log_feeds");
  const auto portfolio = *vf::find_kind("portfolio_feeds");
  // Ids as integers and texts, a real that looks whole, awkward texts, a null, NaN.
  const std::string texts =
      R"(["a\"b", "tab\there", "line\nbreak", "back\\slash", "Grüße €", "\u0001"])";
  std::string logs = "[";
  for (std::size_t i = 0; i < json::parse(texts).size(); ++i) {
    if (i) logs += ",";
    logs += fmt::format(R"([7, "s", "2024-01-02", {}, {}])", json::parse(texts)[i].dump(), i);
  }
  logs += "]";
  const auto body = feedd_test::form({
      {"risk_feeds",
       R"([[7, 17, "2024-01-02", 5.0, 5, NaN, null, 1e300, -0.25, 12345678901234, 1.5, 2]])"},
      {"portfolio_feeds", R"([[7, "17", "2024-01-02", true, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11]])"},
      {"log_feeds", logs},
  });
  store_group(*store, {body}, 1);
  const auto r = json::parse(store->records_json("17", risk, 0, 10))["records"];
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0]["backtest_id"].is_number_integer());
  EXPECT_TRUE(r[0]["alpha"].is_number_float());
  EXPECT_TRUE(r[0]["beta"].is_number_integer());
  EXPECT_TRUE(r[0]["sharpe"].is_null());  // NaN: null, the record kept whole in raw_json
  EXPECT_NE(r[0]["raw_json"].get<std::string>().find("NaN"), std::string::npos);
  EXPECT_TRUE(r[0]["sortino"].is_null());
  EXPECT_EQ(r[0]["information_ratio"].get<double>(), 1e300);
  EXPECT_EQ(r[0]["annual_volatility"].get<double>(), -0.25);
  EXPECT_EQ(r[0]["max_drawdown"].get<long long>(), 12345678901234);
  EXPECT_EQ(r[0]["source"], "alpha");
  // The integer rule: "17" finds both the integer and the text 17.
  const auto p = json::parse(store->records_json("17", portfolio, 0, 10))["records"];
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p[0]["backtest_id"], "17");
  EXPECT_EQ(p[0]["is_benchmark"], true);
  const auto l = json::parse(store->records_json("s", log, 0, 10))["records"];
  ASSERT_EQ(l.size(), json::parse(texts).size());
  for (std::size_t i = 0; i < l.size(); ++i) EXPECT_EQ(l[i]["text"], json::parse(texts)[i]) << i;
}

TEST_F(PgStoreTest, RecordsOfOneRunAmongOthersByPages) {
  auto store = open();
  for (int d = 0; d < 5; ++d) {
    store_group(*store, {day_body(7, "a", d), day_body(7, "b", d), day_body(8, 17, d)},
                static_cast<std::uint64_t>(d) + 1);
  }
  EXPECT_EQ(store->applied_seq(), 5u);
  const auto risk = *vf::find_kind("risk_feeds");
  std::vector<int> sharpe;
  std::int64_t after = 0;
  while (true) {
    const auto page = json::parse(store->records_json("b", risk, after, 2));
    ASSERT_LE(page["records"].size(), 2u);
    if (page["records"].empty()) break;
    for (const auto& r : page["records"]) {
      EXPECT_EQ(r["backtest_id"], "b");
      sharpe.push_back(static_cast<int>(r["sharpe"].get<double>()));
      after = r["id"];
    }
  }
  EXPECT_EQ(sharpe, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(json::parse(store->records_json("17", risk, 0, 100))["records"].size(), 5u);
  EXPECT_TRUE(json::parse(store->records_json("017", risk, 0, 100))["records"].empty());
  const auto runs = json::parse(store->runs_json())["runs"];
  ASSERT_EQ(runs.size(), 3u);
  for (const auto& r : runs) {
    EXPECT_EQ(r["records"], 5 * records_per_day) << r;
    EXPECT_EQ(r["first_dt"], day_dt(0));
    EXPECT_EQ(r["last_dt"], day_dt(4));
    EXPECT_EQ(r["source"], "alpha");
  }
}

TEST_F(PgStoreTest, TwoSourcesWithTheSameIdsNeverMix) {
  auto a = open("alpha");
  auto b = open("beta");
  // Both machines' first run is backtest 1 of algorithm 1; each has its own journal
  // sequence.
  for (int d = 0; d < 3; ++d) {
    store_group(*a, {day_body(1, 1, d)}, static_cast<std::uint64_t>(d) + 1);
    if (d < 2) store_group(*b, {day_body(1, 1, d)}, static_cast<std::uint64_t>(d) + 1);
  }
  EXPECT_EQ(a->applied_seq(), 3u);
  EXPECT_EQ(b->applied_seq(), 2u);
  // Either server lists both runs with their sources.
  for (auto* store : {a.get(), b.get()}) {
    std::map<std::string, long long> records;
    const auto list = store->runs_json();
    const auto runs = json::parse(list)["runs"];
    for (const auto& r : runs) {
      EXPECT_EQ(r["backtest_id"], 1) << list;
      records[r["source"].get<std::string>()] = r["records"].get<long long>();
    }
    EXPECT_EQ(records, (std::map<std::string, long long>{{"alpha", 3 * records_per_day},
                                                         {"beta", 2 * records_per_day}}))
        << list;
  }
  const auto risk = *vf::find_kind("risk_feeds");
  EXPECT_EQ(json::parse(a->records_json("1", risk, 0, 100, "beta"))["records"].size(), 2u);
  EXPECT_EQ(json::parse(a->records_json("1", risk, 0, 100))["records"].size(), 5u);
  // A restart of one source takes its own sequence back.
  b.reset();
  EXPECT_EQ(open("beta")->applied_seq(), 2u);
}

TEST_F(PgStoreTest, AGroupThatFailedInSomeConnectionsIsStoredOnce) {
  // Six runs spread over the connections; the run "bad" is refused by a rule of the
  // table, the others' connections commit.
  const std::vector<std::string> ids = {"r1", "r2", "r3", "r4", "r5", "bad"};
  const auto group = [&](int d) {
    std::vector<std::string> bodies;
    for (const auto& id : ids) bodies.push_back(day_body(7, id, d));
    return bodies;
  };
  const auto expected = static_cast<long long>(ids.size()) * records_per_day;
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "stored again after a restart" : "tried again");
    if (restart) SetUp();
    auto store = open();
    store_group(*store, group(0), 1);
    {
      vf::pg::Connection c(conninfo());
      c.exec(
          R"(ALTER TABLE risk_feeds ADD CONSTRAINT refuse_bad CHECK (backtest_id <> '"bad"') NOT VALID)");
    }
    EXPECT_THROW(store_group(*store, group(1), 2), vf::StoreError);
    const auto partly = count("SELECT count(*) FROM trade_feeds");
    ASSERT_GT(partly, static_cast<long long>(ids.size())) << "no connection committed";
    ASSERT_LT(partly, 2 * static_cast<long long>(ids.size())) << "every connection committed";
    {
      vf::pg::Connection c(conninfo());
      c.exec("ALTER TABLE risk_feeds DROP CONSTRAINT refuse_bad");
    }
    if (restart) {
      store = open();  // as after a kill: the unfinished group is taken out
      EXPECT_EQ(store->applied_seq(), 1u);
      EXPECT_EQ(count("SELECT count(*) FROM trade_feeds"), static_cast<long long>(ids.size()));
    }
    store_group(*store, group(1), 2);
    for (const auto& kind : vf::kinds()) {
      // Every record of the fixture differs from the others in its fields.
      EXPECT_EQ(count(fmt::format("SELECT count(*) - count(DISTINCT to_jsonb(t) - 'id' - 'seq' - "
                                  "'received_at') FROM {} t",
                                  kind.name)),
                0)
          << kind.name << ": a record stored twice";
    }
    long long total = 0;
    const auto runs = json::parse(store->runs_json())["runs"];
    for (const auto& r : runs) total += r["records"].get<long long>();
    EXPECT_EQ(total, 2 * expected);
    EXPECT_EQ(count("SELECT count(*) FROM risk_feeds"), 2 * static_cast<long long>(ids.size()));
    EXPECT_EQ(store->applied_seq(), 2u);
  }
}

TEST_F(PgStoreTest, TheServerAwayIsAStoreErrorAndA503UntilItIsBack) {
  auto store = open();
  store_group(*store, {day_body(7, 1, 0)}, 1);
  server->stop();
  EXPECT_THROW(store_group(*store, {day_body(7, 1, 1)}, 2), vf::StoreError);
  // Tried again at once: refused without a connection attempt, still a StoreError.
  EXPECT_THROW(store_group(*store, {day_body(7, 1, 1)}, 2), vf::StoreError);
  const auto risk = *vf::find_kind("risk_feeds");
  for (const auto& query : std::vector<std::function<void()>>{
           [&] { store->runs_json(); }, [&] { store->records_json("1", risk, 0, 10); }}) {
    try {
      query();
      ADD_FAILURE() << "answered without the server";
    } catch (const vf::HttpError& e) {
      EXPECT_EQ(e.status, 503);
      EXPECT_NE(std::string(e.what()).find("unreachable"), std::string::npos) << e.what();
    }
  }
  server->start();
  // As the writer does: the same group again until it is stored.
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    try {
      store_group(*store, {day_body(7, 1, 1)}, 2);
      stored = true;
    } catch (const vf::StoreError&) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  ASSERT_TRUE(stored);
  const auto runs = json::parse(store->runs_json())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["records"], 2 * records_per_day);
}

TEST_F(PgStoreTest, APostWithAnIdentityIsStoredOnce) {
  auto store = open();
  std::vector<vf::Post> posts;
  for (int d = 0; d < 3; ++d) {
    posts.push_back(vf::parse_post(day_body(7, "u", d), "application/x-www-form-urlencoded"));
  }
  const vf::PostId one{"run-u", 1}, two{"run-u", 2}, other{"run-v", 1};
  const auto at = vf::utc_now_text();
  // The same identity twice in one group and again in the next; another run's n = 1 and a
  // post without identity are their own.
  EXPECT_EQ(
      store->insert_group({{&posts[0], at, &one}, {&posts[0], at, &one}, {&posts[1], at, &two}}, 1),
      1u);
  EXPECT_EQ(
      store->insert_group({{&posts[1], at, &two}, {&posts[2], at, &other}, {&posts[2], at}}, 2),
      1u);
  // After a restart the identities are still known.
  store = open();
  EXPECT_EQ(store->insert_group({{&posts[0], at, &one}}, 3), 1u);
  const auto runs = json::parse(store->runs_json())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["records"], 4 * records_per_day);
}

TEST_F(PgStoreTest, RefusesWhatItCannotUse) {
  open().reset();
  {
    vf::pg::Connection c(conninfo());
    c.exec("UPDATE feedd_schema SET version = 99");
  }
  try {
    open();
    ADD_FAILURE() << "a newer layout was taken";
  } catch (const vf::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("version 99"), std::string::npos) << e.what();
  }
  EXPECT_THROW(vf::PgStore(conninfo(), vf::PgStoreOptions{.source = ""}), vf::StoreError);
  EXPECT_THROW(
      vf::PgStore(server->conninfo() + " dbname=missing", vf::PgStoreOptions{.source = "a"}),
      vf::StoreError);
}

// A machine's results database as the plug-in writes it: the run's row, its exception set
// at tear-down.
class ResultsFile {
 public:
  explicit ResultsFile(std::string path) : path(std::move(path)) {
    SQLite::Database db(this->path, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    std::ifstream in(VELTRA_SOURCE_DIR "/schema/results.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    db.exec(schema.str());
  }
  void add(int id, int algorithm_id, const std::string& comment) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    db.exec(
        fmt::format("INSERT OR IGNORE INTO algorithms VALUES ({0}, 'x', 'stock', 'code', "
                    "'{{}}', '2024-01-01 00:00:00')",
                    algorithm_id));
    SQLite::Statement q(db,
                        "INSERT INTO backtests (id, algorithm_id, config, state, comment, uuid, "
                        "code) VALUES (?, ?, '{}', 'executing', ?, ?, 'code')");
    q.bind(1, id);
    q.bind(2, algorithm_id);
    q.bind(3, comment);
    q.bind(4, fmt::format("uuid-{}-{}", comment, id));
    q.exec();
  }
  void set_exception(int id, const std::string& text) {
    SQLite::Database db(path, SQLite::OPEN_READWRITE);
    SQLite::Statement q(db, "UPDATE backtests SET exception = ? WHERE id = ?");
    q.bind(1, text);
    q.bind(2, id);
    q.exec();
  }
  const std::string path;
};

// The runs of a list by source and backtest id.
std::map<std::pair<std::string, std::string>, json> runs_by_source(const std::string& list) {
  std::map<std::pair<std::string, std::string>, json> out;
  const auto doc = json::parse(list);
  for (const auto& r : doc["runs"]) {
    out[{r["source"].get<std::string>(), r["backtest_id"].dump()}] = r;
  }
  return out;
}

TEST_F(PgStoreTest, EveryMachinesRunFieldsInTheRunsListOfAny) {
  feedd_test::ScratchDir dir;
  ResultsFile results_a((dir.path() / "a.sqlite").string());
  ResultsFile results_b((dir.path() / "b.sqlite").string());
  auto a = open("alpha", results_a.path);
  auto b = open("beta", results_b.path);
  auto viewer = open("viewer");  // a machine that stores nothing and reads the database
  const std::string done = "2024-01-02 15:00:00 INFO run completed normally: 1 of 1 trading days";
  const std::string params = "2024-01-02 15:00:00 INFO run parameters: {\"fast\": 5}";
  // Both machines' first runs are backtests 1 and 2 of algorithm 1.
  results_a.add(1, 1, "a one");
  results_a.add(2, 1, "a two");
  results_b.add(1, 1, "b one");
  store_group(*a, {day_body(1, 1, 0, {params}), day_body(1, 2, 0)}, 1);
  store_group(*a, {day_body(1, 1, 1, {done})}, 2);
  store_group(*b,
              {day_body(1, 1, 0, {"2024-01-02 15:00:00 INFO run parameters: {\"fast\": 9}"}),
               day_body(1, 2, 0)},
              1);
  results_a.set_exception(2, "strategy gave up on day 3");
  a->refresh_run_fields();
  b->refresh_run_fields();
  struct Case {
    std::string source, id;
    json status, comment, exception, params;
  };
  const std::vector<Case> cases = {
      {"alpha", "1", "completed", "a one", nullptr, {{"fast", 5}}},
      {"alpha", "2", "failed", "a two", "strategy gave up on day 3", json::object()},
      {"beta", "1", "live", "b one", nullptr, {{"fast", 9}}},
      // No row in beta's results database.
      {"beta", "2", "live", nullptr, nullptr, json::object()},
  };
  for (auto* store : {a.get(), b.get(), viewer.get()}) {
    SCOPED_TRACE(store->source());
    const auto list = store->runs_json();
    auto runs = runs_by_source(list);
    ASSERT_EQ(runs.size(), cases.size()) << list;
    for (const auto& c : cases) {
      SCOPED_TRACE(c.source + " " + c.id);
      const auto& r = runs[{c.source, c.id}];
      EXPECT_EQ(r["status"], c.status);
      EXPECT_EQ(r["comment"], c.comment);
      EXPECT_EQ(r["exception"], c.exception);
      EXPECT_EQ(r["params"], c.params);
      EXPECT_EQ(r["uuid"],
                c.comment.is_null()
                    ? json(nullptr)
                    : json(fmt::format("uuid-{}-{}", c.comment.get<std::string>(), c.id)));
    }
  }
  // The exception written at tear-down, after the run's last group: its server copies it
  // within a few rounds of its own, with nothing more posted.
  results_b.set_exception(1, "interrupted by SIGINT");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  json seen;
  do {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    seen = runs_by_source(viewer->runs_json())[{"beta", "1"}]["status"];
  } while (seen != "interrupted" && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(seen, "interrupted");
  // What changed while no veltra-feedd of the machine ran is copied at its next start.
  a.reset();
  results_a.set_exception(1, "3 records were refused");
  a = open("alpha", results_a.path);
  a->refresh_run_fields();
  const auto after = runs_by_source(viewer->runs_json());
  EXPECT_EQ(after.at({"alpha", "1"})["exception"], "3 records were refused");
  // Written only for a run with something to tell (beta's run 2 has neither a row nor a
  // line of its ending).
  EXPECT_EQ(count("SELECT count(*) FROM run_fields"), 3);
}

}  // namespace

// ---- the dashboard's queries -----------------------------------------------------------

// The records of day d of a run, by kind: 2 positions, 2 trades, 2 log lines (INFO and
// WARNING), the plotted series and a profiler report on day 0.
std::string dashboard_day(const json& alg, const json& bt, int d) {
  const auto dt = day_dt(d);
  json risk = {{alg, bt, dt, 0.01, 0.9, 1.0 + d, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09}};
  json portfolio = json::array();
  for (bool b : {false, true}) {
    portfolio.push_back({alg, bt, dt, b, 1000, 1e5, 9e4, 1.0 + d / 100.0, 1e5, 1.0, d / 100.0, 0.1,
                         1e5, 0.01, 1e5});
  }
  json plots = {{alg, bt, dt, "fast", 10.0 + d}, {alg, bt, dt, "slow", 20.0 + d}};
  json positions = json::array(), trades = json::array();
  for (int s = 0; s < 2; ++s) {
    json p = {alg, bt, dt, fmt::format("X{}", s), "CS", 100 * (d + 1) + s, 10.0, 9.0, 1000.0};
    for (int k = 0; k < 15; ++k) p.push_back(nullptr);
    positions.push_back(p);
    trades.push_back({alg, bt, dt, s ? "X1 with, comma" : "X0", d * 2 + s, s ? "SELL" : "BUY",
                      "OPEN", std::to_string(d * 2 + s), 1.0, 10, 10.0, 0.5, 0.5});
  }
  json logs = {{alg, bt, dt, dt + " INFO day " + std::to_string(d), 0},
               {alg, bt, dt, dt + " WARNING low 100%_cash \"quoted\" on " + std::to_string(d), 0}};
  if (d == 0) logs.push_back({alg, bt, dt, "function calls total", 1});
  return feedd_test::form({{"risk_feeds", risk.dump()},
                           {"portfolio_feeds", portfolio.dump()},
                           {"plot_feeds", plots.dump()},
                           {"position_feeds", positions.dump()},
                           {"trade_feeds", trades.dump()},
                           {"log_feeds", logs.dump()}});
}

// An answer as both stores give it: without the row ids (each store numbers its rows) and
// the sources (the embedded store has none).
std::string comparable(const vf::HttpResponse& r) {
  if (r.content_type.find("csv") != std::string::npos) {
    // Tables start with the row id, the runs list with the source: that column dropped.
    const bool first_dropped = r.body.rfind("id,", 0) == 0 || r.body.rfind("source,", 0) == 0;
    std::string out;
    std::istringstream in(r.body);
    std::string line;
    while (std::getline(in, line))
      out += (first_dropped ? line.substr(line.find(',') + 1) : line) + "\n";
    const std::string named = "unit_net_value:machine-a:";
    for (auto at = out.find(named); at != std::string::npos; at = out.find(named)) {
      out.replace(at, named.size(), "unit_net_value:");
    }
    return out;
  }
  auto j = json::parse(r.body);
  std::function<void(json&)> strip = [&](json& v) {
    if (v.is_object()) {
      v.erase("id");
      v.erase("source");
      v.erase("next");
      for (auto& [k, x] : v.items()) strip(x);
    } else if (v.is_array()) {
      for (auto& x : v) strip(x);
    }
  };
  strip(j);
  return j.dump(1);
}

TEST_F(PgStoreTest, TheDashboardAnswersAsTheEmbeddedStore) {
  // The same posts into both stores, received at the same moment.
  feedd_test::ScratchDir dir;
  vf::SqliteStore sqlite((dir.path() / "feeds.sqlite").string());
  auto pg = open("machine-a");
  const auto at = vf::utc_now_text();
  std::uint64_t seq = 0;
  // Each run starts a day after the one before (runs of one first day list in an order of
  // each store's own).
  const std::vector<std::pair<json, json>> runs_posted = {{7, 1}, {7, "two"}, {7, "s"}, {8, "s"}};
  for (int d = 0; d < 4 + 3; ++d) {
    std::vector<vf::Post> posts;
    for (int k = 0; k < 4; ++k) {
      if (d < k || d >= k + 4) continue;
      const auto& [alg, bt] = runs_posted[static_cast<std::size_t>(k)];
      posts.push_back(
          vf::parse_post(dashboard_day(alg, bt, d), "application/x-www-form-urlencoded"));
    }
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    sqlite.insert_group(group, ++seq);
    pg->insert_group(group, seq);
  }
  struct Case {
    std::string what;  // runs, compare, status, strategy, or a view of a run
    std::string id;
    vf::QueryParams params;
  };
  const std::vector<Case> cases = {
      {"runs", "", {}},
      {"runs", "", {{"format", "csv"}}},
      {"runs", "", {{"bogus", "1"}}},
      {"series", "1", {}},
      {"series", "1", {{"format", "csv"}}},
      {"series", "1", {{"after", "1,2"}}},
      {"series", "s", {{"algorithm_id", "8"}}},
      {"positions", "two", {}},
      {"positions", "two", {{"day", "2024-01-03"}}},
      {"positions", "two", {{"day", "2024-01-03"}, {"format", "csv"}}},
      {"positions", "two", {{"day", "2024-02-30"}}},
      {"trades", "1", {}},
      {"trades", "1", {{"limit", "2"}, {"offset", "1"}}},
      {"trades", "1", {{"side", "SELL"}}},
      {"trades", "1", {{"order_book_id", "X1 with, comma"}}},
      {"trades", "1", {{"format", "csv"}}},
      {"trades", "1", {{"limit", "0"}}},
      {"logs", "1", {}},
      {"logs", "1", {{"level", "warning"}}},
      {"logs", "1", {{"q", "100%_CASH \"quoted"}}},
      {"logs", "1", {{"q", "0%x"}}},
      {"logs", "1", {{"tag", "1"}}},
      {"logs", "1", {{"limit", "2"}}},
      {"logs", "1", {{"format", "csv"}, {"level", "INFO"}}},
      {"logs", "1", {{"after", "1"}, {"before", "2"}}},
      {"logs", "1", {{"level", "W-1"}}},
      {"nope", "1", {}},
      {"series", "404", {}},
      {"series", "s", {}},
      {"series", "s", {{"algorithm_id", "9"}}},
      {"compare", "", {{"runs", "1,two"}}},
      {"compare", "", {{"runs", "1,s"}, {"algorithm_ids", ",8"}}},
      {"compare", "", {{"runs", "1,two"}, {"format", "csv"}}},
      {"compare", "", {}},
      {"compare", "", {{"runs", "1,s"}}},
      {"status", "1", {}},
      {"status", "s", {}},
      {"status", "404", {}},
      {"strategy", "1", {}},
      {"strategy", "s", {}},
  };
  const auto ask = [](vf::FeedStore& store, const Case& c) {
    if (c.what == "runs") return store.dashboard_runs(c.params);
    if (c.what == "compare") return store.dashboard_compare(c.params);
    if (c.what == "strategy") return store.strategy(c.id, c.params);
    if (c.what == "status") {
      vf::HttpResponse r;
      r.status = store.dashboard_run_status(c.id, c.params);
      r.body = "{}";
      return r;
    }
    return store.dashboard_run_view(c.id, c.what, c.params);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what + " " + c.id);
    const auto want = ask(sqlite, c);
    const auto got = ask(*pg, c);
    ASSERT_EQ(got.status, want.status) << got.body << "\nthe embedded store: " << want.body;
    EXPECT_EQ(got.content_type, want.content_type);
    if (want.status == 200) {
      EXPECT_EQ(comparable(got), comparable(want));
    } else if (c.what != "status") {
      EXPECT_TRUE(json::parse(got.body).contains("error"));
    }
  }
  // The answers of the PostgreSQL store name the source.
  const auto runs = json::parse(pg->dashboard_runs({}).body)["runs"];
  ASSERT_EQ(runs.size(), 4u);
  for (const auto& r : runs) EXPECT_EQ(r["source"], "machine-a");
  EXPECT_EQ(json::parse(pg->dashboard_run_view("1", "trades", {}).body)["source"], "machine-a");
}

TEST_F(PgStoreTest, ARunIsAddressedByItsSourceWhenTwoShareABacktestId) {
  auto alpha = open("alpha");
  auto beta = open("beta");
  store_group(*alpha, {dashboard_day(7, 1, 0), dashboard_day(7, 2, 0)}, 1);
  store_group(*beta, {dashboard_day(7, 1, 0), dashboard_day(7, 1, 1)}, 1);
  // Either machine's dashboard lists both runs of backtest 1 with their sources.
  for (auto* store : {alpha.get(), beta.get()}) {
    const auto runs = json::parse(store->dashboard_runs({}).body)["runs"];
    std::multiset<std::string> named;
    for (const auto& r : runs)
      named.insert(fmt::format("{}/{}", r["source"].get<std::string>(), r["backtest_id"].dump()));
    EXPECT_EQ(named, (std::multiset<std::string>{"alpha/1", "alpha/2", "beta/1"}));
    EXPECT_NE(
        store->dashboard_runs({{"format", "csv"}}).body.find("source,algorithm_id,backtest_id"),
        std::string::npos);
  }
  // Without a source, backtest 1 is ambiguous; backtest 2 is not.
  const auto shared = alpha->dashboard_run_view("1", "series", {});
  EXPECT_EQ(shared.status, 409);
  EXPECT_NE(shared.body.find("alpha, beta"), std::string::npos) << shared.body;
  EXPECT_EQ(alpha->dashboard_run_status("1", {}), 409);
  EXPECT_EQ(alpha->dashboard_run_status("2", {}), 200);
  EXPECT_EQ(alpha->dashboard_run_status("1", {{"source", "beta"}}), 200);
  EXPECT_EQ(alpha->dashboard_run_status("1", {{"source", "gamma"}}), 404);
  EXPECT_EQ(alpha->dashboard_run_status("2", {{"source", "beta"}}), 404);
  const auto series =
      json::parse(alpha->dashboard_run_view("1", "series", {{"source", "beta"}}).body);
  EXPECT_EQ(series["source"], "beta");
  EXPECT_EQ(series["risk"]["sharpe"].size(), 2u);  // beta's run has two days
  EXPECT_EQ(
      json::parse(alpha->dashboard_run_view("1", "trades", {{"source", "alpha"}}).body)["total"],
      2);
  // Compare takes a source per run.
  const auto compare = alpha->dashboard_compare({{"runs", "1,1"}, {"sources", "alpha,beta"}});
  ASSERT_EQ(compare.status, 200) << compare.body;
  const auto c = json::parse(compare.body)["runs"];
  EXPECT_EQ(c[0]["source"], "alpha");
  EXPECT_EQ(c[1]["source"], "beta");
  EXPECT_EQ(c[1]["equity"]["calendar_dt"].size(), 2u);
  EXPECT_EQ(alpha->dashboard_compare({{"runs", "1,2"}}).status, 409);
  EXPECT_EQ(alpha->dashboard_compare({{"runs", "1"}, {"sources", "a,b"}}).status, 400);
  EXPECT_EQ(alpha->strategy("1", {{"source", "beta"}}).status, 200);
  EXPECT_EQ(alpha->strategy("1", {}).status, 409);
}
