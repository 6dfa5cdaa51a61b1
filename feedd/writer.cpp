#include "feedd/writer.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "feedd/journal.hpp"
#include "feedd/journal_entry.hpp"
#include "feedd/store.hpp"

namespace veltra_feedd {

namespace {
constexpr std::size_t read_workers = 8;
}  // namespace

IngestWriter::IngestWriter(FeedStore& store, Journal& journal, WriterOptions options)
    : _store(store), _journal(journal), _options(options) {}

IngestWriter::~IngestWriter() {
  try {
    stop();
  } catch (const std::exception& e) {
    say("veltra-feedd: stopping the writer: {}\n", e.what());
  }
}

std::size_t IngestWriter::replay() {
  const auto applied = _store.applied_seq();
  std::vector<StoredPost> group;
  std::vector<Post> posts;
  std::vector<std::string> times;
  std::vector<std::optional<PostId>> ids;
  std::vector<std::uint64_t> seqs;
  std::vector<std::size_t> sizes;
  std::size_t count = 0, records = 0, bytes = 0, repeated = 0;
  std::uint64_t last = applied;
  // With queue_replay_on_failure, what the store cannot take now waits for the writer
  // thread, in the journal's order.
  std::deque<Item> waiting;
  std::size_t waiting_bytes = 0;
  const auto flush = [&] {
    if (posts.empty()) return;
    if (waiting.empty()) {
      group.clear();
      for (std::size_t i = 0; i < posts.size(); ++i) {
        group.push_back({&posts[i], times[i], ids[i] ? &*ids[i] : nullptr, seqs[i]});
      }
      try {
        repeated += _store.insert_group(group, last);
        posts.clear();
        times.clear();
        ids.clear();
        seqs.clear();
        sizes.clear();
        bytes = 0;
        return;
      } catch (const std::exception& e) {
        if (!_options.queue_replay_on_failure) throw;
        say("veltra-feedd: journal {}: the posts answered before the start are not stored yet "
            "({}); the server starts all the same and stores them when it can\n",
            _journal.base(), e.what());
      }
    }
    for (std::size_t i = 0; i < posts.size(); ++i) {
      waiting.push_back(
          Item{seqs[i], std::move(posts[i]), std::move(times[i]), std::move(ids[i]), sizes[i]});
      waiting_bytes += sizes[i];
    }
    posts.clear();
    times.clear();
    ids.clear();
    seqs.clear();
    sizes.clear();
    bytes = 0;
  };
  const auto found = _journal.replay(applied, [&](std::uint64_t seq, std::string_view payload) {
    Post p;
    std::string at;
    std::optional<PostId> id;
    try {
      decode_entry(payload, p, at, id);
    } catch (const std::exception& e) {
      throw std::runtime_error(fmt::format(
          "journal {}: entry {}: {}; the journal is left as it was (a veltra-feedd that "
          "reads this entry can store it; move the files {}.* aside to start without them)",
          _journal.base(), seq, e.what(), _journal.base()));
    }
    records += p.records();
    posts.push_back(std::move(p));
    times.push_back(std::move(at));
    ids.push_back(std::move(id));
    seqs.push_back(seq);
    sizes.push_back(payload.size());
    last = seq;
    ++count;
    bytes += payload.size();
    if (bytes >= (std::size_t{64} << 20)) flush();
  });
  flush();
  // Only now, with every entry stored or queued: cut a torn end, set damaged bytes aside.
  _journal.finish_replay();
  if (count > waiting.size()) {
    say("veltra-feedd: journal {}: stored {} posts ({} records) that were "
        "answered but not yet in the database{}\n",
        _journal.base(), count - waiting.size() - repeated, records,
        repeated > 0 ? fmt::format("; {} more were posted twice and are stored once", repeated)
                     : std::string());
    std::fflush(stderr);
  }
  {
    std::lock_guard lock(_mutex);
    _journaled = std::max(found.last, last);
    _applied = waiting.empty() ? _journaled : waiting.front().seq - 1;
    _queue = std::move(waiting);
    _backlog = waiting_bytes;
    _replayed = true;
  }
  _journal.trim(_applied);
  _thread = std::thread([this] { loop(); });
  for (std::size_t i = 0; i < _options.readers; ++i) {
    _readers.emplace_back([this] { read_ahead(); });
  }
  return count;
}

std::uint64_t IngestWriter::submit(Post&& post, std::string_view received_at,
                                   const std::optional<PostId>& id) {
  const auto seq = *journal_post(post, received_at, id, true);
  if (_options.fsync) _journal.sync_to(seq);
  return seq;
}

std::optional<std::uint64_t> IngestWriter::submit_now(Post& post, std::string_view received_at,
                                                      const std::optional<PostId>& id) {
  if (_options.fsync) return std::nullopt;  // the sync waits for the disk
  return journal_post(post, received_at, id, false);
}

std::optional<std::uint64_t> IngestWriter::journal_post(Post& post, std::string_view received_at,
                                                        const std::optional<PostId>& id,
                                                        bool wait) {
  std::string scratch;
  const auto pieces = entry_pieces(post, received_at, id ? &*id : nullptr, scratch);
  std::size_t bytes = 0;
  for (auto p : pieces) bytes += p.size();
  std::uint64_t seq;
  {
    std::unique_lock lock(_mutex);
    if (_stopping) throw std::runtime_error("the server is stopping");
    // A full backlog holds new posts back (never drops them); a post larger than the
    // whole backlog goes alone.
    const auto room = [&] { return _backlog == 0 || _backlog + bytes <= _options.max_backlog; };
    if (!wait && !room()) return std::nullopt;
    _changed.wait(lock, [&] { return _stop_requested || room(); });
    if (_stop_requested && !room()) {
      throw std::runtime_error(
          "the server is stopping with a full backlog of posts not yet stored; post again "
          "once it has started anew");
    }
    // Under the lock, so that the queue is in the journal's order.
    seq = _journal.append(pieces);
    // The caller's body goes after the answer; a body the post holds stays until its
    // fields are read.
    if (!post.body) {
      for (auto& b : post.batches) b.json = {};
    }
    _queue.push_back(Item{seq, std::move(post), std::string(received_at), id, bytes});
    _backlog += bytes;
    _journaled = seq;
  }
  _work.notify_one();
  if (!_readers.empty()) _to_read.notify_one();
  return seq;
}

std::uint64_t IngestWriter::journaled() const {
  std::lock_guard lock(_mutex);
  return _journaled;
}

bool IngestWriter::wait_applied(std::uint64_t seq, std::chrono::milliseconds limit) {
  std::unique_lock lock(_mutex);
  // A writer that gave up at a stop answers no more waits.
  return _changed.wait_for(lock, limit, [&] { return _applied >= seq || _gave_up; }) &&
         _applied >= seq;
}

IngestWriter::Item* IngestWriter::unclaimed() {
  for (auto& it : _queue) {
    if (it.claimed) continue;
    if (it.post.body) return &it;
    it.claimed = true;  // nothing to read
  }
  return nullptr;
}

void IngestWriter::read_ahead() {
  std::unique_lock lock(_mutex);
  while (true) {
    Item* it = nullptr;
    _to_read.wait(lock, [&] { return _readers_stopping || (it = unclaimed()) != nullptr; });
    if (_readers_stopping) return;
    it->claimed = it->reading = true;
    lock.unlock();
    // The item stays where it is (the queue only grows at its end, and the writer keeps
    // the items it took until every read of them is done).
    try {
      read_fields(it->post);
    } catch (const std::exception&) {
      // Left unread: the writer reads it again and reports what fails.
    }
    lock.lock();
    it->reading = false;
    _was_read.notify_all();
  }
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
      // The readers keep what they began; the rest is the writer's.
      for (auto& it : batch) it.claimed = true;
      _was_read.wait(lock, [&] {
        return std::none_of(batch.begin(), batch.end(), [](const Item& it) { return it.reading; });
      });
    }
    group.clear();
    std::size_t bytes = 0;
    for (const auto& it : batch) {
      group.push_back({&it.post, it.received_at, it.id ? &*it.id : nullptr, it.seq});
      bytes += it.bytes;
    }
    const auto last = batch.back().seq;
    while (true) {
      try {
        // The values of posts only checked before their answer are read here, off its
        // path (a failure is a fault of ours: it is reported and tried again, as a store's).
        // Several posts (many runs at once) are read on several threads.
        std::vector<Post*> posts;
        posts.reserve(batch.size());
        for (auto& it : batch) posts.push_back(&it.post);
        read_fields(posts, posts.size() > 1 ? read_workers : 1);
        _store.insert_group(group, last);
        break;
      } catch (const std::exception& e) {
        // The posts are answered and journaled: keep them and try again (a program holding
        // the database, a full disk); new posts wait behind the full backlog. Asked to
        // stop, leave them in the journal for the next start.
        std::unique_lock lock(_mutex);
        if (_stop_requested) {
          const auto left = batch.size() + _queue.size();
          _gave_up = true;
          lock.unlock();
          _changed.notify_all();
          say("veltra-feedd: stopping with {} answered posts not yet in the database "
              "({}); they stay in the journal {} and are stored at the next start\n",
              left, e.what(), _journal.base());
          std::fflush(stderr);
          return;
        }
        if (failures++ % 20 == 0) {
          say("veltra-feedd: storing {} journaled posts failed, trying again: {}\n", batch.size(),
              e.what());
          std::fflush(stderr);
        }
        _work.wait_for(lock, std::chrono::milliseconds(250), [&] { return _stop_requested; });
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

void IngestWriter::request_stop() {
  {
    std::lock_guard lock(_mutex);
    _stop_requested = true;
  }
  _work.notify_all();
  _changed.notify_all();
}

void IngestWriter::stop() {
  bool replayed;
  {
    std::lock_guard lock(_mutex);
    if (_stopping) return;
    _stopping = true;
    _stop_requested = true;
    replayed = _replayed;
  }
  _work.notify_all();
  _changed.notify_all();
  if (_thread.joinable()) _thread.join();
  {
    std::lock_guard lock(_mutex);
    _readers_stopping = true;
  }
  _to_read.notify_all();
  for (auto& t : _readers) t.join();
  _readers.clear();
  std::uint64_t applied;
  {
    std::lock_guard lock(_mutex);
    applied = _applied;
  }
  // A journal that was not replayed whole (a start that failed) stays as it is.
  if (replayed) _journal.remove_if_applied(applied);
}

}  // namespace veltra_feedd
