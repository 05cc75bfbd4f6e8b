// SPDX-License-Identifier: MIT
// The engine's cryptographic primitives behind one backend-neutral API.
//
// Nothing outside this folder names a crypto library. Exactly one backend
// (openssl/ or gcrypt/) implements the functions declared under "Backend";
// everything else here is written once on top of them.
//
// Thread-safety: every function may be called from any thread at once. An
// `Aead` keyed once may seal and open from many threads concurrently without
// a lock. Outputs may alias inputs exactly (in-place sealing and opening);
// partial overlap is not allowed.
//
// Errors: input never fails a call except as documented (bad tag, small-order
// point). A broken size precondition is a caller bug and aborts with a short
// message, as does a library failure that cannot happen short of memory
// exhaustion.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

namespace orvane::crypto {

inline constexpr size_t X25519KeySize = 32;
inline constexpr size_t Blake2sSize = 32;
inline constexpr size_t Blake2s128Size = 16;
inline constexpr size_t AeadKeySize = 32;
inline constexpr size_t AeadNonceSize = 12;
inline constexpr size_t XAeadNonceSize = 24;
inline constexpr size_t AeadTagSize = 16;

using ByteView = std::span<const uint8_t>;
using MutableByteView = std::span<uint8_t>;
using Key32 = std::span<const uint8_t, 32>;
using Out32 = std::span<uint8_t, 32>;
using Out16 = std::span<uint8_t, 16>;

// ---- Backend ---------------------------------------------------------------

// Human-readable backend name ("openssl" or "gcrypt"), for benchmarks and logs.
const char* BackendName();

// Fills `out` from the operating system's secure random source.
[[nodiscard]] bool RandomBytes(MutableByteView out);

// X25519 (RFC 7748): out = scalar * point. The scalar is clamped as the RFC
// says. Returns false when the result is all zero (a small-order point); `out`
// then holds the zero result. Never fails otherwise.
[[nodiscard]] bool X25519(Out32 out, Key32 scalar, Key32 point);

// X25519 with the standard base point.
void X25519Base(Out32 out, Key32 scalar);

// BLAKE2s-256 of the concatenation of `parts` (RFC 7693, unkeyed).
void Blake2s256(Out32 out, std::span<const ByteView> parts);

// Keyed BLAKE2s with 16-byte output of the concatenation of `parts`.
// `key` is 1 to 32 bytes.
void Blake2s128(Out16 out, ByteView key, std::span<const ByteView> parts);

// One-shot ChaCha20-Poly1305 (RFC 8439). `out` is plaintext.size() + 16
// bytes; `out` may start at the same address as `plaintext`.
void ChaCha20Poly1305Seal(MutableByteView out, Key32 key, std::span<const uint8_t, AeadNonceSize> nonce,
                          ByteView plaintext, ByteView ad);
// `out` is ciphertext.size() - 16 bytes. False on a bad tag or a ciphertext
// shorter than the tag; `out` contents are then unspecified.
[[nodiscard]] bool ChaCha20Poly1305Open(MutableByteView out, Key32 key,
                                        std::span<const uint8_t, AeadNonceSize> nonce, ByteView ciphertext,
                                        ByteView ad);

// ---- Written once on top of the backend ------------------------------------

// HMAC (RFC 2104) over BLAKE2s-256: out = HMAC(key, concatenation of parts).
// `out` may alias `key` or any part.
void HmacBlake2s(Out32 out, ByteView key, std::span<const ByteView> parts);

// The ChaCha permutation (RFC 8439, 2.3) without the final addition:
// `rounds` rounds (an even number) over the 16-word state, in place.
void ChaChaRounds(std::span<uint32_t, 16> state, int rounds);

// HChaCha20 (XChaCha draft, section 2.2).
void HChaCha20(Out32 out, Key32 key, std::span<const uint8_t, 16> nonce);

// XChaCha20-Poly1305: HChaCha20 subkey from the first 16 nonce bytes, then
// ChaCha20-Poly1305 with nonce = 4 zero bytes || last 8 nonce bytes.
void XChaCha20Poly1305Seal(MutableByteView out, Key32 key, std::span<const uint8_t, XAeadNonceSize> nonce,
                           ByteView plaintext, ByteView ad);
[[nodiscard]] bool XChaCha20Poly1305Open(MutableByteView out, Key32 key,
                                         std::span<const uint8_t, XAeadNonceSize> nonce, ByteView ciphertext,
                                         ByteView ad);

// Compares without an early exit; lengths must be equal (else false).
[[nodiscard]] bool ConstantTimeEqual(ByteView a, ByteView b);

// Overwrites memory with zeros in a way the compiler cannot drop.
void SecureZero(void* p, size_t n);
inline void SecureZero(MutableByteView b) { SecureZero(b.data(), b.size()); }

struct X25519Object;  // the backend's key object

// A public X25519 value (a peer's static or ephemeral key) loaded into the
// backend's key object, so that agreements against it make no object of
// their own. Loading does no arithmetic. Default-constructed or moved-from:
// empty. Const use from many threads at once is safe.
class X25519PublicKey {
 public:
  X25519PublicKey() = default;
  explicit X25519PublicKey(Key32 point);
  ~X25519PublicKey();
  X25519PublicKey(X25519PublicKey&& other) noexcept;
  X25519PublicKey& operator=(X25519PublicKey&& other) noexcept;

  [[nodiscard]] bool Empty() const { return object_ == nullptr; }

 private:
  friend class X25519PrivateKey;
  X25519Object* object_ = nullptr;
};

// An X25519 private key (RFC 7748, clamped as the RFC says) loaded once into
// the backend's key object; every agreement is then one scalar multiplication.
// Loading computes the public key (one multiplication), kept for PublicKey().
// The object holds the only copy of the scalar and wipes it when destroyed,
// reset or assigned over. Default-constructed or moved-from: empty; calling
// PublicKey or Agree on an empty key aborts. Const use from many threads at
// once is safe.
class X25519PrivateKey {
 public:
  X25519PrivateKey() = default;
  explicit X25519PrivateKey(Key32 scalar);
  ~X25519PrivateKey();
  X25519PrivateKey(X25519PrivateKey&& other) noexcept;
  X25519PrivateKey& operator=(X25519PrivateKey&& other) noexcept;

  [[nodiscard]] bool Empty() const { return object_ == nullptr; }
  [[nodiscard]] const std::array<uint8_t, X25519KeySize>& PublicKey() const;
  // out = this scalar * `peer`, as X25519() does: false, with `out` zeroed,
  // when the result is all zero.
  [[nodiscard]] bool Agree(Out32 out, const X25519PublicKey& peer) const;

 private:
  // Before object_: the constructor writes it while making the object.
  std::array<uint8_t, X25519KeySize> public_{};
  X25519Object* object_ = nullptr;
};

struct AeadContext;  // the backend's cipher context, keyed once

// ChaCha20-Poly1305 under one fixed key: a transport session's send or receive
// cipher. Keyed once, then used by many threads at once without a lock. The key
// is wiped when the object is destroyed. Not copyable or movable: keypairs hold
// it in place.
//
// The key is set once per cipher context, not per call: the object owns a few
// contexts, each keyed on first use and claimed for one call by an atomic flag
// (a try, never a wait). A thread starts at a slot of its own, so workers
// sharing one key rarely meet; when every slot is taken the call keys the
// thread's spare context for itself, as a one-shot call does. The contexts
// die with the object, which wipes their key schedules.
class Aead {
 public:
  explicit Aead(Key32 key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Transport nonce: 4 zero bytes, then `counter` little-endian.
  static std::array<uint8_t, AeadNonceSize> CounterNonce(uint64_t counter);

  // As ChaCha20Poly1305Seal and ChaCha20Poly1305Open under this key.
  void Seal(MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce, ByteView plaintext,
            ByteView ad) const;
  [[nodiscard]] bool Open(MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce, ByteView ciphertext,
                          ByteView ad) const;

 private:
  // A cache line each, so that threads on their own slots never share a line.
  struct alignas(64) Slot {
    std::atomic<bool> busy{false};
    // Made on first use; touched only by the thread holding `busy`.
    AeadContext* context = nullptr;
  };
  class Claim;

  std::array<uint8_t, AeadKeySize> key_;
  size_t slotCount_;
  std::unique_ptr<Slot[]> slots_;
};

}  // namespace orvane::crypto
