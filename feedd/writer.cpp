#include "feedd/writer.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <vector>

#include "feedd/journal.hpp"
#include "feedd/journal_entry.hpp"
#include "feedd/store.hpp"

namespace veltra_feedd {

IngestWriter::IngestWriter(FeedStore& store, Journal& journal, WriterOptions options)
    : _store(store), _journal(journal), _options(options) {}

IngestWriter::~IngestWriter() {
  try {
    stop();
  } catch (const std::exception& e) {
    fmt::print(stderr, "veltra-feedd: stopping the writer: {}\n", e.what());
  }
}

std::size_t IngestWriter::replay() {
  const auto applied = _store.applied_seq();
  std::vector<StoredPost> group;
  std::vector<Post> posts;
  std::vector<std::string> times;
  std::size_t count = 0, records = 0, bytes = 0;
  std::uint64_t last = applied;
  const auto flush = [&] {
    if (posts.empty()) return;
    group.clear();
    for (std::size_t i = 0; i < posts.size(); ++i) group.push_back({&posts[i], times[i]});
    _store.insert_group(group, last);
    posts.clear();
    times.clear();
    bytes = 0;
  };
  const auto top = _journal.replay(applied, [&](std::uint64_t seq, std::string_view payload) {
    Post p;
    std::string at;
    try {
      decode_entry(payload, p, at);
    } catch (const std::exception& e) {
      throw std::runtime_error(
          fmt::format("journal {}: entry {}: {}", _journal.base(), seq, e.what()));
    }
    records += p.records();
    posts.push_back(std::move(p));
    times.push_back(std::move(at));
    last = seq;
    ++count;
    bytes += payload.size();
    if (bytes >= (std::size_t{64} << 20)) flush();
  });
  flush();
  if (count > 0) {
    fmt::print(stderr,
               "veltra-feedd: journal {}: stored {} posts ({} records) that were "
               "answered but not yet in the database\n",
               _journal.base(), count, records);
    std::fflush(stderr);
  }
  {
    std::lock_guard lock(_mutex);
    _journaled = _applied = std::max(top, last);
  }
  _journal.trim(_applied);
  _thread = std::thread([this] { loop(); });
  return count;
}

std::uint64_t IngestWriter::submit(Post&& post, std::string_view received_at) {
  std::string scratch;
  const auto pieces = entry_pieces(post, received_at, scratch);
  std::size_t bytes = 0;
  for (auto p : pieces) bytes += p.size();
  std::uint64_t seq;
  {
    std::unique_lock lock(_mutex);
    if (_stopping) throw std::runtime_error("the server is stopping");
    // A full backlog holds new posts back (never drops them); a post larger than the
    // whole backlog goes alone.
    _changed.wait(lock, [&] { return _backlog == 0 || _backlog + bytes <= _options.max_backlog; });
    // Under the lock, so that the queue is in the journal's order.
    seq = _journal.append(pieces);
    for (auto& b : post.batches) b.json = {};  // the body goes after the answer
    _queue.push_back(Item{seq, std::move(post), std::string(received_at), bytes});
    _backlog += bytes;
    _journaled = seq;
  }
  _work.notify_one();
  if (_options.fsync) _journal.sync_to(seq);
  return seq;
}

std::uint64_t IngestWriter::journaled() const {
  std::lock_guard lock(_mutex);
  return _journaled;
}

bool IngestWriter::wait_applied(std::uint64_t seq, std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  return _changed.wait_for(lock, limit, [&] { return _applied >= seq; });
}

void IngestWriter::loop() {
  std::deque<Item> batch;
  std::vector<StoredPost> group;
  int failures = 0;
  while (true) {
    {
      std::unique_lock lock(_mutex);
      _work.wait(lock, [&] { return !_queue.empty() || _stopping; });
      if (_queue.empty()) return;
      batch.swap(_queue);
    }
    group.clear();
    std::size_t bytes = 0;
    for (const auto& it : batch) {
      group.push_back({&it.post, it.received_at});
      bytes += it.bytes;
    }
    const auto last = batch.back().seq;
    while (true) {
      try {
        _store.insert_group(group, last);
        break;
      } catch (const std::exception& e) {
        // The posts are answered and journaled: keep them and try again (a program holding
        // the database, a full disk); new posts wait behind the full backlog.
        if (failures++ % 20 == 0) {
          fmt::print(stderr, "veltra-feedd: storing {} journaled posts failed, trying again: {}\n",
                     batch.size(), e.what());
          std::fflush(stderr);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
      }
    }
    failures = 0;
    {
      std::lock_guard lock(_mutex);
      _applied = last;
      _backlog -= bytes;
    }
    _changed.notify_all();
    batch.clear();
    _journal.trim(last);
  }
}

void IngestWriter::stop() {
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    _stopping = true;
  }
  _work.notify_one();
  if (_thread.joinable()) _thread.join();
  std::uint64_t applied;
  {
    std::lock_guard lock(_mutex);
    applied = _applied;
  }
  _journal.remove_if_applied(applied);
}

}  // namespace veltra_feedd
