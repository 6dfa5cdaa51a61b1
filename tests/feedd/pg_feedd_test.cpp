// veltra-feedd storing into a real PostgreSQL server of the test's own (--store): a kill -9
// while it stores, PostgreSQL stopped while runs post and started again, a stop while
// PostgreSQL is down, starts while it is down (and the starts that must still fail), and
// two machines
// (--source) whose backtest ids collide storing into the one database. Every answered post is
// stored once, whatever happens.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "feedd/pg.hpp"
#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"
#include "tests/support/postgres.hpp"

namespace feedd_test {
namespace {

using nlohmann::json;
using veltra_test::PostgresServer;
namespace pg = veltra_feedd::pg;

constexpr int positions_per_post = 10;

// A post of run `run` whose records all carry its marker: positions and one log line.
std::string marked_post(const std::string& marker, int run) {
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < positions_per_post; ++i) {
    auto r = sample_record("position_feeds", i % 3, V{std::int64_t{run}}, V{std::int64_t{1}});
    r[3] = marker;  // order_book_id
    positions.push_back(std::move(r));
  }
  const std::vector<V> log = {V{std::int64_t{1}}, V{std::int64_t{run}}, V{std::string("None")},
                              V{marker}, V{std::int64_t{0}}};
  return form({{"position_feeds", json_records(positions)}, {"log_feeds", json_records({log})}});
}

// Clients posting marked posts (client c as run c) until stopped; the markers answered 200.
class Posters {
 public:
  Posters(int port, int clients, const std::string& prefix) {
    for (int c = 0; c < clients; ++c) {
      _threads.emplace_back([this, port, c, prefix] {
        httplib::Client cli("127.0.0.1", port);
        cli.set_keep_alive(true);
        cli.set_read_timeout(60);
        for (int n = 0; !_stop; ++n) {
          const auto marker = fmt::format("{}c{}n{}", prefix, c, n);
          const auto res = cli.Post("/api/v1/feedgroup", marked_post(marker, c + 1),
                                    "application/x-www-form-urlencoded");
          if (!res) break;  // killed
          if (res->status == 200) {
            std::lock_guard lock(_mutex);
            _acked.insert(marker);
          }
        }
      });
    }
  }
  ~Posters() { join(); }
  void join() {
    _stop = true;
    for (auto& t : _threads) {
      if (t.joinable()) t.join();
    }
  }
  std::size_t answered() {
    std::lock_guard lock(_mutex);
    return _acked.size();
  }
  // Waits until `n` posts are answered (at most 30 s).
  void wait_answered(std::size_t n) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (answered() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_GE(answered(), n);
  }
  std::set<std::string> acked() {
    std::lock_guard lock(_mutex);
    return _acked;
  }

 private:
  std::atomic<bool> _stop{false};
  std::mutex _mutex;
  std::set<std::string> _acked;
  std::vector<std::thread> _threads;
};

std::size_t count_occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class PgFeedd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (PostgresServer::bin_dir()) server = std::make_unique<PostgresServer>();
  }
  static void TearDownTestSuite() { server.reset(); }
  void SetUp() override {
    if (!server) GTEST_SKIP() << PostgresServer::missing_message();
    if (!server->running()) server->start();
    db = fmt::format("f{}", ++databases);
    pg::Connection(server->conninfo()).exec("CREATE DATABASE " + db);
  }
  std::string uri() const { return server->uri().substr(0, server->uri().rfind('/') + 1) + db; }
  std::vector<std::string> args(const std::string& source, const std::string& journal = "m") const {
    return {"--listen", "127.0.0.1:0", "--store", uri(),
            "--source", source,        "--db",    (scratch.path() / journal).string()};
  }

  // Per marker of `source`: (log lines, positions) stored.
  std::map<std::string, std::pair<long long, long long>> stored(const std::string& source) {
    pg::Connection c(server->conninfo() + " dbname=" + db);
    std::map<std::string, std::pair<long long, long long>> out;
    const auto src = pg::literal(source);
    const auto l =
        c.exec("SELECT text::jsonb #>> '{}', count(*) FROM log_feeds WHERE source = " + src +
               " GROUP BY 1");
    for (int i = 0; i < l.rows(); ++i) out[std::string(l.text(i, 0))].first = l.int64(i, 1);
    const auto p = c.exec(
        "SELECT order_book_id::jsonb #>> '{}', count(*) FROM position_feeds WHERE "
        "source = " +
        src + " GROUP BY 1");
    for (int i = 0; i < p.rows(); ++i) out[std::string(p.text(i, 0))].second = p.int64(i, 1);
    return out;
  }
  // Every answered post stored, and every stored post once and whole.
  void expect_once(const std::string& source, const std::set<std::string>& acked) {
    const auto got = stored(source);
    for (const auto& m : acked) {
      ASSERT_EQ(got.count(m), 1u) << "answered post " << m << " is missing";
    }
    for (const auto& [m, n] : got) {
      EXPECT_EQ(n.first, 1) << m << " stored twice or not whole";
      EXPECT_EQ(n.second, positions_per_post) << m;
    }
    // The runs' counts agree with the rows.
    pg::Connection c(server->conninfo() + " dbname=" + db);
    const auto src = pg::literal(source);
    EXPECT_EQ(c.exec("SELECT coalesce(sum(records), 0) FROM runs WHERE kind = 'log_feeds' AND "
                     "source = " +
                     src)
                  .int64(0, 0),
              static_cast<long long>(got.size()));
  }
  // GET /api/v1/runs once every answered post is stored (a query waits for that).
  json runs(int port) {
    for (int i = 0; i < 60; ++i) {
      const auto r = get(port, "/api/v1/runs");
      if (r.status == 200) return json::parse(r.body)["runs"];
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    ADD_FAILURE() << "the runs were not answered";
    return json::array();
  }

  static std::unique_ptr<PostgresServer> server;
  static int databases;
  std::string db;
  ScratchDir scratch;
};
std::unique_ptr<PostgresServer> PgFeedd::server;
int PgFeedd::databases = 0;

TEST_F(PgFeedd, AKillWhileStoringLosesNothingAndStoresNothingTwice) {
  std::set<std::string> acked;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    FeeddProcess feedd(scratch.path(), args("m1"));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    Posters posters(feedd.port(), 4, fmt::format("r{}", round));
    posters.wait_answered(60);
    EXPECT_EQ(feedd.stop(SIGKILL), 128 + SIGKILL);
    posters.join();
    const auto a = posters.acked();
    acked.insert(a.begin(), a.end());
  }
  FeeddProcess feedd(scratch.path(), args("m1"));
  ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
  EXPECT_EQ(runs(feedd.port()).size(), 4u);
  EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  expect_once("m1", acked);
}

TEST_F(PgFeedd, PostgresStoppedWhileRunsPostAndStartedAgain) {
  FeeddProcess feedd(scratch.path(), args("m1"));
  ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
  Posters posters(feedd.port(), 3, "p");
  posters.wait_answered(20);
  server->stop();
  // Posts are still answered: the journal holds them.
  const auto before = posters.answered();
  posters.wait_answered(before + 30);
  // A query says why it cannot answer (after waiting 10 s for the posts to be stored).
  httplib::Client cli("127.0.0.1", feedd.port());
  cli.set_read_timeout(30);
  const auto q = cli.Get("/api/v1/runs");
  ASSERT_TRUE(q) << httplib::to_string(q.error());
  EXPECT_EQ(q->status, 503) << q->body;
  EXPECT_NE(q->body.find("not stored yet"), std::string::npos) << q->body;
  server->start();
  posters.wait_answered(posters.answered() + 20);
  posters.join();
  const auto listed = runs(feedd.port());
  EXPECT_EQ(listed.size(), 3u) << listed;
  EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  expect_once("m1", posters.acked());
  const auto err = feedd.stderr_text();
  EXPECT_EQ(count_occurrences(err, "is unreachable; posts are still answered"), 1u) << err;
  EXPECT_EQ(count_occurrences(err, "is back after"), 1u) << err;
}

TEST_F(PgFeedd, AStopWhilePostgresIsDownEndsAndKeepsTheJournal) {
  std::set<std::string> acked;
  {
    FeeddProcess feedd(scratch.path(), args("m1"));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    server->stop();
    Posters posters(feedd.port(), 2, "s");
    posters.wait_answered(10);
    posters.join();
    acked = posters.acked();
    // Ends (FeeddProcess fails the test after 20 s), the posts left in the journal.
    EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  }
  server->start();
  FeeddProcess feedd(scratch.path(), args("m1"));
  ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
  EXPECT_EQ(runs(feedd.port()).size(), 2u);
  EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  expect_once("m1", acked);
}

TEST_F(PgFeedd, StartsWhilePostgresIsDownAnswerPostsAndStoreThemWhenItIsBack) {
  // Once with PostgreSQL there: the server notes how far this machine's posts are stored.
  {
    FeeddProcess feedd(scratch.path(), args("m1"));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  }
  server->stop();
  std::set<std::string> acked;
  // Two starts while it is away: the second replays what the first journaled and could not
  // store, and answers more posts.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    FeeddProcess feedd(scratch.path(), args("m1"));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    EXPECT_NE(feedd.stderr_text().find("is unreachable at the start"), std::string::npos)
        << feedd.stderr_text();
    Posters posters(feedd.port(), 2, fmt::format("d{}", round));
    posters.wait_answered(10);
    posters.join();
    const auto a = posters.acked();
    acked.insert(a.begin(), a.end());
    if (round == 1) {
      server->start();
      const auto listed = runs(feedd.port());
      EXPECT_EQ(listed.size(), 2u) << listed;
      const auto err = feedd.stderr_text();
      EXPECT_NE(err.find("not stored yet"), std::string::npos) << err;  // the replay waited
      EXPECT_EQ(count_occurrences(err, "is back after"), 1u) << err;
    }
    EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  }
  expect_once("m1", acked);
}

TEST_F(PgFeedd, StartsThatStillFail) {
  // A layout of a newer version, a role PostgreSQL does not know: refused at once, with
  // PostgreSQL's reason. A first start while it is away: refused, as new posts could not
  // be numbered after the ones stored before.
  {
    FeeddProcess feedd(scratch.path(), args("m1"));
    ASSERT_TRUE(feedd.running()) << feedd.stderr_text();
    EXPECT_EQ(feedd.stop(SIGTERM), 0) << feedd.stderr_text();
  }
  pg::Connection(server->conninfo() + " dbname=" + db).exec("UPDATE feedd_schema SET version = 99");
  struct Case {
    std::string name;
    std::vector<std::string> args;
    bool stop_server;
    std::string says;
  };
  auto role = args("m1");
  role[3] = server->conninfo() + " dbname=" + db + " user=nosuchrole";
  const std::vector<Case> cases = {
      {"newer layout", args("m1"), false, "version 99"},
      {"unknown role", role, false, "refused the connection"},
      {"first start while away", args("m2", "fresh"), true, "start veltra-feedd once while"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.stop_server) server->stop();
    FeeddProcess feedd(scratch.path(), c.args);
    EXPECT_FALSE(feedd.running());
    EXPECT_EQ(feedd.exit_code(), 1);
    EXPECT_NE(feedd.stderr_text().find(c.says), std::string::npos) << feedd.stderr_text();
  }
  server->start();
}

TEST_F(PgFeedd, TwoMachinesWithTheSameIdsIntoOneDatabase) {
  // Each machine has its own journal and results database; both runs are algorithm 1,
  // backtests 1 and 2.
  FeeddProcess m1(scratch.path(), args("m1", "one"));
  FeeddProcess m2(scratch.path(), args("m2", "two"));
  ASSERT_TRUE(m1.running()) << m1.stderr_text();
  ASSERT_TRUE(m2.running()) << m2.stderr_text();
  std::set<std::string> acked1, acked2;
  {
    Posters p1(m1.port(), 2, "a");
    Posters p2(m2.port(), 2, "b");
    p1.wait_answered(30);
    p2.wait_answered(30);
    p1.join();
    p2.join();
    acked1 = p1.acked();
    acked2 = p2.acked();
  }
  for (auto* m : {&m1, &m2}) {
    std::map<std::string, std::set<long long>> by_source;
    for (const auto& r : runs(m->port())) {
      by_source[r["source"].get<std::string>()].insert(r["backtest_id"].get<long long>());
    }
    // Either machine lists both machines' runs with their sources.
    EXPECT_EQ(by_source,
              (std::map<std::string, std::set<long long>>{{"m1", {1, 2}}, {"m2", {1, 2}}}));
  }
  EXPECT_EQ(m1.stop(SIGTERM), 0) << m1.stderr_text();
  EXPECT_EQ(m2.stop(SIGTERM), 0) << m2.stderr_text();
  expect_once("m1", acked1);
  expect_once("m2", acked2);
}

}  // namespace
}  // namespace feedd_test
