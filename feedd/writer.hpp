#pragma once
// The one writer of the database: checked posts are journaled (and may then be answered),
// queued, and applied to SQLite by one thread in transactions that take every post queued
// at that moment, recording the last applied sequence number in the same transaction.
//
// Thread rule: submit(), journaled() and wait_applied() may be called from any thread;
// replay() once before the first submit(); stop() once, after the last submit().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "feedd/ingest.hpp"

namespace veltra_feedd {

class FeedStore;
class Journal;

struct WriterOptions {
  std::size_t max_backlog = std::size_t{256} << 20;  // journaled, not yet applied bytes
  bool fsync = false;  // fdatasync of the journal before a post is answered
};

class IngestWriter {
 public:
  IngestWriter(FeedStore& store, Journal& journal, WriterOptions options);
  ~IngestWriter();  // stop()
  IngestWriter(const IngestWriter&) = delete;
  IngestWriter& operator=(const IngestWriter&) = delete;

  // Applies the journal's entries after the store's last applied one; returns the number
  // of posts applied. Then starts the writer thread.
  std::size_t replay();

  // Journals the post (waiting while the backlog is full) and queues it for the writer;
  // its batches' JSON texts (KindBatch::json) must still point into the live body;
  // returns its sequence number. When it returns the post survives a kill of the server
  // (and, with fsync, a power loss). Throws std::runtime_error when the journal cannot be
  // written.
  std::uint64_t submit(Post&& post, std::string_view received_at);

  // The sequence number of the last journaled post.
  std::uint64_t journaled() const;
  // Waits until the posts up to `seq` are in the database, at most `limit`; false if not.
  bool wait_applied(std::uint64_t seq, std::chrono::milliseconds limit);

  // Applies everything queued, ends the thread and removes the journal when all of it is
  // in the database.
  void stop();

 private:
  struct Item {
    std::uint64_t seq;
    Post post;
    std::string received_at;
    std::size_t bytes;
  };
  void loop();

  FeedStore& _store;
  Journal& _journal;
  const WriterOptions _options;

  mutable std::mutex _mutex;
  std::condition_variable _work;     // the writer: items queued or stopping
  std::condition_variable _changed;  // submitters (room) and queries (applied)
  std::deque<Item> _queue;
  std::size_t _backlog = 0;
  std::uint64_t _journaled = 0;
  std::uint64_t _applied = 0;
  bool _stopping = false;
  std::thread _thread;
};

}  // namespace veltra_feedd
