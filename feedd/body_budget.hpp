#pragma once
// The body bytes all connections of veltra-feedd hold at once, and the permit by which one
// request holds its share.
//
// A request holds what its body has grown to, in steps, not what its header declares: a
// post that declares 64 MiB and sends 1 KiB/s holds one step, so it does not keep posts
// that fit waiting. Before each read a request asks for room for what it may read next; a
// request that does not fit waits in arrival order (a large one is not passed over for
// ever), with nothing more of its body read. The oldest request never waits for room, so
// requests that each hold part of the budget and wait for more cannot wait for one
// another: the bodies held are at most the limit plus one --max-body.
//
// Thread rule: any thread; a `wake` runs on the thread of the release that made room,
// outside the lock. The budget outlives its permits.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>

namespace veltra_feedd {

class BodyBudget {
 public:
  explicit BodyBudget(std::size_t limit) : _limit(limit) {}
  // Permits still queued are dropped (their wakes never run).
  ~BodyBudget();
  BodyBudget(const BodyBudget&) = delete;
  BodyBudget& operator=(const BodyBudget&) = delete;

  std::size_t held() const;  // by all permits

  // What one request holds; gives it back, and withdraws a request for more, when it goes.
  class Permit {
   public:
    Permit() = default;
    explicit Permit(BodyBudget& budget) : _budget(&budget) {}
    ~Permit() { release(); }
    Permit(Permit&& o) noexcept;
    Permit& operator=(Permit&& o) noexcept;
    Permit(const Permit&) = delete;
    Permit& operator=(const Permit&) = delete;

    // Asks to hold `total` bytes in all (nothing happens when it holds that much already).
    // True when it holds them now; else `wake` runs once it does. One request at a time.
    bool hold(std::size_t total, std::function<void()> wake);
    std::size_t held() const;
    bool waiting() const;
    // Gives back what it holds and withdraws what it asked for; it may ask again later.
    void release();

   private:
    BodyBudget* _budget = nullptr;
    std::uint64_t _id = 0;  // 0: none yet
  };

 private:
  struct Holder {
    std::size_t held = 0;
    std::size_t wanted = 0;  // more than held while queued
    std::function<void()> wake;
  };

  bool fits(std::uint64_t id, const Holder& h) const;
  // Grants what now fits, in order; returns the wakes to run outside the lock.
  std::deque<std::function<void()>> pump();

  mutable std::mutex _mutex;
  const std::size_t _limit;
  std::size_t _held = 0;
  std::uint64_t _next_id = 1;
  std::map<std::uint64_t, Holder> _holders;  // by arrival: the first is the oldest
  std::deque<std::uint64_t> _queue;          // ids waiting for room, in order
};

}  // namespace veltra_feedd
