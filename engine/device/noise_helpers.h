// The handshake's hashing and key-derivation steps: HMAC over BLAKE2s, the
// KDF chain, the transcript hash and the protocol's initial values.
//
// Pure functions of their arguments. Outputs may be the same arrays as the
// inputs (the handshake updates its chaining key and hash in place): every
// step finishes reading before it writes an aliasing output.
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace orvane::device {

using Bytes32 = std::array<uint8_t, 32>;
using ByteView = std::span<const uint8_t>;

// BLAKE2s-256 of the construction name, and of that followed by the protocol
// identifier.
const Bytes32& InitialChainKey();
const Bytes32& InitialHash();

void HMAC1(Bytes32& out, ByteView key, ByteView in0);
void HMAC2(Bytes32& out, ByteView key, ByteView in0, ByteView in1);

void KDF1(Bytes32& t0, ByteView key, ByteView input);
void KDF2(Bytes32& t0, Bytes32& t1, ByteView key, ByteView input);
void KDF3(Bytes32& t0, Bytes32& t1, Bytes32& t2, ByteView key, ByteView input);

// out = BLAKE2s-256(h || data)
void mixHash(Bytes32& out, const Bytes32& h, ByteView data);
// out = KDF1(c, data)
void mixKey(Bytes32& out, const Bytes32& c, ByteView data);

}  // namespace orvane::device
