// The receive routines (classification of datagrams) and the handshake
// workers.

#include <algorithm>
#include <utility>
#include <vector>

#include "engine/device/device.h"
#include "engine/device/keypair.h"
#include "engine/device/peer.h"
#include "engine/device/tavik/message_types.h"

namespace orvane::device {
namespace {

// Together with receiveRetryDelay, a run of receive errors is retried ten times about a third of a
// second apart, roughly 3.3 seconds in all, before the routine stops; any successful receive
// resets the count.
constexpr int maxReceiveRetries = 10;
constexpr base::Duration receiveRetryDelay = std::chrono::nanoseconds(333333333);

// A relaxed load; the receive loop reads each type value once per batch while TavikSecMux is held
// for reading.
uint32_t inForce(const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); }

}  // namespace

// Receives batches of datagrams through one receive function until the socket closes or errors
// persist. Each datagram is classified by message type: transport messages are grouped per peer
// for decryption and handshake messages go to the handshake queue. Any buffer that leaves with a
// queued element is replaced from the pool, so the slot arrays always hold buffers this routine
// owns.
void Device::RoutineReceiveIncoming(int maxBatchSize, conn::ReceiveFunc recv) {
  const std::string name = recv.PrettyName();
  log.Verbosef("Routine: receive incoming %s - started", name);

  // A zero or negative batch size still gets one slot.
  const size_t n = static_cast<size_t>(std::max(maxBatchSize, 1));
  std::vector<MessageBuffer*> bufs(n);
  std::vector<std::span<uint8_t>> views(n);
  std::vector<int> sizes(n);
  std::vector<std::shared_ptr<conn::Endpoint>> eps(n);
  // Each slot owns one pooled buffer for the routine's life and swaps it for a fresh one whenever
  // its datagram is queued.
  for (auto& b : bufs) b = pool.GetMessageBuffer();

  // Per batch: each peer with transport messages and its container.
  std::vector<std::pair<std::shared_ptr<Peer>, QueueInboundElementsContainer*>> byPeer;
  // There is at most one entry per datagram, so reserving n avoids reallocation within a batch.
  byPeer.reserve(n);

  int retries = 0;
  for (;;) {
    // Views are rebuilt on every pass because a slot may hold a different buffer after a handoff.
    for (size_t i = 0; i < n; i++) views[i] = std::span<uint8_t>(*bufs[i]);
    conn::IOResult r = recv(views, sizes, eps);
    if (r.err) {
      if (r.err.Is(conn::ErrNetClosed)) break;
      log.Verbosef("Failed to receive %s packet: %v", name, r.err);
      // A network error that reports itself as not temporary ends the routine at once; other
      // errors use up the retry budget.
      if (const auto* netErr = r.err.As<conn::NetError>(); netErr != nullptr && !netErr->Temporary()) break;
      if (retries >= maxReceiveRetries) break;
      retries++;
      clock_.SleepFor(receiveRetryDelay);
      continue;
    }
    retries = 0;

    {
      // Held for reading while the batch is classified, so the mode and the four type values stay
      // fixed for the whole batch.
      base::ReadLock t(TavikSecMux);
      const base::Duration now = clock_.Now();
      const Version mode = version.load();
      const uint32_t transportType = inForce(tavik::MessageTransportType);
      const uint32_t initiationType = inForce(tavik::MessageInitiationType);
      const uint32_t responseType = inForce(tavik::MessageResponseType);
      const uint32_t cookieReplyType = inForce(tavik::MessageCookieReplyType);
      // r.n is clamped to [0, n], so a count outside that range cannot index past the slot arrays.
      for (size_t i = 0; i < static_cast<size_t>(std::clamp(r.n, 0, static_cast<int>(n))); i++) {
        const size_t size = static_cast<size_t>(sizes[i]);
        // Negative sizes and sizes outside [MinMessageSize, MaxMessageSize] are dropped; the
        // buffer stays in its slot and is reused on the next pass.
        if (sizes[i] < 0 || size < MinMessageSize || size > MaxMessageSize) continue;
        std::span<uint8_t> packet(bufs[i]->data(), size);
        uint32_t msgType = 0;
        // In the default version the type is the first four bytes. Other versions let
        // ClassifyDatagram find the type and the offset where the message starts, and the view is
        // narrowed past any prefix.
        if (mode == VersionDefault) {
          msgType = getUint32(packet.data());
        } else {
          const auto classified = tavik::ClassifyDatagram(packet, mode, log);
          if (!classified) continue;
          msgType = classified->type;
          packet = packet.subspan(classified->offset);
        }
        if (msgType == transportType) {
          // Transport messages vary in length, so only a minimum is enforced, unlike the exact
          // sizes required of handshake messages below.
          if (packet.size() < MessageTransportSize) continue;
          // The receiver index in the header selects the keypair and peer; an unknown index or a
          // keypair older than RejectAfterTime drops the datagram.
          IndexTableEntry entry = indexTable.Lookup(getUint32(packet.data() + MessageTransportOffsetReceiver));
          if (!entry.keypair || !entry.peer || now - entry.keypair->created > RejectAfterTime) continue;
          QueueInboundElement* elem = pool.GetInboundElement();
          elem->buffer = bufs[i];
          elem->packet = packet;
          elem->keypair = std::move(entry.keypair);
          elem->endpoint = eps[i];
          elem->counter = 0;
          // Linear search, bounded by the batch size. A peer's first transport message takes a
          // container from the pool and locks its mutex, and the container is handed on still
          // locked.
          auto it = std::find_if(byPeer.begin(), byPeer.end(), [&](const auto& e) { return e.first == entry.peer; });
          if (it == byPeer.end()) {
            QueueInboundElementsContainer* container = pool.GetInboundElementsContainer();
            container->mutex.Lock();
            byPeer.emplace_back(std::move(entry.peer), container);
            it = byPeer.end() - 1;
          }
          it->second->elems.push_back(elem);
          // The buffer now belongs to the element, so the slot takes a fresh one.
          bufs[i] = pool.GetMessageBuffer();
          continue;
        }
        if (msgType == initiationType) {
          if (packet.size() != MessageInitiationSize) continue;
        } else if (msgType == responseType) {
          if (packet.size() != MessageResponseSize) continue;
        } else if (msgType == cookieReplyType) {
          if (packet.size() != MessageCookieReplySize) continue;
        } else {
          log.Verbosef("Received message with unknown type");
          continue;
        }
        QueueHandshakeElement elem{msgType, packet, eps[i], bufs[i]};
        // If the handshake queue is full, TrySend fails, the datagram is dropped and the slot
        // keeps its buffer; on success the buffer travels with the element.
        if (queue.handshake->c.TrySend(std::move(elem))) bufs[i] = pool.GetMessageBuffer();
      }
    }

    // Outside the settings lock: these sends may block.
    for (auto& [peer, container] : byPeer) {
      // The handoff lock is held for reading across the isRunning check and both sends; the same
      // container goes to the peer's inbound queue and to the shared decryption queue.
      base::ReadLock handoff(peer->state.handoff);
      if (peer->isRunning.load()) {
        peer->queue.inbound->c.Send(container);
        queue.decryption->c.Send(container);
      } else {
        // A stopped peer's batch goes straight back to the pool.
        pool.PutInboundBatch(container);
      }
    }
    byPeer.clear();
  }

  // Only the buffers still in the slots are returned here; buffers handed to queues left the slots
  // when they were queued.
  for (auto* b : bufs) pool.PutMessageBuffer(b);
  log.Verbosef("Routine: receive incoming %s - stopped", name);
  // Marks this routine finished on the wait groups of the decryption and handshake queues and on
  // the network's stopping group.
  queue.decryption->wg.Done();
  queue.handshake->wg.Done();
  net.stopping.Done();
}

// Drains the handshake queue until Receive yields nothing, then marks this worker done on the
// encryption queue's wait group.
void Device::RoutineHandshake(int id) {
  log.Verbosef("Routine: handshake worker %d - started", id);
  while (auto elem = queue.handshake->c.Receive()) {
    handleHandshakeElement(*elem);
    // The element carries the buffer the receive routine gave up, so the worker returns it to the
    // pool after handling.
    pool.PutMessageBuffer(elem->buffer);
  }
  log.Verbosef("Routine: handshake worker %d - stopped", id);
  queue.encryption->wg.Done();
}

void Device::handleHandshakeElement(const QueueHandshakeElement& elem) {
  // Held across the element so the type values cannot change under it.
  base::ReadLock t(TavikSecMux);

  // A cookie reply is matched by its receiver index to a running peer and passed to that peer's
  // cookie generator; it skips the mac1 and load checks below.
  if (elem.msgType == inForce(tavik::MessageCookieReplyType)) {
    // Repeats the receive routine's size check so the fixed-extent span below cannot read past the
    // packet.
    if (elem.packet.size() != MessageCookieReplySize) {
      log.Verbosef("Failed to decode cookie reply");
      return;
    }
    const auto reply =
        MessageCookieReply::unmarshal(std::span<const uint8_t, MessageCookieReplySize>(elem.packet.data(), MessageCookieReplySize));
    IndexTableEntry entry = indexTable.Lookup(reply.Receiver);
    if (!entry.peer || !entry.peer->isRunning.load()) return;
    log.Verbosef("Receiving cookie response from %s", elem.endpoint->DstToString());
    if (!entry.peer->cookieGenerator.ConsumeReply(reply)) log.Verbosef("Could not decrypt invalid cookie response");
    return;
  }

  const bool isInitiation = elem.msgType == inForce(tavik::MessageInitiationType);
  const bool isResponse = !isInitiation && elem.msgType == inForce(tavik::MessageResponseType);
  if (!isInitiation && !isResponse) {
    log.Errorf("Invalid packet ended up in the handshake queue");
    return;
  }

  // mac1 is checked on every initiation and response. Under load a valid mac2 for the sender's
  // address is also required, and a packet without one gets a cookie reply instead of being
  // processed; a packet that passes may still be dropped by the per-IP rate limiter.
  if (!cookieChecker.CheckMAC1(elem.packet)) {
    log.Verbosef("Received packet with invalid mac1");
    return;
  }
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
    // A null peer means the initiation did not validate.
    std::shared_ptr<Peer> peer = ConsumeMessageInitiation(msg);
    if (!peer) {
      log.Verbosef("Received invalid initiation message from %s", elem.endpoint->DstToString());
      return;
    }
    // Timers, endpoint and byte count are updated only after the initiation validates. The
    // response's error is discarded here because SendHandshakeResponse logs its own errors.
    peer->timersAnyAuthenticatedPacketTraversal();
    peer->timersAnyAuthenticatedPacketReceived();
    peer->SetEndpointFromPacket(elem.endpoint);
    log.Verbosef("%v - Received handshake initiation", *peer);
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
  // A null peer means the response did not validate.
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
  // The session is derived after the endpoint and timers are updated; if derivation fails, the
  // session timers and the keepalive are skipped.
  if (auto err = peer->BeginSymmetricSession()) {
    log.Errorf("%v - Failed to derive keypair: %v", *peer, err);
    return;
  }
  peer->timersSessionDerived();
  peer->timersHandshakeComplete();
  peer->SendKeepalive();
}

}  // namespace orvane::device
