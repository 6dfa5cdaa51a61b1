// Posts with an identity (the Veltra-Post-Id header) against the real server: a post sent
// again is answered 200 and stored once, whether the first one is in the database, still
// in the journal, or in the journal of a server killed since; posts without the header are
// stored as they come; a header that is no identity is refused, naming it.

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

const std::string run_a = "6b1f7c2e-bd49-11f1-9a55-0242ac120002";
const std::string run_b = "6b1f7c2e-bd49-11f1-9a55-0242ac120003";

// One log line whose text names the post.
std::string log_post(const std::string& text) {
  const std::vector<V> log = {V{std::int64_t{1}}, V{std::string("ids")}, V{std::string("None")},
                              V{text}, V{std::int64_t{0}}};
  return form({{"log_feeds", json_records({log})}});
}

int post_with_id(int port, const std::string& body, const std::optional<std::string>& id,
                 std::string* answer = nullptr) {
  httplib::Client cli("127.0.0.1", port);
  httplib::Headers headers;
  if (id) headers.emplace("Veltra-Post-Id", *id);
  const auto res =
      cli.Post("/api/v1/feedgroup", headers, body, "application/x-www-form-urlencoded");
  if (!res) return 0;
  if (answer) *answer = res->body;
  return res->status;
}

long long stored(const std::filesystem::path& db, const std::string& text) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  SQLite::Statement q(d, "SELECT count(*) FROM log_feeds WHERE text = ?");
  q.bind(1, text);
  q.executeStep();
  return q.getColumn(0).getInt64();
}

TEST(FeeddPostId, APostSentAgainIsStoredOnce) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  struct Send {
    std::string text;
    std::optional<std::string> id;
  };
  const std::vector<Send> sends = {
      {"one", run_a + ":1"},       {"one", run_a + ":1"},    // an answer lost: the same bytes again
      {"two", run_a + ":2"},       {"one", run_a + ":1"},    // and once more, later
      {"other run", run_b + ":1"},                           // another run's first post
      {"plain", std::nullopt},     {"plain", std::nullopt},  // no header: stored as they come
  };
  for (const auto& s : sends) {
    SCOPED_TRACE(s.text);
    std::string answer;
    EXPECT_EQ(post_with_id(server.port(), log_post(s.text), s.id, &answer), 200) << answer;
  }
  settle(server.port());
  EXPECT_EQ(stored(db, "one"), 1);
  EXPECT_EQ(stored(db, "two"), 1);
  EXPECT_EQ(stored(db, "other run"), 1);
  EXPECT_EQ(stored(db, "plain"), 2);
  // The runs summary counts what is stored, not what was sent.
  const auto runs = nlohmann::json::parse(get(server.port(), "/api/v1/runs").body);
  ASSERT_EQ(runs["runs"].size(), 1u);
  EXPECT_EQ(runs["runs"][0]["counts"]["log_feeds"], 5);
}

TEST(FeeddPostId, AHeaderThatIsNoIdentityIsRefusedAndNothingStored) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const std::vector<std::string> bad = {
      "",
      run_a,
      run_a + ":",
      run_a + ":0",
      run_a + ":-3",
      run_a + ":9223372036854775808",
      std::string(129, 'a') + ":1",
      "a_b:1",
      "a:1:2",
      "<script>:1",
  };
  for (const auto& id : bad) {
    SCOPED_TRACE(id);
    std::string answer;
    EXPECT_EQ(post_with_id(server.port(), log_post("refused"), id, &answer), 400);
    const auto j = nlohmann::json::parse(answer);
    EXPECT_NE(j["error"].get<std::string>().find("Veltra-Post-Id"), std::string::npos) << answer;
  }
  settle(server.port());
  EXPECT_EQ(stored(db, "refused"), 0);
}

// The first copy answered but still in the journal when the server is killed: after the
// restart the journal and the new copies together are stored once.
TEST(FeeddPostId, CopiesInTheJournalAcrossAKillAreStoredOnce) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
  {
    FeeddProcess server(dir.path(), args);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    EXPECT_EQ(post_with_id(server.port(), log_post("before"), run_a + ":1"), 200);
    settle(server.port());
    // Another program holds the database: posts are answered from the journal only.
    SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    for (const auto& [text, n] : std::vector<std::pair<std::string, int>>{
             {"before", 1}, {"held", 2}, {"held", 2}, {"held too", 3}}) {
      EXPECT_EQ(post_with_id(server.port(), log_post(text), run_a + ":" + std::to_string(n)), 200);
    }
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    holder.exec("ROLLBACK");
  }
  FeeddProcess server(dir.path(), args);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("posted twice and are stored once"), std::string::npos)
      << server.stderr_text();
  EXPECT_EQ(post_with_id(server.port(), log_post("held"), run_a + ":2"), 200);
  settle(server.port());
  EXPECT_EQ(stored(db, "before"), 1);
  EXPECT_EQ(stored(db, "held"), 1);
  EXPECT_EQ(stored(db, "held too"), 1);
}

}  // namespace
}  // namespace feedd_test
