// One routine's room for packets read from the adapter, and their grouping
// per peer: the adapter reader's, and the one a writer holding the read uses
// for the host's answers (tun.h). Slots keep their buffers between reads; a
// slot whose packet goes to a peer gets a fresh one from the pool, so the
// steady state allocates nothing.
//
// Not thread-safe: one user at a time. Give it back (destroy it) before the
// device's pools go.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "engine/device/peer_batches.h"
#include "engine/device/pools.h"
#include "engine/tun/tun.h"

namespace orvane::device {

class Device;
class Peer;

class AdapterBatch {
 public:
  AdapterBatch(Device& device, size_t slots);
  ~AdapterBatch();
  AdapterBatch(const AdapterBatch&) = delete;
  AdapterBatch& operator=(const AdapterBatch&) = delete;

  // Where a read puts its packets, at MessageTransportHeaderSize; Clear
  // before each read.
  tun::Buffers Bufs() const { return bufs; }
  std::span<int> Sizes() { return sizes; }
  void Clear();
  // Groups the first `count` packets read by the peer their destination
  // routes to; the rest are dropped.
  void Route(size_t count);
  // Hands each peer its packets, in the order the peers first appeared.
  template <class Fn>
  void Drain(Fn fn) {
    batches.Drain(fn);
  }

 private:
  Device& device;
  std::vector<QueueOutboundElement*> elems;
  std::vector<std::span<uint8_t>> bufs;
  std::vector<int> sizes;
  PeerBatches<QueueOutboundElementsContainer> batches;
};

}  // namespace orvane::device
