// kill -9 of veltra-feedd while four clients post, again and again on one database: every
// post answered 200 is stored after the restart, none twice, a torn journal tail is cut,
// and the database stays sound. In some rounds another program holds the database while
// the posts come, so that answered posts are only in the journal when the kill comes.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

// A post whose records all carry its marker: 40 positions and one log line.
std::string marked_post(const std::string& marker) {
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < 40; ++i) {
    auto r = sample_record("position_feeds", i % 3, V{std::string("crash")});
    r[3] = marker;  // order_book_id
    positions.push_back(std::move(r));
  }
  const std::vector<V> log = {V{std::int64_t{1}}, V{std::string("crash")}, V{std::string("None")},
                              V{marker}, V{std::int64_t{0}}};
  return form({{"position_feeds", json_records(positions)}, {"log_feeds", json_records({log})}});
}

// The journal's segments "<db>-ingest.<20 digits>", oldest first (not its lock file).
std::vector<std::filesystem::path> journal_files(const std::filesystem::path& db) {
  std::vector<std::filesystem::path> out;
  const auto prefix = db.filename().string() + "-ingest.";
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path())) {
    const auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && name.size() == prefix.size() + 20 &&
        name.find_first_not_of("0123456789", prefix.size()) == std::string::npos) {
      out.push_back(e.path());
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(FeeddCrash, KillDuringPostsLosesNoAnsweredPostAndStoresNoneTwice) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  std::mutex acked_mutex;
  std::set<std::string> acked;
  constexpr int rounds = 5;
  bool cut_seen = false;
  bool held_before = false;
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
    if (round == 3) args.emplace_back("--fsync");  // the same rules with a sync per group
    FeeddProcess server(dir.path(), args);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    const auto err = server.stderr_text();
    if (round > 0) {
      // The tail torn in the previous round is cut off and named.
      EXPECT_NE(err.find("cut 25 bytes"), std::string::npos) << err;
      cut_seen = cut_seen || err.find("cut 25 bytes") != std::string::npos;
    }
    if (held_before) {
      EXPECT_NE(err.find("answered but not yet in the database"), std::string::npos) << err;
    }
    const bool hold = round % 2 == 1;
    std::optional<SQLite::Database> holder;
    if (hold) {
      holder.emplace(db.string(), SQLite::OPEN_READWRITE);
      holder->exec("BEGIN IMMEDIATE");
    }
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < 4; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_keep_alive(true);
        for (int n = 0; !stop; ++n) {
          const auto marker =
              "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(n);
          const auto res = cli.Post("/api/v1/feedgroup", marked_post(marker),
                                    "application/x-www-form-urlencoded");
          if (!res) break;  // killed
          if (res->status == 200) {
            std::lock_guard lock(acked_mutex);
            acked.insert(marker);
            ++answered;
          }
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 40 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    if (holder) holder->exec("ROLLBACK");
    holder.reset();
    held_before = hold;
    // What a kill in the middle of a write leaves: a header and the start of an entry.
    const auto files = journal_files(db);
    ASSERT_FALSE(files.empty());
    std::ofstream(files.back(), std::ios::binary | std::ios::app)
        .write(
            "VFJ1\x00\x10\x00\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c"
            "\x0d\x0e\x0f\x10\x11",
            25);
  }
  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  EXPECT_TRUE(cut_seen);
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();

  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
  std::map<std::string, int> logs, positions;
  SQLite::Statement l(d, "SELECT text, count(*) FROM log_feeds GROUP BY 1");
  while (l.executeStep()) logs[l.getColumn(0).getString()] = l.getColumn(1).getInt();
  SQLite::Statement p(d, "SELECT order_book_id, count(*) FROM position_feeds GROUP BY 1");
  while (p.executeStep()) positions[p.getColumn(0).getString()] = p.getColumn(1).getInt();
  EXPECT_GE(acked.size(), 40u * rounds);
  for (const auto& m : acked)
    ASSERT_EQ(logs.count(m), 1u) << "answered post " << m << " is missing";
  // A post stored but not answered (cut off by the kill) is allowed, once and whole.
  for (const auto& [m, n] : logs) {
    EXPECT_EQ(n, 1) << m << " stored twice";
    EXPECT_EQ(positions[m], 40) << m;
  }
  EXPECT_EQ(positions.size(), logs.size());
  // The runs summary agrees with the rows.
  EXPECT_EQ(d.execAndGet("SELECT sum(records) FROM runs WHERE kind = 'position_feeds'").getInt64(),
            d.execAndGet("SELECT count(*) FROM position_feeds").getInt64());
}

}  // namespace
}  // namespace feedd_test
