#include "feedd/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <utility>

namespace veltra_feedd {
namespace {

constexpr std::uint32_t entry_mark = 0x314a4656;  // "VFJ1" in the file, little-endian
constexpr std::size_t header_bytes = journal_header_bytes;
// A payload longer than this is not an entry of this server (posts are limited far below).
constexpr std::uint32_t max_payload = 0xffffffffu;

std::string errno_text() { return std::strerror(errno); }

std::string segment_path(const std::string& base, std::uint64_t first) {
  return fmt::format("{}.{:020}", base, first);
}

struct Header {
  std::uint32_t mark;
  std::uint32_t length;
  std::uint64_t seq;
  std::uint32_t crc;
};

std::uint32_t entry_crc(const unsigned char* header, const std::vector<std::string_view>& pieces) {
  std::uint32_t crc = crc32c(0xffffffffu, header + 4, 12);
  for (auto p : pieces) crc = crc32c(crc, p.data(), p.size());
  return crc ^ 0xffffffffu;
}

std::array<unsigned char, header_bytes> make_header(std::uint64_t seq,
                                                    const std::vector<std::string_view>& pieces) {
  std::array<unsigned char, header_bytes> h{};
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  const auto len = static_cast<std::uint32_t>(total);
  std::memcpy(h.data(), &entry_mark, 4);
  std::memcpy(h.data() + 4, &len, 4);
  std::memcpy(h.data() + 8, &seq, 8);
  const auto crc = entry_crc(h.data(), pieces);
  std::memcpy(h.data() + 16, &crc, 4);
  return h;
}

Header read_header(const char* p) {
  Header h{};
  std::memcpy(&h.mark, p, 4);
  std::memcpy(&h.length, p + 4, 4);
  std::memcpy(&h.seq, p + 8, 8);
  std::memcpy(&h.crc, p + 16, 4);
  return h;
}

// An owned descriptor.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd, o.fd);
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void read_file(const std::string& path, std::string& buf) {
  const Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.fd < 0)
    throw std::runtime_error(fmt::format("journal {}: cannot open: {}", path, errno_text()));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0)
    throw std::runtime_error(
        fmt::format("journal {}: cannot read its size: {}", path, errno_text()));
  const auto size = static_cast<std::size_t>(st.st_size);
  buf.resize(size);
  std::size_t got = 0;
  while (got < size) {
    const auto n = ::read(f.fd, buf.data() + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got < size) {
    throw std::runtime_error(
        fmt::format("journal {}: cannot read: {} of {} bytes read", path, got, size));
  }
}

void pread_all(int fd, const std::string& path, std::size_t offset, std::size_t n,
               std::string& out) {
  out.resize(n);
  std::size_t got = 0;
  while (got < n) {
    const auto r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      throw std::runtime_error(fmt::format("journal {}: cannot read {} bytes at offset {}: {}",
                                           path, n, offset, r < 0 ? errno_text() : "cut short"));
    }
    got += static_cast<std::size_t>(r);
  }
}

}  // namespace

SegmentScan scan_segment(std::string_view bytes, std::uint64_t first) {
  SegmentScan out;
  const std::size_t size = bytes.size();
  // A whole entry at p: its mark, a length within the bytes and a checksum that holds.
  const auto whole_at = [&](std::size_t p, Header& h) {
    if (size - p < header_bytes) return false;
    h = read_header(bytes.data() + p);
    if (h.mark != entry_mark || h.length > size - p - header_bytes) return false;
    const auto* head = reinterpret_cast<const unsigned char*>(bytes.data() + p);
    return entry_crc(head, {bytes.substr(p + header_bytes, h.length)}) == h.crc;
  };
  std::uint64_t prev = first > 0 ? first - 1 : 0;  // the highest number seen whole
  const std::string_view mark(reinterpret_cast<const char*>(&entry_mark), 4);
  std::size_t pos = 0;
  while (pos < size) {
    Header h{};
    if (whole_at(pos, h)) {
      out.entries.push_back({pos, h.length, h.seq});
      prev = std::max(prev, h.seq);
      pos += header_bytes + h.length;
      continue;
    }
    // No entry here: the next whole one after it, if any, ends a damaged span. Each entry
    // takes at least a header's bytes, so the skipped bytes bound the numbers they held.
    std::size_t next = pos;
    Header n{};
    bool found = false;
    while ((next = bytes.find(mark, next + 1)) != std::string_view::npos) {
      if (whole_at(next, n) && n.seq > prev && n.seq - prev <= (next - pos) / header_bytes + 1) {
        found = true;
        break;
      }
    }
    if (found) {
      out.damaged.push_back({pos, next - pos});
      pos = next;
      continue;
    }
    // The end: the start of an entry whose write was cut short, or damaged bytes.
    const std::size_t left = size - pos;
    const bool torn = left < header_bytes ? bytes.substr(pos, std::min<std::size_t>(left, 4)) ==
                                                mark.substr(0, std::min<std::size_t>(left, 4))
                                          : h.mark == entry_mark && h.length > left - header_bytes;
    if (torn) {
      out.torn = {pos, left};
    } else {
      out.damaged.push_back({pos, left});
    }
    break;
  }
  return out;
}

Journal::Journal(std::string base, JournalOptions options)
    : _base(std::move(base)), _options(options) {
  lock();
  try {
    namespace fs = std::filesystem;
    const fs::path b(_base);
    const auto dir = b.has_parent_path() ? b.parent_path() : fs::path(".");
    const auto prefix = b.filename().string() + ".";
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) {
      const auto name = e.path().filename().string();
      if (name.size() != prefix.size() + 20 || !name.starts_with(prefix)) continue;
      const auto digits = name.substr(prefix.size());
      if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        continue;
      }
      _segments.push_back({e.path().string(), std::stoull(digits)});
    }
    if (ec)
      throw std::runtime_error(
          fmt::format("journal {}: cannot list {}: {}", _base, dir.string(), ec.message()));
    std::sort(_segments.begin(), _segments.end(),
              [](const Segment& x, const Segment& y) { return x.first < y.first; });
  } catch (...) {
    ::close(_lock_fd);
    throw;
  }
}

Journal::~Journal() {
  close_segment();
  if (_lock_fd >= 0) ::close(_lock_fd);  // releases the lock; the file stays for the next
}

void Journal::lock() {
  // flock, not a lock file's existence: the lock goes with the process, also on kill -9.
  // The file is never removed, so that two servers always lock the same file.
  const auto path = _base + ".lock";
  _lock_fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (_lock_fd < 0)
    throw std::runtime_error(
        fmt::format("journal {}: cannot open the lock file {}: {}", _base, path, errno_text()));
  if (::flock(_lock_fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    std::string holder(32, '\0');
    const auto n = ::pread(_lock_fd, holder.data(), holder.size(), 0);
    holder.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    while (!holder.empty() && (holder.back() == '\n' || holder.back() == '\0')) holder.pop_back();
    ::close(_lock_fd);
    _lock_fd = -1;
    if (err == EWOULDBLOCK) {
      throw std::runtime_error(fmt::format(
          "journal {}: the database is served by another veltra-feedd (process {}; it holds "
          "{}): stop that one first, or give this one another --db",
          _base, holder.empty() ? std::string("unknown") : holder, path));
    }
    throw std::runtime_error(
        fmt::format("journal {}: cannot lock {}: {}", _base, path, std::strerror(err)));
  }
  // The holder's process id, for the message above; the lock holds without it.
  const auto pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(_lock_fd, 0) != 0 ||
      ::pwrite(_lock_fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    say("veltra-feedd: journal {}: cannot write the process id into {}: {}\n", _base, path,
        errno_text());
  }
}

ReplayReport Journal::replay(
    std::uint64_t applied,
    const std::function<void(std::uint64_t seq, std::string_view payload)>& apply) {
  std::lock_guard lock(_mutex);
  struct Found {
    std::uint64_t seq;
    std::size_t segment;
    SegmentScan::Entry entry;
  };
  std::vector<Found> found;
  ReplayReport report;
  report.last = applied;
  _pending.clear();
  std::string buf;
  for (std::size_t si = 0; si < _segments.size(); ++si) {
    read_file(_segments[si].path, buf);
    auto scan = scan_segment(buf, _segments[si].first);
    for (const auto& e : scan.entries) {
      found.push_back({e.seq, si, e});
      report.last = std::max(report.last, e.seq);
    }
    if (!scan.damaged.empty() || scan.torn.bytes > 0) {
      Pending p{si, std::move(scan.damaged), scan.torn, {}};
      if (p.torn.bytes > 0) {
        p.torn_why = p.torn.bytes < header_bytes
                         ? "a header cut short"
                         : fmt::format("an entry of {} bytes with {} in the file",
                                       read_header(buf.data() + p.torn.offset).length,
                                       p.torn.bytes - header_bytes);
      }
      for (const auto& d : p.damaged) report.damaged_bytes += d.bytes;
      report.damaged_spans += p.damaged.size();
      if (si + 1 == _segments.size() && !p.damaged.empty() &&
          p.damaged.back().offset + p.damaged.back().bytes == buf.size()) {
        report.damaged_end = true;
      }
      _pending.push_back(std::move(p));
    }
  }
  // In the order of the numbers: two entries may have been swapped on the disk.
  std::stable_sort(found.begin(), found.end(),
                   [](const Found& a, const Found& b) { return a.seq < b.seq; });
  std::vector<Fd> fds(_segments.size());
  std::uint64_t distinct = 0, previous = applied;
  for (const auto& f : found) {
    if (f.seq <= applied) continue;
    if (f.seq != previous) ++distinct;
    previous = f.seq;
    auto& fd = fds[f.segment];
    const auto& path = _segments[f.segment].path;
    if (fd.fd < 0) {
      fd = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
      if (fd.fd < 0)
        throw std::runtime_error(fmt::format("journal {}: cannot open: {}", path, errno_text()));
    }
    pread_all(fd.fd, path, f.entry.offset + header_bytes, f.entry.length, buf);
    apply(f.seq, buf);
    ++report.applied;
  }
  report.posts_set_aside = report.last - applied - distinct;
  _report = report;
  return report;
}

void Journal::finish_replay() {
  std::lock_guard lock(_mutex);
  std::string buf;
  std::vector<std::string> kept;
  // First what may fail for want of space, so that a failure changes nothing.
  for (const auto& p : _pending) {
    const auto& path = _segments[p.segment].path;
    for (const auto& d : p.damaged) {
      const auto target = fmt::format("{}-damaged-{}", path, d.offset);
      {
        const Fd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (in.fd < 0)
          throw std::runtime_error(fmt::format("journal {}: cannot open: {}", path, errno_text()));
        pread_all(in.fd, path, d.offset, d.bytes, buf);
      }
      const Fd out(::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
      bool ok = out.fd >= 0;
      for (std::size_t done = 0; ok && done < buf.size();) {
        const auto n = ::write(out.fd, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
      }
      if (ok && _options.fsync) ok = ::fdatasync(out.fd) == 0;
      if (!ok) {
        const auto why = errno_text();
        std::filesystem::remove(target);
        for (const auto& k : kept) std::filesystem::remove(k);
        throw std::runtime_error(fmt::format(
            "journal {}: cannot set {} damaged bytes aside in {}: {}; the journal is left as "
            "it was",
            path, d.bytes, target, why));
      }
      kept.push_back(target);
    }
  }
  for (const auto& p : _pending) {
    const auto& path = _segments[p.segment].path;
    for (std::size_t i = 0; i < p.damaged.size(); ++i) {
      say("veltra-feedd: journal {}: {} damaged bytes at offset {} are no entry; set "
          "aside in {}-damaged-{}\n",
          path, p.damaged[i].bytes, p.damaged[i].offset, path, p.damaged[i].offset);
    }
    if (p.torn.bytes > 0) {
      // Only the entry being written when the server was killed is cut short.
      say("veltra-feedd: journal {}: cut {} bytes at offset {} ({}); the entries "
          "before it are kept\n",
          path, p.torn.bytes, p.torn.offset, p.torn_why);
      if (::truncate(path.c_str(), static_cast<off_t>(p.torn.offset)) != 0) {
        throw std::runtime_error(
            fmt::format("journal {}: cannot cut the torn entry: {}", path, errno_text()));
      }
    }
  }
  if (_report.damaged_spans > 0) {
    const auto lost = _report.posts_set_aside + (_report.damaged_end ? 1 : 0);
    say("veltra-feedd: journal {}: {} damaged bytes set aside; {}\n", _base, _report.damaged_bytes,
        lost == 0 ? std::string("no answered post is missing (they were stored before)")
                  : fmt::format("{}{} answered posts were damaged on the disk and are not "
                                "stored; every whole entry is stored",
                                _report.damaged_end ? "at least " : "", lost));
  }
  std::fflush(stderr);
  _pending.clear();
  _seq = _report.last;
  _synced = _seq;
  // Writing starts in a fresh segment: the old ones go once applied.
  open_segment(_seq + 1);
}

void Journal::close_segment() {
  if (_fd < 0) return;
  // The blocks reserved past the last entry are given back (a truncation to the same size
  // frees them); a segment that is removed once applied gives them back anyway.
  if (_reserved != SIZE_MAX && _reserved > _size && !_torn)
    ::ftruncate(_fd, static_cast<off_t>(_size));
  if (_options.fsync) ::fdatasync(_fd);
  ::close(_fd);
  _fd = -1;
}

// An append into blocks the file already has only copies its bytes; one that extends the
// file also has the file system find and account for new blocks, which costs about half
// as much again for a large post. So the blocks are allocated ahead, in steps, leaving the
// file's size (what a replay reads) at the last entry. Only a saving: where the file
// system cannot (or the disk is full), the writes go on without and report their own errors.
void Journal::reserve(std::size_t end) {
  _reserved = SIZE_MAX;  // not tried again in this segment if it fails
  if (_options.reserve_bytes == 0) return;
  const std::size_t to = end + _options.reserve_bytes;
  if (::fallocate(_fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(_size),
                  static_cast<off_t>(to - _size)) == 0)
    _reserved = to;
}

void Journal::open_segment(std::uint64_t first) {
  close_segment();
  const auto path = segment_path(_base, first);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0)
    throw std::runtime_error(fmt::format("journal {}: cannot create: {}", path, errno_text()));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const auto why = errno_text();
    ::close(fd);
    throw std::runtime_error(fmt::format("journal {}: cannot read its size: {}", path, why));
  }
  _fd = fd;
  _size = static_cast<std::size_t>(st.st_size);
  _reserved = 0;
  _torn = false;
  if (_segments.empty() || _segments.back().path != path) _segments.push_back({path, first});
}

std::uint64_t Journal::append(std::string_view payload) {
  return append(std::vector<std::string_view>{payload});
}

std::uint64_t Journal::append(const std::vector<std::string_view>& pieces) {
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  if (total > max_payload) {
    throw std::runtime_error(
        fmt::format("journal {}: an entry of {} bytes is too large", _base, total));
  }
  std::uint64_t seq;
  {
    std::lock_guard lock(_mutex);
    if (_fd < 0) throw std::runtime_error(fmt::format("journal {}: not open", _base));
    // What a failed write left is cut before anything follows it: an entry after a torn
    // one would be taken for damage at the next start.
    if (_torn) {
      _reserved = std::min(_reserved, _size);  // a cut gives the reserved blocks back too
      if (::ftruncate(_fd, static_cast<off_t>(_size)) != 0) {
        throw std::runtime_error(fmt::format(
            "journal {}: cannot cut the part of an entry that a failed write left at offset "
            "{}: {}; posts are refused until it can be cut",
            _segments.back().path, _size, errno_text()));
      }
      _torn = false;
    }
    if (_size >= _options.segment_bytes) open_segment(_seq + 1);
    seq = _seq + 1;
    const auto header = make_header(seq, pieces);
    if (_size + header.size() + total > _reserved) reserve(_size + header.size() + total);
    std::vector<iovec> iov;
    iov.reserve(pieces.size() + 1);
    iov.push_back({const_cast<unsigned char*>(header.data()), header.size()});
    for (auto p : pieces) {
      if (!p.empty()) iov.push_back({const_cast<char*>(p.data()), p.size()});
    }
    std::size_t next = 0;  // first iovec not yet written whole
    std::size_t done = 0;
    while (next < iov.size()) {
      const auto n = ::writev(_fd, iov.data() + next,
                              static_cast<int>(std::min<std::size_t>(iov.size() - next, IOV_MAX)));
      if (n < 0) {
        if (errno == EINTR) continue;
        const auto why = errno_text();
        // A partial entry would be taken for damage at the next start; cut it now so that
        // the next one follows a whole entry, or refuse the next ones until it is cut.
        _torn = done > 0;
        if (_torn) _reserved = std::min(_reserved, _size);
        if (_torn && ::ftruncate(_fd, static_cast<off_t>(_size)) == 0) _torn = false;
        throw std::runtime_error(fmt::format("journal {}: cannot write: {}{}",
                                             _segments.back().path, why,
                                             _torn ? fmt::format(" (and cannot cut the {} bytes "
                                                                 "written: {})",
                                                                 done, errno_text())
                                                   : std::string()));
      }
      done += static_cast<std::size_t>(n);
      // Past a partial write, go on from where it stopped.
      auto left = static_cast<std::size_t>(n);
      while (next < iov.size() && left >= iov[next].iov_len) left -= iov[next++].iov_len;
      if (next < iov.size()) {
        iov[next].iov_base = static_cast<char*>(iov[next].iov_base) + left;
        iov[next].iov_len -= left;
      }
    }
    _size += done;
    _seq = seq;
  }
  return seq;
}

void Journal::sync_to(std::uint64_t seq) {
  // Group commit: one thread syncs everything written so far; the others find their entry
  // already synced.
  std::lock_guard lock(_sync_mutex);
  if (_synced >= seq) return;
  int fd;
  std::uint64_t target;
  {
    std::lock_guard l(_mutex);
    target = _seq;
    fd = ::dup(_fd);
  }
  if (fd < 0 || ::fdatasync(fd) != 0) {
    const auto why = errno_text();
    if (fd >= 0) ::close(fd);
    throw std::runtime_error(fmt::format("journal {}: fdatasync failed: {}", _base, why));
  }
  ::close(fd);
  _synced = target;
}

void Journal::trim(std::uint64_t applied) {
  // The files are removed outside the lock: removing a large segment frees its pages, which
  // takes milliseconds, and an append (a post's answer) must not wait for that.
  std::vector<std::string> applied_segments;
  {
    std::lock_guard lock(_mutex);
    // A wholly applied segment that is being written and not small: start a fresh one.
    if (_seq <= applied && _size >= (std::size_t{1} << 20)) {
      _reserved = SIZE_MAX;  // removed below with all its blocks: nothing to give back first
      open_segment(_seq + 1);
    }
    for (std::size_t i = 0; i + 1 < _segments.size() && _segments[i + 1].first <= applied + 1; ++i)
      applied_segments.push_back(_segments[i].path);
  }
  std::size_t removed = 0;
  for (const auto& path : applied_segments) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
    if (ec) {
      say("veltra-feedd: journal {}: cannot remove an applied segment: {}\n", path, ec.message());
      break;
    }
    ++removed;
  }
  std::lock_guard lock(_mutex);
  // Appends only add segments at the end, so the removed ones are still the first.
  for (std::size_t i = 0; i < removed && !_segments.empty(); ++i) {
    if (_segments.front().path != applied_segments[i]) break;
    _segments.erase(_segments.begin());
  }
}

void Journal::remove_if_applied(std::uint64_t applied) {
  std::lock_guard lock(_mutex);
  if (_fd < 0 || _seq > applied) return;
  if (_fd >= 0) ::close(_fd);
  _fd = -1;
  for (const auto& s : _segments) {
    std::error_code ec;
    std::filesystem::remove(s.path, ec);
  }
  _segments.clear();
}

std::uint64_t Journal::last_seq() const {
  std::lock_guard lock(_mutex);
  return _seq;
}

std::size_t Journal::segments() const {
  std::lock_guard lock(_mutex);
  return _segments.size();
}

}  // namespace veltra_feedd
