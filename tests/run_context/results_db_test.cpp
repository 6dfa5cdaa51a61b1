// The results database pieces: the statement builder, opening the file, the securities
// choice, UTF-8 checking and the Asia/Shanghai time text.

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

#include <SQLiteCpp/Database.h>

#include "tests/run_context/fixtures.hpp"
#include "veltra/errors.hpp"
#include "veltra_pro/results_db.hpp"

namespace {

using namespace rc_test;
using veltra::Value;
using veltra_pro::SqliteStatementBuilder;

TEST(SqliteStatementBuilder, BuildsPlaceholdersAndKeepsValuesApart) {
  const SqliteStatementBuilder sql;
  const auto insert =
      sql.insert("algorithms", {{"name", std::string("x")}, {"code", std::int64_t{3}}});
  EXPECT_EQ(insert.sql, R"(INSERT INTO "algorithms" ("name", "code") VALUES (?, ?))");
  // The parameters stand in the order of the placeholders. For an update the key value comes last,
  // after the new column values, because WHERE follows SET.
  EXPECT_EQ(insert.params, (std::vector<Value>{std::string("x"), std::int64_t{3}}));

  const auto update =
      sql.update("backtests", {{"exception", std::string("e")}}, "id", std::int64_t{9});
  EXPECT_EQ(update.sql, R"(UPDATE "backtests" SET "exception" = ? WHERE "id" = ?)");
  EXPECT_EQ(update.params, (std::vector<Value>{std::string("e"), std::int64_t{9}}));
}

TEST(SqliteStatementBuilder, RejectsNamesThatAreNotPlainIdentifiers) {
  const SqliteStatementBuilder sql;
  const Value value = std::int64_t{1};
  const SqliteStatementBuilder::Columns good = {{"c", value}};
  // Names cannot be bound as parameters and end up in the statement text, so they are restricted
  // to plain identifiers. The list covers an empty name, a leading digit, a space, a quote, a dot
  // and a letter outside ASCII.
  for (std::string bad : {"", "1st", "a b", "t;DROP TABLE x", "q\"uote", "a.b", "é"}) {
    const SqliteStatementBuilder::Columns bad_column = {{bad, value}};
    // Each call has exactly one bad name beside valid ones, so the exception can only come from
    // the table, the column or the key column under test.
    EXPECT_THROW(sql.insert(bad, good), veltra::ValueError) << bad;
    EXPECT_THROW(sql.insert("t", bad_column), veltra::ValueError) << bad;
    EXPECT_THROW(sql.update("t", good, bad, value), veltra::ValueError) << bad;
  }
}

TEST(SqliteStatementBuilder, HostileTextIsStoredAsItIs) {
  TempDir dir;
  const auto db = dir / "r.sqlite";
  apply_schema(db);
  SQLite::Database conn(db.string(), SQLite::OPEN_READWRITE);
  const SqliteStatementBuilder sql;
  using namespace std::string_literals;
  // The s suffix keeps the full length. As a plain literal the text would end at \0, and "tail"
  // would be lost before reaching the database.
  const std::string with_nul = "x'); DROP TABLE backtests; --\"\\\n\0tail"s;
  const int changed =
      sql.execute(conn, sql.insert("algorithms", {{"name", with_nul},
                                                  {"securities", std::string("stock")},
                                                  {"code", 1.5},
                                                  {"config", true},
                                                  {"last_modified", std::string("t")}}));
  EXPECT_EQ(changed, 1);
  EXPECT_EQ(count_rows(db, "backtests"), 0);  // the table is still there
  SQLite::Statement st(conn, "SELECT name, typeof(code), code, config FROM algorithms");
  ASSERT_TRUE(st.executeStep());
  EXPECT_EQ(st.getColumn(0).getString(), with_nul);
  EXPECT_EQ(st.getColumn(1).getString(), "text");  // TEXT affinity: 1.5 stored as text
  // SQLite has no boolean type; true comes back as the integer 1.
  EXPECT_EQ(st.getColumn(3).getInt(), 1);
}

TEST(ResultsDb, SecuritiesFromTheTwoStartingCashValues) {
  struct Case {
    Value stock, future;
    std::string expected;
  };
  // Zero or not zero decides, not the sign: -10.0 in stock still gives "stock". With stock at zero
  // the answer is "future" whatever the other value, so two zeros give "future" as well. Integers,
  // reals and booleans all count.
  const std::vector<Case> cases = {
      {std::int64_t{100000}, std::int64_t{0}, "stock"},
      {std::int64_t{0}, 5e5, "future"},
      {std::int64_t{1}, std::int64_t{1}, "stock_future"},
      {std::int64_t{0}, std::int64_t{0}, "future"},
      {0.0, 0.0, "future"},
      {-10.0, std::int64_t{0}, "stock"},
      {true, false, "stock"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(veltra_pro::choose_securities(c.stock, c.future), c.expected)
        << veltra::to_display(c.stock) << " " << veltra::to_display(c.future);
}

TEST(ResultsDb, ShanghaiTimeWhateverTheMachineZone) {
  // A machine zone far from Shanghai exposes any use of local time. The C library picks up the new
  // TZ through the tzset call that follows.
  ScopedEnv tz("TZ", "America/New_York");
  ::tzset();
  using namespace std::chrono;
  // 20:00 UTC plus 8 hours is 04:00 on the next day, here in the next year. In the second check
  // 12:34:56.789 becomes 20:34:56: the milliseconds are cut off, not rounded up to 57.
  EXPECT_EQ(veltra_pro::shanghai_time_text(new_year_eve_2017_utc()), "2018-01-01 04:00:00");
  // New York is on summer time here; Shanghai has none.
  EXPECT_EQ(veltra_pro::shanghai_time_text(sys_days{2017y / July / 1} + 12h + 34min + 56s + 789ms),
            "2017-07-01 20:34:56");
}

TEST(ResultsDb, Utf8Check) {
  struct Case {
    std::string bytes;
    bool valid;
  };
  // The string with the NUL needs its length, 3 + 1 + 6 = 10, or it would end after "nul". The
  // overlong rows both encode "/" (0x2F) in more bytes than needed, the surrogate row is U+D800,
  // and the row above the limit is U+110000. In the last row "x" stands where a continuation byte
  // is due.
  const std::vector<Case> cases = {
      {"", true},
      {"plain ascii\r\n", true},
      {"\xEF\xBB\xBF-- bom", true},
      {"策略 \xF0\x9F\x93\x88", true},
      {std::string("nul\0inside", 10), true},
      {"\xFF", false},
      {"caf\xC3", false},           // cut short
      {"\xC0\xAF", false},          // overlong '/'
      {"\xE0\x80\xAF", false},      // overlong
      {"\xED\xA0\x80", false},      // surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xE6\xB5x", false},         // bad continuation
  };
  for (const auto& c : cases)
    EXPECT_EQ(veltra_pro::is_valid_utf8(c.bytes), c.valid) << testing::PrintToString(c.bytes);
}

TEST(ResultsDb, OpenCreatesTheDirectoryAndResolvesRelativePaths) {
  TempDir dir;
  // Declared after dir, so the old working directory is restored before the temporary one is
  // removed.
  ScopedCwd cwd(dir.path());
  {
    // The missing directories are created, and the connection reports an absolute path although a
    // relative one went in. Each block closes its connection before the next begins.
    auto conn = veltra_pro::open_results_db("nested/deeper/r.sqlite");
    EXPECT_EQ(fs::path(conn->getFilename()), dir.path() / "nested/deeper/r.sqlite");
    EXPECT_TRUE(fs::is_regular_file(dir / "nested/deeper/r.sqlite"));
  }
  {
    auto conn = veltra_pro::open_results_db("bare.sqlite");  // no directory part
    EXPECT_EQ(fs::path(conn->getFilename()), dir.path() / "bare.sqlite");
    EXPECT_TRUE(fs::is_regular_file(dir / "bare.sqlite"));
  }
}

TEST(ResultsDb, OpenFailuresNameThePath) {
  TempDir dir;
  write_file(dir / "plain-file", "x");
  // 4096 bytes without an SQLite header. SQLite does not look at the content until the first
  // access, so the error depends on open_results_db really reading the file.
  write_file(dir / "not-a-db.sqlite", std::string(4096, 'z'));
  struct Case {
    fs::path path;
    std::string names;
  };
  // In the first row a regular file stands where a directory is needed, so "sub" cannot be
  // created; the message has to contain the path of that file.
  const std::vector<Case> cases = {
      {dir / "plain-file" / "sub" / "r.sqlite", (dir / "plain-file").string()},
      {dir / "not-a-db.sqlite", (dir / "not-a-db.sqlite").string()},
      {dir.path(), dir.path().string()},  // a directory is no database file
  };
  for (const auto& c : cases) {
    // Only veltra::Error is accepted. An exception straight from SQLite or the filesystem library
    // would escape and fail the test.
    try {
      veltra_pro::open_results_db(c.path.string());
      ADD_FAILURE() << "opened " << c.path;
    } catch (const veltra::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.names), std::string::npos) << e.what();
    }
  }
}

}  // namespace
