// SPDX-License-Identifier: MIT
// Internal to engine/crypto: the few helpers shared by the common code and
// the backends. Not part of the engine-facing API; include crypto.h instead.
//
// Same contract as crypto.h: callable from any thread, no shared state.
#pragma once

#include "engine/crypto/crypto.h"

namespace orvane::crypto {

// BLAKE2s-256 of prefix || parts. Lets HMAC put its pad block in front of the
// caller's parts without copying them. Implemented by the backend.
void blake2s256Prefixed(Out32 out, ByteView prefix, std::span<const ByteView> parts);

// A broken internal invariant (a library call that cannot fail did, or a
// caller broke a size precondition): prints a short message and aborts.
[[noreturn]] void fatal(const char* what);

// True when all 32 bytes are zero, without an early exit.
[[nodiscard]] bool isZero32(std::span<const uint8_t, 32> v);

}  // namespace orvane::crypto
