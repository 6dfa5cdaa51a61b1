/*
 * Shares a byte limit among permits, queueing those whose growth does not fit. Permit::hold()
 * either grants at once or stores a wake and queues the id; Permit::release() returns the bytes
 * and calls pump(), which grants what now fits. Ids only grow, so the first entry of _holders is
 * the oldest request. The state is guarded by _mutex, which fits() and pump() expect to be held
 * already.
 */
#include "feedd/body_budget.hpp"

#include <algorithm>
#include <utility>

namespace veltra_feedd {

BodyBudget::~BodyBudget() {
  // Declared outside the locked block, so it is destroyed after the unlock but before _mutex. A
  // permit released by that destruction can still lock, and finds no holder.
  std::map<std::uint64_t, Holder> holders;
  {
    std::lock_guard lock(_mutex);
    holders.swap(_holders);  // the wakes may hold the permits' owners: destroyed unlocked
    _queue.clear();
    _held = 0;
  }
}

std::size_t BodyBudget::held() const {
  std::lock_guard lock(_mutex);
  return _held;
}

bool BodyBudget::fits(std::uint64_t id, const Holder& h) const {
  // Only the growth counts: with limit 100 and 80 held, going from 10 to 40 needs 30 and waits.
  // The subtraction is unsigned, so wanted must not be below held.
  const auto more = h.wanted - h.held;
  return _held + more <= _limit || _holders.begin()->first == id;
}

std::deque<std::function<void()>> BodyBudget::pump() {
  std::deque<std::function<void()>> woken;
  const auto grant = [&](std::uint64_t id) {
    auto& h = _holders.at(id);
    _held += h.wanted - h.held;
    h.held = h.wanted;
    woken.push_back(std::exchange(h.wake, {}));
  };
  // The oldest first, wherever it is queued: it never waits for room.
  if (!_holders.empty()) {
    const auto oldest = _holders.begin()->first;
    const auto it = std::find(_queue.begin(), _queue.end(), oldest);
    if (it != _queue.end()) {
      _queue.erase(it);
      grant(oldest);
    }
  }
  // Stops at the first id that does not fit, so a smaller request behind it cannot pass.
  while (!_queue.empty() && fits(_queue.front(), _holders.at(_queue.front()))) {
    grant(_queue.front());
    _queue.pop_front();
  }
  return woken;
}

BodyBudget::Permit::Permit(Permit&& o) noexcept
    : _budget(std::exchange(o._budget, nullptr)), _id(std::exchange(o._id, 0)) {}

BodyBudget::Permit& BodyBudget::Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    release();
    _budget = std::exchange(o._budget, nullptr);
    _id = std::exchange(o._id, 0);
  }
  return *this;
}

bool BodyBudget::Permit::hold(std::size_t total, std::function<void()> wake) {
  auto& b = *_budget;
  std::lock_guard lock(b._mutex);
  if (_id == 0) {
    // The id is taken at the first hold, so age counts from there and not from the permit's
    // construction.
    _id = b._next_id++;
    b._holders.emplace(_id, Holder{});
  }
  auto& h = b._holders.at(_id);
  if (total <= h.held) return true;
  h.wanted = total;
  // The oldest never waits, even behind others; the rest wait their turn.
  if ((b._queue.empty() && b.fits(_id, h)) || b._holders.begin()->first == _id) {
    b._held += total - h.held;
    h.held = total;
    return true;
  }
  // Nothing is added to _held while queued; pump() adds it when it grants.
  h.wake = std::move(wake);
  b._queue.push_back(_id);
  return false;
}

std::size_t BodyBudget::Permit::held() const {
  if (!_budget || _id == 0) return 0;
  std::lock_guard lock(_budget->_mutex);
  const auto it = _budget->_holders.find(_id);
  return it == _budget->_holders.end() ? 0 : it->second.held;
}

bool BodyBudget::Permit::waiting() const {
  if (!_budget || _id == 0) return false;
  std::lock_guard lock(_budget->_mutex);
  return std::find(_budget->_queue.begin(), _budget->_queue.end(), _id) != _budget->_queue.end();
}

void BodyBudget::Permit::release() {
  if (!_budget || _id == 0) return;
  std::deque<std::function<void()>> woken;
  std::function<void()> own;  // destroyed unlocked: it may hold this permit's owner
  {
    std::lock_guard lock(_budget->_mutex);
    const auto it = _budget->_holders.find(_id);
    if (it != _budget->_holders.end()) {
      _budget->_held -= it->second.held;  // only what it was granted
      own = std::move(it->second.wake);
      _budget->_holders.erase(it);
      const auto q = std::find(_budget->_queue.begin(), _budget->_queue.end(), _id);
      if (q != _budget->_queue.end()) _budget->_queue.erase(q);
      // Needed even when no bytes came back: the holder that left may have blocked the queue's
      // front, or its going may make a queued one the oldest.
      woken = _budget->pump();
    }
    _id = 0;
  }
  // Run after the unlock, since a wake that calls hold() locks the same non-recursive mutex.
  for (auto& w : woken) w();
}

}  // namespace veltra_feedd
