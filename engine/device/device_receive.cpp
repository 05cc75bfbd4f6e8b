// The receive routines, the handshake workers (with their cookie replies)
// and the decryption workers.

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/base/endian.h"
#include "engine/device/classify.h"
#include "engine/device/device.h"
#include "engine/device/keypair.h"
#include "engine/device/peer.h"
#include "engine/device/peer_batches.h"
#include "engine/ratelimiter/ratelimiter.h"

namespace orvane::device {
namespace {

// Counts consecutive failures only, since a successful receive resets the count. The first error
// of a run is retried, and the eleventh in a row ends the routine.
constexpr int maxReceiveRetries = 10;
// About a third of a second, so a full run of ten retries pauses for roughly 3.3 seconds.
constexpr base::Duration receiveRetryDelay = std::chrono::nanoseconds(333333333);

// A relaxed load of a wire type value. Callers hold TavikSecMux shared, which is what keeps the
// value fixed while they compare against it.
uint32_t inForce(const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); }

}  // namespace

// The closed check comes before the log, so a normal shutdown logs nothing. A NetError that is not
// temporary ends the routine after logging. Any other error sleeps and retries.
bool Device::retryReceive(const base::Error& err, std::string_view name, int& retries) {
  // A closed transport ends the routine silently.
  if (err.Is(conn::ErrNetClosed)) return false;
  log.Verbosef("Failed to receive %s packet: %v", name, err);
  if (const auto* netErr = err.As<conn::NetError>(); netErr != nullptr && !netErr->Temporary()) return false;
  if (retries >= maxReceiveRetries) return false;
  retries++;
  clock.SleepFor(receiveRetryDelay);
  return true;
}

// Reads the receiver index from the transport header and looks it up. Missing entries and keypairs
// older than RejectAfterTime are refused, and the buffer stays in its slot. An accepted message
// hands its buffer to a pooled element. The counter is set to 0 here and filled in by openBatch.
bool Device::queueTransport(std::span<uint8_t> message, MessageBuffer* buffer,
                            const std::shared_ptr<conn::Endpoint>& endpoint, base::Duration now,
                            PeerBatches<QueueInboundElementsContainer>& batches) {
  IndexTableEntry entry = indexTable.Lookup(base::LoadLittleEndian32(message.data() + MessageTransportOffsetReceiver));
  if (!entry.keypair || !entry.peer || now - entry.keypair->created > RejectAfterTime) return false;
  QueueInboundElement* elem = pool.GetInboundElement();
  elem->buffer = buffer;
  elem->packet = message;
  elem->keypair = std::move(entry.keypair);
  elem->endpoint = endpoint;
  elem->counter = 0;
  // The factory gives a peer its container for this batch. The container is returned locked, so a
  // container queued later for the sequential receiver cannot be consumed before it is opened.
  QueueInboundElementsContainer* container = batches.For(entry.peer, [this, &entry] {
    QueueInboundElementsContainer* c = pool.GetInboundElementsContainer();
    // Locked from the start: the sequential receiver must wait for the
    // decryption worker.
    c->mutex.Lock();
    c->peer = entry.peer;
    return c;
  });
  container->elems.push_back(elem);
  return true;
}

// Each slot owns one pooled buffer for the whole loop and gets a fresh one whenever its buffer is
// handed off. On exit the slots' buffers go back to the pool, and the routine signals the
// decryption and handshake queue groups and `net.stopping`.
void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = recv.PrettyName();
  log.Verbosef("Routine: receive incoming %s - started", name);

  // A maxBatchSize of 0 or below still gives one slot.
  const size_t n = static_cast<size_t>(std::max(maxBatchSize, 1));
  std::vector<MessageBuffer*> bufs(n);
  std::vector<std::span<uint8_t>> views(n);
  std::vector<int> sizes(n);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(n);
  for (auto& b : bufs) b = pool.GetMessageBuffer();
  PeerBatches<QueueInboundElementsContainer> batches(n);

  int retries = 0;
  for (;;) {
    // Views are rebuilt every round because a slot's buffer may have been replaced in the previous
    // round.
    for (size_t i = 0; i < n; i++) views[i] = std::span<uint8_t>(*bufs[i]);
    conn::IOResult r = recv(views, sizes, eps);
    if (r.err) {
      if (!retryReceive(r.err, name, retries)) break;
      continue;
    }
    retries = 0;

    {
      // Held for the batch: the type values and tables stay as they are.
      base::ReadLock t(TavikSecMux);
      // Read once per batch, so every keypair age check in the batch uses the same instant.
      const base::Duration now = clock.Now();
      const Version mode = version.load();
      // r.n is clamped to [0, n] so that a bad count cannot index past the slot vectors.
      for (size_t i = 0; i < static_cast<size_t>(std::clamp(r.n, 0, static_cast<int>(n))); i++) {
        // A size outside the buffer skips the datagram, and its buffer is reused.
        if (sizes[i] < 0 || static_cast<size_t>(sizes[i]) > bufs[i]->size()) continue;
        const ReceivedDatagram d =
            ClassifyReceived(std::span<uint8_t>(bufs[i]->data(), static_cast<size_t>(sizes[i])), mode, wire, log);
        bool taken = false;
        if (d.kind == ReceivedDatagram::Transport) {
          taken = queueTransport(d.message, bufs[i], eps[i], now, batches);
        } else if (d.kind == ReceivedDatagram::Handshake) {
          // When TrySend refuses, `taken` stays false, the message is dropped, and the slot keeps
          // its buffer.
          taken = queue.handshake->c.TrySend(QueueHandshakeElement{d.type, d.message, eps[i], bufs[i]});
        }
        // A taken buffer travels with its message; the slot gets a new one.
        if (taken) bufs[i] = pool.GetMessageBuffer();
      }
    }

    // Outside the settings lock: these sends may block.
    batches.Drain([this](const std::shared_ptr<Peer>& peer, QueueInboundElementsContainer* container) {
      // The shared handoff lock is held while the running check and the handoff happen together.
      base::ReadLock handoff(peer->state.handoff);
      if (!peer->isRunning.load()) {
        // A stopped peer's whole container, elements included, goes back to the pool.
        pool.PutInboundBatch(container);
      } else if (peer->queue.inbound->c.Len() == 0) {
        // Nothing of this peer's in flight: open it and hand it to the
        // adapter here rather than wake a worker and a receiver for it.
        openBatch(container);
        // Unlocked before receiveHere, since the sequential receiver waits on this mutex.
        container->mutex.Unlock();
        // When the batch cannot be delivered here, it goes to the peer's inbound queue already
        // opened and unlocked, and the receiver is woken.
        if (!peer->receiveHere(container)) {
          peer->queue.inbound->c.Send(container);
          peer->notifySequentialReceiver();
        }
      } else {
        // The batch is queued on the peer first, so the peer's batches stay in arrival order. Then
        // a decryption worker opens it, while the receiver waits on the still-held lock.
        peer->queue.inbound->c.Send(container);
        queue.decryption->c.Send(container);
      }
    });
  }

  for (auto* b : bufs) pool.PutMessageBuffer(b);
  log.Verbosef("Routine: receive incoming %s - stopped", name);
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  net.stopping.Done();
}

// Each element's buffer returns to the pool whatever the outcome, because handleHandshakeElement
// never keeps it.
void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker %d - started", id);
  while (auto elem = queue.handshake->c.Receive()) {
    handleHandshakeElement(*elem);
    pool.PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker %d - stopped", id);
  queue.encryption->wg.Done();
}

// Dispatches on the type values in force: cookie replies are handled on their own, before any MAC
// or load check. Initiations and responses must pass MAC1. Under load they must also pass MAC2 and
// the rate limiter.
void Device::handleHandshakeElement(const QueueHandshakeElement& elem) {
  // Held across the element so the type values cannot change under it.
  base::ReadLock t(TavikSecMux);

  if (elem.msgType == inForce(wire.MessageCookieReplyType)) {
    // A cookie reply of the wrong size is dropped.
    if (elem.packet.size() != MessageCookieReplySize) {
      log.Verbosef("Failed to decode cookie reply");
      return;
    }
    const auto reply =
        MessageCookieReply::unmarshal(std::span<const uint8_t, MessageCookieReplySize>(elem.packet.data(), MessageCookieReplySize));
    IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
    // A reply for an unknown index or a stopped peer is ignored.
    if (!entry.peer || !entry.peer->isRunning.load()) return;
    log.Verbosef("Receiving cookie response from %s", elem.endpoint->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) log.Verbosef("Could not decrypt invalid cookie response");
    return;
  }

  const bool isInitiation = elem.msgType == inForce(wire.MessageInitiationType);
  const bool isResponse = !isInitiation && elem.msgType == inForce(wire.MessageResponseType);
  if (!isInitiation && !isResponse) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }

  if (!cookieChecker.CheckMAC1(elem.packet)) {
    log.Verbosef("Received packet with invalid mac1");
    return;
  }
  // Under load, a message without a valid MAC2 for its source address gets a cookie reply instead
  // of being processed. One with a valid MAC2 is still limited per source IP.
  if (IsUnderLoad()) {
    if (!cookieChecker.CheckMAC2(elem.packet, elem.endpoint->DstToBytes().View())) {
      (void)SendHandshakeCookie(elem);
      return;
    }
    if (!rate.limiter->Allow(elem.endpoint->DstIP())) return;
  }

  if (isInitiation) {
    if (elem.packet.size() != MessageInitiationSize) {
      log.Errorf("Failed to decode initiation message");
      return;
    }
    const auto msg =
        MessageInitiation::unmarshal(std::span<const uint8_t, MessageInitiationSize>(elem.packet.data(), MessageInitiationSize));
    std::shared_ptr<Peer> peer = ConsumeMessageInitiation(msg);
    if (!peer) {
      log.Verbosef("Received invalid initiation message from %s", elem.endpoint->DstToString());
      return;
    }
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.Verbosef("%v - Received handshake initiation", *peer);
    // Adds MessageInitiationSize, the fixed message length.
    peer->rxBytes.fetch_add(MessageInitiationSize);
    (void)peer->SendHandshakeResponse();
    return;
  }

  if (elem.packet.size() != MessageResponseSize) {
    log.Errorf("Failed to decode response message");
    return;
  }
  const auto msg =
      MessageResponse::unmarshal(std::span<const uint8_t, MessageResponseSize>(elem.packet.data(), MessageResponseSize));
  std::shared_ptr<Peer> peer = ConsumeMessageResponse(msg);
  if (!peer) {
    log.Verbosef("Received invalid response message from %s", elem.endpoint->DstToString());
    return;
  }
  peer->SetEndpointFromPacket(elem.endpoint);
  log.Verbosef("%v - Received handshake response", *peer);
  peer->rxBytes.fetch_add(MessageResponseSize);
  peer->timersAnyAuthenticatedPacketTraversal();
  peer->timersAnyAuthenticatedPacketReceived();
  // If the keypair cannot be derived, the session timers and the keepalive are skipped. On success
  // the keepalive is the first transport packet of the new session.
  if (auto err = peer->BeginSymmetricSession()) {
    log.Errorf("%v - Failed to derive keypair: %v", *peer, err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->SendKeepalive();
}

base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  log.Verbosef("Sending cookie response for denied handshake message for %v", elem.endpoint->DstToString());
  // Initiations and responses both carry the 32-bit sender index right after the 4-byte type
  // field, and the reply is addressed to it.
  const uint32_t sender = base::LoadLittleEndian32(elem.packet.data() + 4);
  const conn::EndpointBytes src = elem.endpoint->DstToBytes();
  // The reply carries the cookie reply type currently in force on the wire.
  auto reply = cookieChecker.CreateReply(elem.packet, sender, src.View(),
                                         wire.MessageCookieReplyType.load(std::memory_order_relaxed));
  if (!reply.ok()) {
    log.Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, MessageCookieReplySize> packet{};
  reply->marshal(packet);
  const std::array<std::span<const uint8_t>, 1> buffers{packet};
  // Held shared so the bind cannot be replaced during Send. A send failure is not reported, and
  // the function still returns no error.
  base::ReadLock l(net.mu);
  (void)net.bind->Send(buffers, *elem.endpoint);
  return {};
}

void Device::openBatch(QueueInboundElementsContainer* container) {
  for (auto* elem : container->elems) {
    uint8_t* msg = elem->packet.data();
    // The nonce comes from the counter in each packet's header, and decryption runs in place. For
    // example, if AeadTagSize is 16, 48 content bytes open to 32 plaintext bytes.
    elem->counter = base::LoadLittleEndian64(msg + MessageTransportOffsetCounter);
    const auto nonce = crypto::Aead::CounterNonce(elem->counter);
    uint8_t* content = msg + MessageTransportOffsetContent;
    const size_t cipherSize = elem->packet.size() - MessageTransportOffsetContent;
    const size_t plainSize = cipherSize - crypto::AeadTagSize;
    if (elem->keypair->receive.Open(crypto::MutableByteView(content, plainSize), nonce,
                                    crypto::ByteView(content, cipherSize), {})) {
      elem->packet = std::span<uint8_t>(content, plainSize);
    } else {
      // A packet that fails authentication is left empty, so later stages can tell it apart from a
      // good one.
      elem->packet = {};
    }
  }
}

void Device::RoutineDecryption(int id) {
  log.Verbosef("Routine: decryption worker %d - started", id);
  while (auto got = queue.decryption->c.Receive()) {
    QueueInboundElementsContainer* container = *got;
    openBatch(container);
    // The batch is the sequential receiver's once unlocked: take what is
    // needed from it first.
    const std::shared_ptr<Peer> owner = std::move(container->peer);
    container->mutex.Unlock();
    owner->notifySequentialReceiver();
  }
  log.Verbosef("Routine: decryption worker %d - stopped", id);
}

}  // namespace orvane::device
