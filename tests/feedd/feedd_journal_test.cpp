// veltra-feedd's journal on real files: what a bad disk or a kill leaves in a segment and
// what the next start makes of it. Every whole entry is handed back in the order of its
// number, damaged bytes are set aside in a file beside the segment, only a torn end is
// cut, and nothing is changed before the entries are stored.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "feedd/journal.hpp"
#include "feedd/post_id.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using veltra_feedd::Journal;
using veltra_feedd::JournalOptions;

std::string read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<long>(bytes.size()));
}

// Entry i's payload: its number and filler, of a length that varies from entry to entry.
std::string payload_of(int i) {
  return "post " + std::to_string(i) + std::string(200 + 37 * i, 'x');
}

std::vector<fs::path> files_of(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

std::map<fs::path, std::string> snapshot(const fs::path& dir) {
  std::map<fs::path, std::string> out;
  for (const auto& p : files_of(dir)) out[p] = read_bytes(p);
  return out;
}

struct Written {
  std::vector<std::size_t> offsets;  // of entry i (1-based numbers, index i - 1) in its segment
  std::vector<fs::path> segments;
};

// A journal of `n` entries as a server leaves it at a kill: written, never replayed again.
Written write_journal(const fs::path& base, int n, JournalOptions options = {}) {
  Written w;
  {
    Journal j(base.string(), options);
    j.replay(0, [](std::uint64_t, std::string_view) {});
    j.finish_replay();
    std::size_t offset = 0;
    std::size_t segments = j.segments();
    for (int i = 1; i <= n; ++i) {
      j.append(payload_of(i));
      if (j.segments() != segments) {  // this entry opened a new segment
        segments = j.segments();
        offset = 0;
      }
      w.offsets.push_back(offset);
      offset += veltra_feedd::journal_header_bytes + payload_of(i).size();
    }
  }
  for (const auto& p : files_of(base.parent_path())) {
    const auto name = p.filename().string();
    if (name.size() == base.filename().string().size() + 21) w.segments.push_back(p);
  }
  return w;
}

std::size_t entry_bytes(int i) { return veltra_feedd::journal_header_bytes + payload_of(i).size(); }

struct Replayed {
  std::vector<std::uint64_t> seqs;  // in the order handed over
  veltra_feedd::ReplayReport report;
};

Replayed replay_all(const fs::path& base, std::uint64_t applied = 0) {
  Replayed r;
  Journal j(base.string(), {});
  r.report = j.replay(applied, [&](std::uint64_t seq, std::string_view payload) {
    r.seqs.push_back(seq);
    EXPECT_EQ(payload, payload_of(static_cast<int>(seq))) << "entry " << seq;
  });
  j.finish_replay();
  return r;
}

std::vector<std::uint64_t> all_but(int n, const std::set<int>& lost) {
  std::vector<std::uint64_t> out;
  for (int i = 1; i <= n; ++i)
    if (!lost.count(i)) out.push_back(static_cast<std::uint64_t>(i));
  return out;
}

TEST(FeeddJournal, DamagedEntriesAreSetAsideAndEveryWholeOneIsKept) {
  constexpr int n = 20;
  struct Case {
    const char* name;
    // Damages the segment's bytes, given where each entry starts.
    std::function<void(std::string&, const std::vector<std::size_t>&)> damage;
    std::set<int> lost;
    std::uint64_t set_aside = 0;  // numbers known to be missing
    std::uint64_t last = n;       // the highest number found whole
    bool damaged_end = false;     // the damage reaches the end of the journal
    std::size_t torn = 0;         // bytes cut as a torn end
  };
  const auto header = veltra_feedd::journal_header_bytes;
  std::vector<Case> cases = {
      {"a bit flipped in a payload",
       [](std::string& b, const auto& at) { b[at[9] + 100] ^= 0x10; },
       {10},
       1},
      {"a bit flipped in a length",
       [](std::string& b, const auto& at) { b[at[9] + 6] ^= 0x01; },
       {10},
       1},
      {"the mark of an entry overwritten",
       [](std::string& b, const auto& at) { b[at[9]] = 'X'; },
       {10},
       1},
      {"a 4 KiB block zeroed",
       [](std::string& b, const auto&) { std::fill_n(b.begin() + 4096, 4096, '\0'); },
       {}},  // the entries it touches: filled in below
      {"two entries swapped",
       [](std::string& b, const auto& at) {
         const auto e10 = b.substr(at[9], entry_bytes(10));
         const auto e11 = b.substr(at[10], entry_bytes(11));
         b.replace(at[9], e10.size() + e11.size(), e11 + e10);
       },
       {}},
      {"the last entry cut short by a kill",
       [](std::string& b, const auto& at) { b.resize(at[19] + 30); },
       {20},
       0,
       n - 1,
       false,
       30},
      {"a header cut short by a kill",
       [](std::string& b, const auto&) { b += std::string("VFJ1\x05", 5); },
       {},
       0,
       n,
       false,
       5},
      {"bytes that are no entry at the end",
       [](std::string& b, const auto&) { b += std::string(100, 'z'); },
       {},
       0,
       n,
       true},
      {"the last entry damaged whole",
       [](std::string& b, const auto& at) { b[at[19] + 50] ^= 0x01; },
       {20},
       0,
       n - 1,
       true},
      {"a mark with a right checksum but an absurd number in damaged bytes is no entry",
       [&](std::string& b, const auto& at) {
         const std::string inner = "inner";
         std::string fake(header, '\0');
         const std::uint32_t mark = 0x314a4656, len = static_cast<std::uint32_t>(inner.size());
         const std::uint64_t seq = 500;
         std::memcpy(fake.data(), &mark, 4);
         std::memcpy(fake.data() + 4, &len, 4);
         std::memcpy(fake.data() + 8, &seq, 8);
         std::uint32_t crc = veltra_feedd::crc32c(0xffffffffu, fake.data() + 4, 12);
         crc = veltra_feedd::crc32c(crc, inner.data(), inner.size()) ^ 0xffffffffu;
         std::memcpy(fake.data() + 16, &crc, 4);
         fake += inner;
         b.replace(at[9] + header + 10, fake.size(), fake);  // entry 10's checksum fails
         b[at[10]] = 'X';                                    // and entry 11 has no mark
       },
       {10, 11},
       2},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltra_test::TempDir dir;
    const auto base = dir.path() / "feeds.sqlite-ingest";
    const auto w = write_journal(base, n);
    ASSERT_EQ(w.segments.size(), 1u);
    auto bytes = read_bytes(w.segments[0]);
    c.damage(bytes, w.offsets);
    if (std::string(c.name) == "a 4 KiB block zeroed") {
      ASSERT_GT(w.offsets[n - 1], 8192u);
      for (int i = 1; i <= n; ++i) {
        const auto lo = w.offsets[i - 1], hi = lo + entry_bytes(i);
        if (lo < 8192 && hi > 4096) c.lost.insert(i);
      }
      ASSERT_GE(c.lost.size(), 2u);
      c.set_aside = c.lost.size();
    }
    write_bytes(w.segments[0], bytes);

    const auto r = replay_all(base);
    EXPECT_EQ(r.seqs, all_but(n, c.lost));
    EXPECT_EQ(r.report.posts_set_aside, c.set_aside);
    EXPECT_EQ(r.report.last, c.last);
    EXPECT_EQ(r.report.damaged_end, c.damaged_end);
    // What is no entry is kept beside the segment; a torn end is cut.
    std::string aside;
    for (const auto& p : files_of(dir.path())) {
      if (p.filename().string().find("-damaged-") != std::string::npos) aside += read_bytes(p);
    }
    EXPECT_EQ(read_bytes(w.segments[0]).size(), bytes.size() - c.torn);
    EXPECT_EQ(aside.size(), r.report.damaged_bytes);
    EXPECT_EQ(r.report.damaged_bytes > 0, c.torn == 0 && (!c.lost.empty() || c.damaged_end));
    if (c.torn == 0 && !c.lost.empty()) {
      const auto first = *c.lost.begin();
      EXPECT_EQ(aside.substr(0, 16), bytes.substr(w.offsets[first - 1], 16));
    }
    // A second start finds the same entries and numbers on from the last one.
    Journal again(base.string(), {});
    const auto next = again.replay(r.report.last, [](std::uint64_t, std::string_view) {});
    again.finish_replay();
    EXPECT_EQ(again.append("next"), next.last + 1);
  }
}

TEST(FeeddJournal, DamageAtTheEndOfASegmentLosesNothingOfTheNext) {
  veltra_test::TempDir dir;
  const auto base = dir.path() / "feeds.sqlite-ingest";
  const auto w = write_journal(base, 12, {.segment_bytes = 2000});
  ASSERT_GE(w.segments.size(), 3u);
  auto bytes = read_bytes(w.segments[0]);
  bytes[bytes.size() - 7] ^= 0x40;  // the first segment's last entry
  write_bytes(w.segments[0], bytes);
  int last_of_first = 0;
  for (int i = 2; i <= 12 && last_of_first == 0; ++i) {
    if (w.offsets[i - 1] == 0) last_of_first = i - 1;
  }
  const auto r = replay_all(base);
  EXPECT_EQ(r.seqs, all_but(12, {last_of_first}));
  EXPECT_EQ(r.report.posts_set_aside, 1u);
  EXPECT_FALSE(r.report.damaged_end);
}

struct Allocation {
  std::uintmax_t size, allocated;  // bytes
};
Allocation allocation_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return {static_cast<std::uintmax_t>(st.st_size), static_cast<std::uintmax_t>(st.st_blocks) * 512};
}

// Whether files in dir can have blocks allocated past their size.
bool reserves_blocks(const fs::path& dir) {
  const auto probe = dir / "probe";
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  const bool ok = fd >= 0 && ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, 1 << 20) == 0;
  if (fd >= 0) ::close(fd);
  fs::remove(probe);
  return ok;
}

// The journal allocates blocks ahead of its writes. A segment's size still ends at its
// last entry, so neither a kill (the blocks stay behind the entries) nor a reopen takes the
// reserved bytes for an entry or for damage, and a closed segment gives them back.
TEST(FeeddJournal, BlocksReservedAheadAreNeverReadAndAreGivenBack) {
  veltra_test::TempDir dir;
  const bool reserving = reserves_blocks(dir.path());
  const JournalOptions options{.segment_bytes = 64 << 10, .reserve_bytes = 1 << 20};
  constexpr std::uintmax_t kSlack = 64 << 10;  // far below the reservation
  const auto sizes_end_at_the_last_entry = [](const Written& w, int n) {
    for (std::size_t s = 0; s < w.segments.size(); ++s) {
      std::uintmax_t bytes = 0;  // the entries that start in segment s
      for (int i = 1; i <= n; ++i) {
        const auto in = static_cast<std::size_t>(
            std::count(w.offsets.begin(), w.offsets.begin() + i, std::size_t{0}) - 1);
        if (in == s) bytes += entry_bytes(i);
      }
      EXPECT_EQ(allocation_of(w.segments[s]).size, bytes) << w.segments[s];
    }
  };

  // Closed: every segment gives its reserved blocks back.
  const auto closed = dir.path() / "closed" / "feeds.sqlite-ingest";
  fs::create_directories(closed.parent_path());
  const auto w = write_journal(closed, 60, options);
  ASSERT_GE(w.segments.size(), 2u);
  sizes_end_at_the_last_entry(w, 60);
  for (const auto& segment : w.segments) {
    const auto a = allocation_of(segment);
    EXPECT_LE(a.allocated, a.size + kSlack) << segment;
  }
  const auto r = replay_all(closed);
  EXPECT_EQ(r.seqs, all_but(60, {}));
  EXPECT_EQ(r.report.damaged_spans, 0u);

  // Killed while writing: the written segment holds its reservation; the next start reads
  // every entry and nothing else, and writes on after them.
  const auto killed = dir.path() / "killed" / "feeds.sqlite-ingest";
  fs::create_directories(killed.parent_path());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::optional<Journal> j;
    j.emplace(killed.string(), options);
    j->replay(0, [](std::uint64_t, std::string_view) {});
    j->finish_replay();
    for (int i = 1; i <= 40; ++i) j->append(payload_of(i));
    ::_exit(0);  // no destructor: what a kill leaves
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::vector<fs::path> segments;
  for (const auto& p : files_of(killed.parent_path()))
    if (p.filename().string().size() == killed.filename().string().size() + 21)
      segments.push_back(p);
  ASSERT_FALSE(segments.empty());
  if (reserving) {
    const auto a = allocation_of(segments.back());
    EXPECT_GT(a.allocated, a.size + kSlack) << "no blocks were reserved ahead";
  }
  {
    Journal j(killed.string(), options);
    std::vector<std::uint64_t> seqs;
    const auto report = j.replay(0, [&](std::uint64_t seq, std::string_view payload) {
      seqs.push_back(seq);
      EXPECT_EQ(payload, payload_of(static_cast<int>(seq)));
    });
    EXPECT_EQ(seqs, all_but(40, {}));
    EXPECT_EQ(report.damaged_spans, 0u);
    EXPECT_FALSE(report.damaged_end);
    j.finish_replay();
    EXPECT_EQ(j.append(payload_of(41)), 41u);
  }
  std::vector<std::uint64_t> after;
  {
    Journal j(killed.string(), options);
    j.replay(0, [&](std::uint64_t seq, std::string_view) { after.push_back(seq); });
  }
  EXPECT_EQ(after, all_but(41, {}));
}

// The writer removes applied segments while posts are journaled (the files go outside the
// journal's lock): every segment with an entry not yet applied stays, the others go.
TEST(FeeddJournal, AppliedSegmentsGoWhileEntriesAreWritten) {
  veltra_test::TempDir dir;
  const auto base = dir.path() / "feeds.sqlite-ingest";
  constexpr int n = 300, unapplied = 10;
  {
    Journal j(base.string(), {.segment_bytes = 4096, .reserve_bytes = 64 << 10});
    j.replay(0, [](std::uint64_t, std::string_view) {});
    j.finish_replay();
    std::atomic<int> written{0};
    std::thread poster([&] {
      for (int i = 1; i <= n; ++i) {
        j.append(payload_of(i));
        written = i;
      }
    });
    while (written < n) {
      const int stored = std::min<int>(written - 5, n - unapplied);  // a little behind
      if (stored > 0) j.trim(static_cast<std::uint64_t>(stored));
    }
    poster.join();
    j.trim(n - unapplied);
    std::size_t segments = 0;
    for (const auto& p : files_of(dir.path()))
      if (p.filename().string().size() == base.filename().string().size() + 21) ++segments;
    EXPECT_EQ(j.segments(), segments);
    // The late entries are larger than a segment: one segment each.
    EXPECT_LE(segments, std::size_t{unapplied} + 1);
  }
  const auto r = replay_all(base, n - unapplied);
  std::vector<std::uint64_t> rest;
  for (int i = n - unapplied + 1; i <= n; ++i) rest.push_back(static_cast<std::uint64_t>(i));
  EXPECT_EQ(r.seqs, rest);
  EXPECT_EQ(r.report.damaged_spans, 0u);
}

TEST(FeeddJournal, NothingChangesUntilTheEntriesAreStored) {
  veltra_test::TempDir dir;
  const auto base = dir.path() / "feeds.sqlite-ingest";
  const auto w = write_journal(base, 10);
  auto bytes = read_bytes(w.segments[0]);
  bytes[w.offsets[4] + 40] ^= 1;   // damaged: set aside at the end of a start
  bytes.resize(bytes.size() - 3);  // torn: cut at the end of a start
  write_bytes(w.segments[0], bytes);
  const auto before = snapshot(dir.path());
  {
    Journal j(base.string(), {});
    int handed = 0;
    EXPECT_THROW(j.replay(0,
                          [&](std::uint64_t, std::string_view) {
                            if (++handed == 3) throw std::runtime_error("the store failed");
                          }),
                 std::runtime_error);
    j.remove_if_applied(100);  // what a stop after a failed start does
  }
  EXPECT_EQ(snapshot(dir.path()), before);
  // Stored in part: the next start hands over the rest.
  const auto r = replay_all(base, 2);
  EXPECT_EQ(r.seqs, std::vector<std::uint64_t>({3, 4, 6, 7, 8, 9}));
}

TEST(FeeddJournal, OneJournalIsOpenedByOneOwnerAtATime) {
  veltra_test::TempDir dir;
  const auto base = (dir.path() / "feeds.sqlite-ingest").string();
  {
    Journal first(base, {});
    try {
      Journal second(base, {});
      FAIL() << "a second owner opened the journal";
    } catch (const std::runtime_error& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("another veltra-feedd (process " + std::to_string(::getpid())),
                std::string::npos)
          << what;
      EXPECT_NE(what.find(base + ".lock"), std::string::npos) << what;
    }
  }
  Journal after(base, {});  // the lock goes with its owner
}

TEST(FeeddPostId, HeadersReadAsIdentitiesOrAreRefusedNamingTheHeader) {
  struct Case {
    std::string value;
    std::string run;  // empty: refused
    std::uint64_t n = 0;
  };
  const std::string uuid = "0f0c8a7e-9c1d-11ef-8a3b-0242ac120002";
  const std::vector<Case> cases = {
      {uuid + ":1", uuid, 1},
      {" " + uuid + ":42\t", uuid, 42},
      {"a:9223372036854775807", "a", 9223372036854775807ull},
      {std::string(128, 'Z') + ":3", std::string(128, 'Z'), 3},
      {"A-b-9:007", "A-b-9", 7},
      {"", ""},
      {uuid, ""},
      {uuid + ":", ""},
      {":1", ""},
      {uuid + ":0", ""},
      {uuid + ":-1", ""},
      {uuid + ":+1", ""},
      {uuid + ":1.0", ""},
      {uuid + ":9223372036854775808", ""},
      {uuid + ":99999999999999999999999", ""},
      {std::string(129, 'a') + ":1", ""},
      {"run_1:1", ""},
      {"run:1:2", ""},
      {"r\xc3\xa9n:1", ""},
      {std::string("r\0n:1", 5), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    if (!c.run.empty()) {
      const auto id = veltra_feedd::parse_post_id(c.value);
      EXPECT_EQ(id.run, c.run);
      EXPECT_EQ(id.n, c.n);
      continue;
    }
    try {
      veltra_feedd::parse_post_id(c.value);
      ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
      const std::string what = e.what();
      EXPECT_EQ(what.rfind("header Veltra-Post-Id '", 0), 0u) << what;
      EXPECT_EQ(what.find('\0'), std::string::npos);
    }
  }
  EXPECT_FALSE(veltra_feedd::read_post_id(std::nullopt));
}

}  // namespace
