// The conformance suite of veltra-feedd's stores, against every store through FeedStore:
// groups stored with their journal sequence, the records of one run among others, the
// integer-id rule, the runs list with each run's status and settings from a real results
// database, the strategy of a run, and the dashboard's queries.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <map>
#include <sstream>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/pg.hpp"
#include "feedd/pg_store.hpp"
#include "feedd/run_files_store.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/store_conformance.hpp"
#include "tests/support/postgres.hpp"

namespace feedd_test {
namespace {

using nlohmann::json;
namespace vf = veltra_feedd;

// The PostgreSQL server of the suite, started at the first PostgreSQL store; none when
// PostgreSQL is not installed.
veltra_test::PostgresServer* postgres() {
  // Built on the first call and kept until the process exits, so the stores of later tests share
  // one server. A missing installation is remembered as a null pointer in the same way.
  static const auto server = veltra_test::PostgresServer::bin_dir()
                                 ? std::make_unique<veltra_test::PostgresServer>()
                                 : nullptr;
  return server.get();
}

// Every store; a new one adds its line here. A factory returns none when the store's
// server is not installed (the tests skip).
const StoreFactory factories[] = {
    {"Sqlite",
     [](const std::filesystem::path& dir, const std::string& results_db) {
       return std::make_unique<vf::SqliteStore>((dir / "feeds.sqlite").string(),
                                                vf::SqliteStoreOptions{false, results_db});
     }},
    {"RunFiles",
     [](const std::filesystem::path& dir, const std::string& results_db) {
       return std::make_unique<vf::RunFilesStore>(dir / "feeds",
                                                  vf::RunFilesStoreOptions{false, results_db});
     }},
    {"Pg",
     [](const std::filesystem::path& /*dir*/,
        const std::string& results_db) -> std::unique_ptr<vf::FeedStore> {
       // Asked for inside the factory, not while the table is built, so a run that filters out the
       // Pg tests doesn't start a server.
       auto* server = postgres();
       if (!server) return nullptr;
       // Each test on an empty database of its own.
       static int databases = 0;
       // The counter goes up within the process, giving conformance1, conformance2 and so on. The
       // names must differ because the server outlives the single test, and CREATE DATABASE fails
       // on a name already taken.
       const auto db = fmt::format("conformance{}", ++databases);
       // Connects without the new database's name, since that database doesn't exist yet. The
       // connection is a temporary and is gone at the end of this statement, before the store
       // opens its own.
       vf::pg::Connection(server->conninfo()).exec("CREATE DATABASE " + db);
       return std::make_unique<vf::PgStore>(
           server->conninfo() + " dbname=" + db,
           vf::PgStoreOptions{.source = "machine-a", .results_db = results_db});
     }},
};

// Day 0 is 2024-01-02 and day 2 is 2024-01-04. The two-digit padding keeps the texts in date
// order; d must stay at 29 or below to remain a date in January.
std::string day_dt(int d) { return fmt::format("2024-01-{:02} 15:00:00", d + 2); }

// One day of a run: a risk record, the portfolio and benchmark, a trade and the log lines.
std::string day_body(const json& alg, const json& bt, int d,
                     const std::vector<std::string>& log_texts = {}) {
  const auto dt = day_dt(d);
  // The outer braces make a list of one record. The value 1.0 + d is the one read back as
  // "sharpe", so days 0 to 4 give 1 to 5 and tell a test which days it got, and in what order.
  json risk = {{alg, bt, dt, 0.01, 0.9, 1.0 + d, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09}};
  json portfolio = json::array();
  // Two records for the same time, told apart by the flag b. With one risk, one trade and one log
  // record, a day without extra log texts makes five records, a sum the record counts in the tests
  // rely on.
  for (bool b : {false, true}) {
    portfolio.push_back({alg, bt, dt, b, 1000, 1e5, 9e4, 1.0 + d / 100.0, 1e5, 1.0, d / 100.0, 0.1,
                         1e5, 0.01, 1e5});
  }
  json trades = {{alg, bt, dt, "X0", d, "BUY", "OPEN", std::to_string(d), 1.0, 10, 10.0, 0.5, 0.5}};
  json logs = {{alg, bt, dt, dt + " INFO day " + std::to_string(d), 0}};
  // Extra texts come after the plain day line and keep the order given. Each adds a log record, so
  // a day with one extra text holds six records, not five.
  for (const auto& t : log_texts) logs.push_back({alg, bt, dt, t, 0});
  return form({{"risk_feeds", risk.dump()},
               {"portfolio_feeds", portfolio.dump()},
               {"trade_feeds", trades.dump()},
               {"log_feeds", logs.dump()}});
}

// Runs a test body once per factory, with a fresh directory and store each time. A test posts
// through store_group, may write a results database before or after that, and then reads back
// through the FeedStore interface.
class StoreConformance : public ::testing::TestWithParam<StoreFactory> {
 protected:
  void SetUp() override {
    // Only the path is chosen here. The file appears when a test calls write_results, so a store
    // must cope with its absence when it is opened.
    results = (dir.path() / "results.sqlite").string();
    store = GetParam().make(dir.path(), results);
    // Skipping in SetUp keeps the test body from running, so the tests can use store without
    // checking it for null.
    if (!store) GTEST_SKIP() << veltra_test::PostgresServer::missing_message();
  }

  // Stores the bodies as one group, received at `at` (now when empty).
  void store_group(const std::vector<std::string>& bodies, std::string at = {}) {
    // Taken once, before the loop, so the posts of a group share one receive time.
    if (at.empty()) at = vf::utc_now_text();
    std::vector<vf::Post> posts;
    posts.reserve(bodies.size());
    for (const auto& b : bodies) {
      posts.push_back(vf::parse_post(b, "application/x-www-form-urlencoded"));
    }
    // A StoredPost points into posts, so the pointers are taken in a second loop, once posts has
    // stopped growing. Taking them while it grew could leave them dangling after a reallocation.
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    // Counted up before use: the first group is 1, which keeps it apart from the 0 an empty store
    // reports. Tests that call insert_group themselves pass their own numbers and leave seq alone.
    store->insert_group(group, ++seq);
  }

  // A results database as the plug-in writes it, with one row per (id, algorithm id).
  struct Row {
    int id, algorithm_id;
    std::optional<std::string> exception;
    std::string comment;
  };
  void write_results(const std::vector<Row>& rows) {
    SQLite::Database db(results, SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    // If the schema can't be opened, the text stays empty and creates no tables; the first insert
    // below then throws, so the test fails rather than running on an empty database.
    std::ifstream in(VELTRA_SOURCE_DIR "/schema/results.sql");
    std::stringstream schema;
    schema << in.rdbuf();
    db.exec(schema.str());
    for (const auto& r : rows) {
      // The cases share algorithm ids, so the same algorithm may be inserted again; OR IGNORE lets
      // a conflicting repeat pass. The doubled braces are fmt escapes: the stored config is
      // {"base": {}}.
      db.exec(
          fmt::format("INSERT OR IGNORE INTO algorithms VALUES ({}, 'x', 'stock', "
                      "'-- code of {}', '{{\"base\": {{}}}}', '2024-01-01 00:00:00')",
                      r.algorithm_id, r.algorithm_id));
      // The state is 'executing' in all rows, so a test that expects "failed" or "completed" can't
      // be satisfied from this column. This text doesn't go through fmt, hence the single braces.
      SQLite::Statement q(db,
                          "INSERT INTO backtests (id, algorithm_id, config, state, comment, uuid, "
                          "code, exception) VALUES (?, ?, '{\"base\": {}}', 'executing', ?, ?, "
                          "?, ?)");
      q.bind(1, r.id);
      q.bind(2, r.algorithm_id);
      q.bind(3, r.comment);
      q.bind(4, fmt::format("uuid-{}", r.id));
      // Differs from the algorithm's own "-- code of 7", so a test can tell which of the two codes
      // a store returned.
      q.bind(5, fmt::format("-- code of run {}", r.id));
      if (r.exception) {
        q.bind(6, *r.exception);
      } else {
        // Binding with no value stores NULL, which must stay distinct from an exception with an
        // empty text.
        q.bind(6);
      }
      q.exec();
    }
  }

  static std::map<std::string, json> runs_by_id(const std::string& text) {
    std::map<std::string, json> out;
    const auto all = json::parse(text);
    for (const auto& r : all["runs"]) {
      const auto& id = r["backtest_id"];
      // A text id is the key as it stands and an integer id its digits, so 17 is found under "17".
      // Runs that share an id under different algorithms would overwrite one another, so callers
      // use distinct ids.
      out[id.is_string() ? id.get<std::string>() : id.dump()] = r;
    }
    return out;
  }

  // Members are destroyed in reverse order, so the store goes before the directory object that
  // holds its files. Keep dir declared first.
  ScratchDir dir;
  std::string results;
  std::unique_ptr<vf::FeedStore> store;
  std::uint64_t seq = 0;
};

TEST_P(StoreConformance, AGroupIsStoredWithItsJournalSequence) {
  EXPECT_EQ(store->applied_seq(), 0u);
  store_group({day_body(7, 1, 0), day_body(7, 1, 1)});
  store_group({day_body(7, 1, 2)});
  // Three posts but two groups: the sequence counts groups, so it is 2.
  EXPECT_EQ(store->applied_seq(), 2u);
  const auto runs = json::parse(store->runs_json())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["counts"]["risk_feeds"], 3);
  EXPECT_EQ(runs[0]["records"], 3 * (1 + 2 + 1 + 1));
  EXPECT_EQ(runs[0]["first_dt"], day_dt(0));
  EXPECT_EQ(runs[0]["last_dt"], day_dt(2));
}

TEST_P(StoreConformance, APostWithAnIdentityIsStoredOnce) {
  // The same identity in one group and in a later one; a post without one stored each time.
  const vf::PostId id{"run-a", 1}, other{"run-a", 2};
  std::vector<vf::Post> posts;
  for (int k = 0; k < 4; ++k) {
    posts.push_back(vf::parse_post(day_body(7, 1, k), "application/x-www-form-urlencoded"));
  }
  const auto at = vf::utc_now_text();
  // The identity decides, not the content: posts[1] is another day but repeats id, so it is
  // dropped, while posts[2] has no identity and is stored in both groups. Each group thus stores
  // two posts, 2 + 2 = 4 risk records.
  EXPECT_EQ(store->insert_group({{&posts[0], at, &id}, {&posts[1], at, &id}, {&posts[2], at}}, 1),
            1u);
  EXPECT_EQ(
      store->insert_group({{&posts[0], at, &id}, {&posts[3], at, &other}, {&posts[2], at}}, 2), 1u);
  EXPECT_EQ(store->applied_seq(), 2u);
  const auto runs = json::parse(store->runs_json())["runs"];
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0]["counts"]["risk_feeds"], 4);  // posts 0, 2 twice, 3
}

TEST_P(StoreConformance, RecordsOfOneRunAmongOthersByPages) {
  // Three runs whose rows interleave; run "b" is read in pages of two.
  for (int d = 0; d < 5; ++d) {
    store_group({day_body(7, "a", d), day_body(7, "b", d), day_body(8, 17, d)});
  }
  const auto risk = *vf::find_kind("risk_feeds");
  std::vector<int> sharpe;
  std::int64_t after = 0;
  // The last id of a page is the starting point of the next, so the ids must rise within a run.
  // Five records come as pages of 2, 2 and 1, and a fourth, empty page ends the loop.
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
  // A backtest id that reads as an integer finds the run posted with the integer.
  EXPECT_EQ(json::parse(store->records_json("17", risk, 0, 100))["records"].size(), 5u);
  // Only the plain decimal form reads as the integer: "017" would be a text id of its own, and no
  // run was posted with it.
  EXPECT_TRUE(json::parse(store->records_json("017", risk, 0, 100))["records"].empty());
  EXPECT_TRUE(json::parse(store->records_json("nope", risk, 0, 100))["records"].empty());
}

TEST_P(StoreConformance, EachRunTellsHowItEnded) {
  const auto old = "2020-01-01 00:00:00.000000";  // long before live_window
  struct Case {
    int id;
    std::optional<std::string> exception;
    std::vector<std::string> logs;
    bool recent;
    const char* status;
  };
  const std::string done = "2024-01-02 15:00:00 INFO run completed normally: 1 of 1 trading days";
  // The expected order of precedence: a recorded exception wins over both a completion line and a
  // recent post, as runs 7 and 4 show. Without one, a completion line gives "completed", and
  // otherwise the receive time separates "live" from "stopped".
  const std::vector<Case> cases = {
      {1, std::nullopt, {done}, false, "completed"},
      {2, "strategy gave up on day 3", {}, false, "failed"},
      {3, "interrupted by SIGINT", {}, false, "interrupted"},
      {4, "interrupted by SIGTERM", {}, true, "interrupted"},
      {5, std::nullopt, {}, true, "live"},
      {6, std::nullopt, {}, false, "stopped"},
      // A completion line does not hide the failure recorded after it.
      {7, "3 records were refused", {done}, false, "failed"},
  };
  std::vector<Row> rows;
  for (const auto& c : cases) {
    rows.push_back({c.id, 7, c.exception, fmt::format("run {}", c.id)});
    store_group({day_body(7, c.id, 0, c.logs)}, c.recent ? vf::utc_now_text() : old);
  }
  write_results(rows);
  auto runs = runs_by_id(store->runs_json());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& r = runs[std::to_string(c.id)];
    EXPECT_EQ(r["status"], c.status);
    EXPECT_EQ(r["comment"], fmt::format("run {}", c.id));
    EXPECT_EQ(r["uuid"], fmt::format("uuid-{}", c.id));
    EXPECT_EQ(r["exception"], c.exception ? json(*c.exception) : json(nullptr));
    EXPECT_EQ(r["params"], json::object());
  }
  // The start is the receive time without its fraction, not the trading date in the records. With
  // a single post, first and last receive times are equal, so the duration is 0.
  EXPECT_EQ(runs["6"]["started_at"], "2020-01-01 00:00:00");
  EXPECT_EQ(runs["6"]["duration_s"], 0.0);
}

TEST_P(StoreConformance, ARunWithoutARowListsWithItsFieldsNull) {
  store_group({day_body(7, 1, 0), day_body(7, 2, 0)}, "2020-01-01 00:00:00.000000");
  // No results database yet: both rows are missing; then one appears (for another
  // algorithm id than the run's for run 2).
  for (bool written : {false, true}) {
    // Run 2 was posted under algorithm 7 but its row is for 9, so the pair doesn't match and its
    // fields stay null. Run 1's comment must show up without reopening the store, although the
    // file was missing on the first pass.
    if (written) write_results({{1, 7, std::nullopt, "one"}, {2, 9, std::nullopt, "other"}});
    auto runs = runs_by_id(store->runs_json());
    EXPECT_EQ(runs["2"]["comment"], nullptr);
    EXPECT_EQ(runs["2"]["uuid"], nullptr);
    EXPECT_EQ(runs["2"]["exception"], nullptr);
    // Also proves that run 2 is listed: an id absent from the map would give null for the three
    // fields above, but not this status.
    EXPECT_EQ(runs["2"]["status"], "stopped");
    EXPECT_EQ(runs["1"]["comment"], written ? json("one") : json(nullptr));
  }
}

TEST_P(StoreConformance, ParametersComeFromTheFirstParametersLine) {
  const std::string params =
      R"(2024-01-02 15:00:00 INFO run parameters: {"fast": 5, "name": "x, y", "on": true, "r": 1.50})";
  store_group({day_body(7, 1, 0, {params}),
               day_body(7, 1, 1, {"2024-01-03 INFO run parameters: {\"fast\": 9}"})});
  // A line whose object is cut short gives no parameters.
  store_group({day_body(7, 2, 0, {"2024-01-02 INFO run parameters: {\"fast\": "})});
  auto runs = runs_by_id(store->runs_json());
  EXPECT_EQ(runs["1"]["params"],
            json::parse(R"({"fast": 5, "name": "x, y", "on": true, "r": 1.5})"));
  EXPECT_EQ(runs["2"]["params"], json::object());
  // The numbers as the runner wrote them.
  EXPECT_NE(store->runs_json().find(R"("r": 1.50})"), std::string::npos);
}

TEST_P(StoreConformance, TheStrategyOfARun) {
  store_group({day_body(7, 1, 0, {"2024-01-02 INFO run parameters: {\"fast\": 5}"}),
               day_body(7, 2, 0), day_body(7, "s", 0), day_body(8, "s", 0)});
  write_results({{1, 7, std::nullopt, "one"}});
  const auto one = store->strategy("1", {});
  ASSERT_EQ(one.status, 200) << one.body;
  const auto j = json::parse(one.body);
  EXPECT_EQ(j["code"], "-- code of run 1");
  EXPECT_EQ(j["config"], "{\"base\": {}}");
  EXPECT_EQ(j["params"], json::parse(R"({"fast": 5})"));
  // Known to the store, not to the results database.
  const auto two = json::parse(store->strategy("2", {}).body);
  EXPECT_EQ(two["code"], nullptr);
  EXPECT_EQ(two["config"], nullptr);
  EXPECT_EQ(two["params"], json::object());
  struct Refusal {
    std::string id;
    vf::QueryParams params;
    int status;
  };
  // "s" was posted under algorithms 7 and 8, so the id alone is ambiguous and gives 409; naming
  // the algorithm settles it, as the last check shows. Run 1 exists under 7 only, so asking for 8
  // gives 404, and an unknown parameter gives 400.
  for (const auto& c : std::vector<Refusal>{{"404", {}, 404},
                                            {"s", {}, 409},
                                            {"1", {{"algorithm_id", "8"}}, 404},
                                            {"1", {{"bogus", "1"}}, 400}}) {
    SCOPED_TRACE(c.id);
    const auto r = store->strategy(c.id, c.params);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(json::parse(r.body).contains("error"));
  }
  EXPECT_EQ(store->strategy("s", {{"algorithm_id", "8"}}).status, 200);
}

TEST_P(StoreConformance, TheDashboardQueriesReadTheRunsFields) {
  for (int d = 0; d < 3; ++d) store_group({day_body(7, 1, d), day_body(7, 2, d)});
  write_results({{1, 7, "boom", "one"}});
  const auto list = store->dashboard_runs({});
  ASSERT_EQ(list.status, 200) << list.body;
  auto runs = runs_by_id(list.body);
  // Both runs were posted just now, so the exception alone makes run 1 "failed", while run 2,
  // which has no results row, is "live".
  EXPECT_EQ(runs["1"]["status"], "failed");
  EXPECT_EQ(runs["1"]["exception"], "boom");
  EXPECT_EQ(runs["1"]["days"], 3);
  EXPECT_EQ(runs["2"]["status"], "live");
  const auto csv = store->dashboard_runs({{"format", "csv"}});
  EXPECT_NE(csv.body.find(",status,comment,started_at,duration_s,uuid,exception\r\n"),
            std::string::npos)
      << csv.body;
  const auto series = store->dashboard_run_view("2", "series", {});
  ASSERT_EQ(series.status, 200) << series.body;
  EXPECT_EQ(json::parse(series.body)["risk"]["sharpe"], json::parse("[1.0, 2.0, 3.0]"));
  const auto trades = json::parse(store->dashboard_run_view("1", "trades", {}).body);
  EXPECT_EQ(trades["total"], 3);
  const auto compare = store->dashboard_compare({{"runs", "1,2"}});
  ASSERT_EQ(compare.status, 200) << compare.body;
  const auto c = json::parse(compare.body)["runs"];
  EXPECT_EQ(c[0]["comment"], "one");
  EXPECT_EQ(c[1]["status"], "live");
  EXPECT_EQ(store->dashboard_run_status("1", {}), 200);
  EXPECT_EQ(store->dashboard_run_status("3", {}), 404);
  EXPECT_EQ(store->dashboard_run_view("3", "series", {}).status, 404);
}

// The factory's name becomes the last part of the test name, so it must be unique and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Stores, StoreConformance, ::testing::ValuesIn(factories),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace feedd_test
