// How the receive routine handles one datagram: by its length and the
// message-type values in force (and, in the obfuscated modes, the size
// tables that strip handshake prefixes), it is a transport message for the
// data path, a handshake-class message for the handshake workers, or dropped.
//
// Pure apart from the verbose log lines of the obfuscated classification; the
// caller holds the device's obfuscation settings lock shared, which keeps the
// tables still.
#pragma once

#include <cstdint>
#include <span>

#include "engine/base/logger.h"
#include "engine/device/tavik/protocol.h"
#include "engine/device/tavik/wire_state.h"

namespace orvane::device {

struct ReceivedDatagram {
  enum Kind : uint8_t { Drop, Transport, Handshake };
  Kind kind = Drop;
  uint32_t type = 0;
  // The message, after any prefix.
  std::span<uint8_t> message;
};

[[nodiscard]] ReceivedDatagram ClassifyReceived(std::span<uint8_t> datagram, tavik::Version mode,
                                                const tavik::WireState& wire, const base::Logger& log);

}  // namespace orvane::device
