/*
 * Runs the per-peer timers for handshake retries, keepalives, rekeying, key zeroing and deferred
 * sends. timersInit creates each timer once through newTimer, which binds it to an expired*
 * handler; timersStart resets the counters and timersStop removes the timers. The timers* hooks,
 * called from the send and receive paths, arm or cancel timers only while timersActive holds, that
 * is while the peer runs and the device is up. calledFor carries flag bits set by callFor, which
 * expiredCalledFor takes all at once.
 */
#include <array>
#include <random>

#include "engine/crypto/crypto.h"
#include "engine/device/peer.h"

namespace orvane::device {
namespace {

// 0 to 333 ms, uniformly, drawn anew at every arming. Jitter needs no
// secrecy: a generator per thread, seeded once from the cryptographic one,
// spares each arming (one per answered data send) a trip through it and its
// system call.
base::Duration jitter() {
  // The lambda runs once per thread, the first time that thread draws jitter.
  thread_local std::mt19937 generator = [] {
    std::array<uint8_t, 32> bytes{};
    (void)crypto::RandomBytes(bytes);
    // seed_seq spreads all 32 random bytes over the generator's whole state, instead of a single
    // integer seed.
    std::seed_seq seed(bytes.begin(), bytes.end());
    return std::mt19937(seed);
  }();
  // Both bounds are inclusive, so the -1 keeps every draw below RekeyTimeoutJitterMaxMs.
  std::uniform_int_distribution<int> ms(0, RekeyTimeoutJitterMaxMs - 1);
  return std::chrono::milliseconds(ms(generator));
}

}  // namespace

std::unique_ptr<base::Timer> Peer::newTimer(void (Peer::*expired)()) {
  // The handler holds the peer only while it runs, and hands its reference
  // to the device so that the peer is never destroyed on its own timer.
  std::weak_ptr<Peer> weak = weak_from_this();
  PeerHost* dev = &device;
  return std::make_unique<base::Timer>(device.timerService, [weak, dev, expired] {
    std::shared_ptr<Peer> peer = weak.lock();
    if (!peer) return;
    // The handler is skipped while the peer is stopped, but the reference is still handed over
    // below.
    if (peer->isRunning.load()) (peer.get()->*expired)();
    dev->releaseFromTimer(std::move(peer));
  });
}

void Peer::timersInit() {
  timers.retransmitHandshake = newTimer(&Peer::expiredRetransmitHandshake);
  timers.sendKeepalive = newTimer(&Peer::expiredSendKeepalive);
  timers.newHandshake = newTimer(&Peer::expiredNewHandshake);
  timers.zeroKeyMaterial = newTimer(&Peer::expiredZeroKeyMaterial);
  timers.persistentKeepalive = newTimer(&Peer::expiredPersistentKeepalive);
  timers.initiation = newTimer(&Peer::expiredInitiation);
  timers.calledFor = newTimer(&Peer::expiredCalledFor);
}

void Peer::timersStart() {
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  timers.needAnotherKeepalive.store(false);
  timers.calledForSends.store(0);
}

void Peer::timersStop() {
  for (auto* t : {&timers.retransmitHandshake, &timers.sendKeepalive, &timers.newHandshake,
                  &timers.zeroKeyMaterial, &timers.persistentKeepalive, &timers.initiation,
                  &timers.calledFor}) {
    // The null test covers timers that timersInit has not created.
    if (*t) (*t)->DelSync();
  }
}

bool Peer::timersActive() const { return isRunning.load() && device.isUp(); }

void Peer::timersDataSent() {
  // Armed only when not already pending, so a steady stream of sends does not keep pushing the
  // deadline back. The first send left unanswered sets it, and any authenticated receive cancels
  // it.
  if (timersActive() && !timers.newHandshake->IsPending()) {
    timers.newHandshake->Mod(KeepaliveTimeout + RekeyTimeout + jitter());
  }
}

void Peer::timersDataReceived() {
  if (!timersActive()) return;
  if (!timers.sendKeepalive->IsPending()) {
    timers.sendKeepalive->Mod(KeepaliveTimeout);
  } else {
    // A keepalive is already due, so one more is flagged for expiredSendKeepalive to arm after
    // sending.
    timers.needAnotherKeepalive.store(true);
  }
}

void Peer::timersAnyAuthenticatedPacketSent() {
  // Any authenticated packet sent does the keepalive's job, so the pending keepalive is cancelled.
  if (timersActive()) timers.sendKeepalive->Del();
}

void Peer::timersAnyAuthenticatedPacketReceived() {
  if (timersActive()) timers.newHandshake->Del();
}

void Peer::timersAnyAuthenticatedPacketTraversal() {
  const uint32_t interval = persistentKeepaliveInterval.load();
  // Pushed back on every send or receive, so the keepalive fires only after `interval` seconds of
  // silence; an interval of 0 turns it off.
  if (interval != 0 && timersActive()) timers.persistentKeepalive->Mod(std::chrono::seconds(interval));
}

void Peer::timersHandshakeInitiated() {
  if (timersActive()) timers.retransmitHandshake->Mod(RekeyTimeout + jitter());
}

void Peer::timersHandshakeComplete() {
  if (timersActive()) timers.retransmitHandshake->Del();
  // The counters are reset even when the timers are inactive, so the next start begins from zero
  // attempts.
  timers.handshakeAttempts.store(0);
  timers.sentLastMinuteHandshake.store(false);
  lastHandshakeNano.store(device.clock.UnixNanos());
}

void Peer::timersSessionDerived() {
  // Mod re-arms on each new session, so keys are zeroed only after three RejectAfterTime periods
  // with no new session.
  if (timersActive()) timers.zeroKeyMaterial->Mod(RejectAfterTime * 3);
}

void Peer::expiredRetransmitHandshake() {
  // The count starts at 0 and rises by one per retry. Once it exceeds MaxTimerHandshakes, this
  // gives up: it cancels the keepalive, drops the staged packets, and arms key zeroing unless that
  // is already pending.
  if (timers.handshakeAttempts.load() > MaxTimerHandshakes) {
    device.log.Verbosef("%s - Handshake did not complete after %d attempts, giving up", *this,
                        MaxTimerHandshakes + 2);
    if (timersActive()) timers.sendKeepalive->Del();
    FlushStagedPackets();
    if (timersActive() && !timers.zeroKeyMaterial->IsPending()) timers.zeroKeyMaterial->Mod(RejectAfterTime * 3);
    return;
  }
  // The stored count plus one is the retry count, and the log adds one more for the first attempt:
  // on the first expiry the count goes 0 to 1 and the log says try 2.
  const uint32_t attempts = timers.handshakeAttempts.fetch_add(1) + 1;
  device.log.Verbosef("%s - Handshake did not complete after %d seconds, retrying (try %d)", *this,
                      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(RekeyTimeout).count()),
                      attempts + 1);
  markEndpointSrcForClearing();
  (void)SendHandshakeInitiation(true);
}

void Peer::expiredSendKeepalive() {
  SendKeepalive();
  // The exchange clears the flag, so one flagged receive earns only one extra keepalive.
  if (timers.needAnotherKeepalive.exchange(false) && timersActive()) {
    timers.sendKeepalive->Mod(KeepaliveTimeout);
  }
}

void Peer::expiredNewHandshake() {
  device.log.Verbosef("%s - Retrying handshake because we stopped hearing back after %d seconds", *this,
                      static_cast<int>(
                          std::chrono::duration_cast<std::chrono::seconds>(KeepaliveTimeout + RekeyTimeout).count()));
  markEndpointSrcForClearing();
  (void)SendHandshakeInitiation(false);
}

void Peer::expiredZeroKeyMaterial() {
  device.log.Verbosef("%s - Removing all keys, since we haven't received a new one in %d seconds", *this,
                      static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(RejectAfterTime * 3).count()));
  ZeroAndFlushAll();
}

void Peer::expiredPersistentKeepalive() {
  if (persistentKeepaliveInterval.load() != 0) SendKeepalive();
}

void Peer::expiredInitiation() { (void)SendHandshakeInitiation(false); }

void Peer::expiredCalledFor() {
  // All bits are taken at once; bits set by callFor during the handling below are kept for the
  // next expiry, which callFor arms again.
  const uint32_t sends = timers.calledForSends.exchange(0);
  if (sends & timersGroup::sendStaged) SendStagedPackets();
  if (sends & timersGroup::lastMinuteHandshake) keepKeyFreshReceiving();
  if (sends & timersGroup::freshKeySending) keepKeyFreshSending();
}

}  // namespace orvane::device
