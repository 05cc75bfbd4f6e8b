// SPDX-License-Identifier: MIT
// libgcrypt backend of crypto.h (the one the Windows build uses).
//
// The library is initialised once, on first use from any thread. Each thread
// keeps its own cipher and digest handles, opened on first use and closed at
// thread exit (through base::AtThreadExit: on Windows a thread_local handle's
// destructor would run on freed storage), so the per-packet path takes no
// lock and allocates nothing once warm. A handle is re-keyed with zeros or
// reset as soon as a call is done, so no session key or secret input outlives
// the call in it; an Aead's handles keep their key until the Aead goes.
#include <gcrypt.h>

#include <cstring>

#include "engine/base/thread_exit.h"
#include "engine/crypto/backend.h"
#include "engine/crypto/crypto.h"

namespace orvane::crypto {

namespace {

constexpr uint8_t zeroKey[32] = {};

void ensureInitialised() {
  static const bool initialised = [] {
    // gcry_ecc_mul_point appeared in 1.9.
    if (gcry_check_version("1.9.0") == nullptr) fatal("libgcrypt 1.9 or newer is required");
    if (gcry_control(GCRYCTL_INITIALIZATION_FINISHED_P) == 0) {
      // Secure memory is a small fixed pool that many threads' handles would
      // exhaust; gcrypt still wipes what it frees.
      gcry_control(GCRYCTL_DISABLE_SECMEM, 0);
      gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    return true;
  }();
  (void)initialised;
}

// The calling thread's T, made on first use and destroyed as the thread ends.
template <typename T, auto... args>
T& perThread() {
  thread_local T* p = nullptr;
  if (p == nullptr) {
    p = new T(args...);
    base::AtThreadExit([](void* q) { delete static_cast<T*>(q); }, p);
  }
  return *p;
}

class CipherHandle {
 public:
  CipherHandle() {
    ensureInitialised();
    if (gcry_cipher_open(&h_, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0)
      fatal("cannot open a ChaCha20-Poly1305 handle");
  }
  ~CipherHandle() { gcry_cipher_close(h_); }
  CipherHandle(const CipherHandle&) = delete;
  CipherHandle& operator=(const CipherHandle&) = delete;
  gcry_cipher_hd_t get() const { return h_; }

 private:
  gcry_cipher_hd_t h_ = nullptr;
};

// The calling thread's cipher handle, keyed for one seal or open and re-keyed
// with zeros when the call leaves, on every path. Setting a key also replaces
// the copy gcrypt keeps for gcry_cipher_reset.
class KeyedCipher {
 public:
  KeyedCipher(Key32 key, std::span<const uint8_t, AeadNonceSize> nonce) : h_(handle()) {
    if (gcry_cipher_setkey(h_, key.data(), key.size()) != 0 || gcry_cipher_setiv(h_, nonce.data(), nonce.size()) != 0)
      fatal("cannot key ChaCha20-Poly1305");
  }
  ~KeyedCipher() {
    if (gcry_cipher_setkey(h_, zeroKey, sizeof zeroKey) != 0) fatal("cannot wipe ChaCha20-Poly1305");
  }
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;

  gcry_cipher_hd_t get() const { return h_; }

 private:
  static gcry_cipher_hd_t handle() { return perThread<CipherHandle>().get(); }
  gcry_cipher_hd_t h_;
};

class DigestHandle {
 public:
  explicit DigestHandle(int algo) {
    ensureInitialised();
    if (gcry_md_open(&h_, algo, 0) != 0) fatal("cannot open a BLAKE2s handle");
  }
  ~DigestHandle() { gcry_md_close(h_); }
  DigestHandle(const DigestHandle&) = delete;
  DigestHandle& operator=(const DigestHandle&) = delete;
  gcry_md_hd_t get() const { return h_; }

 private:
  gcry_md_hd_t h_ = nullptr;
};

// Feeds the parts, copies the digest out and resets the handle, which zeroes
// its state (and drops a BLAKE2 key) before re-initialising it.
template <size_t N>
void digest(gcry_md_hd_t h, std::span<uint8_t, N> out, ByteView prefix, std::span<const ByteView> parts) {
  if (!prefix.empty()) gcry_md_write(h, prefix.data(), prefix.size());
  for (ByteView part : parts) {
    if (!part.empty()) gcry_md_write(h, part.data(), part.size());
  }
  const unsigned char* d = gcry_md_read(h, 0);
  if (d == nullptr) fatal("BLAKE2s final failed");
  std::memcpy(out.data(), d, N);
  gcry_md_reset(h);
}

// Operates on a copy: the caller's buffers are never modified.
struct X25519Inputs {
  std::array<uint8_t, X25519KeySize> scalar;
  std::array<uint8_t, X25519KeySize> point;
  X25519Inputs(Key32 k, const uint8_t* u) {
    std::memcpy(scalar.data(), k.data(), scalar.size());
    scalar[0] &= 248;
    scalar[31] &= 127;
    scalar[31] |= 64;
    if (u != nullptr) {
      std::memcpy(point.data(), u, point.size());
      point[31] &= 127;
    }
  }
  ~X25519Inputs() { SecureZero(scalar); }
};

}  // namespace

// gcrypt multiplies raw byte strings, so a key object is the prepared bytes.
struct X25519Object {
  std::array<uint8_t, X25519KeySize> bytes;
  ~X25519Object() { SecureZero(bytes); }
};

const char* BackendName() { return "gcrypt"; }

bool RandomBytes(MutableByteView out) {
  ensureInitialised();
  if (!out.empty()) gcry_randomize(out.data(), out.size(), GCRY_STRONG_RANDOM);
  return true;
}

namespace {

bool mulPoint(Out32 out, const uint8_t* scalar, const uint8_t* point) {
  ensureInitialised();
  std::array<uint8_t, X25519KeySize> result{};
  // gcrypt reports the point at infinity as an error; either way the result
  // is the all-zero value.
  const gcry_error_t err = gcry_ecc_mul_point(GCRY_ECC_CURVE25519, result.data(), scalar, point);
  const bool ok = err == 0 && !isZero32(result);
  if (ok) std::memcpy(out.data(), result.data(), result.size());
  else SecureZero(out);
  SecureZero(result);
  return ok;
}

}  // namespace

bool X25519(Out32 out, Key32 scalar, Key32 point) {
  X25519Inputs in(scalar, point.data());
  return mulPoint(out, in.scalar.data(), in.point.data());
}

void X25519Base(Out32 out, Key32 scalar) {
  ensureInitialised();
  X25519Inputs in(scalar, nullptr);
  if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, out.data(), in.scalar.data(), nullptr) != 0)
    fatal("cannot derive an X25519 public key");
}

X25519Object* x25519NewPrivate(Key32 scalar, Out32 publicKey) {
  X25519Inputs in(scalar, nullptr);
  X25519Base(publicKey, in.scalar);
  auto* k = new X25519Object;
  k->bytes = in.scalar;
  return k;
}

X25519Object* x25519NewPublic(Key32 point) {
  auto* k = new X25519Object;
  std::memcpy(k->bytes.data(), point.data(), point.size());
  k->bytes[31] &= 127;
  return k;
}

void x25519Free(X25519Object* key) { delete key; }

bool x25519Derive(Out32 out, const X25519Object& priv, const X25519Object& pub) {
  return mulPoint(out, priv.bytes.data(), pub.bytes.data());
}

void blake2s256Prefixed(Out32 out, ByteView prefix, std::span<const ByteView> parts) {
  digest(perThread<DigestHandle, GCRY_MD_BLAKE2S_256>().get(), out, prefix, parts);
}

void Blake2s256(Out32 out, std::span<const ByteView> parts) { blake2s256Prefixed(out, {}, parts); }

void Blake2s128(Out16 out, ByteView key, std::span<const ByteView> parts) {
  const gcry_md_hd_t h = perThread<DigestHandle, GCRY_MD_BLAKE2S_128>().get();
  if (gcry_md_setkey(h, key.data(), key.size()) != 0) fatal("cannot key BLAKE2s (key must be 1 to 32 bytes)");
  digest(h, out, {}, parts);
}

namespace {

// Seal and open on a handle whose key and nonce are set.
void sealWith(gcry_cipher_hd_t h, MutableByteView out, ByteView plaintext, ByteView ad) {
  const size_t n = plaintext.size();
  bool ok = ad.empty() || gcry_cipher_authenticate(h, ad.data(), ad.size()) == 0;
  if (ok && n > 0) {
    // gcrypt allows in-place work only through a null input.
    ok = (out.data() == plaintext.data() ? gcry_cipher_encrypt(h, out.data(), n, nullptr, 0)
                                         : gcry_cipher_encrypt(h, out.data(), n, plaintext.data(), n)) == 0;
  }
  if (!ok || gcry_cipher_gettag(h, out.data() + n, AeadTagSize) != 0) fatal("ChaCha20-Poly1305 seal failed");
}

bool openWith(gcry_cipher_hd_t h, MutableByteView out, ByteView ciphertext, ByteView ad) {
  const size_t n = ciphertext.size() - AeadTagSize;
  bool ok = ad.empty() || gcry_cipher_authenticate(h, ad.data(), ad.size()) == 0;
  if (ok && n > 0) {
    ok = (out.data() == ciphertext.data() ? gcry_cipher_decrypt(h, out.data(), n, nullptr, 0)
                                          : gcry_cipher_decrypt(h, out.data(), n, ciphertext.data(), n)) == 0;
  }
  if (!ok) fatal("ChaCha20-Poly1305 open failed");
  return gcry_cipher_checktag(h, ciphertext.data() + n, AeadTagSize) == 0;
}

}  // namespace

void ChaCha20Poly1305Seal(MutableByteView out, Key32 key, std::span<const uint8_t, AeadNonceSize> nonce,
                          ByteView plaintext, ByteView ad) {
  checkSealSizes(out, plaintext);
  const KeyedCipher c(key, nonce);
  sealWith(c.get(), out, plaintext, ad);
}

bool ChaCha20Poly1305Open(MutableByteView out, Key32 key, std::span<const uint8_t, AeadNonceSize> nonce,
                          ByteView ciphertext, ByteView ad) {
  if (!checkOpenSizes(out, ciphertext)) return false;
  const KeyedCipher c(key, nonce);
  return openWith(c.get(), out, ciphertext, ad);
}

// An AeadContext is a cipher handle keyed at birth. Setting the nonce resets
// the Poly1305 state, so each call starts clean.
AeadContext* aeadNew(Key32 key) {
  ensureInitialised();
  gcry_cipher_hd_t h = nullptr;
  if (gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0 ||
      gcry_cipher_setkey(h, key.data(), key.size()) != 0)
    fatal("cannot create a ChaCha20-Poly1305 handle");
  return reinterpret_cast<AeadContext*>(h);
}

// Closing wipes the handle, key schedule included, before freeing it.
void aeadFree(AeadContext* context) {
  if (context != nullptr) gcry_cipher_close(reinterpret_cast<gcry_cipher_hd_t>(context));
}

void aeadSeal(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
              ByteView plaintext, ByteView ad) {
  checkSealSizes(out, plaintext);
  auto h = reinterpret_cast<gcry_cipher_hd_t>(&context);
  if (gcry_cipher_setiv(h, nonce.data(), nonce.size()) != 0) fatal("cannot set a nonce");
  sealWith(h, out, plaintext, ad);
}

bool aeadOpen(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
              ByteView ciphertext, ByteView ad) {
  if (!checkOpenSizes(out, ciphertext)) return false;
  auto h = reinterpret_cast<gcry_cipher_hd_t>(&context);
  if (gcry_cipher_setiv(h, nonce.data(), nonce.size()) != 0) fatal("cannot set a nonce");
  return openWith(h, out, ciphertext, ad);
}

}  // namespace orvane::crypto
