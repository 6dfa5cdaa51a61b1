// The store of one file per run, beyond what every store does (store_conformance_test.cpp):
// a group that only some files stored is stored once in every file by the replay, a post
// of several runs is split into their files, the open files stay within their cap, the
// records of one backtest id in several files page with ids of their own, which --db
// paths select this layout, a single file of an earlier version served as it is, and the
// positions of a day found through the spans of a run file as the single file finds them.

#include <gtest/gtest.h>

#include <SQLiteCpp/SQLiteCpp.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include "feedd/ingest.hpp"
#include "feedd/kinds.hpp"
#include "feedd/run_files_store.hpp"
#include "tests/feedd/feedd_process.hpp"

namespace feedd_test {
namespace {

namespace vf = veltra_feedd;
using nlohmann::json;

// One risk record and one log line of the run (algorithm 7), marked by the day.
std::string day_of(const json& bt, int day, const json& log_bt = nullptr) {
  const auto dt = fmt::format("2024-01-{:02} 15:00:00", day + 1);
  json risk = {{7, bt, dt, 0.01, 0.9, day, 1.5, 0.2, 0.15, 0.1, 0.05, 0.09}};
  json logs = {{7, log_bt.is_null() ? bt : log_bt, dt, fmt::format("day {}", day), 0}};
  return form({{"risk_feeds", risk.dump()}, {"log_feeds", logs.dump()}});
}

vf::Post post_of(const std::string& body) {
  return vf::parse_post(body, "application/x-www-form-urlencoded");
}

// The records of a kind per backtest id, as the runs list counts them.
std::map<std::string, std::int64_t> counts(vf::FeedStore& store, const char* kind) {
  std::map<std::string, std::int64_t> out;
  const auto doc = json::parse(store.runs_json());
  for (const auto& r : doc["runs"]) {
    out[r["backtest_id"].is_string() ? r["backtest_id"].get<std::string>()
                                     : r["backtest_id"].dump()] = r["counts"][kind];
  }
  return out;
}

TEST(RunFilesStore, AGroupStoredInSomeFilesBeforeAKillIsStoredOnceInEveryFile) {
  // Run "a"'s file commits the second group, run "b"'s file is held by another program:
  // the store ends (as by a kill) before the catalog records the group. The replay of
  // the group from the journal stores "b"'s posts and skips "a"'s, though the posts have
  // no identity.
  ScratchDir dir;
  const auto folder = dir.path() / "feeds";
  std::vector<vf::Post> first, second;
  for (const auto* bt : {"a", "b"}) {
    first.push_back(post_of(day_of(bt, 1)));
    second.push_back(post_of(day_of(bt, 2)));
  }
  const auto at = vf::utc_now_text();
  const auto group = [&](const std::vector<vf::Post>& posts, std::uint64_t seq) {
    std::vector<vf::StoredPost> g;
    for (std::size_t k = 0; k < posts.size(); ++k) g.push_back({&posts[k], at, nullptr, seq + k});
    return g;
  };
  {
    vf::RunFilesStore store(folder, {});
    store.insert_group(group(first, 1), 2);
    SQLite::Database holder((folder / "runs" / "run-2.sqlite").string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    EXPECT_THROW(store.insert_group(group(second, 3), 4), vf::StoreError);
    EXPECT_EQ(store.applied_seq(), 2u);
    holder.exec("ROLLBACK");
  }
  vf::RunFilesStore store(folder, {});
  ASSERT_EQ(store.applied_seq(), 2u);
  EXPECT_EQ(store.insert_group(group(second, 3), 4), 0u);
  EXPECT_EQ(store.applied_seq(), 4u);
  EXPECT_EQ(counts(store, "risk_feeds"), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 2}}));
  // The same entries once more (a second replay) store nothing.
  store.insert_group(group(second, 3), 4);
  EXPECT_EQ(counts(store, "log_feeds"), (std::map<std::string, std::int64_t>{{"a", 2}, {"b", 2}}));
}

TEST(RunFilesStore, APostOfSeveralRunsIsSplitIntoTheirFiles) {
  // The risk record is run "a"'s, the log line run 5's (an integer id): each file holds its
  // run's records only, and the post's identity counts it as repeated when sent again.
  ScratchDir dir;
  const auto folder = dir.path() / "feeds";
  const auto post = post_of(day_of("a", 1, 5));
  const vf::PostId id{"client", 1};
  const auto at = vf::utc_now_text();
  vf::RunFilesStore store(folder, {});
  EXPECT_EQ(store.insert_group({{&post, at, &id}}, 1), 0u);
  EXPECT_EQ(store.insert_group({{&post, at, &id}}, 2), 1u);
  EXPECT_EQ(counts(store, "risk_feeds"), (std::map<std::string, std::int64_t>{{"a", 1}, {"5", 0}}));
  EXPECT_EQ(counts(store, "log_feeds"), (std::map<std::string, std::int64_t>{{"a", 0}, {"5", 1}}));
  for (const auto* file : {"run-1.sqlite", "run-2.sqlite"}) {
    SQLite::Database d((folder / "runs" / file).string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT count(DISTINCT backtest_id) FROM (SELECT backtest_id FROM "
                           "risk_feeds UNION ALL SELECT backtest_id FROM log_feeds)")
                  .getInt(),
              1)
        << file;
  }
}

TEST(RunFilesStore, OpenFilesStayWithinTheCapAndAClosedFileIsReopenedOnDemand) {
  ScratchDir dir;
  vf::RunFilesStoreOptions options;
  options.open_files = 3;
  vf::RunFilesStore store(dir.path() / "feeds", options);
  const auto at = vf::utc_now_text();
  std::uint64_t seq = 0;
  for (int day = 1; day <= 2; ++day) {
    std::vector<vf::Post> posts;
    for (int r = 0; r < 10; ++r) posts.push_back(post_of(day_of(fmt::format("r{}", r), day)));
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    store.insert_group(group, ++seq);
    EXPECT_LE(store.open_file_count(), 3u);
  }
  const auto c = counts(store, "risk_feeds");
  ASSERT_EQ(c.size(), 10u);
  for (const auto& [bt, n] : c) EXPECT_EQ(n, 2) << bt;
  EXPECT_LE(store.open_file_count(), 3u);
  const auto risk = *vf::find_kind("risk_feeds");
  EXPECT_EQ(json::parse(store.records_json("r0", risk, 0, 10))["records"].size(), 2u);
}

TEST(RunFilesStore, OpenFilesNeverExceedTheCapWhileWritersAndQueriesUseThem) {
  // Eight writers and a reader want more files at once than the cap of two: they wait for
  // a free file instead of opening more, and every run is still written and read.
  ScratchDir dir;
  vf::RunFilesStoreOptions options;
  options.open_files = 2;
  options.writers = 8;
  vf::RunFilesStore store(dir.path() / "feeds", options);
  constexpr int runs = 12, days = 4;
  std::atomic<bool> done{false};
  std::atomic<std::size_t> most{0};
  const auto note = [&] {
    const auto n = store.open_file_count();
    auto m = most.load();
    while (n > m && !most.compare_exchange_weak(m, n)) {
    }
  };
  const auto risk = *vf::find_kind("risk_feeds");
  std::thread reader([&] {
    for (int k = 0; !done; ++k) {
      store.records_json(fmt::format("r{}", k % runs), risk, 0, 10);
      note();
      if (k % 5 == 0) store.runs_json();
      note();
    }
  });
  const auto at = vf::utc_now_text();
  for (int day = 1; day <= days; ++day) {
    std::vector<vf::Post> posts;
    for (int r = 0; r < runs; ++r) posts.push_back(post_of(day_of(fmt::format("r{}", r), day)));
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    store.insert_group(group, static_cast<std::uint64_t>(day));
    note();
  }
  done = true;
  reader.join();
  EXPECT_LE(most.load(), 2u);
  const auto c = counts(store, "risk_feeds");
  ASSERT_EQ(c.size(), static_cast<std::size_t>(runs));
  for (const auto& [bt, n] : c) EXPECT_EQ(n, days) << bt;
  for (int r = 0; r < runs; ++r) {
    EXPECT_EQ(json::parse(store.records_json(fmt::format("r{}", r), risk, 0, 10))["records"].size(),
              static_cast<std::size_t>(days));
  }
  EXPECT_LE(store.open_file_count(), 2u);
}

TEST(RunFilesStore, IdleFilesAreClosedAtTheNextOpenAndReopenedOnDemand) {
  ScratchDir dir;
  vf::RunFilesStoreOptions options;
  options.idle_close = std::chrono::milliseconds(50);
  vf::RunFilesStore store(dir.path() / "feeds", options);
  const auto at = vf::utc_now_text();
  const auto store_day = [&](const std::vector<std::string>& runs, int day) {
    std::vector<vf::Post> posts;
    for (const auto& r : runs) posts.push_back(post_of(day_of(r, day)));
    std::vector<vf::StoredPost> group;
    for (const auto& p : posts) group.push_back({&p, at});
    store.insert_group(group, static_cast<std::uint64_t>(day));
  };
  store_day({"r0", "r1", "r2", "r3", "r4"}, 1);
  // Every file was last used before the pause: the next open closes them all.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  store_day({"r5"}, 2);
  EXPECT_EQ(store.open_file_count(), 1u);  // r5's
  const auto risk = *vf::find_kind("risk_feeds");
  EXPECT_EQ(json::parse(store.records_json("r0", risk, 0, 10))["records"].size(), 1u);
  store_day({"r0"}, 3);
  EXPECT_EQ(json::parse(store.records_json("r0", risk, 0, 10))["records"].size(), 2u);
}

TEST(RunFilesStore, TheRecordsOfABacktestIdInSeveralFilesPageByIdsOfTheirOwn) {
  // Backtest "b" of algorithms 7 and 8: two files whose row ids both start at 1. A page
  // of one record at a time sees every record once, in the order of the ids.
  ScratchDir dir;
  vf::RunFilesStore store(dir.path() / "feeds", {});
  const auto at = vf::utc_now_text();
  std::vector<vf::Post> posts;
  for (int day = 1; day <= 3; ++day) {
    posts.push_back(post_of(day_of("b", day)));
    posts.push_back(post_of(form({{"risk_feeds", json::array({{8, "b", "2024-02-01 15:00:00", 0, 0,
                                                               day + 10, 0, 0, 0, 0, 0, 0}})
                                                     .dump()}})));
  }
  std::vector<vf::StoredPost> group;
  for (const auto& p : posts) group.push_back({&p, at});
  store.insert_group(group, 1);
  const auto risk = *vf::find_kind("risk_feeds");
  std::vector<int> sharpe;
  std::vector<std::int64_t> ids;
  std::int64_t after = 0;
  while (true) {
    const auto page = json::parse(store.records_json("b", risk, after, 1))["records"];
    if (page.empty()) break;
    ASSERT_EQ(page.size(), 1u);
    sharpe.push_back(static_cast<int>(page[0]["sharpe"].get<double>()));
    after = page[0]["id"];
    ASSERT_TRUE(ids.empty() || after > ids.back());
    ids.push_back(after);
    ASSERT_LE(ids.size(), 6u);
  }
  EXPECT_EQ(sharpe, (std::vector<int>{1, 2, 3, 11, 12, 13}));
  // The dashboard asks which run: the backtest id is shared.
  EXPECT_EQ(store.dashboard_run_status("b", {}), 409);
  EXPECT_EQ(store.dashboard_run_status("b", {{"algorithm_id", "8"}}), 200);
  EXPECT_EQ(store.dashboard_run_status("c", {}), 404);
}

TEST(RunFilesStore, DbPathsSelectTheLayout) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "folder.sqlite");
  { std::ofstream(dir.path() / "old"); }
  const struct {
    std::string path;
    bool run_files;
  } cases[] = {
      {"new", true},          {"new.d", true},   {"folder.sqlite", true}, {"new.sqlite", false},
      {"new.sqlite3", false}, {"new.db", false}, {"old", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vf::use_run_files(dir.path() / c.path), c.run_files) << c.path;
  }
}

TEST(RunFilesStore, AFolderOfOtherFilesIsRefusedNamingIt) {
  ScratchDir dir;
  std::filesystem::create_directory(dir.path() / "photos");
  { std::ofstream(dir.path() / "photos" / "cat.jpg"); }
  try {
    vf::RunFilesStore store(dir.path() / "photos", {});
    FAIL() << "opened";
  } catch (const vf::StoreError& e) {
    EXPECT_NE(std::string(e.what()).find("cat.jpg"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("catalog.sqlite"), std::string::npos) << e.what();
  }
}

// The process's current folder for a scope (veltra-feedd started meanwhile inherits it).
class CurrentFolder {
 public:
  explicit CurrentFolder(const std::filesystem::path& p) : _was(std::filesystem::current_path()) {
    std::filesystem::current_path(p);
  }
  ~CurrentFolder() {
    std::error_code ec;
    std::filesystem::current_path(_was, ec);
  }
  CurrentFolder(const CurrentFolder&) = delete;
  CurrentFolder& operator=(const CurrentFolder&) = delete;

 private:
  std::filesystem::path _was;
};

TEST(RunFilesStore, ASingleFileOfAnEarlierVersionIsServedAsItIs) {
  // A file written by the single-file store: found without --db (no folder feeds beside
  // it), named by --db, or an existing file of any name. The server lists its runs and
  // pages their records with the file's own row ids, and stores new posts in that file.
  struct Case {
    const char* name;
    const char* file;
    bool give_db;
  };
  for (const auto& c : {Case{"found without --db", "feeds.sqlite", false},
                        Case{"--db FILE.sqlite", "feeds.sqlite", true},
                        Case{"--db an existing file without extension", "old-feeds", true}}) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    const auto file = dir.path() / c.file;
    const auto risk = *vf::find_kind("risk_feeds");
    std::string before_runs, before_records;
    {
      vf::SqliteStore old(file.string());
      const auto at = vf::utc_now_text();
      std::uint64_t seq = 0;
      for (int day = 1; day <= 3; ++day) {
        for (const auto* bt : {"a", "b"}) {
          const auto p = post_of(day_of(bt, day));
          old.insert_group({{&p, at}}, ++seq);
        }
      }
      before_runs = old.runs_json();
      before_records = old.records_json("b", risk, 0, 100);
    }
    std::vector<std::string> args{"--listen", "127.0.0.1:0"};
    if (c.give_db) args.insert(args.end(), {"--db", file.string()});
    std::optional<FeeddProcess> server;
    {
      const CurrentFolder here(dir.path());
      server.emplace(dir.path(), args);
    }
    ASSERT_TRUE(server->running()) << server->stderr_text();
    const auto listed = [](const std::string& runs) {
      std::map<std::string, json> out;
      const auto doc = json::parse(runs);
      for (const auto& r : doc["runs"]) out[r["backtest_id"]] = r["counts"];
      return out;
    };
    EXPECT_EQ(listed(get(server->port(), "/api/v1/runs").body), listed(before_runs));
    EXPECT_EQ(json::parse(get(server->port(), "/api/v1/runs/b/risk_feeds?limit=100").body),
              json::parse(before_records));
    ASSERT_EQ(post(server->port(), day_of("a", 4)).status, 200);
    settle(server->port());
    EXPECT_EQ(count_rows(file, "risk_feeds"), 7);
    EXPECT_EQ(server->stop(), 0) << server->stderr_text();
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "feeds")) << "a folder was made";
  }
}

// A post of run (7, "r") with two positions of each of the days given, in that order; the
// quantities carry `mark` so that a day posted twice shows both posts.
vf::Post positions_post(const std::vector<int>& days, int mark) {
  json positions = json::array();
  for (const int d : days) {
    const auto dt = fmt::format("2024-01-{:02} 15:00:00", d + 2);
    for (int s = 0; s < 2; ++s) {
      json p = {7,    "r", dt,    fmt::format("X{}", s), "CS", 1000 * mark + 10 * d + s,
                10.0, 9.0, 1000.0};
      for (int k = 0; k < 15; ++k) p.push_back(nullptr);
      positions.push_back(p);
    }
  }
  return post_of(form({{"position_feeds", positions.dump()}}));
}

// The positions answers of run "r" (row ids left out: each layout numbers its rows): the
// last day, each day posted, a day without positions, and the CSV of one day.
std::vector<std::string> positions_answers(vf::FeedStore& store) {
  std::vector<vf::QueryParams> asked;
  asked.emplace_back();
  for (int d = 0; d < 5; ++d) asked.push_back({{"day", fmt::format("2024-01-{:02}", d + 2)}});
  asked.push_back({{"day", "2023-12-29"}});
  std::vector<std::string> out;
  for (const auto& params : asked) {
    const auto r = store.dashboard_run_view("r", "positions", params);
    auto j = json::parse(r.body);
    for (auto& rec : j["records"]) rec.erase("id");
    out.push_back(fmt::format("{} {}", r.status, j.dump()));
  }
  // The CSV of a day, each line without its first column (the row id).
  std::istringstream csv(
      store.dashboard_run_view("r", "positions", {{"day", "2024-01-03"}, {"format", "csv"}}).body);
  std::string line, lines;
  while (std::getline(csv, line)) lines += line.substr(line.find(',') + 1) + "\n";
  out.push_back(lines);
  return out;
}

// Posts (each a list of days) into both layouts, one group each.
void post_both(vf::FeedStore& file, vf::FeedStore& folder,
               const std::vector<std::vector<int>>& posts, int& mark, std::uint64_t& seq) {
  const auto at = vf::utc_now_text();
  for (const auto& days : posts) {
    const auto p = positions_post(days, ++mark);
    ++seq;
    file.insert_group({{&p, at}}, seq);
    folder.insert_group({{&p, at}}, seq);
  }
}

// A single file and a folder given the same first posts, the folder's store closed after
// them: the start of a run file that something else then changes.
struct BothLayouts {
  ScratchDir dir;
  const std::filesystem::path run_file = dir.path() / "feeds" / "runs" / "run-1.sqlite";
  vf::SqliteStore file{(dir.path() / "feeds.sqlite").string()};
  int mark = 0;
  std::uint64_t seq = 0;
  explicit BothLayouts(const std::vector<std::vector<int>>& first_posts) {
    vf::RunFilesStore folder(dir.path() / "feeds", {});
    post_both(file, folder, first_posts, mark, seq);
  }
};

TEST(RunFilesStore, ThePositionsOfADayAnswerAsTheSingleFileWhateverTheOrderOfTheDays) {
  // A run file finds a day's positions through the spans of row ids of its date-times;
  // days posted out of order, a day posted again later (a replay of posts without an
  // identity, a run posted twice) or split over posts widen the spans, never lose rows.
  struct Case {
    const char* name;
    std::vector<std::vector<int>> posts;  // the days of each post
  };
  const std::vector<Case> cases = {
      {"days in order", {{0}, {1}, {2}, {3}}},
      {"days out of order", {{2}, {0}, {3}, {1}}},
      {"a day posted again after later days", {{0}, {1}, {2}, {1}, {3}}},
      {"the whole run posted twice", {{0, 1}, {2, 3}, {0, 1}, {2, 3}}},
      {"a day split over posts, with others between", {{0, 1}, {1, 2}, {0}, {3, 1}}},
      {"the last day first", {{3}, {0}, {1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    vf::SqliteStore file((dir.path() / "feeds.sqlite").string());
    vf::RunFilesStore folder(dir.path() / "feeds", {});
    int mark = 0;
    std::uint64_t seq = 0;
    post_both(file, folder, c.posts, mark, seq);
    const auto want = positions_answers(file);
    EXPECT_EQ(positions_answers(folder), want);
    EXPECT_EQ(want[2].find("\"records\":[]"), std::string::npos) << want[2];  // day 1
  }
}

TEST(RunFilesStore, ARunFileOfAnEarlierServerIsReadAndKeptUpCorrectly) {
  // A run file that an earlier server wrote has the single file's index of the positions
  // of a day and no spans; one that an earlier server wrote into after this one has rows
  // beyond its spans. Either is read as the single file answers, before and after more
  // posts, and then keeps the spans instead of the index; so is one served as a single
  // file for a while.
  struct Case {
    const char* name;
    const char* make_earlier;  // SQL run on the run file, the server closed
  };
  const std::vector<Case> cases = {
      {"written by an earlier server",
       "DROP TABLE position_days; CREATE INDEX position_feeds_by_day ON position_feeds "
       "(backtest_id, algorithm_id, calendar_dt)"},
      {"written into by an earlier server",
       "DELETE FROM position_days WHERE calendar_dt = (SELECT max(calendar_dt) FROM "
       "position_days)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BothLayouts b({{0, 1}, {2}, {1}, {3}});
    {
      SQLite::Database d(b.run_file.string(), SQLite::OPEN_READWRITE);
      d.exec(c.make_earlier);
    }
    vf::RunFilesStore folder(b.dir.path() / "feeds", {});
    EXPECT_EQ(positions_answers(folder), positions_answers(b.file));
    post_both(b.file, folder, {{3, 4}, {2}}, b.mark, b.seq);
    EXPECT_EQ(positions_answers(folder), positions_answers(b.file));
    SQLite::Database d(b.run_file.string(), SQLite::OPEN_READONLY);
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM sqlite_master WHERE name = "
                           "'position_feeds_by_day'")
                  .getInt(),
              0);
    EXPECT_EQ(d.execAndGet("SELECT count(*) FROM position_days").getInt(), 5);
  }
  // A run file served as a single file (--db naming it) gets the index back and is read by
  // it, its spans left behind; the folder's store then brings them up to date.
  {
    BothLayouts b({{0, 1}, {2}});
    {
      vf::SqliteStore as_single(b.run_file.string());
      post_both(b.file, as_single, {{3, 1}, {4}}, b.mark, b.seq);
      EXPECT_EQ(positions_answers(as_single), positions_answers(b.file));
    }
    vf::RunFilesStore folder(b.dir.path() / "feeds", {});
    EXPECT_EQ(positions_answers(folder), positions_answers(b.file));
  }
  // The single file keeps its index.
  ScratchDir dir;
  vf::SqliteStore file((dir.path() / "feeds.sqlite").string());
  SQLite::Database d((dir.path() / "feeds.sqlite").string(), SQLite::OPEN_READONLY);
  EXPECT_EQ(
      d.execAndGet("SELECT count(*) FROM sqlite_master WHERE name IN ('position_feeds_by_day', "
                   "'position_days')")
          .getInt(),
      1);
}

}  // namespace
}  // namespace feedd_test
