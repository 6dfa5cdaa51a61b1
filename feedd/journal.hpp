#pragma once
// The ingest journal: checked posts written to files beside the database before they are
// answered, so that a post answered 200 survives a kill of the server before it reaches
// SQLite.
//
// The journal is a series of segment files "<base>.<first sequence number, 20 digits>".
// An entry is a 20-byte header (the mark "VFJ1", the payload length, the sequence number,
// a CRC-32C of length, sequence and payload) and the payload. Sequence numbers rise by
// one from entry to entry across segments. A segment whose entries are all applied is
// deleted. "<base>.lock" holds the journal, and so the database, for one server: its
// process id is written in it.
//
// At start the journal is read (replay) without being changed; once every entry is stored,
// finish_replay() cuts a torn last entry, sets damaged bytes aside in files
// "<segment>-damaged-<offset>" and starts a fresh segment. So a start that fails leaves
// the journal as it was.
//
// Thread rule: append() may be called from any number of threads at once; replay() and
// finish_replay() run once, before any append(); trim() from any thread.

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "feedd/crc32c.hpp"

namespace veltra_feedd {

// One line on standard error, never an exception: standard error may be a file on the disk
// that has just filled up, and the journal's and writer's messages come from paths that
// must not fail for it.
template <typename... Args>
void say(fmt::format_string<Args...> format, Args&&... args) noexcept {
  try {
    const auto text = fmt::format(format, std::forward<Args>(args)...);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
  } catch (...) {  // NOLINT(bugprone-empty-catch): nowhere left to say it
  }
}

// What one segment's bytes hold: its whole entries, the damaged spans between them (bytes
// that are no entry, before an entry that is whole), and the torn end, if any.
struct SegmentScan {
  struct Entry {
    std::size_t offset = 0;  // of the header; the payload follows it
    std::uint32_t length = 0;
    std::uint64_t seq = 0;
  };
  struct Span {
    std::size_t offset = 0;
    std::size_t bytes = 0;
  };
  std::vector<Entry> entries;  // in file order
  std::vector<Span> damaged;   // in file order; the last may reach the end of the bytes
  // The end of the bytes that is the start of an entry cut short by a kill of the writer
  // (a header cut short, or one whose payload passes the end): bytes == 0 for none.
  Span torn;
};
inline constexpr std::size_t journal_header_bytes = 20;
// Reads a segment's bytes. `first` is the sequence number the segment's name gives to its
// first entry; after damaged bytes, an entry counts only when its number follows the last
// whole one and fits in the bytes skipped (an entry written inside a damaged post's text
// is not taken for one).
SegmentScan scan_segment(std::string_view bytes, std::uint64_t first);

struct JournalOptions {
  bool fsync = false;                                 // segments are synced before they are closed
  std::size_t segment_bytes = std::size_t{64} << 20;  // a new segment starts past this size
  // Disk blocks allocated ahead of the writes, this much past the entry being written
  // (the file's size is left alone); zero: none.
  std::size_t reserve_bytes = std::size_t{8} << 20;
};

// What replay() found, for finish_replay() and the messages.
struct ReplayReport {
  std::uint64_t last = 0;         // the highest sequence number in the journal (or `applied`)
  std::size_t applied = 0;        // entries handed to `apply`
  std::size_t damaged_spans = 0;  // set aside by finish_replay()
  std::size_t damaged_bytes = 0;
  std::uint64_t posts_set_aside = 0;  // sequence numbers above `applied` with no whole entry
  bool damaged_end = false;           // a damaged span ends the journal: maybe more posts
};

class Journal {
 public:
  // Takes the journal's lock and lists the journal files named `base`.*. Throws
  // std::runtime_error naming the file, and naming the process that holds the lock.
  Journal(std::string base, JournalOptions options);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Hands every whole entry with a sequence number above `applied` to `apply`, in the
  // order of their sequence numbers, without changing any file. An exception of `apply`
  // goes to the caller, the journal untouched.
  ReplayReport replay(
      std::uint64_t applied,
      const std::function<void(std::uint64_t seq, std::string_view payload)>& apply);
  // After the entries are stored: writes the damaged spans to files beside their segment,
  // cuts a torn end, says on standard error what it did and how many posts were set
  // aside, and opens a fresh segment for append().
  void finish_replay();

  // Writes the entry (one write, before returning: the entry is in the kernel's hands and
  // survives a kill of the process) and returns its sequence number. When a write fails
  // part way, the part is cut off before another entry is written: an entry that is
  // answered never follows a torn one.
  std::uint64_t append(std::string_view payload);
  // The same for a payload in pieces, written as one without joining them.
  std::uint64_t append(const std::vector<std::string_view>& pieces);
  // fdatasync of everything written up to `seq` at least; threads that come while one
  // syncs are served by the next sync (one sync per group).
  void sync_to(std::uint64_t seq);

  // On a clean stop with everything applied: removes every segment. Nothing before
  // finish_replay(): a journal not yet replayed is never removed.
  void remove_if_applied(std::uint64_t applied);

  // Deletes segments whose entries all have sequence numbers up to `applied`, and starts
  // a fresh segment when the current one is wholly applied and not small. One thread at a
  // time; appends may go on meanwhile (the files are removed outside the lock).
  void trim(std::uint64_t applied);

  std::uint64_t last_seq() const;
  const std::string& base() const { return _base; }
  std::size_t segments() const;

 private:
  struct Segment {
    std::string path;
    std::uint64_t first = 0;  // sequence number of its first entry
  };
  struct Pending {  // what finish_replay() does to a segment
    std::size_t segment = 0;
    std::vector<SegmentScan::Span> damaged;
    SegmentScan::Span torn;
    std::string torn_why;
  };
  void open_segment(std::uint64_t first);
  void close_segment();
  void reserve(std::size_t end);
  void lock();

  const std::string _base;
  const JournalOptions _options;
  int _lock_fd = -1;
  mutable std::mutex _mutex;
  std::vector<Segment> _segments;  // oldest first; the last is written
  std::vector<Pending> _pending;
  ReplayReport _report;
  int _fd = -1;
  std::size_t _size = 0;  // of the written segment: where the next entry starts
  bool _torn = false;     // bytes of a failed write may lie past _size
  // Blocks of the written segment are allocated up to here (reserve()); SIZE_MAX: none
  // are reserved in this segment.
  std::size_t _reserved = 0;
  std::uint64_t _seq = 0;  // last written

  std::mutex _sync_mutex;  // fdatasync by one thread at a time for everything written
  std::uint64_t _synced = 0;
};

}  // namespace veltra_feedd
