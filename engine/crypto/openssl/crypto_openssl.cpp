// SPDX-License-Identifier: MIT
// OpenSSL 3 backend of crypto.h.
//
// Algorithms are fetched once per process (a fetch takes OpenSSL's global
// store lock). Each thread keeps its own cipher, digest and MAC contexts,
// created on first use and freed at thread exit, so the per-packet path takes
// no lock and allocates nothing once warm. A one-shot call re-keys its context
// with zeros as soon as it is done, so no key outlives the call in it; an
// Aead's contexts keep their key until the Aead goes.
//
// One allocation remains: OpenSSL 3.0 rebuilds its provider state on every
// digest init, whichever init call is used, so each unkeyed BLAKE2s costs a
// malloc/free inside the library. X25519 goes through EVP_PKEY objects and
// allocates too; both are handshake work, not per packet. An X25519Object is
// an EVP_PKEY.
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <algorithm>

#include "engine/crypto/backend.h"
#include "engine/crypto/crypto.h"

namespace orvane::crypto {

namespace {

// EVP lengths are int; larger inputs go through in chunks.
constexpr size_t maxChunk = size_t{1} << 30;

constexpr uint8_t zeroKey[32] = {};

struct Algorithms {
  EVP_CIPHER* chachaPoly;
  EVP_MD* blake2s;
  EVP_MAC* blake2sMac;
};

// Held for the life of the process; never freed, so no thread can race a free.
const Algorithms& algorithms() {
  static const Algorithms a = [] {
    Algorithms r{EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr), EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr),
                 EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr)};
    if (r.chachaPoly == nullptr || r.blake2s == nullptr || r.blake2sMac == nullptr)
      fatal("OpenSSL lacks ChaCha20-Poly1305 or BLAKE2s");
    return r;
  }();
  return a;
}

class CipherContext {
 public:
  CipherContext() : ctx_(EVP_CIPHER_CTX_new()) {
    // Bound to the cipher once: later inits pass no cipher and so reuse the
    // provider context instead of reallocating it.
    if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, algorithms().chachaPoly, nullptr, nullptr, 1, nullptr) != 1)
      fatal("cannot create a ChaCha20-Poly1305 context");
  }
  ~CipherContext() { EVP_CIPHER_CTX_free(ctx_); }
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  EVP_CIPHER_CTX* ctx_;
};

bool cipherUpdate(EVP_CIPHER_CTX* ctx, uint8_t* out, const uint8_t* in, size_t n) {
  while (n > 0) {
    const size_t chunk = std::min(n, maxChunk);
    int outl = 0;
    if (EVP_CipherUpdate(ctx, out, &outl, in, static_cast<int>(chunk)) != 1) return false;
    if (out != nullptr) out += chunk;
    in += chunk;
    n -= chunk;
  }
  return true;
}

bool cipherFinal(EVP_CIPHER_CTX* ctx) {
  uint8_t none[1];
  int outl = 0;
  return EVP_CipherFinal_ex(ctx, none, &outl) == 1;
}

bool cipherTag(EVP_CIPHER_CTX* ctx, uint8_t* tag, bool get) {
  OSSL_PARAM params[] = {OSSL_PARAM_construct_octet_string(OSSL_CIPHER_PARAM_AEAD_TAG, tag, AeadTagSize),
                         OSSL_PARAM_construct_end()};
  return (get ? EVP_CIPHER_CTX_get_params(ctx, params) : EVP_CIPHER_CTX_set_params(ctx, params)) == 1;
}

// Seal and open on a context whose key and nonce are set.
void sealWith(EVP_CIPHER_CTX* ctx, MutableByteView out, ByteView plaintext, ByteView ad) {
  const size_t n = plaintext.size();
  if (!cipherUpdate(ctx, nullptr, ad.data(), ad.size()) || !cipherUpdate(ctx, out.data(), plaintext.data(), n) ||
      !cipherFinal(ctx) || !cipherTag(ctx, out.data() + n, true))
    fatal("ChaCha20-Poly1305 seal failed");
}

bool openWith(EVP_CIPHER_CTX* ctx, MutableByteView out, ByteView ciphertext, ByteView ad) {
  const size_t n = ciphertext.size() - AeadTagSize;
  // Setting a tag only reads it.
  if (!cipherTag(ctx, const_cast<uint8_t*>(ciphertext.data() + n), false) ||
      !cipherUpdate(ctx, nullptr, ad.data(), ad.size()) || !cipherUpdate(ctx, out.data(), ciphertext.data(), n))
    fatal("ChaCha20-Poly1305 open failed");
  if (!cipherFinal(ctx)) {
    ERR_clear_error();
    return false;
  }
  return true;
}

// The calling thread's cipher context, keyed for one seal or open and
// re-keyed with zeros when the call leaves, on every path.
class KeyedCipher {
 public:
  KeyedCipher(Key32 key, std::span<const uint8_t, AeadNonceSize> nonce, int encrypt) : ctx_(context()) {
    if (EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nonce.data(), encrypt, nullptr) != 1)
      fatal("cannot key ChaCha20-Poly1305");
  }
  ~KeyedCipher() {
    if (EVP_CipherInit_ex2(ctx_, nullptr, zeroKey, nullptr, -1, nullptr) != 1) fatal("cannot wipe ChaCha20-Poly1305");
  }
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;
  EVP_CIPHER_CTX* get() const { return ctx_; }

 private:
  static EVP_CIPHER_CTX* context() {
    thread_local CipherContext c;
    return c.get();
  }
  EVP_CIPHER_CTX* ctx_;
};

EVP_MD_CTX* digestContext() {
  struct Holder {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    Holder() {
      if (ctx == nullptr) fatal("cannot create a BLAKE2s context");
    }
    ~Holder() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

EVP_MAC_CTX* macContext() {
  struct Holder {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(algorithms().blake2sMac);
    Holder() {
      if (ctx == nullptr) fatal("cannot create a BLAKE2s MAC context");
    }
    ~Holder() { EVP_MAC_CTX_free(ctx); }
  };
  thread_local Holder h;
  return h.ctx;
}

// Loads X25519 keys through the calling thread's import context, fetched
// once, instead of fetching the key manager by name for every key.
EVP_PKEY* x25519Load(Key32 bytes, bool isPrivate) {
  struct Holder {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "X25519", nullptr);
    Holder() {
      if (ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1) fatal("cannot create an X25519 import context");
    }
    ~Holder() { EVP_PKEY_CTX_free(ctx); }
  };
  thread_local Holder h;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(isPrivate ? OSSL_PKEY_PARAM_PRIV_KEY : OSSL_PKEY_PARAM_PUB_KEY,
                                        const_cast<uint8_t*>(bytes.data()), bytes.size()),
      OSSL_PARAM_construct_end()};
  EVP_PKEY* k = nullptr;
  if (EVP_PKEY_fromdata(h.ctx, &k, isPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params) != 1 || k == nullptr)
    fatal("cannot load an X25519 key");
  return k;
}

EVP_PKEY* x25519Private(Key32 scalar) { return x25519Load(scalar, true); }

}  // namespace

const char* BackendName() { return "openssl"; }

bool RandomBytes(MutableByteView out) {
  uint8_t* p = out.data();
  size_t n = out.size();
  while (n > 0) {
    const size_t chunk = std::min(n, maxChunk);
    if (RAND_bytes(p, static_cast<int>(chunk)) != 1) {
      ERR_clear_error();
      return false;
    }
    p += chunk;
    n -= chunk;
  }
  return true;
}

X25519Object* x25519NewPrivate(Key32 scalar, Out32 publicKey) {
  // OpenSSL computes the public key whenever a key is made from private
  // bytes; it is kept rather than computed again.
  EVP_PKEY* k = x25519Private(scalar);
  size_t len = publicKey.size();
  if (EVP_PKEY_get_raw_public_key(k, publicKey.data(), &len) != 1 || len != publicKey.size())
    fatal("cannot derive an X25519 public key");
  return reinterpret_cast<X25519Object*>(k);
}

X25519Object* x25519NewPublic(Key32 point) {
  return reinterpret_cast<X25519Object*>(x25519Load(point, false));
}

// The scalar lives in OpenSSL's secure heap, cleared as the key is freed.
void x25519Free(X25519Object* key) { EVP_PKEY_free(reinterpret_cast<EVP_PKEY*>(key)); }

bool x25519Derive(Out32 out, const X25519Object& priv, const X25519Object& pub) {
  // The context only references the keys; making one does no arithmetic.
  EVP_PKEY* privKey = reinterpret_cast<EVP_PKEY*>(const_cast<X25519Object*>(&priv));
  EVP_PKEY* pubKey = reinterpret_cast<EVP_PKEY*>(const_cast<X25519Object*>(&pub));
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, privKey, nullptr);
  if (ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 || EVP_PKEY_derive_set_peer_ex(ctx, pubKey, 0) != 1)
    fatal("cannot set up X25519");
  size_t len = out.size();
  // OpenSSL refuses an all-zero shared secret; that is the only way derive
  // fails here.
  const bool derived = EVP_PKEY_derive(ctx, out.data(), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!derived || isZero32(out)) {
    ERR_clear_error();
    SecureZero(out);
    return false;
  }
  return true;
}

bool X25519(Out32 out, Key32 scalar, Key32 point) {
  EVP_PKEY* priv = x25519Private(scalar);
  X25519Object* pub = x25519NewPublic(point);
  const bool ok = x25519Derive(out, *reinterpret_cast<X25519Object*>(priv), *pub);
  x25519Free(pub);
  EVP_PKEY_free(priv);
  return ok;
}

void X25519Base(Out32 out, Key32 scalar) { x25519Free(x25519NewPrivate(scalar, out)); }

void blake2s256Prefixed(Out32 out, ByteView prefix, std::span<const ByteView> parts) {
  EVP_MD_CTX* ctx = digestContext();
  if (EVP_DigestInit_ex2(ctx, algorithms().blake2s, nullptr) != 1) fatal("cannot start BLAKE2s");
  auto update = [ctx](ByteView b) {
    if (!b.empty() && EVP_DigestUpdate(ctx, b.data(), b.size()) != 1) fatal("BLAKE2s update failed");
  };
  update(prefix);
  for (ByteView part : parts) update(part);
  unsigned int len = 0;
  // The final step also clears the digest state, so no input stays behind.
  if (EVP_DigestFinal_ex(ctx, out.data(), &len) != 1 || len != out.size()) fatal("BLAKE2s final failed");
}

void Blake2s256(Out32 out, std::span<const ByteView> parts) { blake2s256Prefixed(out, {}, parts); }

void Blake2s128(Out16 out, ByteView key, std::span<const ByteView> parts) {
  EVP_MAC_CTX* ctx = macContext();
  size_t size = Blake2s128Size;
  OSSL_PARAM params[] = {OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size), OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(ctx, key.data(), key.size(), params) != 1) fatal("cannot key BLAKE2s (key must be 1 to 32 bytes)");
  for (ByteView part : parts) {
    if (!part.empty() && EVP_MAC_update(ctx, part.data(), part.size()) != 1) fatal("BLAKE2s MAC update failed");
  }
  size_t len = 0;
  const bool ok = EVP_MAC_final(ctx, out.data(), &len, out.size()) == 1 && len == out.size();
  // The MAC context keeps its own copy of the key for re-initialisation.
  if (EVP_MAC_init(ctx, zeroKey, sizeof zeroKey, nullptr) != 1 || !ok) fatal("BLAKE2s MAC final failed");
}

void ChaCha20Poly1305Seal(MutableByteView out, Key32 key, std::span<const uint8_t, AeadNonceSize> nonce,
                          ByteView plaintext, ByteView ad) {
  checkSealSizes(out, plaintext);
  const KeyedCipher c(key, nonce, 1);
  sealWith(c.get(), out, plaintext, ad);
}

bool ChaCha20Poly1305Open(MutableByteView out, Key32 key, std::span<const uint8_t, AeadNonceSize> nonce,
                          ByteView ciphertext, ByteView ad) {
  if (!checkOpenSizes(out, ciphertext)) return false;
  const KeyedCipher c(key, nonce, 0);
  return openWith(c.get(), out, ciphertext, ad);
}

// An AeadContext is an EVP_CIPHER_CTX keyed at birth.
AeadContext* aeadNew(Key32 key) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, algorithms().chachaPoly, key.data(), nullptr, 1, nullptr) != 1)
    fatal("cannot create a ChaCha20-Poly1305 context");
  return reinterpret_cast<AeadContext*>(ctx);
}

// Freeing clears the provider's state, key schedule included.
void aeadFree(AeadContext* context) { EVP_CIPHER_CTX_free(reinterpret_cast<EVP_CIPHER_CTX*>(context)); }

void aeadSeal(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
              ByteView plaintext, ByteView ad) {
  checkSealSizes(out, plaintext);
  auto* ctx = reinterpret_cast<EVP_CIPHER_CTX*>(&context);
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 1, nullptr) != 1) fatal("cannot set a nonce");
  sealWith(ctx, out, plaintext, ad);
}

bool aeadOpen(AeadContext& context, MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce,
              ByteView ciphertext, ByteView ad) {
  if (!checkOpenSizes(out, ciphertext)) return false;
  auto* ctx = reinterpret_cast<EVP_CIPHER_CTX*>(&context);
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), 0, nullptr) != 1) fatal("cannot set a nonce");
  return openWith(ctx, out, ciphertext, ad);
}

}  // namespace orvane::crypto
