/*
 * Runs one remote peer of a device: starting and stopping it, sending to its endpoint, and keeping
 * the keypairs its handshakes produce. Start and Stop bracket a run under state.mu and isRunning.
 * Stop cancels junk waits, stops timers, waits on the hand-over lock and drains the sequential
 * routines, then wipes the handshake and keypairs. Sends hold device.netMu for reading and copy
 * the endpoint under endpoint.mu. BeginSymmetricSession places a new keypair in the current or
 * next slot, and ReceivedWithKeypair promotes next to current.
 */
#include "engine/device/peer.h"

#include <memory>
#include <utility>

#include "engine/device/keypair.h"

namespace orvane::device {
namespace {

// Removes the keypair's local index from the table so it no longer resolves to this keypair; a
// null slot is skipped.
void deleteKeypair(IndexTable& table, const std::shared_ptr<Keypair>& kp) {
  if (kp) table.Delete(kp->localIndex);
}

}  // namespace

Peer::queueGroup::queueGroup(DevicePools& pools)
    : staged(QueueStagedSize),
      outbound(newAutodrainingOutboundQueue(pools)),
      inbound(newAutodrainingInboundQueue(pools)) {}

Peer::sequentialGroup::sequentialGroup(base::WorkPool& senders, base::WorkPool& receivers, Peer& peer)
    : sender(senders, [&peer] { return peer.RoutineSequentialSender(); }),
      receiver(receivers, [&peer] { return peer.RoutineSequentialReceiver(); }) {}

Peer::Peer(PeerHost& device, const NoisePublicKey& pk)
    : device(device),
      queue(device.pool),
      cookieGenerator(device.clock),
      sequential(device.senderPool, device.receiverPool, *this) {
  cookieGenerator.Init(pk);
  handshake.remoteStatic = pk;
  // The remote static key is also kept in the form X25519 takes, computed once here.
  handshake.remoteStaticKey = crypto::X25519PublicKey(pk.bytes);
}

Peer::~Peer() {
  timersStop();
  // Every scheduled run holds a reference to the peer: none is left now.
  freeSequentialLocked();
  FlushStagedPackets();
}

void Peer::Start() {
  // Nothing starts on a closed device, and Start on a running peer does nothing; isRunning is set
  // only at the end, after the timers start.
  if (device.isClosed()) return;
  base::MutexLock l(state.mu);
  if (isRunning.load()) return;
  device.log.Verbosef("%v - Starting", *this);
  // No batch of a previous run goes out.
  drainSequential();
  {
    base::WriteLock hl(handshake.mutex);
    // Dated more than RekeyTimeout back, so the run begins as if no initiation had been sent
    // recently.
    handshake.lastSentHandshake = device.clock.Now() - RekeyTimeout - std::chrono::seconds(1);
  }
  {
    base::MutexLock jl(junk.mu);
    // A fired notification cannot be re-armed, so the one cancelled by the last Stop is replaced;
    // holders of the old shared pointer still see it fired.
    if (junk.cancel->HasBeenNotified()) junk.cancel = std::make_shared<base::Notification>();
  }
  // One count per running peer, released by the matching Done in Stop.
  device.encryption->wg.Add(1);
  timersStart();
  device.log.Verbosef("%v - Routine: sequential sender - started", *this);
  device.log.Verbosef("%v - Routine: sequential receiver - started", *this);
  isRunning.store(true);
}

void Peer::Stop() {
  base::MutexLock l(state.mu);
  // Only the call that turns isRunning from true to false goes on, so repeated Stop calls do
  // nothing.
  if (!isRunning.exchange(false)) return;
  device.log.Verbosef("%v - Stopping", *this);
  // First: a timer handler or the adapter reader may be waiting out a junk
  // train, and what follows waits for both.
  {
    base::MutexLock jl(junk.mu);
    junk.cancel->Notify();
  }
  timersStop();
  // Waits out any hand-over that saw the peer still running; nothing new
  // is queued after it, and what is queued (with the keypairs it holds)
  // goes now rather than keep the peer alive through its own queues.
  { base::WriteLock drain(state.handoff); }
  drainSequential();
  device.log.Verbosef("%v - Routine: sequential sender - stopped", *this);
  device.log.Verbosef("%v - Routine: sequential receiver - stopped", *this);
  device.encryption->wg.Done();
  ZeroAndFlushAll();
}

// Wakes each routine with a shared owner of this peer and waits until both are idle, so the peer
// must already be held by a shared_ptr; Start and Stop call this with state.mu held.
void Peer::drainSequential() {
  sequential.sender.Notify(shared_from_this());
  sequential.receiver.Notify(shared_from_this());
  sequential.sender.WaitIdle();
  sequential.receiver.WaitIdle();
}

void Peer::freeSequentialLocked() {
  // exchange nulls each head as it is taken, so a batch goes back to its pool at most once.
  if (auto* head = std::exchange(sequential.senderHead, nullptr)) {
    head->mutex.Lock();
    device.pool.PutOutboundBatch(head);
  }
  if (auto* head = std::exchange(sequential.receiverHead, nullptr)) {
    head->mutex.Lock();
    device.pool.PutInboundBatch(head);
  }
  queue.outbound->flush();
  queue.inbound->flush();
}

void Peer::notifySequentialSender() { sequential.sender.Notify(shared_from_this()); }
void Peer::notifySequentialReceiver() { sequential.receiver.Notify(shared_from_this()); }

void Peer::clearHandshakeLocked() {
  // The handshake's index leaves the table before its state is cleared; both callers hold
  // handshake.mutex.
  device.indexTable.Delete(handshake.localIndex);
  handshake.Clear();
}

void Peer::ZeroAndFlushAll() {
  // The handshake first: an exchange completing under its lock sees the
  // peer stopped, or has finished by the time its lock is ours, and then
  // its keypair is among those dropped next.
  {
    base::WriteLock hl(handshake.mutex);
    clearHandshakeLocked();
  }
  {
    base::WriteLock kl(keypairs.mutex);
    // All three slots, including the atomic next, lose their index entries before being emptied.
    for (const auto& kp : {keypairs.previous, keypairs.current, keypairs.next.load()}) {
      if (kp) device.indexTable.Delete(kp->localIndex);
    }
    keypairs.previous = nullptr;
    keypairs.current = nullptr;
    keypairs.next.store(nullptr);
  }
  FlushStagedPackets();
}

void Peer::ExpireCurrentKeypairs() {
  {
    base::WriteLock hl(handshake.mutex);
    clearHandshakeLocked();
    handshake.lastSentHandshake = device.clock.Now() - RekeyTimeout - std::chrono::seconds(1);
  }
  base::WriteLock kl(keypairs.mutex);
  // Both send counters are set to RejectAfterMessageCount; the keypairs stay in their slots and in
  // the index table, and previous is left alone.
  if (keypairs.current) keypairs.current->sendNonce.store(RejectAfterMessageCount);
  if (auto next = keypairs.next.load()) next->sendNonce.store(RejectAfterMessageCount);
}

base::Error Peer::SendBuffers(std::span<const std::span<const uint8_t>> buffers) {
  bool sent = false;
  return sendBuffers(buffers, sent);
}

base::Error Peer::sendBuffers(std::span<const std::span<const uint8_t>> buffers, bool& sent, bool netHeld) {
  sent = false;
  // With netHeld set, the caller already holds device.netMu for reading, so the lock is asserted
  // rather than taken again.
  if (netHeld) {
    device.netMu.AssertRHeld();
    return sendBuffersLocked(buffers, sent);
  }
  base::ReadLock nl(device.netMu);
  return sendBuffersLocked(buffers, sent);
}

base::Error Peer::sendBuffersLocked(std::span<const std::span<const uint8_t>> buffers, bool& sent) {
  static const base::Error errNoEndpoint = base::Error::New("no known endpoint for peer");
  if (device.isClosed()) return {};
  std::shared_ptr<conn::Endpoint> ep;
  {
    base::MutexLock el(endpoint.mu);
    if (!endpoint.val) return errNoEndpoint;
    if (endpoint.clearSrcOnTx) {
      // A pending source clear is applied once, on the next send; ep is copied so Send runs
      // without holding endpoint.mu.
      endpoint.val->ClearSrc();
      endpoint.clearSrcOnTx = false;
    }
    ep = endpoint.val;
  }
  base::Error err = device.bind->Send(buffers, *ep);
  if (!err) {
    sent = true;
    uint64_t n = 0;
    // Every buffer counts: sending 148 and 32 bytes adds 180 to txBytes.
    for (const auto& b : buffers) n += b.size();
    txBytes.fetch_add(n);
  }
  return err;
}

base::Error Peer::SendAndCountBuffers(std::span<const std::span<const uint8_t>> buffers, bool netHeld) {
  bool sent = false;
  base::Error err = sendBuffers(buffers, sent, netHeld);
  // A closed device reports success without sending: nothing to count.
  if (sent) device.wire.PacketCounter.fetch_add(buffers.size());
  return err;
}

std::string Peer::String() const {
  static constexpr char b64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto& k = handshake.remoteStatic.bytes;
  // "peer(" fills indexes 0-4 and the ellipsis takes three UTF-8 bytes (9-11), so the two groups
  // of underscores sit at 5-8 and 12-15.
  std::string s = "peer(____\u2026____)";
  // Characters 0-3 come from bytes 0-2; characters 39-42 from bytes 29-31
  // (the last full group ends at character 39, then a padded group).
  s[5] = b64[k[0] >> 2];
  s[6] = b64[(k[0] & 3) << 4 | k[1] >> 4];
  s[7] = b64[(k[1] & 15) << 2 | k[2] >> 6];
  s[8] = b64[k[2] & 63];
  s[12] = b64[k[29] & 63];
  s[13] = b64[k[30] >> 2];
  s[14] = b64[(k[30] & 3) << 4 | k[31] >> 4];
  s[15] = b64[(k[31] & 15) << 2];
  return s;
}

void Peer::SetEndpointFromPacket(std::shared_ptr<conn::Endpoint> ep) {
  base::MutexLock l(endpoint.mu);
  if (endpoint.disableRoaming) return;
  // A new endpoint drops any pending source clear; SetEndpoint below does not, so a mark carries
  // over to the endpoint it sets.
  endpoint.clearSrcOnTx = false;
  endpoint.val = std::move(ep);
}

void Peer::markEndpointSrcForClearing() {
  base::MutexLock l(endpoint.mu);
  if (endpoint.val) endpoint.clearSrcOnTx = true;
}

std::shared_ptr<conn::Endpoint> Peer::CurrentEndpoint() {
  base::MutexLock l(endpoint.mu);
  return endpoint.val;
}

void Peer::SetEndpoint(std::shared_ptr<conn::Endpoint> ep) {
  base::MutexLock l(endpoint.mu);
  endpoint.val = std::move(ep);
}

void Peer::SendKeepalive() {
  // A keepalive, an element with no packet, is staged only when nothing is already staged and the
  // peer is running; staged packets are sent either way.
  if (queue.staged.Len() == 0 && isRunning.load()) {
    QueueOutboundElement* elem = device.pool.GetOutboundElement();
    elem->buffer = device.pool.GetMessageBuffer();
    elem->packet = {};
    elem->nonce = 0;
    elem->keypair = nullptr;
    QueueOutboundElementsContainer* container = device.pool.GetOutboundElementsContainer();
    container->elems.push_back(elem);
    if (queue.staged.TrySend(container)) {
      device.log.Verbosef("%v - Sending keepalive packet", *this);
    } else {
      device.pool.PutOutboundBatch(container);
    }
  }
  SendStagedPackets();
}

void Peer::FlushStagedPackets() { flushOutboundQueue(queue.staged, device.pool); }

base::Error Peer::BeginSymmetricSession() {
  base::WriteLock hl(handshake.mutex);
  if (!isRunning.load()) return errPeerNotRunning;
  secret32 sendKey;
  secret32 recvKey;
  bool isInitiator = false;
  // The initiator, having consumed the response, takes the first KDF output as its send key, and
  // the responder takes it as its receive key, so each side's send key is the other's receive key.
  if (handshake.state == handshakeResponseConsumed) {
    KDF2(sendKey, recvKey, handshake.chainKey, {});
    isInitiator = true;
  } else if (handshake.state == handshakeResponseCreated) {
    KDF2(recvKey, sendKey, handshake.chainKey, {});
  } else {
    return base::Errorf("invalid state for keypair derivation: %v", handshake.state);
  }

  // Handshake secrets are wiped once the keys exist; in state handshakeZeroed any further call
  // takes the invalid-state branch.
  setZero(handshake.chainKey);
  setZero(handshake.hash);
  handshake.localEphemeral = {};
  handshake.state = handshakeZeroed;

  auto kp = std::make_shared<Keypair>(sendKey, recvKey, isInitiator, device.clock.Now(), handshake.localIndex,
                                      handshake.remoteIndex);
  device.indexTable.SwapIndexForKeypair(handshake.localIndex, kp);
  // The index now belongs to the keypair; zeroing it keeps a later clearHandshakeLocked from
  // deleting it.
  handshake.localIndex = 0;

  base::WriteLock kl(keypairs.mutex);
  std::shared_ptr<Keypair> previous = keypairs.previous;
  std::shared_ptr<Keypair> current = keypairs.current;
  std::shared_ptr<Keypair> next = keypairs.next.load();
  // The initiator uses the new keypair at once. With previous P, current C and next N, both P and
  // C lose their indexes, N becomes previous and the new keypair becomes current; without N, C
  // becomes previous.
  if (isInitiator) {
    if (next) {
      keypairs.next.store(nullptr);
      keypairs.previous = next;
      deleteKeypair(device.indexTable, current);
    } else {
      keypairs.previous = current;
    }
    deleteKeypair(device.indexTable, previous);
    keypairs.current = kp;
  } else {
    // The responder parks the keypair in next until a packet arrives under it; the old next and
    // previous lose their indexes, and current stays.
    keypairs.next.store(kp);
    deleteKeypair(device.indexTable, next);
    keypairs.previous = nullptr;
    deleteKeypair(device.indexTable, previous);
  }
  return {};
}

bool Peer::ReceivedWithKeypair(const std::shared_ptr<Keypair>& kp) {
  // A lock-free check comes first and is repeated under the lock, because another receiver may
  // have promoted the keypair meanwhile; only the call that promotes returns true.
  if (!kp || keypairs.next.load() != kp) return false;
  base::WriteLock kl(keypairs.mutex);
  if (keypairs.next.load() != kp) return false;
  std::shared_ptr<Keypair> old = keypairs.previous;
  keypairs.previous = keypairs.current;
  deleteKeypair(device.indexTable, old);
  keypairs.current = kp;
  keypairs.next.store(nullptr);
  return true;
}

}  // namespace orvane::device
