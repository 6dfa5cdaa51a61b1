// SIGTERM while posts stream in: every post that was answered 200 is in the database,
// every stored post is whole, and the server closes its database before it exits.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <map>
#include <thread>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

constexpr int positions_per_post = 20;

std::string stream_post(int stream, int n) {
  const auto marker = "s" + std::to_string(stream) + "-" + std::to_string(n);
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < positions_per_post; ++i) {
    auto r = sample_record("position_feeds", i % 3, V{std::string("sd")});
    r[3] = marker;  // order_book_id
    positions.push_back(std::move(r));
  }
  const std::vector<V> log = {V{std::int64_t{1}}, V{std::string("sd")}, V{std::string("None")},
                              V{marker}, V{std::int64_t{0}}};
  return form({{"position_feeds", json_records(positions)}, {"log_feeds", json_records({log})}});
}

TEST(FeeddShutdown, SigtermDuringAStreamOfPostsLosesNoAcknowledgedPost) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();

  // Two streams: one keeps its connection, one opens a new connection per post.
  constexpr int streams = 2;
  std::array<std::vector<std::string>, streams> acked;
  std::atomic<int> acked_total{0};
  std::array<std::string, streams> unexpected;
  std::vector<std::thread> threads;
  for (int s = 0; s < streams; ++s) {
    threads.emplace_back([&, s] {
      httplib::Client cli("127.0.0.1", server.port());
      cli.set_keep_alive(s == 0);
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      for (int n = 0; n < 20000 && std::chrono::steady_clock::now() < deadline; ++n) {
        const auto res =
            cli.Post("/api/v1/feedgroup", stream_post(s, n), "application/x-www-form-urlencoded");
        if (!res) break;  // the server has gone
        if (res->status != 200) {
          unexpected[s] = std::to_string(res->status) + " " + res->body;
          break;
        }
        acked[s].push_back("s" + std::to_string(s) + "-" + std::to_string(n));
        ++acked_total;
      }
    });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (acked_total < 100 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_GE(acked_total.load(), 100);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
  for (auto& t : threads) t.join();
  for (const auto& u : unexpected) EXPECT_EQ(u, "");

  // A clean close checkpoints the write-ahead log and removes it.
  EXPECT_FALSE(std::filesystem::exists(db.string() + "-wal"));

  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  std::map<std::string, int> positions;
  SQLite::Statement q(d, "SELECT order_book_id, count(*) FROM position_feeds GROUP BY 1");
  while (q.executeStep()) positions[q.getColumn(0).getString()] = q.getColumn(1).getInt();
  std::map<std::string, int> logs;
  SQLite::Statement l(d, "SELECT text, count(*) FROM log_feeds GROUP BY 1");
  while (l.executeStep()) logs[l.getColumn(0).getString()] = l.getColumn(1).getInt();

  for (const auto& stream : acked) {
    for (const auto& marker : stream) {
      ASSERT_EQ(logs.count(marker), 1u) << "acknowledged post " << marker << " is missing";
    }
  }
  // Stored posts are whole; a post stored but not answered (cut off by the stop) is allowed.
  for (const auto& [marker, n] : logs) {
    EXPECT_EQ(positions[marker], positions_per_post * n) << marker;
  }
  EXPECT_EQ(positions.size(), logs.size());
}

}  // namespace
}  // namespace feedd_test
