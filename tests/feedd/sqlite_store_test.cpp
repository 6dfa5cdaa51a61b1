// The SQLite store's own rules, on real SQLite files: a record page reads only the run's
// range of row ids (its query plan), and the SQL layer checks every bind, step and BEGIN.

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fmt/format.h>
#include <functional>
#include <nlohmann/json.hpp>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/sql.hpp"
#include "feedd/store.hpp"
#include "tests/feedd/feedd_process.hpp"

namespace feedd_test {
namespace {

namespace vf = veltra_feedd;
namespace sql = veltra_feedd::sql;

// A page of one run's records must not walk the rows of the other runs: the plan reads a
// range of the table's b-tree bounded on both sides, for every kind.
TEST(SqliteStore, ARecordPageReadsOnlyItsRunsRangeOfRowIds) {
  ScratchDir dir;
  const auto path = (dir.path() / "feeds.sqlite").string();
  { vf::SqliteStore store(path); }
  sql::Connection db(path, sql::Connection::Mode::read_only);
  for (std::size_t k = 0; k < vf::kinds().size(); ++k) {
    SCOPED_TRACE(vf::kinds()[k].name);
    const auto plan = sql::Statement(db, vf::SqliteStore::records_sql(k)).plan();
    EXPECT_NE(plan.find("USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)"), std::string::npos)
        << plan;
    EXPECT_EQ(plan.find("SCAN"), std::string::npos) << plan;
  }
}

// A file written before the server kept what the log lines tell: the facts are read from
// its log lines once, at the first start.
TEST(SqliteStore, TheLogFactsAreRebuiltForAFileWithoutThem) {
  ScratchDir dir;
  const auto path = (dir.path() / "feeds.sqlite").string();
  const auto log = [](int bt, const std::string& text) {
    return form({{"log_feeds", nlohmann::json::array({{7, bt, "None", text, 0}}).dump()}});
  };
  const std::vector<std::string> bodies = {
      log(1, R"(2024-01-02 INFO run parameters: {"fast": 5})"),
      log(1, "2024-01-02 INFO run completed normally: 3 of 3 trading days"),
      log(2, "2024-01-02 INFO rebalanced")};
  const auto runs_of = [&] {
    vf::SqliteStore store(path);
    return store.runs_json();
  };
  {
    vf::SqliteStore store(path);
    std::vector<vf::Post> posts;
    for (const auto& b : bodies)
      posts.push_back(vf::parse_post(b, "application/x-www-form-urlencoded"));
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, "2020-01-01 00:00:00.000000"});
    store.insert_group(group, 1);
  }
  const auto before = runs_of();
  EXPECT_NE(before.find(R"("status":"completed")"), std::string::npos) << before;
  EXPECT_NE(before.find(R"("params":{"fast": 5})"), std::string::npos) << before;
  {
    sql::Connection db(path, sql::Connection::Mode::read_write);
    db.exec("DROP TABLE run_log_facts");
  }
  EXPECT_EQ(runs_of(), before);
}

// A NULL is stored as NULL where a row before it, in the same statement, held a value:
// the insert statements keep their bindings from chunk to chunk of a batch and bind a NULL
// only where a value was. The first post's 33 positions are stored in chunks of 16, 16 and
// 1: the first 16 filled (one with a NaN, kept in raw_json), the next 16 with NULLs from
// margin on and no raw_json, the last one filled again; the second post's all with NULLs.
// Both layouts.
TEST(SqliteStore, ANullStoredAfterAValueInTheSamePlaceStaysNull) {
  const auto positions = [](int post, const std::function<bool(int)>& filled) {
    std::string records;
    for (int r = 0; r < 33; ++r) {
      std::string rec = fmt::format(
          R"([7, "b", "2024-01-0{} 15:00:00", "X{}", "CS", {}, 10.0, 9.0, )", post + 2, r, r);
      rec += filled(r) && r == 3 ? "NaN" : "1000.0";
      for (int k = 0; k < 15; ++k) rec += filled(r) ? fmt::format(", {}.5", k) : ", null";
      records += (r ? ", " : "") + rec + "]";
    }
    return vf::parse_post(form({{"position_feeds", "[" + records + "]"}}),
                          "application/x-www-form-urlencoded");
  };
  for (const bool run_file : {false, true}) {
    SCOPED_TRACE(run_file ? "a run file" : "the single file");
    ScratchDir dir;
    const auto path = (dir.path() / "feeds.sqlite").string();
    {
      vf::SqliteStoreOptions options;
      options.run_file = run_file;
      vf::SqliteStore store(path, options);
      const auto first = positions(0, [](int r) { return r < 16 || r == 32; });
      const auto second = positions(1, [](int) { return false; });
      store.insert_group({{&first, "2020-01-01 00:00:00.000000"}}, 1);
      store.insert_group({{&second, "2020-01-01 00:00:00.000000"}}, 2);
    }
    sql::Connection db(path, sql::Connection::Mode::read_only);
    const auto count = [&](const std::string& where) {
      sql::Statement q(db, "SELECT count(*) FROM position_feeds WHERE " + where);
      q.step();
      return q.int64(0);
    };
    EXPECT_EQ(count("sell_transaction_cost = 14.5 AND (quantity < 16 OR quantity = 32) AND "
                    "calendar_dt LIKE '2024-01-02%'"),
              17);
    EXPECT_EQ(count("coalesce(margin, buy_pnl, sell_avg_open_price, sell_transaction_cost) IS "
                    "NULL AND (calendar_dt LIKE '2024-01-03%' OR quantity BETWEEN 16 AND 31)"),
              16 + 33);
    EXPECT_EQ(count("raw_json IS NOT NULL"), 1);
    EXPECT_EQ(count("market_value IS NULL"), 1);  // the NaN
  }
}

class SqlLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    db = std::make_unique<sql::Connection>((dir.path() / "t.sqlite").string(),
                                           sql::Connection::Mode::read_write_create);
    db->exec("CREATE TABLE t (a, b)");
  }
  ScratchDir dir;
  std::unique_ptr<sql::Connection> db;
};

// Every failure is an error naming the file and the statement, never a value silently
// left unbound or a query run outside its transaction.
TEST_F(SqlLayer, EveryFailureIsAnErrorNamingTheStatement) {
  struct Case {
    const char* name;
    std::function<void()> run;
    const char* says;
  };
  const std::vector<Case> cases = {
      {"a text over the length limit",
       [&] {
         sql::Statement st(*db, "INSERT INTO t VALUES (?1, 1)");
         sqlite3_limit(db->handle(), SQLITE_LIMIT_LENGTH, 30);
         struct Restore {
           sqlite3* db;
           ~Restore() { sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 1000000000); }
         } restore{db->handle()};
         st.bind_text(1, std::string(40, 'x'));
       },
       "binding parameter 1 of \"INSERT INTO t VALUES (?1, 1)\""},
      {"a parameter the statement lacks",
       [&] { sql::Statement(*db, "INSERT INTO t VALUES (?1, 1)").bind(2, std::int64_t{5}); },
       "binding parameter 2"},
      {"a step that fails",
       [&] { sql::Statement(*db, "SELECT abs(-9223372036854775807 - 1)").step(); }, "SELECT abs("},
      {"a statement that does not prepare", [&] { sql::Statement(*db, "SELECT nope FROM t"); },
       "no such column"},
      {"a read transaction that cannot begin",
       [&] {
         sql::ReadTransaction outer(*db);
         sql::ReadTransaction inner(*db);
       },
       "starting a read transaction"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.run();
      ADD_FAILURE() << "no error";
    } catch (const vf::StoreError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find(c.says), std::string::npos) << what;
      EXPECT_NE(what.find("t.sqlite"), std::string::npos) << what;
    }
  }
}

// A statement kept for reuse and left in the middle of its rows would keep its read
// snapshot: the connection would not see later posts (and the log could not be copied).
// A statement run with kept bindings: a NULL bound once stays bound while the other
// parameter changes, a value is replaced by a NULL, and once its KeptBindings scope ends it
// holds no view into the text that scope bound (the next run stores NULLs, not freed bytes).
TEST_F(SqlLayer, KeptBindingsSkipBoundNullsAndEndWithTheirScope) {
  sql::Statement st(*db, "INSERT INTO t VALUES (?1, ?2)");
  st.track_values();
  {
    sql::KeptBindings kept;
    auto text = std::make_unique<std::string>(64, 'v');
    kept.keep(st);
    st.bind_null_once(1).bind(2, std::int64_t{1});
    st.execute_keeping_bindings();
    st.bind_null_once(1).bind(2, std::int64_t{2});
    st.execute_keeping_bindings();
    st.bind_view(1, *text).bind_null_once(2);
    st.execute_keeping_bindings();
    st.bind_null_once(1).bind_null_once(2);
    st.execute_keeping_bindings();
    st.bind_view(1, *text);
    st.execute_keeping_bindings();
    text.reset();
  }
  st.execute();
  sql::Statement q(*db, "SELECT quote(a), quote(b) FROM t ORDER BY rowid");
  std::vector<std::string> rows;
  while (q.step()) rows.push_back(fmt::format("{} {}", q.text(0), q.text(1)));
  const std::string v = "'" + std::string(64, 'v') + "'";
  EXPECT_EQ(rows, (std::vector<std::string>{"NULL 1", "NULL 2", v + " NULL", "NULL NULL",
                                            v + " NULL", "NULL NULL"}));
}

TEST_F(SqlLayer, AKeptStatementHoldsNoSnapshotOnceItsHandleIsGone) {
  db->exec("PRAGMA journal_mode=WAL");
  db->exec("INSERT INTO t VALUES (1, 1), (2, 2)");
  sql::Connection reader((dir.path() / "t.sqlite").string(), sql::Connection::Mode::read_only);
  {
    auto q = reader.cached("SELECT a FROM t ORDER BY a");
    ASSERT_TRUE(q->step());  // one row of two read
  }
  db->exec("INSERT INTO t VALUES (3, 3)");
  auto q = reader.cached("SELECT count(*) FROM t");
  ASSERT_TRUE(q->step());
  EXPECT_EQ(q->int64(0), 3);
}

TEST_F(SqlLayer, TheIntegerIdRuleAndTheValueOrder) {
  db->exec("INSERT INTO t VALUES (17, 1), ('17', 2), ('017', 3), (17.0, 4)");
  struct Case {
    const char* id;
    std::int64_t matches;  // rows matched
  };
  for (const auto& c : std::vector<Case>{{"17", 3}, {"017", 1}, {"x", 0}, {"-0", 0}}) {
    SCOPED_TRACE(c.id);
    sql::Statement q(*db, "SELECT count(*) FROM t WHERE " + sql::RunIdMatch::clause("a", 1));
    sql::RunIdMatch(c.id).bind(q, 1);
    ASSERT_TRUE(q.step());
    EXPECT_EQ(q.int64(0), c.matches);
  }
  // NULL, numbers by value, texts: the order SQLite sorts them in.
  const sql::Value null, one = sql::Value::of(1), text = sql::Value::of_text("0");
  const sql::Value half{sql::Value::Type::real, 0, 0.5, {}};
  EXPECT_TRUE(null < half);
  EXPECT_TRUE(half < one);
  EXPECT_TRUE(one < text);
  EXPECT_FALSE(sql::Value::of(17) == sql::Value::of_text("17"));
}

}  // namespace
}  // namespace feedd_test
