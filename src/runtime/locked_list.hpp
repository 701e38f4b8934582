#pragma once
// The one container of the server for shared collections: registries that several threads read
// and change, and FIFO work queues between threads.
//
// A singly linked chain of items guarded by one mutex and two condition variables: `nonEmpty`
// wakes a consumer when an append finds the list empty, `drained` wakes waiters when a pop or a
// clear leaves it empty. There is no tail pointer and no count: the lists stay short (connections,
// services, queued messages), so append and counting walk the chain in O(n).
//
// Items are nullable handles: std::unique_ptr (the list then owns them), std::shared_ptr, or a raw
// pointer the list does not own. The list always owns its nodes. A null item is the stop marker
// of a queue: the consumer that pops it stops, and items queued behind it stay queued.
//
// Callbacks given to forEach, clearWith and withLock run with the list locked: they must not call
// into the same list, block, or take a lock that is ordered before this one.
//
// Lock order (a lock may be taken while holding only locks above it in this table):
//   0. the published service list (net/network_service.hpp): the relay switch holds it while it
//      starts or stops the relay client, joining that thread; nothing that thread does takes it
//   1. the DeviceManager's state lock (running flag, closing connections)
//   2. the device event queue
//   3. the binding list
//   4. the connection list (registry)
//   5. a list inside one connection (the outgoing and incoming turn queues, device passwords); a
//      thread that writes a reply directly takes the registry, then the outgoing queue to take
//      its turn, and holds neither while it writes
//   -  the device list (usb/device_list.hpp), then the device engine list
//      (sharing/device_engine.hpp) inside it, then a list inside one engine (operation queue,
//      in-flight URBs, completion queue) inside that; each may also be taken alone, and the
//      device list is never taken while holding the engine list
//   -  the admission counts of live connections (net/connection.cpp) are taken alone
//   -  a connection's threadsLock is held by addConnection while it starts the connection's
//      threads, and taken alone by the removal before it joins them
//   6. the log lock, innermost
// No lock is held across a script, an ioctl, a transport read or write, a sleep or a join. A turn
// of a TurnQueue (runtime/turn_queue.hpp) is no lock: it is held across the ioctls of a submit or
// a write that never waits, and it is taken with tryTakeTurn, which never waits either.
//
// Wait order (who may block until whom has finished):
//   - Posters of device events (the bind request worker, hotplug consumer, the main thread at
//     shutdown) wait for the DeviceManager; the DeviceManager waits for none of them.
//   - The DeviceManager joins a connection's transmit, receive, dispatch and ping threads when it
//     removes the connection. Those threads therefore never wait for the DeviceManager: an event
//     they post is settled by the removal before the joins (performed if queued, refused at once
//     if posted later; see postDeviceEvent), and the removal they ask for themselves (stream
//     ended, silence) is posted without waiting (postDeviceEventNoWait).
//   - The DeviceManager waits for a device's operation worker (capture's reset) and joins a
//     device's reaper, completion worker and operation worker at removal; none of these waits
//     for the DeviceManager or for a connection's threads (they only queue replies).
//   - The bind request worker waits for the DeviceManager and is joined only at shutdown, after
//     the connections are gone.
//   - Turns (who waits for whose turn to end; a turn holder never waits for anyone below):
//     a device's operation worker and its removal (stopDeviceOperationWorker, on the
//     DeviceManager) wait for a transfer submitted inline by a receive or dispatch thread; a
//     connection's dispatch thread waits for a request its receive thread handles inline; its
//     transmit thread and its removal (on the DeviceManager) wait for a direct write of a reply
//     by a device's reaper, completion worker or a connection thread. An inline submit only
//     submits URBs and queues or writes without waiting; a direct write never waits on the
//     stream. So none of them waits for the DeviceManager, a connection's threads or a worker
//     while it holds its turn.

#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <type_traits>
#include <utility>

namespace qv {

template <typename T>
class LockedList {
  struct Node {
    T item;
    Node* next;
  };

 public:
  // Access to the chain for the inline lookups and edits of a registry; only valid inside
  // withLock, i.e. with the list locked.
  class Chain {
   public:
    // The first item for which pred(item) is true, or null.
    template <typename Fn>
    T* find(Fn&& pred) {
      for (Node* n = list_.head_; n; n = n->next)
        if (pred(n->item)) return &n->item;
      return nullptr;
    }
    template <typename Fn>
    void each(Fn&& fn) {
      for (Node* n = list_.head_; n; n = n->next) fn(n->item);
    }
    T* first() { return list_.head_ ? &list_.head_->item : nullptr; }
    bool empty() const { return list_.head_ == nullptr; }
    std::size_t count() const { return list_.countLocked(); }
    // Unlinks every item for which pred(item) is true, handing each to sink(T&&) in order.
    template <typename Pred, typename Sink>
    std::size_t removeIf(Pred&& pred, Sink&& sink) {
      std::size_t removed = 0;
      for (Node** link = &list_.head_; *link;) {
        Node* n = *link;
        if (pred(n->item)) {
          *link = n->next;
          sink(std::move(n->item));
          delete n;
          ++removed;
        } else {
          link = &n->next;
        }
      }
      if (removed && !list_.head_) list_.drained_.notify_all();
      return removed;
    }
    template <typename Pred>
    std::size_t removeIf(Pred&& pred) {
      return removeIf(std::forward<Pred>(pred), [](T&&) {});
    }
    void append(T item) { list_.linkLocked(new Node{std::move(item), nullptr}); }

   private:
    friend class LockedList;
    explicit Chain(LockedList& list) : list_(list) {}
    LockedList& list_;
  };

  LockedList() = default;
  LockedList(const LockedList&) = delete;
  LockedList& operator=(const LockedList&) = delete;
  // Owning item types are destroyed with the list; raw pointers are only unlinked.
  ~LockedList() { freeChain(head_); }

  void append(T item) {
    Node* node = new Node{std::move(item), nullptr};  // allocated before taking the lock
    std::lock_guard<std::mutex> guard(lock_);
    linkLocked(node);
  }

  // Blocks until an item is there and takes the first one. A null item means "stop".
  T pop() {
    Node* node;
    {
      std::unique_lock<std::mutex> guard(lock_);
      // Always a while-loop around the wait, due to spurious wakeups.
      while (!head_) nonEmpty_.wait(guard);
      node = head_;
      head_ = node->next;
      if (!head_)
        drained_.notify_all();
      else
        nonEmpty_.notify_one();  // hand over to a second consumer, if any, so no item is stranded
    }
    T item = std::move(node->item);
    delete node;
    return item;
  }

  void waitUntilEmpty() {
    std::unique_lock<std::mutex> guard(lock_);
    while (head_) drained_.wait(guard);
  }

  // Hands every item, in order, to fn(T&&) and empties the list; signals `drained` even when the
  // list was already empty.
  template <typename Fn>
  void clearWith(Fn&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Node* n = head_; n;) {
      Node* next = n->next;
      fn(std::move(n->item));
      delete n;
      n = next;
    }
    head_ = nullptr;
    drained_.notify_all();
  }

  // Empties the list, destroying owning items (for raw pointers: only unlinking them).
  void clearFree() {
    clearWith([](T&& item) { static_cast<void>(T(std::move(item))); });
  }

  // The four walks: match absent (nullptr) or present, every item or the first one only.
  template <typename Match, typename Action>
  void forEach(Match&& match, Action&& action, bool firstOnly) {
    std::lock_guard<std::mutex> guard(lock_);
    for (Node* n = head_; n; n = n->next) {
      if constexpr (!std::is_same_v<std::decay_t<Match>, std::nullptr_t>) {
        if (!match(n->item)) continue;
      }
      action(n->item);
      if (firstOnly) break;
    }
  }

  // Runs fn(Chain&) with the list locked and returns what fn returns.
  template <typename Fn>
  auto withLock(Fn&& fn) {
    std::lock_guard<std::mutex> guard(lock_);
    Chain chain(*this);
    return fn(chain);
  }

  std::size_t count() const {
    std::lock_guard<std::mutex> guard(lock_);
    return countLocked();
  }
  bool empty() const {
    std::lock_guard<std::mutex> guard(lock_);
    return head_ == nullptr;
  }

 private:
  void linkLocked(Node* node) {
    Node** link = &head_;
    while (*link) link = &(*link)->next;
    const bool wasEmpty = head_ == nullptr;
    *link = node;
    if (wasEmpty) nonEmpty_.notify_one();
  }
  std::size_t countLocked() const {
    std::size_t n = 0;
    for (const Node* p = head_; p; p = p->next) ++n;
    return n;
  }
  static void freeChain(Node* n) {
    while (n) {
      Node* next = n->next;
      delete n;
      n = next;
    }
  }

  mutable std::mutex lock_;
  std::condition_variable nonEmpty_;
  std::condition_variable drained_;
  Node* head_ = nullptr;
};

}  // namespace qv
