/*
 * Returns pooled objects in a reusable state. Giving back an element drops the references it
 * holds, so pooled objects keep no keypair, endpoint or peer alive. Taking a container resets its
 * in-flight lock, whatever state it was returned in. The batch functions give back each element's
 * buffer, then each element, then the container, in that order.
 */
#include "engine/device/pools.h"

#include "engine/device/keypair.h"

namespace orvane::device {

// The nonce and counter are left as they are. oversize is swapped with an empty vector because
// clear() would keep its heap storage held while pooled.
void QueueOutboundElement::clearPointers() {
  buffer = nullptr;
  packet = {};
  keypair.reset();
  if (oversize.capacity() != 0) std::vector<uint8_t>().swap(oversize);
}

void QueueInboundElement::clearPointers() {
  buffer = nullptr;
  packet = {};
  keypair.reset();
  endpoint.reset();
}

// Each pool is bounded by PreallocatedBuffersPerPool. The container factories call batchSize only
// when a new container is built, to reserve its elems.
DevicePools::DevicePools(std::function<int()> batchSize)
    : inboundElementsContainer(PreallocatedBuffersPerPool,
                               [batchSize] { return std::make_unique<QueueInboundElementsContainer>(batchSize()); }),
      outboundElementsContainer(PreallocatedBuffersPerPool,
                                [batchSize] { return std::make_unique<QueueOutboundElementsContainer>(batchSize()); }),
      messageBuffers(PreallocatedBuffersPerPool, [] { return std::make_unique<MessageBuffer>(); }),
      inboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueInboundElement>(); }),
      outboundElements(PreallocatedBuffersPerPool, [] { return std::make_unique<QueueOutboundElement>(); }) {}

void DevicePools::PutInboundElement(QueueInboundElement* e) {
  e->clearPointers();
  inboundElements.Put(e);
}

void DevicePools::PutOutboundElement(QueueOutboundElement* e) {
  e->clearPointers();
  outboundElements.Put(e);
}

QueueInboundElementsContainer* DevicePools::GetInboundElementsContainer() {
  auto* c = inboundElementsContainer.Get();
  // Needed because containers may be given back while still locked, for instance a dropped batch
  // that was never sealed.
  c->mutex.Reset();
  return c;
}

QueueOutboundElementsContainer* DevicePools::GetOutboundElementsContainer() {
  auto* c = outboundElementsContainer.Get();
  c->mutex.Reset();
  return c;
}

void DevicePools::PutInboundElementsContainer(QueueInboundElementsContainer* c) {
  c->elems.clear();
  c->peer.reset();
  inboundElementsContainer.Put(c);
}

void DevicePools::PutOutboundElementsContainer(QueueOutboundElementsContainer* c) {
  c->elems.clear();
  c->peer.reset();
  outboundElementsContainer.Put(c);
}

void DevicePools::PutOutboundBatch(QueueOutboundElementsContainer* c) {
  for (auto* e : c->elems) {
    // The buffer goes first, because PutOutboundElement clears the element's buffer pointer.
    PutMessageBuffer(e->buffer);
    PutOutboundElement(e);
  }
  PutOutboundElementsContainer(c);
}

void DevicePools::PutInboundBatch(QueueInboundElementsContainer* c) {
  for (auto* e : c->elems) {
    PutMessageBuffer(e->buffer);
    PutInboundElement(e);
  }
  PutInboundElementsContainer(c);
}

}  // namespace orvane::device
