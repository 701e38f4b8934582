#pragma once
// A FIFO work queue whose items are handled one at a time, in order, either by its consumer thread
// or, when nothing is queued and nobody is handling an item, by the producer itself: the short
// path that saves a thread hand-over (two wakeups, 50-150 us in a small guest) per item.
//
// The "turn" is the right to handle an item. The consumer takes an item together with the turn;
// a producer takes the turn alone with tryTakeTurn, which succeeds only when the queue is empty
// and the turn is free, handles its item itself and gives the turn back with endTurn. Items
// queued meanwhile wait behind it, so the order is the order in which items were queued or
// handled inline, exactly as if every item had gone through the consumer.
//
// A null item is the stop marker: the consumer that takes it stops (it takes no turn with it),
// and it is taken only once the turn is free, so a stop waits for an item handled inline.
// Lock order: like a LockedList inside the record that owns it (runtime/locked_list.hpp); no
// callback runs with the lock held except those of clearWith.

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace qv {

template <typename T>
class TurnQueue {
 public:
  TurnQueue() = default;
  TurnQueue(const TurnQueue&) = delete;
  TurnQueue& operator=(const TurnQueue&) = delete;

  void append(T item) {
    std::lock_guard<std::mutex> guard(lock_);
    const bool wasEmpty = items_.empty();
    items_.push_back(std::move(item));
    // Only a consumer waiting for an item can go on now; one waiting for the turn is woken by
    // endTurn.
    if (!turn_ && wasEmpty) wake_.notify_all();
  }

  // Puts `item` first and gives the turn back: what the turn holder could not finish goes on
  // before everything queued behind it.
  void pushFrontAndEndTurn(T item) {
    std::lock_guard<std::mutex> guard(lock_);
    items_.push_front(std::move(item));
    turn_ = false;
    wake_.notify_all();
  }

  // True when the queue was empty and the turn free: the caller holds the turn until endTurn.
  bool tryTakeTurn() {
    std::lock_guard<std::mutex> guard(lock_);
    if (turn_ || !items_.empty()) return false;
    turn_ = true;
    return true;
  }

  // The consumer: waits until an item is first and the turn is free, then takes both (no turn
  // for the stop marker).
  T take() {
    std::unique_lock<std::mutex> guard(lock_);
    // Always a while-loop around the wait, due to spurious wakeups.
    while (turn_ || items_.empty()) wake_.wait(guard);
    T item = std::move(items_.front());
    items_.pop_front();
    if (item) turn_ = true;
    return item;
  }

  // Wakes nobody when nothing waits behind the turn: a producer that handled its item inline
  // costs the idle consumer no wakeup.
  void endTurn() {
    std::lock_guard<std::mutex> guard(lock_);
    turn_ = false;
    if (!items_.empty() || idleWaiters_) wake_.notify_all();
  }

  // Waits until no item is being handled.
  void waitUntilIdle() {
    std::unique_lock<std::mutex> guard(lock_);
    ++idleWaiters_;
    while (turn_) wake_.wait(guard);
    --idleWaiters_;
  }

  // Hands every queued item, in order, to fn(T&&) with the queue locked and empties it.
  template <typename Fn>
  void clearWith(Fn&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    for (T& item : items_) fn(std::move(item));
    items_.clear();
  }
  void clearFree() {
    std::deque<T> gone;
    {
      std::lock_guard<std::mutex> guard(lock_);
      gone.swap(items_);
    }
  }

  std::size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.size();
  }
  bool empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return items_.empty();
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable wake_;
  std::deque<T> items_;
  bool turn_ = false;
  int idleWaiters_ = 0;
};

}  // namespace qv
