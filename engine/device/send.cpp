// Handshake transmission: initiations, responses and cookie replies.

#include <array>

#include "engine/device/device.h"
#include "engine/device/peer.h"

namespace orvane::device {

// Sends one initiation unless another went out within RekeyTimeout, in which case it sends nothing
// and returns no error. A fresh attempt (isRetry false) first resets the attempt count.
base::Error Peer::SendHandshakeInitiation(bool isRetry) {
  if (!isRetry) timers.handshakeAttempts.store(0);
  {
    // The check and the new timestamp are made under one write lock, so of two concurrent callers
    // only one gets past it.
    base::WriteLock hl(handshake.mutex);
    const base::Duration now = device.Clock().Now();
    if (now - handshake.lastSentHandshake < RekeyTimeout) return {};
    handshake.lastSentHandshake = now;
  }

  device.log.Verbosef("%v - Sending handshake initiation", *this);
  auto msg = device.CreateMessageInitiation(*this);
  if (!msg.ok()) {
    device.log.Errorf("%v - Failed to create initiation message: %v", *this, msg.error());
    return msg.error();
  }

  // The junk train and prefix of the obfuscated modes go here, before the
  // message; the default mode sends the bare 148 bytes.
  std::array<uint8_t, MessageInitiationSize> packet{};
  msg->marshal(packet);
  // The MACs are written into the marshalled bytes, so this must follow marshal.
  cookieGenerator.AddMacs(packet);

  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();

  const std::array<std::span<const uint8_t>, 1> buffers{packet};
  base::Error err = SendAndCountBuffers(buffers);
  if (err) device.log.Errorf("%v - Failed to send handshake initiation: %v", *this, err);
  // Called whether or not the send failed.
  timersHandshakeInitiated();
  return err;
}

// Unlike the initiation, there is no RekeyTimeout check: every call records the time and tries to
// send.
base::Error Peer::SendHandshakeResponse() {
  {
    base::WriteLock hl(handshake.mutex);
    handshake.lastSentHandshake = device.Clock().Now();
  }

  device.log.Verbosef("%v - Sending handshake response", *this);
  auto msg = device.CreateMessageResponse(*this);
  if (!msg.ok()) {
    device.log.Errorf("%v - Failed to create response message: %v", *this, msg.error());
    return msg.error();
  }

  std::array<uint8_t, MessageResponseSize> packet{};
  msg->marshal(packet);
  cookieGenerator.AddMacs(packet);

  // The session is derived before the response is sent; if derivation fails, nothing goes out.
  if (auto err = BeginSymmetricSession()) {
    device.log.Errorf("%v - Failed to derive keypair: %v", *this, err);
    return err;
  }

  timersSessionDerived();
  timersAnyAuthenticatedPacketTraversal();
  timersAnyAuthenticatedPacketSent();

  const std::array<std::span<const uint8_t>, 1> buffers{packet};
  base::Error err = SendAndCountBuffers(buffers);
  if (err) device.log.Errorf("%v - Failed to send handshake response: %v", *this, err);
  return err;
}

// Builds a cookie reply for a handshake message rejected for a missing or invalid mac2 under load,
// and sends it to that message's source.
base::Error Device::SendHandshakeCookie(const QueueHandshakeElement& elem) {
  log.Verbosef("Sending cookie response for denied handshake message for %v", elem.endpoint->DstToString());
  // Bytes 4 to 7 of an initiation or response hold the sender index that the reply carries back.
  const uint32_t sender = getUint32(elem.packet.data() + 4);
  const conn::EndpointBytes src = elem.endpoint->DstToBytes();
  auto reply = cookieChecker.CreateReply(elem.packet, sender, src.View());
  if (!reply.ok()) {
    log.Errorf("Failed to create cookie reply: %v", reply.error());
    return reply.error();
  }
  std::array<uint8_t, MessageCookieReplySize> packet{};
  reply->marshal(packet);
  const std::array<std::span<const uint8_t>, 1> buffers{packet};
  base::ReadLock l(net.mu);
  (void)net.bind->Send(buffers, *elem.endpoint);
  return {};
}

}  // namespace orvane::device
