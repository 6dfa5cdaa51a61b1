// The test PostgreSQL server and the store's libpq layer against it: a real server started
// in a temporary folder, connections by keyword string and URI, COPY of awkward texts, and
// the errors a user sees (a refused statement, a malformed connection string, a server that
// went away and came back, a server that answers and refuses the login).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "feedd/pg.hpp"
#include "tests/support/postgres.hpp"

namespace {

namespace pg = veltra_feedd::pg;
using veltra_test::PostgresServer;

class PgConnection : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::bin_dir()) server = std::make_unique<PostgresServer>();
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!server) GTEST_SKIP() << PostgresServer::missing_message();
    if (!server->running()) server->start();
  }
  static std::unique_ptr<PostgresServer> server;
};
std::unique_ptr<PostgresServer> PgConnection::server;

TEST_F(PgConnection, ConnectsByKeywordsAndByUri) {
  for (const auto& target : {server->conninfo(), server->uri()}) {
    SCOPED_TRACE(target);
    pg::Connection c(target);
    const auto r = c.exec("SELECT current_user, current_database()");
    ASSERT_EQ(r.rows(), 1);
    EXPECT_EQ(r.text(0, 0), "postgres");
    EXPECT_EQ(r.text(0, 1), "postgres");
    // The server is named without the connection string's password.
    EXPECT_NE(c.name().find(server->dir().string()), std::string::npos) << c.name();
  }
}

TEST_F(PgConnection, CopyKeepsEveryTextAsWritten) {
  pg::Connection c(server->conninfo());
  c.exec("DROP TABLE IF EXISTS copied; CREATE TABLE copied (n bigint, t text)");
  const std::vector<std::string> texts = {
      "plain", "tab\there", "new\nline", "back\\slash", "\\N", "cr\rlf", "", "Grüße €", "a\\tb",
  };
  std::string data;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    data += std::to_string(i) + "\t";
    pg::append_copy_text(data, texts[i]);
    data += "\n";
  }
  data += std::to_string(texts.size()) + "\t\\N\n";  // a NULL
  EXPECT_EQ(c.copy_in("COPY copied (n, t) FROM STDIN", data),
            static_cast<std::int64_t>(texts.size() + 1));
  const auto r = c.exec("SELECT n, t FROM copied ORDER BY n");
  ASSERT_EQ(r.rows(), static_cast<int>(texts.size() + 1));
  for (std::size_t i = 0; i < texts.size(); ++i) {
    EXPECT_EQ(r.int64(static_cast<int>(i), 0), static_cast<std::int64_t>(i));
    EXPECT_EQ(r.text(static_cast<int>(i), 1), texts[i]) << i;
  }
  EXPECT_TRUE(r.is_null(static_cast<int>(texts.size()), 1));
  // Parameters and literals take the same texts.
  for (const auto& t : texts) {
    EXPECT_EQ(c.exec("SELECT $1::text", {t}).text(0, 0), t);
    EXPECT_EQ(c.exec("SELECT " + pg::literal(t) + "::text").text(0, 0), t);
  }
}

TEST_F(PgConnection, ARefusedStatementNamesItAndKeepsTheConnection) {
  pg::Connection c(server->conninfo());
  c.exec("DROP TABLE IF EXISTS numbers; CREATE TABLE numbers (n bigint NOT NULL)");
  struct Case {
    std::string name;
    std::function<void()> run;
    std::string says;
  };
  const std::vector<Case> cases = {
      {"syntax", [&] { c.exec("SELEC 1"); }, "SELEC 1"},
      {"missing table", [&] { c.exec("SELECT * FROM nowhere"); }, "nowhere"},
      {"bad copy row", [&] { c.copy_in("COPY numbers (n) FROM STDIN", "1\nnot a number\n"); },
       "not a number"},
      {"not a copy", [&] { c.copy_in("SELECT 1", ""); }, "SELECT 1"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    try {
      k.run();
      ADD_FAILURE() << "no error";
    } catch (const pg::Error& e) {
      EXPECT_FALSE(e.lost()) << e.what();
      EXPECT_NE(std::string(e.what()).find(k.says), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("PostgreSQL "), std::string::npos) << e.what();
    }
    // Still usable, nothing of the failed copy kept.
    EXPECT_EQ(c.exec("SELECT count(*) FROM numbers").int64(0, 0), 0);
  }
}

TEST_F(PgConnection, AMalformedConnectionStringIsNamed) {
  for (const std::string bad : {"host=", "postgresql://x:y:z@@/", "nonsense_keyword=1"}) {
    SCOPED_TRACE(bad);
    try {
      pg::describe_target(bad);
      // Some forms parse; connecting must then fail with a message.
      pg::Connection c(bad);
      ADD_FAILURE() << "connected with " << bad;
    } catch (const pg::Error& e) {
      EXPECT_FALSE(std::string(e.what()).empty());
    }
  }
  EXPECT_THROW(pg::describe_target("nonsense_keyword=1"), pg::Error);
  // The password never shows in the name.
  EXPECT_EQ(pg::describe_target("postgresql://u:secret@db.example:6543/feeds"),
            "db.example:6543/feeds");
  EXPECT_EQ(pg::describe_target("host=/run/pg dbname=feeds password=secret"), "/run/pg:5432/feeds");
}

TEST_F(PgConnection, AServerThatWentAwayIsALostConnectionUntilItIsBack) {
  pg::Connection before(server->conninfo());
  server->stop();
  try {
    before.exec("SELECT 1");
    ADD_FAILURE() << "the stopped server answered";
  } catch (const pg::Error& e) {
    EXPECT_TRUE(e.lost()) << e.what();
  }
  try {
    pg::Connection during(server->conninfo());
    ADD_FAILURE() << "connected to a stopped server";
  } catch (const pg::Error& e) {
    EXPECT_TRUE(e.lost()) << e.what();
    EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
  }
  server->start();
  pg::Connection after(server->conninfo());
  EXPECT_EQ(after.exec("SELECT 41 + 1").int64(0, 0), 42);
}

TEST_F(PgConnection, ALoginRefusedIsNotALostConnection) {
  // A role that must give its password: pg_hba.conf's first line, read again at once.
  const auto hba = server->dir() / "data" / "pg_hba.conf";
  std::stringstream old;
  old << std::ifstream(hba).rdbuf();
  std::ofstream(hba, std::ios::trunc) << "local all guarded scram-sha-256\n" << old.str();
  pg::Connection admin(server->conninfo());
  admin.exec("CREATE ROLE guarded LOGIN PASSWORD 'right'; SELECT pg_reload_conf()");
  pg::Connection right(server->conninfo() + " user=guarded password=right");  // the rule works
  EXPECT_TRUE(right.ok());
  for (const auto& extra :
       {"user=guarded password=wrong", "user=nosuchrole", "dbname=nosuchdatabase"}) {
    SCOPED_TRACE(extra);
    try {
      pg::Connection c(server->conninfo() + " " + extra);
      ADD_FAILURE() << "connected";
    } catch (const pg::Error& e) {
      EXPECT_FALSE(e.lost()) << e.what();
      EXPECT_NE(std::string(e.what()).find("refused the connection"), std::string::npos)
          << e.what();
      EXPECT_EQ(std::string(e.what()).find("wrong"), std::string::npos) << e.what();
    }
  }
}

}  // namespace
