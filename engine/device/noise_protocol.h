// The per-peer Noise IKpsk2 handshake state and its state machine.
//
// A `Handshake` lives inside its `Peer` and is guarded by its own `mutex`.
// The message operations that drive it (create and consume an initiation or
// a response) belong to the `Device`, which holds the static identity and the
// index table; `BeginSymmetricSession` and `ReceivedWithKeypair` belong to
// the `Peer` (see device.h and peer.h).
//
// Secrets (ephemeral key, chaining key, transcript hash) are wiped by `Clear`,
// at the end of a completed exchange and when the handshake is destroyed.
#pragma once

#include <cstdint>
#include <string>

#include "engine/base/clock.h"
#include "engine/base/mutex.h"
#include "engine/base/thread_annotations.h"
#include "engine/crypto/crypto.h"
#include "engine/device/noise_helpers.h"
#include "engine/device/noise_types.h"
#include "engine/tai64n/tai64n.h"

namespace orvane::device {

enum handshakeState : int {
  handshakeZeroed = 0,
  handshakeInitiationCreated = 1,
  handshakeInitiationConsumed = 2,
  handshakeResponseCreated = 3,
  handshakeResponseConsumed = 4,
};

// The state's name; unknown values as "Handshake(UNKNOWN:%d)".
std::string handshakeStateString(handshakeState s);
inline void FormatValue(std::string& out, const handshakeState& s) { out += handshakeStateString(s); }

// The shortest accepted gap between two initiations from one peer.
inline constexpr base::Duration HandshakeInitationRate = std::chrono::milliseconds(20);

// A 32-byte temporary that wipes itself.
struct secret32 : Bytes32 {
  secret32() : Bytes32{} {}
  secret32(const secret32&) = delete;
  secret32& operator=(const secret32&) = delete;
  ~secret32() { setZero(*this); }
};

// A stopped peer takes part in no exchange: whatever it registered would
// outlive the Stop that wiped it.
inline const base::Error errPeerNotRunning = base::Error::New("peer is not running");

struct Handshake {
  Handshake() = default;
  Handshake(const Handshake&) = delete;
  Handshake& operator=(const Handshake&) = delete;
  ~Handshake();

  base::RWMutex mutex;
  handshakeState state ORVANE_GUARDED_BY(mutex) = handshakeZeroed;
  Bytes32 hash ORVANE_GUARDED_BY(mutex){};
  Bytes32 chainKey ORVANE_GUARDED_BY(mutex){};
  NoisePresharedKey presharedKey ORVANE_GUARDED_BY(mutex);
  // Made once per exchange; empty when none is in progress.
  crypto::X25519PrivateKey localEphemeral ORVANE_GUARDED_BY(mutex);
  uint32_t localIndex ORVANE_GUARDED_BY(mutex) = 0;
  uint32_t remoteIndex ORVANE_GUARDED_BY(mutex) = 0;
  // Both fixed when the peer is made; read without the lock. The key object
  // spares each agreement with the peer's static key an object of its own.
  NoisePublicKey remoteStatic;
  crypto::X25519PublicKey remoteStaticKey;
  NoisePublicKey remoteEphemeral ORVANE_GUARDED_BY(mutex);
  // All zero when the product with the device key is invalid.
  Bytes32 precomputedStaticStatic ORVANE_GUARDED_BY(mutex){};
  tai64n::Timestamp lastTimestamp ORVANE_GUARDED_BY(mutex){};
  // Monotonic instants; zero means never.
  base::Duration lastInitiationConsumption ORVANE_GUARDED_BY(mutex){};
  base::Duration lastSentHandshake ORVANE_GUARDED_BY(mutex){};

  // Wipes the exchange in progress. The caller has already deleted
  // `localIndex` from the index table.
  void Clear() ORVANE_REQUIRES(mutex);
};

}  // namespace orvane::device
