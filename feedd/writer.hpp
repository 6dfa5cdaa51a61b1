#pragma once
// The one writer of the database: checked posts are journaled (and may then be answered),
// queued, and applied to SQLite by one thread in transactions that take every post queued
// at that moment, recording the last applied sequence number in the same transaction.
//
// A post with an identity (feedd/post_id.hpp) is stored once: the store remembers the
// identities it stored in the transaction of their records and skips a post whose identity
// it has, whether the first one was stored long ago or is still in the journal.
//
// While the store fails (another program holds the database, a full disk) the writer
// tries again, the posts safe in the journal; once a stop is asked it stops trying and
// leaves them there for the next start.
//
// A post checked without reading its values (check_post) has them read by one of a few
// reader threads while it waits in the queue, or by the writer when it comes first; either
// way off its answer's path, and several posts at once.
//
// Thread rule: submit(), journaled(), wait_applied() and request_stop() may be called from
// any thread; replay() once before the first submit(); stop() once, after the last
// submit().

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "feedd/ingest.hpp"
#include "feedd/post_id.hpp"

namespace veltra_feedd {

class FeedStore;
class Journal;

struct WriterOptions {
  std::size_t max_backlog = std::size_t{256} << 20;  // journaled, not yet applied bytes
  bool fsync = false;  // fdatasync of the journal before a post is answered
  // A store that fails during replay() (PostgreSQL away at the start) does not fail it: the
  // entries it could not store wait in the queue, and the writer thread tries again as for
  // any failure, so the server answers posts meanwhile.
  bool queue_replay_on_failure = false;
  std::size_t readers = 4;  // threads reading the values of queued posts ahead of the writer
};

class IngestWriter {
 public:
  IngestWriter(FeedStore& store, Journal& journal, WriterOptions options);
  ~IngestWriter();  // stop()
  IngestWriter(const IngestWriter&) = delete;
  IngestWriter& operator=(const IngestWriter&) = delete;

  // Applies the journal's entries after the store's last applied one; returns the number
  // of posts applied (or queued, see queue_replay_on_failure). Then starts the writer
  // thread. When it throws (an entry that no longer passes the check, a store that fails),
  // the journal is left as it was.
  std::size_t replay();

  // Journals the post (waiting while the backlog is full) and queues it for the writer;
  // its batches' JSON texts (KindBatch::json) must still point into the live body (the
  // caller's, or the post's own, whose unread fields the writer reads before it stores);
  // returns its sequence number. When it returns the post survives a kill of the server
  // (and, with fsync, a power loss). Throws std::runtime_error when the journal cannot be
  // written, or when a stop was asked while the post waited for room in the backlog.
  std::uint64_t submit(Post&& post, std::string_view received_at,
                       const std::optional<PostId>& id = std::nullopt);
  // The same when it can be done without waiting: nullopt, with the post left as it was,
  // when the backlog has no room for it now or every post is synced before its answer.
  std::optional<std::uint64_t> submit_now(Post& post, std::string_view received_at,
                                          const std::optional<PostId>& id);

  // The sequence number of the last journaled post.
  std::uint64_t journaled() const;
  // Waits until the posts up to `seq` are in the database, at most `limit`; false if not.
  bool wait_applied(std::uint64_t seq, std::chrono::milliseconds limit);

  // From any thread, when the server is asked to stop: the writer no longer retries a
  // store that fails (what it holds stays in the journal), and posts waiting for room in
  // the backlog are refused. Posts that come meanwhile are still journaled.
  void request_stop();

  // Applies everything queued (unless the store fails), ends the thread and removes the
  // journal when all of it is in the database.
  void stop();

 private:
  struct Item {
    std::uint64_t seq;
    Post post;
    std::string received_at;
    std::optional<PostId> id;
    std::size_t bytes;
    bool claimed = false;  // taken by a reader or the writer: no other reader takes it
    bool reading = false;  // a reader is reading its values (check_post) now
  };
  void loop();
  // A reader: reads the values of queued posts ahead of the writer.
  void read_ahead();
  // The first queued post with values to read that nobody reads yet, or null.
  Item* unclaimed();
  // Journals and queues the post once the backlog has room; with `wait` false, nullopt
  // instead of waiting for it.
  std::optional<std::uint64_t> journal_post(Post& post, std::string_view received_at,
                                            const std::optional<PostId>& id, bool wait);

  FeedStore& _store;
  Journal& _journal;
  const WriterOptions _options;

  mutable std::mutex _mutex;
  std::condition_variable _work;      // the writer: items queued or stopping
  std::condition_variable _changed;   // submitters (room) and queries (applied)
  std::condition_variable _to_read;   // the readers: posts to read, or stopping
  std::condition_variable _was_read;  // the writer: a reader finished a post
  std::deque<Item> _queue;
  std::size_t _backlog = 0;
  std::uint64_t _journaled = 0;
  std::uint64_t _applied = 0;
  bool _stopping = false;        // stop(): no more posts
  bool _stop_requested = false;  // request_stop() or stop(): no more retries
  bool _replayed = false;
  bool _gave_up = false;  // the thread ended with posts left for the next start
  bool _readers_stopping = false;
  std::thread _thread;
  std::vector<std::thread> _readers;
};

}  // namespace veltra_feedd
