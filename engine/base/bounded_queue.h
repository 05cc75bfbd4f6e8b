// BoundedQueue<T>: a first-in-first-out queue of fixed capacity shared by
// threads, with the semantics of a buffered Go channel.
//
// Send blocks while the queue is full; Receive blocks while it is empty.
// Close is idempotent and wakes every blocked sender and receiver; items
// queued before it are still delivered, after which Receive returns nullopt.
// Sending on a closed queue is a caller bug (a Go channel would panic); here
// it returns false and the item stays with the caller.
//
// Thread-safety: every method may be called from any thread. Storage grows
// by doubling as items arrive, up to the capacity, and is kept: a queue that
// is mostly idle (one per peer, thousands of peers) costs little, and a busy
// one allocates nothing once it has grown. The capacity must be at least 1.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "engine/base/fatal.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"

namespace orvane::base {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : capacity_(capacity) {
    if (capacity == 0) {
      Fatal("BoundedQueue capacity must be positive");
    }
  }
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false if the queue is or becomes closed. The item is
  // moved from only when it was queued.
  bool Send(T&& item) ORVANE_EXCLUDES(mu_) { return send(item, true); }
  bool Send(const T& item) ORVANE_EXCLUDES(mu_) {
    T copy = item;
    return send(copy, true);
  }

  // False when the queue is full or closed; the item is then left as it was.
  [[nodiscard]] bool TrySend(T&& item) ORVANE_EXCLUDES(mu_) { return send(item, false); }
  [[nodiscard]] bool TrySend(const T& item) ORVANE_EXCLUDES(mu_) {
    T copy = item;
    return send(copy, false);
  }

  // Waits for an item; nullopt once the queue is closed and empty.
  [[nodiscard]] std::optional<T> Receive() ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (!closed_ && count_ == 0) {
      notEmpty_.Wait(mu_);
    }
    if (count_ == 0) {
      return std::nullopt;
    }
    return pop();
  }

  // nullopt when the queue is empty (closed or not).
  [[nodiscard]] std::optional<T> TryReceive() ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    if (count_ == 0) {
      return std::nullopt;
    }
    return pop();
  }

  [[nodiscard]] size_t Len() const ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return count_;
  }

  [[nodiscard]] size_t Cap() const { return capacity_; }

  void Close() ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    closed_ = true;
    notFull_.SignalAll();
    notEmpty_.SignalAll();
  }

  [[nodiscard]] bool Closed() const ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    return closed_;
  }

 private:
  bool send(T& item, bool wait) ORVANE_EXCLUDES(mu_) {
    MutexLock l(mu_);
    while (wait && !closed_ && count_ == capacity_) {
      notFull_.Wait(mu_);
    }
    if (closed_ || count_ == capacity_) {
      return false;
    }
    if (count_ == slots_.size()) grow();
    slots_[(head_ + count_) % slots_.size()].emplace(std::move(item));
    ++count_;
    notEmpty_.Signal();
    return true;
  }

  std::optional<T> pop() ORVANE_REQUIRES(mu_) {
    std::optional<T>& slot = slots_[head_];
    std::optional<T> item = std::move(slot);
    slot.reset();
    head_ = (head_ + 1) % slots_.size();
    --count_;
    notFull_.Signal();
    return item;
  }

  // Room for twice as many items (at most the capacity), in order from 0.
  void grow() ORVANE_REQUIRES(mu_) {
    std::vector<std::optional<T>> bigger(std::min(capacity_, std::max<size_t>(8, 2 * slots_.size())));
    for (size_t i = 0; i < count_; ++i) {
      bigger[i] = std::move(slots_[(head_ + i) % slots_.size()]);
    }
    slots_.swap(bigger);
    head_ = 0;
  }

  const size_t capacity_;
  mutable Mutex mu_;
  CondVar notFull_;
  CondVar notEmpty_;
  std::vector<std::optional<T>> slots_ ORVANE_GUARDED_BY(mu_);
  size_t head_ ORVANE_GUARDED_BY(mu_) = 0;
  size_t count_ ORVANE_GUARDED_BY(mu_) = 0;
  bool closed_ ORVANE_GUARDED_BY(mu_) = false;
};

}  // namespace orvane::base
