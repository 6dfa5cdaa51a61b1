#pragma once
// The ingest journal: checked posts written to files beside the database before they are
// answered, so that a post answered 200 survives a kill of the server before it reaches
// SQLite.
//
// The journal is a series of segment files "<base>.<first sequence number, 20 digits>".
// An entry is a 20-byte header (the mark "VFJ1", the payload length, the sequence number,
// a CRC-32C of length, sequence and payload) and the payload. Sequence numbers rise by
// one from entry to entry across segments. A segment whose entries are all applied is
// deleted.
//
// Thread rule: append() may be called from any number of threads at once; replay() runs
// once, before any append(); trim() from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace veltra_feedd {

// CRC-32C (Castagnoli), with the SSE 4.2 instruction where the processor has it.
std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n);

struct JournalOptions {
  bool fsync = false;                                 // segments are synced before they are closed
  std::size_t segment_bytes = std::size_t{64} << 20;  // a new segment starts past this size
};

class Journal {
 public:
  // Opens (or creates) the journal files named `base`.* . Throws std::runtime_error
  // naming the file.
  Journal(std::string base, JournalOptions options);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // Hands every whole entry with a sequence number above `applied` to `apply`, in order,
  // and returns the highest sequence number in the journal (or `applied`). A torn or
  // damaged entry ends the journal: it and whatever follows are cut off, and a line on
  // standard error says where and how much.
  std::uint64_t replay(
      std::uint64_t applied,
      const std::function<void(std::uint64_t seq, std::string_view payload)>& apply);

  // Writes the entry (one write, before returning: the entry is in the kernel's hands and
  // survives a kill of the process) and returns its sequence number.
  std::uint64_t append(std::string_view payload);
  // The same for a payload in pieces, written as one without joining them.
  std::uint64_t append(const std::vector<std::string_view>& pieces);
  // fdatasync of everything written up to `seq` at least; threads that come while one
  // syncs are served by the next sync (one sync per group).
  void sync_to(std::uint64_t seq);

  // On a clean stop with everything applied: removes every segment.
  void remove_if_applied(std::uint64_t applied);

  // Deletes segments whose entries all have sequence numbers up to `applied`, and starts
  // a fresh segment when the current one is wholly applied and not small.
  void trim(std::uint64_t applied);

  std::uint64_t last_seq() const;
  const std::string& base() const { return _base; }
  std::size_t segments() const;

 private:
  struct Segment {
    std::string path;
    std::uint64_t first = 0;  // sequence number of its first entry
  };
  void open_segment(std::uint64_t first);

  const std::string _base;
  const JournalOptions _options;
  mutable std::mutex _mutex;
  std::vector<Segment> _segments;  // oldest first; the last is written
  int _fd = -1;
  std::size_t _size = 0;   // of the written segment
  std::uint64_t _seq = 0;  // last written

  std::mutex _sync_mutex;  // fdatasync by one thread at a time for everything written
  std::uint64_t _synced = 0;
};

}  // namespace veltra_feedd
