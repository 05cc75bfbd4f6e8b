// The device's work queues and a peer's per-peer queues.
//
// A device queue counts its writers: the device holds one share from creation
// until it closes, and every producer routine adds one before its first send
// and drops it when it stops. The queue closes when the count reaches zero, so
// the worker routines reading it drain what is left and end.
//
// A peer's `outbound` and `inbound` queues carry its containers in production
// order to its sequential routines; an empty reference is the stop marker.
// When the peer goes, whatever is still queued is flushed into the device's
// pools.
#pragma once

#include <cstddef>

#include "engine/base/bounded_queue.h"
#include "engine/base/wait_group.h"
#include "engine/device/pools.h"

namespace orvane::device {

template <class T>
struct DeviceQueue {
  explicit DeviceQueue(size_t capacity) : c(capacity), wg([this] { c.Close(); }) { wg.Add(1); }
  DeviceQueue(const DeviceQueue&) = delete;
  DeviceQueue& operator=(const DeviceQueue&) = delete;

  base::BoundedQueue<T> c;
  base::WaitGroup wg;
};

using outboundQueue = DeviceQueue<QueueOutboundElementsContainer*>;
using inboundQueue = DeviceQueue<QueueInboundElementsContainer*>;
using handshakeQueue = DeviceQueue<QueueHandshakeElement>;

inline std::unique_ptr<outboundQueue> newOutboundQueue() { return std::make_unique<outboundQueue>(QueueOutboundSize); }
inline std::unique_ptr<inboundQueue> newInboundQueue() { return std::make_unique<inboundQueue>(QueueInboundSize); }
inline std::unique_ptr<handshakeQueue> newHandshakeQueue() {
  return std::make_unique<handshakeQueue>(QueueHandshakeSize);
}

// Drains what `q` holds now into the pools, waiting for any worker still
// processing a drained container. Never blocks on an empty queue.
void flushOutboundQueue(base::BoundedQueue<QueueOutboundElementsContainer*>& q, DevicePools& pools);
void flushInboundQueue(base::BoundedQueue<QueueInboundElementsContainer*>& q, DevicePools& pools);

// A per-peer queue that flushes itself into the device's pools when destroyed.
// The pools must outlive it (the device outlives its peers).
template <class Container, void (*Flush)(base::BoundedQueue<Container*>&, DevicePools&)>
class AutodrainingQueue {
 public:
  AutodrainingQueue(DevicePools& pools, size_t capacity) : pools_(pools), c(capacity) {}
  ~AutodrainingQueue() { Flush(c, pools_); }
  AutodrainingQueue(const AutodrainingQueue&) = delete;
  AutodrainingQueue& operator=(const AutodrainingQueue&) = delete;

  void flush() { Flush(c, pools_); }

 private:
  DevicePools& pools_;

 public:
  base::BoundedQueue<Container*> c;
};

using autodrainingOutboundQueue = AutodrainingQueue<QueueOutboundElementsContainer, flushOutboundQueue>;
using autodrainingInboundQueue = AutodrainingQueue<QueueInboundElementsContainer, flushInboundQueue>;

inline std::unique_ptr<autodrainingOutboundQueue> newAutodrainingOutboundQueue(DevicePools& pools) {
  return std::make_unique<autodrainingOutboundQueue>(pools, QueueOutboundSize);
}
inline std::unique_ptr<autodrainingInboundQueue> newAutodrainingInboundQueue(DevicePools& pools) {
  return std::make_unique<autodrainingInboundQueue>(pools, QueueInboundSize);
}

}  // namespace orvane::device
