// The journal when the system calls under it fail: a write that stops part way and a cut
// that fails, a size that cannot be read. A disk does not fail on demand, so this program
// puts its own writev, ftruncate and fstat in front of the C library's (the journal calls
// them by name) and fails them while a case arms them; otherwise they pass the call on.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "feedd/journal.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

std::atomic<long> writev_budget{-1};  // bytes the next writes may still write; -1: all
std::atomic<int> ftruncate_fails{0};  // calls to fail with EIO
std::atomic<int> fstat_fails{0};

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  const long budget = writev_budget.load();
  if (budget < 0) return syscall(SYS_writev, fd, iov, count);
  if (budget == 0) {
    errno = ENOSPC;
    return -1;
  }
  // Only as much as the budget: a write that stops part way, as on a disk that fills.
  std::vector<iovec> part;
  long left = budget;
  for (int i = 0; i < count && left > 0; ++i) {
    const auto n = std::min<long>(left, static_cast<long>(iov[i].iov_len));
    part.push_back({iov[i].iov_base, static_cast<std::size_t>(n)});
    left -= n;
  }
  const auto n = syscall(SYS_writev, fd, part.data(), static_cast<int>(part.size()));
  if (n > 0) writev_budget -= n;
  return n;
}

extern "C" int ftruncate(int fd, off_t length) {
  if (ftruncate_fails > 0) {
    --ftruncate_fails;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_ftruncate, fd, length));
}

extern "C" int fstat(int fd, struct stat* st) {
  if (fstat_fails > 0) {
    --fstat_fails;
    errno = EIO;
    return -1;
  }
  return static_cast<int>(syscall(SYS_fstat, fd, st));
}

namespace {

using veltra_feedd::Journal;

std::vector<std::pair<std::uint64_t, std::string>> entries_of(const std::string& base) {
  std::vector<std::pair<std::uint64_t, std::string>> out;
  Journal j(base, {});
  const auto report = j.replay(0, [&](std::uint64_t seq, std::string_view payload) {
    out.emplace_back(seq, std::string(payload));
  });
  EXPECT_EQ(report.damaged_bytes, 0u);
  EXPECT_EQ(report.posts_set_aside, 0u);
  return out;
}

std::string what_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "";
}

// A write that fails part way leaves a piece of an entry; when it cannot be cut at once,
// no entry may follow it until it is cut: the journal refuses appends meanwhile.
TEST(FeeddJournalWrite, NoEntryFollowsAPieceOfAFailedWrite) {
  veltra_test::TempDir dir;
  const auto base = (dir.path() / "feeds.sqlite-ingest").string();
  {
    Journal j(base, {});
    j.replay(0, [](std::uint64_t, std::string_view) {});
    j.finish_replay();
    EXPECT_EQ(j.append("first"), 1u);

    writev_budget = 30;  // the header and 10 bytes, then the disk is full
    ftruncate_fails = 1;
    const auto failed = what_of([&] { j.append(std::string(100, 'b')); });
    EXPECT_NE(failed.find("cannot write"), std::string::npos) << failed;
    EXPECT_NE(failed.find("cannot cut the 30 bytes"), std::string::npos) << failed;

    writev_budget = -1;  // room again, but the piece is still there and cannot be cut
    ftruncate_fails = 1;
    const auto refused = what_of([&] { j.append("after"); });
    EXPECT_NE(refused.find("posts are refused until it can be cut"), std::string::npos) << refused;

    // Cut at last: the next entry follows the first whole one, with the next number.
    EXPECT_EQ(j.append("second"), 2u);
    writev_budget = 7;  // a write that fails part way, cut at once
    EXPECT_NE(what_of([&] { j.append(std::string(50, 'c')); }), "");
    writev_budget = -1;
    EXPECT_EQ(j.append("third"), 3u);
  }
  const std::vector<std::pair<std::uint64_t, std::string>> want = {
      {1, "first"}, {2, "second"}, {3, "third"}};
  EXPECT_EQ(entries_of(base), want);
}

TEST(FeeddJournalWrite, ASizeThatCannotBeReadIsAnError) {
  struct Case {
    const char* name;
    std::function<void(Journal&)> step;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"reading a segment at start",
       [](Journal& j) { j.replay(0, [](std::uint64_t, std::string_view) {}); },
       "cannot read its size"},
      {"opening the segment to write",
       [](Journal& j) {
         j.replay(0, [](std::uint64_t, std::string_view) {});
         fstat_fails = 1;
         j.finish_replay();
       },
       "cannot read its size"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    veltra_test::TempDir dir;
    const auto base = (dir.path() / "feeds.sqlite-ingest").string();
    {
      Journal j(base, {});
      j.replay(0, [](std::uint64_t, std::string_view) {});
      j.finish_replay();
      j.append("kept");
    }
    Journal j(base, {});
    if (std::string(c.name) == "reading a segment at start") fstat_fails = 1;
    const auto what = what_of([&] { c.step(j); });
    fstat_fails = 0;
    EXPECT_NE(what.find(c.message), std::string::npos) << what;
    EXPECT_NE(what.find(base), std::string::npos) << what;
  }
}

}  // namespace
