// veltra-feedd on a disk that fills up: a small tmpfs mounted in a mount namespace of this
// test program's own (the servers it starts inherit it), so the disk is really full.
// A start that cannot store the journal's backlog fails and leaves the journal as it was;
// a server whose writer cannot store stops at SIGTERM and leaves the posts for the next
// start. Skipped where the program may not mount (no CAP_SYS_ADMIN).

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>

#include <csignal>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "tests/feedd/feedd_process.hpp"
#include "tests/feedd/records.hpp"

namespace feedd_test {
namespace {

// A tmpfs of `megabytes` on a fresh folder, unmounted at the end.
class SmallDisk {
 public:
  explicit SmallDisk(int megabytes) {
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      return;
    }
    const auto options = "size=" + std::to_string(megabytes) + "m";
    _mounted = ::mount("tmpfs", _dir.path().c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallDisk() {
    if (_mounted) ::umount2(_dir.path().c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return _mounted; }
  const std::filesystem::path& path() const { return _dir.path(); }

  // Fills the disk with a file of its own until `keep` bytes are free (or none).
  void fill(std::uintmax_t keep) {
    struct statvfs v {};
    ASSERT_EQ(::statvfs(_dir.path().c_str(), &v), 0);
    const auto free = static_cast<std::uintmax_t>(v.f_bavail) * v.f_frsize;
    std::ofstream out(filler(), std::ios::binary | std::ios::app);
    const std::string block(1 << 16, 'f');
    for (std::uintmax_t n = 0; n + keep + block.size() <= free && out; n += block.size()) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  void make_room() { std::filesystem::remove(filler()); }

 private:
  std::filesystem::path filler() const { return _dir.path() / "filler"; }
  ScratchDir _dir;
  bool _mounted = false;
};

// A post of 40 positions and a log line, every record carrying `marker`; about 10 KB.
std::string marked_post(const std::string& marker) {
  std::vector<std::vector<V>> positions;
  for (int i = 0; i < 40; ++i) {
    auto r = sample_record("position_feeds", i % 3, V{std::string("disk")});
    r[3] = marker;
    positions.push_back(std::move(r));
  }
  const std::vector<V> log = {V{std::int64_t{1}}, V{std::string("disk")}, V{std::string("None")},
                              V{marker}, V{std::int64_t{0}}};
  return form({{"position_feeds", json_records(positions)}, {"log_feeds", json_records({log})}});
}

std::string read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::map<std::string, std::string> journal_snapshot(const std::filesystem::path& db) {
  std::map<std::string, std::string> out;
  const auto prefix = db.filename().string() + "-ingest.";
  for (const auto& e : std::filesystem::directory_iterator(db.parent_path())) {
    const auto name = e.path().filename().string();
    if (name.rfind(prefix, 0) == 0 && !name.ends_with(".lock")) out[name] = read_bytes(e.path());
  }
  return out;
}

std::set<std::string> stored_markers(const std::filesystem::path& db) {
  SQLite::Database d(db.string(), SQLite::OPEN_READONLY);
  std::set<std::string> out;
  SQLite::Statement q(d, "SELECT text FROM log_feeds");
  while (q.executeStep()) out.insert(q.getColumn(0).getString());
  return out;
}

constexpr int backlog_posts = 300;  // about 3 MB in the journal

TEST(FeeddFullDisk, AStartThatCannotStoreTheBacklogLeavesTheJournalAsItWas) {
  SmallDisk disk(16);
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
  ScratchDir logs;
  const auto db = disk.path() / "feeds.sqlite";
  const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
  std::set<std::string> markers;
  {
    FeeddProcess server(logs.path(), args);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
    holder.exec("BEGIN IMMEDIATE");
    for (int i = 0; i < backlog_posts; ++i) {
      const auto m = "p" + std::to_string(i);
      ASSERT_EQ(post(server.port(), marked_post(m)).status, 200);
      markers.insert(m);
    }
    EXPECT_EQ(server.stop(SIGKILL), 128 + SIGKILL);
    holder.exec("ROLLBACK");
  }
  disk.fill(400 << 10);
  const auto before = journal_snapshot(db);
  {
    FeeddProcess server(logs.path(), args);
    EXPECT_FALSE(server.running());
    EXPECT_EQ(server.exit_code(), 1);
    EXPECT_NE(server.stderr_text().find("full"), std::string::npos) << server.stderr_text();
  }
  EXPECT_EQ(journal_snapshot(db), before);
  disk.make_room();
  FeeddProcess server(logs.path(), args);
  ASSERT_TRUE(server.running()) << server.stderr_text();
  EXPECT_EQ(server.stop(SIGTERM), 0);
  EXPECT_EQ(stored_markers(db), markers);
}

// Its standard error is on the full disk too in one case: a message it cannot write must
// not end it.
TEST(FeeddFullDisk, AStopWhileTheDiskIsFullLeavesThePostsForTheNextStart) {
  for (const bool logs_on_the_disk : {false, true}) {
    SCOPED_TRACE(logs_on_the_disk ? "standard error on the full disk" : "standard error elsewhere");
    SmallDisk disk(16);
    if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here (needs CAP_SYS_ADMIN)";
    ScratchDir elsewhere;
    const auto& logs = logs_on_the_disk ? disk.path() : elsewhere.path();
    const auto db = disk.path() / "feeds.sqlite";
    const std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--db", db.string()};
    std::set<std::string> markers;
    {
      FeeddProcess server(logs, args);
      ASSERT_TRUE(server.running()) << server.stderr_text();
      {
        // Journaled while the database is held; the disk fills before the writer gets them.
        SQLite::Database holder(db.string(), SQLite::OPEN_READWRITE);
        holder.exec("BEGIN IMMEDIATE");
        for (int i = 0; i < backlog_posts; ++i) {
          const auto m = "p" + std::to_string(i);
          ASSERT_EQ(post(server.port(), marked_post(m)).status, 200);
          markers.insert(m);
        }
        disk.fill(0);
        holder.exec("ROLLBACK");
      }
      // The writer fails on the full disk and tries again until the stop.
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      EXPECT_EQ(server.stop(SIGTERM), 0) << server.stderr_text();
      if (!logs_on_the_disk) {
        const auto err = server.stderr_text();
        EXPECT_NE(err.find("trying again"), std::string::npos) << err;
        EXPECT_NE(err.find("they stay in the journal"), std::string::npos) << err;
      }
    }
    disk.make_room();
    FeeddProcess server(logs, args);
    ASSERT_TRUE(server.running()) << server.stderr_text();
    EXPECT_EQ(server.stop(SIGTERM), 0);
    EXPECT_EQ(stored_markers(db), markers);
  }
}

}  // namespace
}  // namespace feedd_test
