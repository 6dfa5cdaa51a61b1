#include "feedd/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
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

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace veltra_feedd {
namespace {

constexpr std::uint32_t entry_mark = 0x314a4656;  // "VFJ1" in the file, little-endian
constexpr std::size_t header_bytes = 20;
// A payload longer than this is not an entry of this server (posts are limited far below).
constexpr std::uint32_t max_payload = 0xffffffffu;

constexpr auto crc_table = [] {
  std::array<std::uint32_t, 256> t{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0x82f63b78u : c >> 1;
    t[i] = c;
  }
  return t;
}();

std::uint32_t crc32c_table(std::uint32_t crc, const unsigned char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) crc = crc_table[(crc ^ p[i]) & 0xff] ^ (crc >> 8);
  return crc;
}

#if defined(__x86_64__)
__attribute__((target("sse4.2"))) std::uint32_t crc32c_sse(std::uint32_t crc,
                                                           const unsigned char* p, std::size_t n) {
  std::uint64_t c = crc;
  while (n >= 8) {
    std::uint64_t v;
    std::memcpy(&v, p, 8);
    c = _mm_crc32_u64(c, v);
    p += 8;
    n -= 8;
  }
  auto c32 = static_cast<std::uint32_t>(c);
  while (n > 0) {
    c32 = _mm_crc32_u8(c32, *p++);
    --n;
  }
  return c32;
}
#endif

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

std::array<unsigned char, header_bytes> make_header(std::uint64_t seq,
                                                    const std::vector<std::string_view>& pieces) {
  std::array<unsigned char, header_bytes> h{};
  std::size_t total = 0;
  for (auto p : pieces) total += p.size();
  const auto len = static_cast<std::uint32_t>(total);
  std::memcpy(h.data(), &entry_mark, 4);
  std::memcpy(h.data() + 4, &len, 4);
  std::memcpy(h.data() + 8, &seq, 8);
  std::uint32_t crc = crc32c(0xffffffffu, h.data() + 4, 12);
  for (auto p : pieces) crc = crc32c(crc, p.data(), p.size());
  crc ^= 0xffffffffu;
  std::memcpy(h.data() + 16, &crc, 4);
  return h;
}

}  // namespace

std::uint32_t crc32c(std::uint32_t crc, const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
#if defined(__x86_64__)
  static const bool sse = __builtin_cpu_supports("sse4.2");
  if (sse) return crc32c_sse(crc, p, n);
#endif
  return crc32c_table(crc, p, n);
}

Journal::Journal(std::string base, JournalOptions options)
    : _base(std::move(base)), _options(options) {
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
}

Journal::~Journal() {
  if (_fd >= 0) ::close(_fd);
}

std::uint64_t Journal::replay(
    std::uint64_t applied,
    const std::function<void(std::uint64_t seq, std::string_view payload)>& apply) {
  std::lock_guard lock(_mutex);
  std::uint64_t last = applied;
  std::string buf;
  for (std::size_t si = 0; si < _segments.size(); ++si) {
    const auto& seg = _segments[si];
    const int fd = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
      throw std::runtime_error(fmt::format("journal {}: cannot open: {}", seg.path, errno_text()));
    struct stat st {};
    ::fstat(fd, &st);
    const auto size = static_cast<std::size_t>(st.st_size);
    buf.resize(size);
    std::size_t got = 0;
    while (got < size) {
      const auto n = ::read(fd, buf.data() + got, size - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got < size)
      throw std::runtime_error(fmt::format("journal {}: cannot read: {}", seg.path, errno_text()));
    std::size_t pos = 0;
    std::string torn;
    std::uint64_t expected = seg.first;
    while (pos < size) {
      if (size - pos < header_bytes) {
        torn = "a header cut short";
        break;
      }
      Header h{};
      std::memcpy(&h.mark, buf.data() + pos, 4);
      std::memcpy(&h.length, buf.data() + pos + 4, 4);
      std::memcpy(&h.seq, buf.data() + pos + 8, 8);
      std::memcpy(&h.crc, buf.data() + pos + 16, 4);
      if (h.mark != entry_mark) {
        torn = "no entry mark";
        break;
      }
      if (h.length > size - pos - header_bytes) {
        torn = fmt::format("an entry of {} bytes with {} in the file", h.length,
                           size - pos - header_bytes);
        break;
      }
      const std::string_view payload(buf.data() + pos + header_bytes, h.length);
      if (make_header(h.seq, {payload}) != [&] {
            std::array<unsigned char, header_bytes> a{};
            std::memcpy(a.data(), buf.data() + pos, header_bytes);
            return a;
          }()) {
        torn = "a checksum that does not match";
        break;
      }
      if (h.seq != expected) {
        torn = fmt::format("sequence number {} where {} was due", h.seq, expected);
        break;
      }
      if (h.seq > applied) apply(h.seq, payload);
      last = std::max(last, h.seq);
      ++expected;
      pos += header_bytes + h.length;
    }
    if (!torn.empty()) {
      // Only the last entry can be torn by a kill; whatever follows a damaged entry is
      // not trusted either.
      fmt::print(stderr,
                 "veltra-feedd: journal {}: cut {} bytes at offset {} ({}); the entries "
                 "before it are kept\n",
                 seg.path, size - pos, pos, torn);
      std::fflush(stderr);
      if (::truncate(seg.path.c_str(), static_cast<off_t>(pos)) != 0) {
        throw std::runtime_error(
            fmt::format("journal {}: cannot cut the torn entry: {}", seg.path, errno_text()));
      }
      for (std::size_t k = si + 1; k < _segments.size(); ++k) {
        fmt::print(stderr, "veltra-feedd: journal {}: removed, it follows a damaged entry\n",
                   _segments[k].path);
        std::filesystem::remove(_segments[k].path);
      }
      _segments.resize(si + 1);
      break;
    }
  }
  _seq = last;
  _synced = last;
  // Writing starts in a fresh segment: the old ones go once applied.
  open_segment(_seq + 1);
  return last;
}

void Journal::open_segment(std::uint64_t first) {
  if (_fd >= 0) {
    if (_options.fsync) ::fdatasync(_fd);
    ::close(_fd);
    _fd = -1;
  }
  const auto path = segment_path(_base, first);
  _fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (_fd < 0)
    throw std::runtime_error(fmt::format("journal {}: cannot create: {}", path, errno_text()));
  struct stat st {};
  ::fstat(_fd, &st);
  _size = static_cast<std::size_t>(st.st_size);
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
    if (_size >= _options.segment_bytes) open_segment(_seq + 1);
    seq = _seq + 1;
    const auto header = make_header(seq, pieces);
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
        // A partial entry would be cut at the next start; cut it now so that the next one
        // follows a whole entry.
        if (::ftruncate(_fd, static_cast<off_t>(_size)) != 0) {
        }
        throw std::runtime_error(
            fmt::format("journal {}: cannot write: {}", _segments.back().path, why));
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
  std::lock_guard lock(_mutex);
  // A wholly applied segment that is being written and not small: start a fresh one.
  if (_seq <= applied && _size >= (std::size_t{1} << 20)) open_segment(_seq + 1);
  while (_segments.size() > 1 && _segments[1].first <= applied + 1) {
    std::error_code ec;
    std::filesystem::remove(_segments.front().path, ec);
    if (ec) {
      fmt::print(stderr, "veltra-feedd: journal {}: cannot remove an applied segment: {}\n",
                 _segments.front().path, ec.message());
      break;
    }
    _segments.erase(_segments.begin());
  }
}

void Journal::remove_if_applied(std::uint64_t applied) {
  std::lock_guard lock(_mutex);
  if (_seq > applied) return;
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
