// The outbound data path on the peer side: staging, the sequential sender
// and the send fast path.

#include <utility>
#include <vector>

#include "engine/device/keypair.h"
#include "engine/device/peer.h"

namespace orvane::device {
namespace {

// Whether packets may still be sealed under `keypair`: nonces left and not
// too old.
bool canSendUnder(const Keypair* keypair, base::Duration now) {
  // True only for a non-null keypair whose next nonce is still below RejectAfterMessageCount and
  // whose age is below RejectAfterTime; the null test comes first so the other two never
  // dereference a missing keypair.
  return keypair != nullptr && keypair->sendNonce.load() < RejectAfterMessageCount &&
         now - keypair->created < RejectAfterTime;
}

}  // namespace

// Loops until the staged queue takes `elems`: each time the queue is full, the oldest staged
// container is taken out and given back to the pools with its buffers and elements, so the newest
// packets win. A null entry taken out owns nothing and is just dropped.
void Peer::StagePackets(QueueOutboundElementsContainer* elems) {
  for (;;) {
    if (queue.staged.TrySend(elems)) return;
    if (auto old = queue.staged.TryReceive()) {
      if (*old) device.pool.PutOutboundBatch(*old);
    }
  }
}

// Gives each element the next nonce through an atomic fetch_add and compacts the ones under the
// limit to the front of `elems`; the rest move to an overflow container. For example, with
// sendNonce at limit-2 and three elements, the first two get limit-2 and limit-1 and stay (kept =
// 2), and the third gets the limit and overflows. Returns the count kept and sets `overflowed`
// when anything spilled.
size_t Peer::takeNonces(QueueOutboundElementsContainer* container, Keypair& keypair, bool& overflowed) {
  QueueOutboundElementsContainer* overflow = nullptr;
  size_t kept = 0;
  for (size_t i = 0; i < container->elems.size(); i++) {
    QueueOutboundElement* elem = container->elems[i];
    elem->nonce = keypair.sendNonce.fetch_add(1);
    if (elem->nonce < RejectAfterMessageCount) {
      container->elems[kept++] = elem;
    } else {
      // Pins the counter back at the limit, so canSendUnder keeps refusing this keypair and later
      // fetch_adds restart from the limit instead of climbing further.
      keypair.sendNonce.store(RejectAfterMessageCount);
      if (overflow == nullptr) overflow = device.pool.GetOutboundElementsContainer();
      overflow->elems.push_back(elem);
    }
  }
  // Drops the tail slots, whose pointers were either copied to the front or moved into the
  // overflow container.
  container->elems.resize(kept);
  overflowed = overflow != nullptr;
  if (overflowed) {
    // The spilled elements are staged again with their nonce cleared; they are numbered afresh
    // when a later pass sends them.
    for (auto* elem : overflow->elems) elem->nonce = 0;
    StagePackets(overflow);
  }
  return kept;
}

// The outer loop picks the current keypair on each pass. The inner loop drains staged containers
// under that keypair until takeNonces reports an overflow. With no usable keypair, a handshake is
// requested and the packets stay staged.
void Peer::SendStagedPackets() {
  for (;;) {
    if (queue.staged.Len() == 0 || !device.isUp()) return;
    std::shared_ptr<Keypair> keypair = keypairs.Current();
    if (!canSendUnder(keypair.get(), device.clock.Now())) {
      requestHandshakeInitiation();
      return;
    }

    // Stored in each container so the peer stays alive while its batch is in flight.
    std::shared_ptr<Peer> self = shared_from_this();
    bool restart = false;
    while (!restart) {
      auto got = queue.staged.TryReceive();
      if (!got) return;
      QueueOutboundElementsContainer* container = *got;
      if (container == nullptr) continue;

      const size_t kept = takeNonces(container, *keypair, restart);
      // Each element carries its own keypair reference, so sealing uses the keypair its nonce came
      // from even if the current one changes meanwhile.
      for (auto* elem : container->elems) elem->keypair = keypair;
      // Locked before the hand-off and released by whoever seals the batch; the sequential
      // sender's TryLock waits on this, which keeps sends in queue order.
      container->mutex.Lock();
      container->peer = self;
      // Every element spilled, so the empty container goes back and the outer loop runs again;
      // canSendUnder then refuses the pinned keypair and requests a handshake.
      if (kept == 0) {
        device.pool.PutOutboundElementsContainer(container);
        restart = true;
        continue;
      }
      // Held across the isRunning test and the queue sends, so a writer of state.handoff cannot
      // come in between them.
      base::ReadLock handoff(state.handoff);
      if (isRunning.load()) {
        // When sendHere returns false, the container enters the peer's outbound queue first, which
        // fixes its place in order, and only then the encryption queue, where a worker seals it.
        if (sendHere(container)) continue;
        queue.outbound->c.Send(container);
        device.encryption->c.Send(container);
      } else {
        // The container is still locked here; that is fine, since taking it from the pool again
        // resets the lock.
        device.pool.PutOutboundBatch(container);
      }
    }
  }
}

// Tries the staged send on the receiving thread. When sendStagedHere returns false, the work is
// left to the calledFor timer under the sendStaged flag.
void Peer::SendStagedPacketsFromReceive() {
  if (!sendStagedHere()) callFor(timersGroup::sendStaged);
}

bool Peer::sendStagedHere() {
  if (queue.staged.Len() == 0 || !device.isUp()) return true;
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!canSendUnder(keypair.get(), device.clock.Now())) return false;
  return sequential.sender.TryRunHere(
      [this, &keypair] {
        // Batches ahead: these go after them, through the queues.
        if (sequential.senderHead != nullptr || queue.outbound->c.Len() != 0) return false;
        base::ReadLock handoff(state.handoff);
        // Taken before any nonce is: while the transport is being closed or
        // replaced, the timer sends them instead (a receive never waits).
        if (!device.netMu.TryRLock()) return false;
        bool sentAll = true;
        while (auto got = queue.staged.TryReceive()) {
          QueueOutboundElementsContainer* container = *got;
          if (container == nullptr) continue;
          // A stopped peer's batches are dropped, but draining goes on so none stay staged.
          if (!isRunning.load()) {
            device.pool.PutOutboundBatch(container);
            continue;
          }
          bool overflowed = false;
          // Zero kept means every element was restaged, so only the empty container is given back.
          if (takeNonces(container, *keypair, overflowed) == 0) {
            device.pool.PutOutboundElementsContainer(container);
          } else {
            for (auto* elem : container->elems) elem->keypair = keypair;
            device.sealBatch(container);
            // netHeld is true because netMu is read-locked above.
            sendBatch(container, true);
          }
          // Past the keypair's limit: a handshake is needed first.
          if (overflowed) {
            sentAll = false;
            break;
          }
        }
        // Reached on the break path as well, so the read lock taken above is always released.
        device.netMu.RUnlock();
        return sentAll;
      },
      shared_from_this());
}

// Sends the peer's outbound containers in production order. The current head survives between runs
// in sequential.senderHead, so a batch not yet sealed is retried on the next run. Returns true
// after SequentialBatchesPerRun batches, counting the dropped ones, so more may remain. Returns
// false when the queue is empty or the head is still being sealed.
bool Peer::RoutineSequentialSender() {
  DevicePools& pool = device.pool;
  QueueOutboundElementsContainer*& head = sequential.senderHead;
  for (int handled = 0;; handled++) {
    if (handled == SequentialBatchesPerRun) return true;
    if (head == nullptr) {
      auto got = queue.outbound->c.TryReceive();
      if (!got) return false;
      head = *got;
    }
    if (!isRunning.load()) {
      // Waits for the worker to finish with the batch, so its buffers are not given back while the
      // worker still writes into them.
      head->mutex.Lock();
      pool.PutOutboundBatch(std::exchange(head, nullptr));
      continue;
    }
    // Not sealed yet: its worker notifies once it is.
    if (!head->mutex.TryLock()) return false;
    // A successful TryLock means the batch is sealed; sendBatch gives it back to the pools.
    sendBatch(std::exchange(head, nullptr));
  }
}

// Collects a span over each packet into the reused sendBufs, updates the send timers, sends, and
// gives the batch back whatever the result. Packets of MessageKeepaliveSize do not count as data,
// so a batch holding only keepalives never arms newHandshake.
void Peer::sendBatch(QueueOutboundElementsContainer* container, bool netHeld) {
  bool dataSent = false;
  std::vector<std::span<const uint8_t>>& bufs = sequential.sendBufs;
  bufs.clear();
  for (auto* elem : container->elems) {
    if (elem->packet.size() != MessageKeepaliveSize) dataSent = true;
    bufs.emplace_back(elem->packet.data(), elem->packet.size());
  }
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  const base::Error err = SendAndCountBuffers(bufs, netHeld);
  // Runs before the error check, so a failed send still arms newHandshake.
  if (dataSent) timersDataSent();
  device.pool.PutOutboundBatch(container);
  if (err) {
    device.log.Errorf("%v - Failed to send data packets: %v", *this, err);
    return;
  }
  // With netHeld, on the receive fast path, a needed rekey goes to the timer instead of starting a
  // handshake on this thread.
  if (!netHeld) {
    keepKeyFreshSending();
  } else if (needsFreshKeySending()) {
    callFor(timersGroup::freshKeySending);
  }
}

bool Peer::sendHere(QueueOutboundElementsContainer* container) {
  return sequential.sender.TryRunHere(
      [this, container] {
        // Batches ahead of this one go first, in order, through the pool.
        if (sequential.senderHead != nullptr || queue.outbound->c.Len() != 0) return false;
        device.sealBatch(container);
        sendBatch(container);
        return true;
      },
      shared_from_this());
}

// No keypair means no rekey. Otherwise a rekey is needed once more than RekeyAfterMessages nonces
// are used, or, on the initiating side only, once the keypair is older than RekeyAfterTime.
bool Peer::needsFreshKeySending() {
  std::shared_ptr<Keypair> keypair = keypairs.Current();
  if (!keypair) return false;
  const base::Duration age = device.clock.Now() - keypair->created;
  return keypair->sendNonce.load() > RekeyAfterMessages || (keypair->isInitiator && age > RekeyAfterTime);
}

void Peer::keepKeyFreshSending() {
  if (needsFreshKeySending()) requestHandshakeInitiation();
}

void Peer::callFor(uint32_t sends) {
  // While the peer runs, even as the device goes down: they then find the
  // transport closed.
  if (!isRunning.load()) return;
  // The flags accumulate, and a zero-delay Mod runs the timer soon. Several calls made before it
  // fires are served by one expiry, which handles every flag set.
  timers.calledForSends.fetch_or(sends);
  timers.calledFor->Mod(base::Duration::zero());
}

}  // namespace orvane::device
