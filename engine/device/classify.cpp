/*
 * Sorts a received datagram into transport, handshake or drop: the length bounds come first, then
 * the type and message start are read either from the leading bytes or from
 * tavik::ClassifyDatagram, and the type is matched against the wire values in force.
 */
#include "engine/device/classify.h"

#include "engine/base/endian.h"
#include "engine/device/constants.h"
#include "engine/device/messages.h"

namespace orvane::device {

ReceivedDatagram ClassifyReceived(std::span<uint8_t> datagram, tavik::Version mode, const tavik::WireState& wire,
                                  const base::Logger& log) {
  if (datagram.size() < MinMessageSize || datagram.size() > MaxMessageSize) return {};
  uint32_t type = 0;
  std::span<uint8_t> message = datagram;
  if (mode == tavik::VersionDefault) {
    type = base::LoadLittleEndian32(datagram.data());
  } else {
    const auto classified = tavik::ClassifyDatagram(datagram, mode, wire, log);
    if (!classified) return {};
    type = classified->type;
    message = datagram.subspan(classified->offset);
  }

  // In this order: values a pass let clash resolve as they always have.
  const auto inForce = [](const std::atomic<uint32_t>& v) { return v.load(std::memory_order_relaxed); };
  // Transport is matched first and needs only a minimum size, so 1000 bytes of type 4 in the
  // default version are data.
  if (type == inForce(wire.MessageTransportType)) {
    if (message.size() < MessageTransportSize) return {};
    return {ReceivedDatagram::Transport, type, message};
  }
  size_t want = 0;
  if (type == inForce(wire.MessageInitiationType)) {
    want = MessageInitiationSize;
  } else if (type == inForce(wire.MessageResponseType)) {
    want = MessageResponseSize;
  } else if (type == inForce(wire.MessageCookieReplyType)) {
    want = MessageCookieReplySize;
  } else {
    log.Verbosef("Received message with unknown type");
    return {};
  }
  // Handshake-class messages must match their size exactly: a 149-byte initiation is dropped.
  if (message.size() != want) return {};
  return {ReceivedDatagram::Handshake, type, message};
}

}  // namespace orvane::device
