// The outbound data path on the device side: the adapter reader and the
// encryption workers.

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/device/adapter_batch.h"
#include "engine/device/device.h"
#include "engine/device/keypair.h"
#include "engine/device/peer.h"

namespace orvane::device {
namespace {

constexpr size_t PaddingMultiple = 16;
constexpr size_t IPv4offsetDst = 16;
constexpr size_t IPv6offsetDst = 24;

}  // namespace

size_t calculatePaddingSize(size_t packetSize, int mtu) {
  const size_t round = PaddingMultiple - 1;
  if (mtu <= 0) return ((packetSize + round) & ~round) - packetSize;
  const size_t m = static_cast<size_t>(mtu);
  size_t lastUnit = packetSize;
  if (packetSize > m) lastUnit %= m;
  const size_t padded = std::min((lastUnit + round) & ~round, m);
  return padded - lastUnit;
}

QueueOutboundElement* Device::NewOutboundElement() {
  QueueOutboundElement* elem = pool.GetOutboundElement();
  elem->buffer = pool.GetMessageBuffer();
  elem->packet = {};
  elem->nonce = 0;
  elem->keypair = nullptr;
  return elem;
}

AdapterBatch::AdapterBatch(Device& device, size_t slots)
    : device(device), elems(slots), bufs(slots), sizes(slots), batches(slots) {
  for (size_t i = 0; i < slots; i++) {
    elems[i] = device.NewOutboundElement();
    bufs[i] = std::span<uint8_t>(*elems[i]->buffer);
  }
}

AdapterBatch::~AdapterBatch() {
  for (auto* elem : elems) {
    device.pool.PutMessageBuffer(elem->buffer);
    device.pool.PutOutboundElement(elem);
  }
}

void AdapterBatch::Clear() { std::fill(sizes.begin(), sizes.end(), 0); }

void AdapterBatch::Route(size_t count) {
  for (size_t i = 0; i < std::min(count, elems.size()); i++) {
    if (sizes[i] < 1) continue;
    QueueOutboundElement* elem = elems[i];
    const size_t size = std::min(static_cast<size_t>(sizes[i]), MaxMessageSize - MessageTransportHeaderSize);
    elem->packet = std::span<uint8_t>(elem->buffer->data() + MessageTransportHeaderSize, size);
    std::shared_ptr<Peer> peer;
    switch (elem->packet[0] >> 4) {
      case 4:
        if (size < 20) continue;
        peer = device.allowedips.Lookup(elem->packet.subspan(IPv4offsetDst, 4));
        break;
      case 6:
        if (size < 40) continue;
        peer = device.allowedips.Lookup(elem->packet.subspan(IPv6offsetDst, 16));
        break;
      default:
        device.log.Verbosef("Received packet with unknown IP version");
        continue;
    }
    if (!peer) continue;
    batches.For(peer, [this] { return device.pool.GetOutboundElementsContainer(); })->elems.push_back(elem);
    elems[i] = device.NewOutboundElement();
    bufs[i] = std::span<uint8_t>(*elems[i]->buffer);
  }
}

void Device::handOut(AdapterBatch& batch, void (Peer::*send)()) {
  batch.Drain([this, send](const std::shared_ptr<Peer>& peer, QueueOutboundElementsContainer* container) {
    if (peer->isRunning.load()) {
      peer->StagePackets(container);
      (*peer.*send)();
    } else {
      pool.PutOutboundBatch(container);
    }
  });
}

void Device::RoutineReadFromTUN() {
  log.Verbosef("Routine: TUN reader - started");
  const size_t n = static_cast<size_t>(std::max(BatchSize(), 1));
  {
    AdapterBatch batch(*this, n);
    for (;;) {
      batch.Clear();
      const tun::IOResult r = tun.device->Read(batch.Bufs(), batch.Sizes(), MessageTransportHeaderSize);
      batch.Route(static_cast<size_t>(std::clamp(r.n, 0, static_cast<int>(n))));
      handOut(batch, &Peer::SendStagedPackets);

      if (r.err) {
        if (r.err.Is(tun::ErrTooManySegments)) {
          log.Verbosef("Dropped some packets from multi-segment read: %v", r.err);
          continue;
        }
        if (!isClosed()) {
          if (!r.err.Is(tun::ErrClosed)) log.Errorf("Failed to read packet from TUN device: %v", r.err);
          base::MutexLock l(closerMu);
          if (!closer.joinable()) closer = std::thread([this] { Close(); });
        }
        break;
      }
    }
  }
  log.Verbosef("Routine: TUN reader - stopped");
  state.stopping.Done();
  queue.encryption->wg.Done();
}

tun::IOResult Device::writeToAdapter(tun::Buffers bufs, int offset) {
  tun::Device& adapter = *tun.device;
  if (!adapter.HoldRead()) return adapter.Write(bufs, offset);
  const tun::IOResult written = adapter.Write(bufs, offset);
  // Only the holder gets here, one at a time.
  const size_t slots = std::min(AnswerSlots, static_cast<size_t>(std::max(adapter.BatchSize(), 1)));
  if (!tun.answers) tun.answers = std::make_unique<AdapterBatch>(*this, slots);
  AdapterBatch& answers = *tun.answers;
  answers.Clear();
  const tun::IOResult r = adapter.ReadHeld(answers.Bufs(), answers.Sizes(), MessageTransportHeaderSize);
  answers.Route(static_cast<size_t>(std::clamp(r.n, 0, static_cast<int>(slots))));
  // Sent before the release, so that whatever the reader reads next goes
  // after them.
  handOut(answers, &Peer::SendStagedPacketsFromReceive);
  adapter.ReleaseRead();
  return written;
}

void Device::sealBatch(QueueOutboundElementsContainer* container) {
  const uint32_t type = wire.MessageTransportType.load(std::memory_order_relaxed);
  const int mtu = tun.mtu.load(std::memory_order_relaxed);
  for (auto* elem : container->elems) {
    const size_t plainSize = elem->packet.size();
    const size_t padding = calculatePaddingSize(plainSize, mtu);
    const size_t sealedSize = MessageTransportHeaderSize + plainSize + padding + crypto::AeadTagSize;
    uint8_t* msg = elem->buffer->data();
    if (sealedSize > elem->buffer->size()) {
      // Only a full-size read with padding gets here: seal it in storage
      // of its own rather than cut it.
      elem->oversize.assign(sealedSize, 0);
      std::copy_n(elem->buffer->data() + MessageTransportHeaderSize, plainSize,
                  elem->oversize.data() + MessageTransportHeaderSize);
      msg = elem->oversize.data();
    } else {
      std::fill_n(msg + MessageTransportHeaderSize + plainSize, padding, uint8_t{0});
    }
    base::StoreLittleEndian32(msg, type);
    base::StoreLittleEndian32(msg + MessageTransportOffsetReceiver, elem->keypair->remoteIndex);
    base::StoreLittleEndian64(msg + MessageTransportOffsetCounter, elem->nonce);
    const auto nonce = crypto::Aead::CounterNonce(elem->nonce);
    uint8_t* content = msg + MessageTransportOffsetContent;
    elem->keypair->send.Seal(crypto::MutableByteView(content, plainSize + padding + crypto::AeadTagSize), nonce,
                             crypto::ByteView(content, plainSize + padding), {});
    elem->packet = std::span<uint8_t>(msg, sealedSize);
  }
}

void Device::RoutineEncryption(int id) {
  log.Verbosef("Routine: encryption worker %d - started", id);
  while (auto got = queue.encryption->c.Receive()) {
    QueueOutboundElementsContainer* container = *got;
    sealBatch(container);
    // The batch is the sequential sender's once unlocked: take what is
    // needed from it first.
    const std::shared_ptr<Peer> owner = std::move(container->peer);
    container->mutex.Unlock();
    owner->notifySequentialSender();
  }
  log.Verbosef("Routine: encryption worker %d - stopped", id);
}

}  // namespace orvane::device
