// The peer's handshake transmission: initiations (with the junk that goes
// before them in the obfuscated modes) and responses.

#include <array>
#include <memory>
#include <utility>
#include <vector>

#include "engine/device/peer.h"

namespace orvane::device {

// Only the special-handshake version has tagged junk trains, so any other version answers false
// without taking TavikSecMux; a wait in either the special or the controlled junk is enough to
// move the initiation off the calling thread.
bool Peer::junkTrainWaits() {
  if (device.version.load() != tavik::VersionTavikSpecialHandshake) return false;
  base::ReadLock t(device.TavikSecMux);
  const tavik::SpecialHandshakeHandler& handler = device.tavik.HandshakeHandler;
  return handler.SpecialJunk.Waits() || handler.ControlledJunk.Waits();
}

void Peer::requestHandshakeInitiation() {
  // With the peer stopped or the device not up, the initiation is made right here, since
  // `timersActive` is false.
  if (timersActive() && junkTrainWaits()) {
    timers.initiation->Mod(base::Duration::zero());
    return;
  }
  (void)SendHandshakeInitiation(false);
}

base::Error Peer::sendJunkBeforeInitiation(bool& stopped) {
  std::vector<std::vector<uint8_t>> packets;
  if (device.version.load() == tavik::VersionTavikSpecialHandshake) {
    tavik::TaggedJunkTrain train;
    {
      base::ReadLock t(device.TavikSecMux);
      train = device.tavik.HandshakeHandler.TakeTaggedJunk(device.clock);
    }
    std::shared_ptr<base::Notification> cancel;
    {
      // The notification is copied out under `junk.mu`: if Stop installs a fresh one meanwhile,
      // this train still watches the one of the run it started in.
      base::MutexLock l(junk.mu);
      cancel = junk.cancel;
    }
    // Its waits hold no lock: a configuration pass, Down and Close go on
    // meanwhile, and Stop ends them.
    packets = train.Generate({device.clock, device.wire.PacketCounter, cancel.get()});
    // Whatever was generated is dropped; with `stopped` set the caller sends no initiation either.
    if (cancel->HasBeenNotified()) {
      stopped = true;
      return {};
    }
    if (train.Kind() == tavik::TaggedJunkKind::Special) device.log.Verbosef("%v - Special junks sent", *this);
    if (train.Kind() == tavik::TaggedJunkKind::Controlled) device.log.Verbosef("%v - Controlled junks sent", *this);
  }
  {
    base::ReadLock t(device.TavikSecMux);
    // Both kinds of junk go into the same `packets`, so the train and the created junk leave
    // together in a single SendBuffers call.
    if (auto err = device.tavik.JunkCreator.CreateJunkPackets(packets)) {
      device.log.Errorf("%v - %v", *this, err);
      return err;
    }
  }
  if (packets.empty()) return {};
  // The spans point into `packets`, which outlives the send.
  const std::vector<std::span<const uint8_t>> buffers(packets.begin(), packets.end());
  if (auto err = SendBuffers(buffers)) {
    device.log.Errorf("%v - Failed to send junk packets: %v", *this, err);
    return err;
  }
  return {};
}

base::Result<std::vector<uint8_t>> Peer::prefixed(int64_t prefixSize, std::span<const uint8_t> message) {
  // A zero prefix is a plain copy, made without taking TavikSecMux.
  if (prefixSize == 0) return std::vector<uint8_t>(message.begin(), message.end());
  base::ReadLock t(device.TavikSecMux);
  auto datagram = tavik::PrefixedMessage(device.tavik.JunkCreator, prefixSize, message);
  if (!datagram.ok()) device.log.Errorf("%v - %v", *this, datagram.error());
  return datagram;
}

base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  // Only a fresh request resets `handshakeAttempts`; retries keep adding to it.
  if (!isRetry) timers.handshakeAttempts.store(0);
  {
    base::WriteLock hl(handshake.mutex);
    const base::Duration now = device.clock.Now();
    // This allows at most one initiation per RekeyTimeout. For example, with one sent at 10 s, a
    // call at 13 s returns success without sending, while a call at 15 s sends. The stamp is
    // written under the lock before the message is built, so it stays even when creating or
    // sending fails.
    if (now - handshake.lastSentHandshake < RekeyTimeout) return {};
    handshake.lastSentHandshake = now;
  }

  device.log.Verbosef("%v - Sending handshake initiation", *this);
  auto msg = device.CreateMessageInitiation(*this);
  if (!msg.ok()) {
    device.log.Errorf("%v - Failed to create initiation message: %v", *this, msg.error());
    return msg.error();
  }

  int64_t prefixSize = 0;
  if (device.isTavik()) {
    bool stopped = false;
    if (auto err = sendJunkBeforeInitiation(stopped)) return err;
    // The peer stopped during the junk wait: this returns success, and the stamp still holds back
    // calls for the next 5 s.
    if (stopped) return {};
    base::ReadLock t(device.TavikSecMux);
    prefixSize = device.tavik.TavikSecCfg.InitPacketJunkSize;
  }
  std::array<uint8_t, MessageInitiationSize> packet{};
  msg->marshal(packet);
  // The MACs cover only the marshalled message; the junk prefix is added outside them.
  cookieGenerator.AddMacs(packet);
  auto datagram = prefixed(prefixSize, packet);
  if (!datagram.ok()) return datagram.error();

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();
  // Armed before the send, not after: the response can be handled on
  // another thread before the send returns, and a retransmission timer
  // armed after its completion would start a second handshake.
  timersHandshakeInitiated();

  const std::array<std::span<const uint8_t>, 1> buffers{*datagram};
  base::Error err = SendAndCountBuffers(buffers);
  if (err) device.log.Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  return err;
}

// A response is not rate-limited; its stamp only feeds the initiation check above.
base::Error Peer::SendHandshakeResponse() {
  {
    base::WriteLock hl(handshake.mutex);
    handshake.lastSentHandshake = device.clock.Now();
  }

  device.log.Verbosef("%v - Sending handshake response", *this);
  auto msg = device.CreateMessageResponse(*this);
  if (!msg.ok()) {
    device.log.Errorf("%v - Failed to create response message: %v", *this, msg.error());
    return msg.error();
  }

  int64_t prefixSize = 0;
  if (device.isTavik()) {
    base::ReadLock t(device.TavikSecMux);
    prefixSize = device.tavik.TavikSecCfg.ResponsePacketJunkSize;
  }
  std::array<uint8_t, MessageResponseSize> packet{};
  msg->marshal(packet);
  cookieGenerator.AddMacs(packet);
  auto datagram = prefixed(prefixSize, packet);
  if (!datagram.ok()) return datagram.error();

  // The keypair is derived only after the response message is created and before it is sent. If
  // the derivation fails, nothing goes out.
  if (auto err = BeginSymmetricSession()) {
    device.log.Errorf("%v - Failed to derive keypair: %v", *this, err);
    return err;
  }

  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();

  const std::array<std::span<const uint8_t>, 1> buffers{*datagram};
  base::Error err = SendAndCountBuffers(buffers);
  if (err) device.log.Errorf("%v - Failed to send handshake response: %v", *this, err);
  return err;
}

}  // namespace orvane::device
