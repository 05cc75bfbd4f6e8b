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

// X25519 key objects (crypto.h). A private object holds the clamped scalar
// and its public key is written to `publicKey` as it is made; a public object
// holds the point. x25519Free wipes and frees either kind (null is allowed).
// x25519Derive zeroes `out` and returns false for an all-zero result.
X25519Object* x25519NewPrivate(Key32 scalar, Out32 publicKey);
X25519Object* x25519NewPublic(Key32 point);
void x25519Free(X25519Object* key);
[[nodiscard]] bool x25519Derive(Out32 out, const X25519Object& priv, const X25519Object& pub);

// Cipher contexts bound to one ChaCha20-Poly1305 key (Aead's slots). Each
// call sets only the nonce. aeadFree wipes the key schedule as it frees the
// context. A context is used by one thread at a time.
AeadContext* aeadNew(Key32 key);
void aeadFree(AeadContext* context);
void aeadSeal(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
              ByteView plaintext, ByteView ad);
[[nodiscard]] bool aeadOpen(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
                            ByteView ciphertext, ByteView ad);

// Size preconditions of a seal and an open, as crypto.h states them: a broken
// one aborts. checkOpenSizes is false when there is no room for a tag.
void checkSealSizes(MutableByteView out, ByteView plaintext);
[[nodiscard]] bool checkOpenSizes(MutableByteView out, ByteView ciphertext);

// A broken internal invariant (a library call that cannot fail did, or a
// caller broke a size precondition): prints a short message and aborts.
[[noreturn]] void fatal(const char* what);

// True when all 32 bytes are zero, without an early exit.
[[nodiscard]] bool isZero32(std::span<const uint8_t, 32> v);

}  // namespace orvane::crypto
