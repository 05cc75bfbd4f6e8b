/*
 * Drains a peer queue into the device pools, waiting on each container's in-flight lock before
 * giving back its buffers, elements and the container itself; one template serves the inbound and
 * outbound kinds.
 */
#include "engine/device/queues.h"

namespace orvane::device {
namespace {

template <class Container, class PutElement, class PutContainer>
void flush(base::BoundedQueue<Container*>& q, DevicePools& pools, PutElement putElement, PutContainer putContainer) {
  while (auto c = q.TryReceive()) {
    Container* container = *c;
    if (container == nullptr) continue;  // a stop marker owns nothing
    // Waits until any worker still holding the batch lets go, so no buffer returns to the pool
    // mid-use.
    container->mutex.Lock();
    for (auto* e : container->elems) {
      pools.PutMessageBuffer(e->buffer);
      (pools.*putElement)(e);
    }
    (pools.*putContainer)(container);
  }
}

}  // namespace

void flushOutboundQueue(base::BoundedQueue<QueueOutboundElementsContainer*>& q, DevicePools& pools) {
  flush(q, pools, &DevicePools::PutOutboundElement, &DevicePools::PutOutboundElementsContainer);
}

void flushInboundQueue(base::BoundedQueue<QueueInboundElementsContainer*>& q, DevicePools& pools) {
  flush(q, pools, &DevicePools::PutInboundElement, &DevicePools::PutInboundElementsContainer);
}

}  // namespace orvane::device
