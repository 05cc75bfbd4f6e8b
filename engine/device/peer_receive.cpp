// The inbound data path on the peer side: the sequential receiver, the
// receive fast path, and the checks before the adapter.

#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/allowed_ips/allowed_ips.h"
#include "engine/device/keypair.h"
#include "engine/device/peer.h"

namespace orvane::device {
namespace {

// These are the offsets of the length and source fields in the fixed IPv4 and IPv6 headers, and
// the minimum size of each header.
constexpr size_t IPv4offsetTotalLength = 2;
constexpr size_t IPv4offsetSrc = 12;
constexpr size_t IPv6offsetPayloadLength = 4;
constexpr size_t IPv6offsetSrc = 8;
constexpr size_t ipv4HeaderSize = 20;
constexpr size_t ipv6HeaderSize = 40;

}  // namespace

bool Peer::RoutineSequentialReceiver() {
  DevicePools& pool = device.pool;
  QueueInboundElementsContainer*& head = sequential.receiverHead;
  for (int handled = 0;; handled++) {
    // After SequentialBatchesPerRun batches, returning true yields the strand while `head` keeps
    // its place for the next run.
    if (handled == SequentialBatchesPerRun) return true;
    if (head == nullptr) {
      auto got = queue.inbound->c.TryReceive();
      if (!got) return false;
      head = *got;
    }
    // A stopped peer waits on the batch's mutex, taken with Lock rather than TryLock, so the batch
    // reaches the pool only once its worker has let it go.
    if (!isRunning.load()) {
      head->mutex.Lock();
      pool.PutInboundBatch(std::exchange(head, nullptr));
      continue;
    }
    // Not opened yet: its worker notifies once it is.
    if (!head->mutex.TryLock()) return false;
    receiveBatch(std::exchange(head, nullptr));
  }
}

bool Peer::receiveHere(QueueInboundElementsContainer* container) {
  return sequential.receiver.TryRunHere(
      [this, container] {
        // Batches ahead of this one go first, in order, through the pool.
        if (sequential.receiverHead != nullptr || queue.inbound->c.Len() != 0) return false;
        receiveBatch(container);
        return true;
      },
      shared_from_this());
}

void Peer::receiveBatch(QueueInboundElementsContainer* container) {
  std::vector<std::span<uint8_t>>& bufs = sequential.receiveBufs;
  QueueInboundElement* lastValid = nullptr;
  bool dataReceived = false;
  int keepalives = 0;
  uint64_t rxBytesSum = 0;
  uint32_t calledFor = 0;
  bufs.clear();

  for (auto* elem : container->elems) {
    // A failed open leaves no span at all; a keepalive an empty one.
    if (elem->packet.data() == nullptr) continue;
    // The replay window is checked here, in queue order. A rejected element does not count as
    // valid and adds no bytes.
    if (!elem->keypair->replayFilter.ValidateCounter(elem->counter, RejectAfterMessageCount)) continue;
    lastValid = elem;
    // The first packet under the `next` keypair confirms the handshake. Its staged packets are
    // sent later through `calledFor`.
    if (ReceivedWithKeypair(elem->keypair)) {
      SetEndpointFromPacket(elem->endpoint);
      timersHandshakeComplete();
      calledFor |= timersGroup::sendStaged;
    }
    // Transport overhead and keepalives count too: a 100-byte payload adds 100 +
    // MessageTransportSize.
    rxBytesSum += elem->packet.size() + MessageTransportSize;
    if (elem->packet.empty()) {
      keepalives++;
      continue;
    }
    dataReceived = true;

    std::span<uint8_t> packet = elem->packet;
    switch (packet[0] >> 4) {
      case 4: {
        if (packet.size() < ipv4HeaderSize) continue;
        // The total length trims trailing padding: a 1440-byte packet whose header says 60 keeps
        // its first 60 bytes. A length under 20 or past the buffer drops the packet.
        const size_t length = base::LoadBigEndian16(packet.data() + IPv4offsetTotalLength);
        if (length > packet.size() || length < ipv4HeaderSize) continue;
        packet = packet.first(length);
        // The inner source address must route back to this very peer; otherwise the packet is
        // dropped.
        if (device.allowedips.Lookup(packet.subspan(IPv4offsetSrc, 4)).get() != this) {
          device.log.Verbosef("IPv4 packet with disallowed source address from %v", *this);
          continue;
        }
        break;
      }
      case 6: {
        if (packet.size() < ipv6HeaderSize) continue;
        // The payload length excludes the 40-byte fixed header: 20 becomes 60.
        const size_t length = base::LoadBigEndian16(packet.data() + IPv6offsetPayloadLength) + ipv6HeaderSize;
        if (length > packet.size()) continue;
        packet = packet.first(length);
        if (device.allowedips.Lookup(packet.subspan(IPv6offsetSrc, 16)).get() != this) {
          device.log.Verbosef("IPv6 packet with disallowed source address from %v", *this);
          continue;
        }
        break;
      }
      default:
        device.log.Verbosef("Packet with invalid IP version from %v", *this);
        continue;
    }
    // Each span starts at the buffer's first byte and ends at the packet's end, because
    // writeToAdapter receives the content offset separately.
    const size_t offset = static_cast<size_t>(packet.data() - elem->buffer->data());
    bufs.emplace_back(elem->buffer->data(), offset + packet.size());
  }

  rxBytes.fetch_add(rxBytesSum);
  // The endpoint and the timers are updated once per batch, from its last valid element.
  if (lastValid != nullptr) {
    SetEndpointFromPacket(lastValid->endpoint);
    if (needsLastMinuteHandshake()) calledFor |= timersGroup::lastMinuteHandshake;
    timersAnyAuthenticatedPacketTraversal();
    timersAnyAuthenticatedPacketReceived();
  }
  if (dataReceived) timersDataReceived();
  // Logged once the batch's timer and key work is done, so that whoever
  // sees the line sees its effects.
  for (int i = 0; i < keepalives; i++) device.log.Verbosef("%v - Receiving keepalive packet", *this);
  if (!bufs.empty()) {
    const tun::IOResult r = device.writeToAdapter(bufs, MessageTransportOffsetContent);
    // Failures after the device closed are not logged.
    if (r.err && !device.isClosed()) device.log.Errorf("Failed to write packets to TUN device: %v", r.err);
  }
  // The batch goes back to the pool before the deferred sends are requested.
  device.pool.PutInboundBatch(container);
  if (calledFor != 0) callFor(calledFor);
}

bool Peer::needsLastMinuteHandshake() {
  if (timers.sentLastMinuteHandshake.load()) return false;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  // The threshold is 180 − 10 − 5 = 165 s, and only for keypairs this side initiated.
  return keypair && keypair->isInitiator &&
         device.clock.Now() - keypair->created > RejectAfterTime - KeepaliveTimeout - RekeyTimeout;
}

void Peer::keepKeyFreshReceiving() {
  if (!needsLastMinuteHandshake()) return;
  // The flag is set even when the send below is rate-limited or fails.
  timers.sentLastMinuteHandshake.store(true);
  (void)SendHandshakeInitiation(false);
}

}  // namespace orvane::device
