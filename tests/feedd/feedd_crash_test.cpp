// kill -9 of veltra-feedd while four clients post, again and again on one database: every
// post answered 200 is stored after the restart, none twice (also the one a kill left
// without an answer, which its client sends again after the restart), a torn journal tail
// is cut, and the database stays sound. In some rounds another program holds the database while
// the posts come, so that answered posts are only in the journal when the kill comes. The same
// with 16 runs posting at once into the layout of one file per run.

#include <SQLiteCpp/Database.h>
#include <SQLiteCpp/Statement.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <thread>

#include "feedd/journal.hpp"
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
  std::array<std::pair<std::string, int>, 4> unanswered;  // per client: marker and number
  std::array<int, 4> posts{};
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
          // A post the kill left without an answer goes again first, with its identity,
          // as the plug-in's poster retries it: stored once whether or not it was before.
          auto& [marker, number] = unanswered[c];
          if (marker.empty()) {
            marker =
                "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(n);
            number = ++posts[c];
          }
          const httplib::Headers id = {{"Veltra-Post-Id", "crash-client-" + std::to_string(c) +
                                                              ":" + std::to_string(number)}};
          const auto res = cli.Post("/api/v1/feedgroup", id, marked_post(marker),
                                    "application/x-www-form-urlencoded");
          if (!res) break;  // killed
          if (res->status == 200) {
            std::lock_guard lock(acked_mutex);
            acked.insert(marker);
            ++answered;
            marker.clear();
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

// A post of client c's run whose records carry the marker: 40 positions and one log line;
// with `neighbour`, the log line belongs to the next client's run (a post of two runs).
std::string run_post(int c, const std::string& marker, bool neighbour) {
  const auto run = [](int k) { return V{std::string("run") + std::to_string(k % 16)}; };
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < 40; ++i) {
    auto r = sample_record("position_feeds", i % 3, run(c));
    r[3] = marker;  // order_book_id
    positions.push_back(std::move(r));
  }
  const std::vector<V> log = {V{std::int64_t{7}}, run(neighbour ? c + 1 : c),
                              V{std::string("None")}, V{marker}, V{std::int64_t{0}}};
  return form({{"position_feeds", json_records(positions)}, {"log_feeds", json_records({log})}});
}

// The start named the cut of a torn tail of 25 bytes or more.
bool cut_torn_tail(const std::string& err) {
  for (auto at = err.find(": cut "); at != std::string::npos; at = err.find(": cut ", at + 1)) {
    std::istringstream in(err.substr(at + 6));
    long bytes = 0;
    std::string word;
    if (in >> bytes >> word && word == "bytes" && bytes >= 25) return true;
  }
  return false;
}

TEST(FeeddCrash, KillWhileSixteenRunsPostIntoTheirFilesLosesNothingAndStoresNothingTwice) {
  // The layout of one file per run: 16 clients post for 16 runs (some posts hold records of
  // two runs); in one round a program holds one run's file, so that a group commits in the
  // other files and waits for that one when the kill comes.
  ScratchDir dir;
  const auto db = dir.path() / "feeds";
  std::mutex acked_mutex;
  std::set<std::string> acked;
  constexpr int rounds = 3, clients_n = 16;
  std::array<std::pair<std::string, int>, clients_n> unanswered;
  std::array<int, clients_n> posts{};
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
    if (round == 2) args.emplace_back("--fsync");
    FeeddProcess server(dir.path(), args);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    if (round > 0) {
      // The 25 bytes appended, or more: the kill may also have torn the entry being written.
      EXPECT_TRUE(cut_torn_tail(server.stderr_text())) << server.stderr_text();
    }
    std::optional<SQLite::Database> holder;
    if (round == 1) {
      holder.emplace((db / "runs" / "run-1.sqlite").string(), SQLite::OPEN_READWRITE);
      holder->exec("BEGIN IMMEDIATE");
    }
    std::atomic<int> answered{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < clients_n; ++c) {
      clients.emplace_back([&, c] {
        httplib::Client cli("127.0.0.1", server.port());
        cli.set_keep_alive(true);
        for (int n = 0; !stop; ++n) {
          auto& [marker, number] = unanswered[c];
          if (marker.empty()) {
            marker =
                "r" + std::to_string(round) + "c" + std::to_string(c) + "n" + std::to_string(n);
            number = ++posts[c];
          }
          // Every third post has no identity: the files' own journal positions, not the
          // identities, keep the replay from storing it twice. Unanswered, it is not sent
          // again (it may be stored once, or not at all).
          const bool with_id = number % 3 != 0;
          httplib::Headers id;
          if (with_id) {
            id = {{"Veltra-Post-Id",
                   "run-client-" + std::to_string(c) + ":" + std::to_string(number)}};
          }
          const auto res = cli.Post("/api/v1/feedgroup", id, run_post(c, marker, number % 5 == 0),
                                    "application/x-www-form-urlencoded");
          if (!res) {  // killed
            if (!with_id) marker.clear();
            break;
          }
          if (res->status == 200) {
            std::lock_guard lock(acked_mutex);
            acked.insert(marker);
            ++answered;
            marker.clear();
          }
        }
      });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (answered < 200 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    stop = true;
    for (auto& t : clients) t.join();
    if (holder) holder->exec("ROLLBACK");
    holder.reset();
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
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();

  std::map<std::string, int> logs, positions;
  int run_files = 0;
  for (const auto& e : std::filesystem::directory_iterator(db / "runs")) {
    if (e.path().extension() != ".sqlite") continue;
    ++run_files;
    SCOPED_TRACE(e.path().string());
    SQLite::Database d(e.path().string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("PRAGMA integrity_check").getString(), "ok");
    SQLite::Statement l(d, "SELECT text, count(*) FROM log_feeds GROUP BY 1");
    while (l.executeStep()) logs[l.getColumn(0).getString()] += l.getColumn(1).getInt();
    SQLite::Statement p(d, "SELECT order_book_id, count(*) FROM position_feeds GROUP BY 1");
    while (p.executeStep()) positions[p.getColumn(0).getString()] += p.getColumn(1).getInt();
    // One run per file, and its summary agrees with its rows.
    EXPECT_EQ(d.execAndGet("SELECT count(DISTINCT backtest_id) FROM position_feeds").getInt(), 1);
    EXPECT_EQ(
        d.execAndGet("SELECT coalesce(sum(records), 0) FROM runs WHERE kind = 'position_feeds'")
            .getInt64(),
        d.execAndGet("SELECT count(*) FROM position_feeds").getInt64());
  }
  EXPECT_EQ(run_files, clients_n);
  EXPECT_GE(acked.size(), 200u * rounds);
  for (const auto& m : acked)
    ASSERT_EQ(logs.count(m), 1u) << "answered post " << m << " is missing";
  for (const auto& [m, n] : logs) {
    EXPECT_EQ(n, 1) << m << " stored twice";
    EXPECT_EQ(positions[m], 40) << m;
  }
  EXPECT_EQ(positions.size(), logs.size());
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Every file of the journal (segments, damaged spans) with its bytes.
std::map<std::string, std::string> journal_snapshot(const std::filesystem::path& db) {
  std::map<std::string, std::string> out;
  const auto prefix = db.filename().string() + "-ingest.";
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path())) {
    const auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) out[name] = read_bytes(e.path());
  }
  return out;
}

// The offsets of the entries of a segment, read from their headers.
std::vector<std::size_t> entry_offsets(const std::string& segment) {
  std::vector<std::size_t> out;
  for (std::size_t pos = 0; pos + veltra_feedd::journal_header_bytes <= segment.size();) {
    std::uint32_t len = 0;
    std::memcpy(&len, segment.data() + pos + 4, 4);
    out.push_back(pos);
    pos += veltra_feedd::journal_header_bytes + len;
  }
  return out;
}

// Posts `n` marked posts, answered from the journal only while another program holds the
// database, then kills the server: the journal holds them all, the database none.
void journal_only(const std::filesystem::path& dir, const std::filesystem::path& db, int n) {
  FeeddProcess server(dir, {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  for (int i = 1; i <= n; ++i) {
    ASSERT_EQ(post(server.port(), marked_post("m" + std::to_string(i))).status, 200);
  }
  EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
  holder.exec("ROLLBACK");
}

std::set<std::string> stored_markers(const std::filesystem::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  std::set<std::string> out;
  SQLite::Statement q(d, "SELECT text FROM log_feeds");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

TEST(FeeddCrash, ASecondServerOnTheSameDatabaseIsRefusedNamingTheFirst) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess first(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(first.running()) << first.stderr_text();
  ASSERT_EQ(post(first.port(), marked_post("first")).status, 200);
  {
    FeeddProcess second(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
    EXPECT_FALSE(second.running());
    EXPECT_EQ(second.exit_code(), 1);
    const auto err = second.stderr_text();
    EXPECT_NE(err.find("served by another veltra-feedd (process " + std::to_string(first.pid())),
              std::string::npos)
        << err;
  }
  // The first one goes on, its journal untouched by the second.
  ASSERT_EQ(post(first.port(), marked_post("after")).status, 200);
  EXPECT_EQ(first.stop(SIGTERM), 0);
  EXPECT_EQ(stored_markers(db), (std::set<std::string>{"first", "after"}));
  FeeddProcess next(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  EXPECT_TRUE(next.running()) << next.stderr_text();
}

// SIGTERM while another program holds the database for good: the server ends at once, the
// answered posts stay in the journal and the next start stores them. With a backlog of one
// post, the next post waits for room when the signal comes: it is refused, not answered.
TEST(FeeddCrash, AStopWhileTheDatabaseIsHeldLeavesThePostsForTheNextStart) {
  struct Case {
    const char* name;
    std::vector<std::string> extra;
    int answered;      // posts answered before the signal
    bool one_waiting;  // one more post waits for room in the backlog
  };
  const std::vector<Case> cases = {
      {"room in the backlog", {}, 5, false},
      {"a full backlog", {"--max-backlog", "1"}, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto db = dir.path() / "feeds.sqlite";
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    std::optional<SQLite::Database> holder;
    std::optional<std::thread> waiting;
    Reply waited;
    {
      FeeddProcess server(dir.path(), args);
      ASSERT_TRUE(server.running()) << server.stderr_text();
      holder.emplace(db.string(), SQLite::OPEN_READWRITE);
      holder->exec("BEGIN IMMEDIATE");
      for (int i = 1; i <= c.answered; ++i) {
        ASSERT_EQ(post(server.port(), marked_post("m" + std::to_string(i))).status, 200);
      }
      if (c.one_waiting) {
        waiting.emplace([&] { waited = post(server.port(), marked_post("waiting")); });
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let it reach the wait
      }
      EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
      EXPECT_NE(server.stderr_text().find("they stay in the journal"), std::string::npos)
          << server.stderr_text();
    }
    if (waiting) {
      waiting->join();
      EXPECT_NE(waited.status, 200) << "a post not journaled was answered";
    }
    EXPECT_FALSE(journal_files(db).empty());
    holder->exec("ROLLBACK");
    holder.reset();
    FeeddProcess again(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
    ASSERT_TRUE(again.running()) << again.stderr_text();
    EXPECT_NE(again.stderr_text().find(fmt::format("stored {} posts", c.answered)),
              std::string::npos)
        << again.stderr_text();
    std::set<std::string> want;
    for (int i = 1; i <= c.answered; ++i) want.insert("m" + std::to_string(i));
    EXPECT_EQ(again.stop(SIGTERM), 0);
    EXPECT_EQ(stored_markers(db), want);
  }
}

// Posts that wait for room in a full backlog wait off the I/O threads: the server goes on
// answering meanwhile, and once the database is free every waiting post is answered and
// stored once.
TEST(FeeddCrash, PostsWaitingForRoomLeaveTheServerAnswering) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  FeeddProcess server(dir.path(),
                      {"--listen", "127.0.0.1:0", "--db", db.string(), "--max-backlog", "1"});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
  holder.exec("BEGIN IMMEDIATE");
  ASSERT_EQ(post(server.port(), marked_post("first")).status, 200);
  std::vector<Reply> replies(3);
  std::vector<std::thread> waiting;
  for (std::size_t i = 0; i < replies.size(); ++i) {
    waiting.emplace_back(
        [&, i] { replies[i] = post(server.port(), marked_post("w" + std::to_string(i))); });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // let them reach the wait
  for (int i = 0; i < 3; ++i) {
    const auto health = get(server.port(), "/healthz");
    EXPECT_EQ(health.status, 200) << health.error;
  }
  holder.exec("ROLLBACK");
  for (auto& t : waiting) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.error << r.body;
  EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
  EXPECT_EQ(stored_markers(db), (std::set<std::string>{"first", "w0", "w1", "w2"}));
}

TEST(FeeddCrash, ADamagedEntryLosesOnlyItselfAndIsSetAside) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  journal_only(dir.path(), db, 20);
  const auto files = journal_files(db);
  ASSERT_EQ(files.size(), 1u);
  auto bytes = read_bytes(files[0]);
  const auto at = entry_offsets(bytes);
  ASSERT_EQ(at.size(), 20u);
  bytes[at[9] + 300] ^= 0x04;  // a bit of post 10
  write_bytes(files[0], bytes);

  FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
  ASSERT_TRUE(server.running()) << server.stderr_text();
  const auto err = server.stderr_text();
  EXPECT_NE(err.find("1 answered posts were damaged on the disk and are not stored"),
            std::string::npos)
      << err;
  EXPECT_EQ(server.stop(SIGTERM), 0);
  std::set<std::string> want;
  for (int i = 1; i <= 20; ++i)
    if (i != 10) want.insert("m" + std::to_string(i));
  EXPECT_EQ(stored_markers(db), want);
  const auto aside = files[0].string() + "-damaged-" + std::to_string(at[9]);
  ASSERT_TRUE(std::filesystem::exists(aside)) << err;
  EXPECT_EQ(read_bytes(aside), bytes.substr(at[9], at[10] - at[9]));
}

// An entry whose checksum holds but whose post no longer passes the check (a journal of
// another version, say): the start fails, naming the entry, and changes nothing.
TEST(FeeddCrash, AStartThatFailsLeavesTheJournalAsItWas) {
  ScratchDir dir;
  const auto db = dir.path() / "feeds.sqlite";
  journal_only(dir.path(), db, 6);
  const auto files = journal_files(db);
  ASSERT_EQ(files.size(), 1u);
  auto bytes = read_bytes(files[0]);
  const auto at = entry_offsets(bytes);
  ASSERT_EQ(at.size(), 6u);
  // Post 4's first position record gets a field too many, and its checksum is made right.
  const auto h = veltra_feedd::journal_header_bytes;
  std::uint32_t len = 0;
  std::memcpy(&len, bytes.data() + at[3] + 4, 4);
  const auto rec = bytes.find("[[", at[3] + h);
  ASSERT_LT(rec, at[4]);
  bytes[rec + 1] = ' ';  // "[[" -> "[ ": an array of a number, no record
  std::uint32_t crc = veltra_feedd::crc32c(0xffffffffu, bytes.data() + at[3] + 4, 12);
  crc = veltra_feedd::crc32c(crc, bytes.data() + at[3] + h, len) ^ 0xffffffffu;
  std::memcpy(bytes.data() + at[3] + 16, &crc, 4);
  bytes += std::string("VFJ1\x01\x02", 6);  // and a torn end, which a start would cut
  write_bytes(files[0], bytes);
  const auto before = journal_snapshot(db);

  for (int attempt = 0; attempt < 2; ++attempt) {
    FeeddProcess server(dir.path(), {"--listen", "127.0.0.1:0", "--db", db.string()});
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_code(), 1);
    const auto err = server.stderr_text();
    EXPECT_NE(err.find("entry 4"), std::string::npos) << err;
    EXPECT_NE(err.find("the journal is left as it was"), std::string::npos) << err;
    EXPECT_EQ(journal_snapshot(db), before);
  }
  // The posts before it wait in the journal too, for a server that can read it.
  EXPECT_TRUE(stored_markers(db).empty());
}

}  // namespace
}  // namespace feedd_test
