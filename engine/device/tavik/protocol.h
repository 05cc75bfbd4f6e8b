// The obfuscation state of a device and the operations over it: applying a
// configuration pass, classifying received datagrams, and building what the
// senders put on the wire before and around handshake messages.
//
// Locking: everything here runs under the device's obfuscation settings lock
// (`TavikSecMux`), which the caller holds: exclusively for ApplyPostConfig,
// shared for the classification and the sender helpers. The functions take
// no lock of their own beyond the junk generator's draw lock and the special
// junk timing lock, so the device methods are thin wrappers that hold the
// lock and call in.
//
// The type values and the size tables a pass sets live in the device's
// WireState (wire_state.h).
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "engine/base/clock.h"
#include "engine/base/error.h"
#include "engine/base/logger.h"
#include "engine/base/mutex.h"
#include "engine/device/tavik/junk.h"
#include "engine/device/tavik/special_junk.h"
#include "engine/device/tavik/wire_state.h"

namespace orvane::tavik {

// The obfuscation mode of a device.
using Version = uint8_t;
inline constexpr Version VersionDefault = 0;
inline constexpr Version VersionTavik = 1;
inline constexpr Version VersionTavikSpecialHandshake = 2;

// The obfuscation settings of a device (and of one configuration
// transaction, which collects its keys into a fresh one). The device guards
// its record with its settings lock.
struct Protocol {
  tavikSecCfgType TavikSecCfg;
  junkCreator JunkCreator;
  SpecialHandshakeHandler HandshakeHandler;
};

// What a configuration pass writes: the device's record, its mode and its
// wire state.
struct ConfigTarget {
  Protocol& tavik;
  std::atomic<Version>& version;
  WireState& wire;
};

// Whether a transaction carried any obfuscation key; without one the pass
// changes nothing and needs no lock.
[[nodiscard]] inline bool NeedsPostConfig(const Protocol& temp) {
  return temp.TavikSecCfg.IsSet || temp.HandshakeHandler.IsSet;
}

// Validates the transaction's record `temp` and applies it to `target`,
// collecting every problem; never stops early and rolls nothing back. The
// caller holds the device's TavikSecMux exclusively. Returns the problems
// joined one per line (each an IPCError with IpcErrorInvalid, except a
// failure to seed the generator), or success. May change `temp` (a junk
// range of one length is widened to [min, min+1)).
[[nodiscard]] base::Error ApplyPostConfig(const ConfigTarget& target, Protocol& temp,
                                          const base::Logger& log);

// How a received datagram is to be handled: its message type and where the
// message starts (the length of the stripped prefix).
struct Classified {
  uint32_t type = 0;
  size_t offset = 0;
};

// Classifies one received datagram by its length and leading type value, or
// returns none to drop it. The caller holds TavikSecMux shared for the batch.
[[nodiscard]] std::optional<Classified> ClassifyDatagram(std::span<const uint8_t> datagram, Version version,
                                                         const WireState& wire, const base::Logger& log);

// `message` behind a random prefix of `prefixSize` bytes (none when 0), in
// one buffer ready to send as one datagram. The caller holds TavikSecMux
// shared.
[[nodiscard]] base::Result<std::vector<uint8_t>> PrefixedMessage(
    const junkCreator& creator, int64_t prefixSize, std::span<const uint8_t> message);

}  // namespace orvane::tavik
