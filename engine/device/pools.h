// Message buffers, queue elements and per-peer batch containers, recycled
// through free lists so that the steady-state data path allocates nothing.
//
// Ownership: a buffer, element or container belongs to exactly one holder at a
// time; whoever finishes with it gives it back. Giving back an element does not
// give back its buffer: callers return the buffer, then the element, and after
// all elements the container. Pools are used from any thread.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/conn/conn.h"
#include "engine/device/constants.h"

namespace orvane::device {

class Peer;
struct Keypair;

using MessageBuffer = std::array<uint8_t, MaxMessageSize>;

// One packet on its way out. `packet` holds the plaintext at buffer offset 16
// after reading, then the whole transport message from offset 0 after sealing;
// it is empty for a keepalive.
struct QueueOutboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;
  uint64_t nonce = 0;
  std::shared_ptr<Keypair> keypair;
  // Storage for a message that outgrows `buffer` once padded and sealed (a
  // full-size adapter read); empty otherwise.
  std::vector<uint8_t> oversize;

  void clearPointers();
};

// One received transport message; `packet` is empty when decryption failed.
struct QueueInboundElement {
  MessageBuffer* buffer = nullptr;
  std::span<uint8_t> packet;
  uint64_t counter = 0;
  std::shared_ptr<Keypair> keypair;
  std::shared_ptr<conn::Endpoint> endpoint;

  void clearPointers();
};

// One handshake-class message, passed by value; the handshake worker gives the
// buffer back when done.
struct QueueHandshakeElement {
  uint32_t msgType = 0;
  std::span<uint8_t> packet;
  std::shared_ptr<conn::Endpoint> endpoint;
  MessageBuffer* buffer = nullptr;
};

// The in-flight lock of a container: locked by the producer, unlocked by the
// parallel worker that processed the batch, waited for by the peer's
// sequential routine. Unlike a mutex it may be released by another thread.
// Uncontended, no operation enters the kernel (a semaphore's release would
// wake the futex every time, twice per batch).
class InFlightLock {
 public:
  void Lock() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    while (locked_) cv_.Wait(mu_);
    locked_ = true;
  }
  [[nodiscard]] bool TryLock() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }
  void Unlock() ORVANE_EXCLUDES(mu_) {
    base::MutexLock l(mu_);
    locked_ = false;
    cv_.Signal();
  }
  // Back to unlocked whatever the state; only while nobody else holds the
  // container.
  void Reset() { Unlock(); }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  bool locked_ ORVANE_GUARDED_BY(mu_) = false;
};

// One batch of elements of one peer. `peer` keeps its peer alive while the
// batch is in flight and tells the worker whose sequential routine to
// notify when it lets go of the batch.
template <class Elem>
struct ElementsContainer {
  explicit ElementsContainer(size_t batchSize) { elems.reserve(batchSize); }
  InFlightLock mutex;
  std::vector<Elem*> elems;
  std::shared_ptr<Peer> peer;
};
using QueueOutboundElementsContainer = ElementsContainer<QueueOutboundElement>;
using QueueInboundElementsContainer = ElementsContainer<QueueInboundElement>;

// A free list with an optional bound. With `max` 0, `Get` never waits and
// nothing is counted; with a bound, the (max+1)-th `Get` waits for a `Put`.
template <class T>
class WaitPool {
 public:
  WaitPool(uint32_t max, std::function<std::unique_ptr<T>()> make) : max_(max), new_(std::move(make)) {}
  WaitPool(const WaitPool&) = delete;
  WaitPool& operator=(const WaitPool&) = delete;

  T* Get() ORVANE_EXCLUDES(lock_) {
    if (max_ != 0) {
      std::unique_lock l(lock_.native());
      cond_.wait(l, [this] { return count_.load() < max_; });
      count_.fetch_add(1);
    }
    {
      base::MutexLock l(lock_);
      if (!free_.empty()) {
        T* x = free_.back().release();
        free_.pop_back();
        return x;
      }
    }
    return new_().release();
  }

  void Put(T* x) ORVANE_EXCLUDES(lock_) {
    {
      base::MutexLock l(lock_);
      free_.emplace_back(x);
    }
    if (max_ != 0) {
      {
        // Under the lock so a waiter between its test and its wait is not missed.
        base::MutexLock l(lock_);
        count_.fetch_sub(1);
      }
      cond_.notify_one();
    }
  }

  uint32_t Count() const { return count_.load(); }

 private:
  const uint32_t max_;
  const std::function<std::unique_ptr<T>()> new_;
  base::Mutex lock_;
  std::condition_variable cond_;
  std::atomic<uint32_t> count_{0};
  std::vector<std::unique_ptr<T>> free_ ORVANE_GUARDED_BY(lock_);
};

// The device's five pools. Objects handed out must all come back before the
// pools are destroyed.
class DevicePools {
 public:
  // `batchSize` is read whenever a new container is made.
  explicit DevicePools(std::function<int()> batchSize);

  MessageBuffer* GetMessageBuffer() { return messageBuffers.Get(); }
  void PutMessageBuffer(MessageBuffer* b) { messageBuffers.Put(b); }
  // Elements come back unreset: every producer sets each field it uses.
  QueueInboundElement* GetInboundElement() { return inboundElements.Get(); }
  QueueOutboundElement* GetOutboundElement() { return outboundElements.Get(); }
  void PutInboundElement(QueueInboundElement* e);
  void PutOutboundElement(QueueOutboundElement* e);
  // A container taken from the pool starts unlocked, however it was returned.
  QueueInboundElementsContainer* GetInboundElementsContainer();
  QueueOutboundElementsContainer* GetOutboundElementsContainer();
  // Empties `elems` (keeping its capacity); the container may still be locked.
  void PutInboundElementsContainer(QueueInboundElementsContainer* c);
  void PutOutboundElementsContainer(QueueOutboundElementsContainer* c);
  // Gives back every element's buffer, every element, then the container.
  void PutOutboundBatch(QueueOutboundElementsContainer* c);
  void PutInboundBatch(QueueInboundElementsContainer* c);

  WaitPool<QueueInboundElementsContainer> inboundElementsContainer;
  WaitPool<QueueOutboundElementsContainer> outboundElementsContainer;
  WaitPool<MessageBuffer> messageBuffers;
  WaitPool<QueueInboundElement> inboundElements;
  WaitPool<QueueOutboundElement> outboundElements;
};

}  // namespace orvane::device
