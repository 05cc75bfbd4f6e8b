// SPDX-License-Identifier: MIT
// Per-packet cost of our AEAD path against the bare library call, plus the
// handshake primitives. Built once per backend.
//
// The Bare* cases call the library directly with one preallocated context,
// keyed per packet as a one-shot call (a handshake's) is: BareSeal/BareOpen do
// only the work; BareSealZeroRekey adds the wipe a one-shot call does after
// itself (re-key with zeros); BareSealFreshContext shows the other way to drop
// the key, a new context per packet. BareX25519 is one scalar
// multiplication with keys and context made once: the floor for X25519Agree.
//
// LibraryRecordSeal/LibraryRecordOpen are the reference for BM_AeadSeal and
// BM_AeadOpen: the library's own per-record AEAD sequence as `openssl speed
// -aead -evp chacha20-poly1305` runs it, the key set once and then, per
// record, nonce, 13 bytes of additional data, data, final and tag. The /0
// variants pass no additional data, as a transport packet has none.
#include <benchmark/benchmark.h>

#include <array>
#include <vector>

#include "engine/crypto/crypto.h"

#if defined(ORVANE_CRYPTO_BENCH_OPENSSL)
#include <openssl/evp.h>
#elif defined(ORVANE_CRYPTO_BENCH_GCRYPT)
#include <gcrypt.h>
#endif

namespace orvane::crypto {
namespace {

// Plaintext bytes per benchmarked packet. Each buffer adds the 16-byte tag, for 1436 bytes in all.
constexpr size_t packetSize = 1420;
// All-zero key used by the ZeroRekey cases to drop the real key from a context after each seal.
constexpr uint8_t zeroKey[32] = {};
// As many bytes of additional data as `openssl speed -aead` passes per record.
constexpr std::array<uint8_t, 13> recordAad = {0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc,
                                               0xcc, 0xcc, 0xcc, 0xcc, 0xcc, 0xcc};

// Deterministic test key: byte i is seed + 31*i modulo 256. Seed 1 gives 1, 32, 63, 94 and so on,
// and each seed gives a different key.
std::array<uint8_t, 32> benchKey(uint8_t seed) {
  std::array<uint8_t, 32> k;
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(seed + 31 * i);
  return k;
}

// Seals 1420 bytes of 0x5a in place under the counter nonce, with no additional data. Openers must
// use the same key and counter.
std::vector<uint8_t> sealedPacket(const std::array<uint8_t, 32>& key, uint64_t counter) {
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  // The output span covers the whole buffer, and the input view is its first packetSize bytes, so
  // the seal runs in place.
  ChaCha20Poly1305Seal(buf, key, Aead::CounterNonce(counter), ByteView(buf.data(), packetSize), {});
  return buf;
}

// Times Aead::Seal in place. Each iteration's ciphertext becomes the next one's plaintext, and the
// counter makes every nonce new.
void BM_AeadSeal(benchmark::State& state) {
  const Aead aead(benchKey(1));
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    aead.Seal(buf, Aead::CounterNonce(counter++), ByteView(buf.data(), packetSize), {});
    benchmark::DoNotOptimize(buf.data());
  }
  // Throughput counts plaintext bytes only; the tag is left out.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_AeadSeal);

// Opens the same sealed packet every iteration with counter 7, the value sealedPacket used.
// `plain` is a separate buffer, so `sealed` never changes and the tag keeps checking.
void BM_AeadOpen(benchmark::State& state) {
  const auto key = benchKey(1);
  const Aead aead(key);
  const auto sealed = sealedPacket(key, 7);
  const auto nonce = Aead::CounterNonce(7);
  std::vector<uint8_t> plain(packetSize);
  for (auto _ : state) {
    // A false result means the tag failed. The run is then marked as failed instead of timing a
    // bad path.
    if (!aead.Open(plain, nonce, sealed, {})) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_AeadOpen);

#if defined(ORVANE_CRYPTO_BENCH_OPENSSL)

// Fetches the cipher once and binds it to one context with no key or nonce. Each seal then
// supplies only those two.
struct BareContext {
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // The 1 selects encryption. The Bare open cases switch direction through their decrypt init
  // calls.
  BareContext() { EVP_CipherInit_ex2(ctx, cipher, nullptr, nullptr, 1, nullptr); }
  ~BareContext() {
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
  }
};

// Passing key and nonce together re-keys the context for every packet, as a one-shot call does.
// The tag is read after final and written just past the ciphertext.
bool bareSeal(EVP_CIPHER_CTX* ctx, const uint8_t* key, const uint8_t* nonce, uint8_t* buf) {
  int outl = 0;
  return EVP_EncryptInit_ex2(ctx, nullptr, key, nonce, nullptr) == 1 &&
         EVP_EncryptUpdate(ctx, buf, &outl, buf, static_cast<int>(packetSize)) == 1 &&
         EVP_EncryptFinal_ex(ctx, buf + packetSize, &outl) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AeadTagSize, buf + packetSize) == 1;
}

// The per-packet work only: re-key, encrypt in place, finish and read the tag, all on one reused
// context.
void BM_BareSeal(benchmark::State& state) {
  BareContext c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!bareSeal(c.ctx, key.data(), Aead::CounterNonce(counter++).data(), buf.data())) state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSeal);

void BM_BareSealZeroRekey(benchmark::State& state) {
  BareContext c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    // The -1 keeps the current direction and replaces the key with zeros, the wipe a one-shot call
    // does after itself.
    if (!bareSeal(c.ctx, key.data(), Aead::CounterNonce(counter++).data(), buf.data()) ||
        EVP_CipherInit_ex2(c.ctx, nullptr, zeroKey, nullptr, -1, nullptr) != 1)
      state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSealZeroRekey);

// The other way to drop the key: a new context per packet, built from the cipher fetched once in
// c, then freed.
void BM_BareSealFreshContext(benchmark::State& state) {
  BareContext c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (EVP_EncryptInit_ex2(ctx, c.cipher, nullptr, nullptr, nullptr) != 1 ||
        !bareSeal(ctx, key.data(), Aead::CounterNonce(counter++).data(), buf.data()))
      state.SkipWithError("seal");
    EVP_CIPHER_CTX_free(ctx);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSealFreshContext);

// The tag is set before the data, and EVP_DecryptFinal_ex fails if it does not match.
void BM_BareOpen(benchmark::State& state) {
  BareContext c;
  const auto key = benchKey(1);
  auto sealed = sealedPacket(key, 7);
  const auto nonce = Aead::CounterNonce(7);
  std::vector<uint8_t> plain(packetSize);
  for (auto _ : state) {
    int outl = 0;
    // Key and nonce are set together each iteration, matching BareSeal's per-packet re-key.
    if (EVP_DecryptInit_ex2(c.ctx, nullptr, key.data(), nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, AeadTagSize, sealed.data() + packetSize) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &outl, sealed.data(), static_cast<int>(packetSize)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain.data() + outl, &outl) != 1)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareOpen);

// Key once; per record: nonce, additional data, data, final, tag.
void BM_LibraryRecordSeal(benchmark::State& state) {
  const int aadSize = static_cast<int>(state.range(0));
  BareContext c;
  const auto key = benchKey(1);
  // Sets the key with no nonce, so each iteration only sets a nonce and no key schedule is
  // rebuilt.
  if (EVP_EncryptInit_ex2(c.ctx, nullptr, key.data(), nullptr, nullptr) != 1) state.SkipWithError("key");
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    int outl = 0;
    // Additional data goes in through an update with a null output, before the payload.
    if (EVP_EncryptInit_ex2(c.ctx, nullptr, nullptr, Aead::CounterNonce(counter++).data(), nullptr) != 1 ||
        EVP_EncryptUpdate(c.ctx, nullptr, &outl, recordAad.data(), aadSize) != 1 ||
        EVP_EncryptUpdate(c.ctx, buf.data(), &outl, buf.data(), static_cast<int>(packetSize)) != 1 ||
        EVP_EncryptFinal_ex(c.ctx, buf.data() + packetSize, &outl) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, AeadTagSize, buf.data() + packetSize) != 1)
      state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_LibraryRecordSeal)->Arg(13)->Arg(0);

// Setup seals one record under nonce 7, with the same additional data, into `sealed`. It then
// switches the context to decryption with the key alone.
void BM_LibraryRecordOpen(benchmark::State& state) {
  const int aadSize = static_cast<int>(state.range(0));
  BareContext c;
  const auto key = benchKey(1);
  const auto nonce = Aead::CounterNonce(7);
  std::vector<uint8_t> sealed(packetSize + AeadTagSize, 0x5a);
  int outl = 0;
  if (EVP_EncryptInit_ex2(c.ctx, nullptr, key.data(), nonce.data(), nullptr) != 1 ||
      EVP_EncryptUpdate(c.ctx, nullptr, &outl, recordAad.data(), aadSize) != 1 ||
      EVP_EncryptUpdate(c.ctx, sealed.data(), &outl, sealed.data(), static_cast<int>(packetSize)) != 1 ||
      EVP_EncryptFinal_ex(c.ctx, sealed.data() + packetSize, &outl) != 1 ||
      EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_GET_TAG, AeadTagSize, sealed.data() + packetSize) != 1 ||
      EVP_DecryptInit_ex2(c.ctx, nullptr, key.data(), nullptr, nullptr) != 1)
    state.SkipWithError("setup");
  std::vector<uint8_t> plain(packetSize);
  for (auto _ : state) {
    // Per iteration: nonce, expected tag, additional data, data, then final, which checks the tag.
    if (EVP_DecryptInit_ex2(c.ctx, nullptr, nullptr, nonce.data(), nullptr) != 1 ||
        EVP_CIPHER_CTX_ctrl(c.ctx, EVP_CTRL_AEAD_SET_TAG, AeadTagSize, sealed.data() + packetSize) != 1 ||
        EVP_DecryptUpdate(c.ctx, nullptr, &outl, recordAad.data(), aadSize) != 1 ||
        EVP_DecryptUpdate(c.ctx, plain.data(), &outl, sealed.data(), static_cast<int>(packetSize)) != 1 ||
        EVP_DecryptFinal_ex(c.ctx, plain.data() + outl, &outl) != 1)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_LibraryRecordOpen)->Arg(13)->Arg(0);

// One scalar multiplication as `openssl speed ecdhx25519` times it: keys and
// context made once, only the derive in the loop.
void BM_BareX25519(benchmark::State& state) {
  const auto scalar = benchKey(2);
  const auto otherScalar = benchKey(3);
  EVP_PKEY* priv = EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, scalar.data(), scalar.size());
  EVP_PKEY* other =
      EVP_PKEY_new_raw_private_key_ex(nullptr, "X25519", nullptr, otherScalar.data(), otherScalar.size());
  std::array<uint8_t, 32> point{};
  size_t len = point.size();
  EVP_PKEY* peer = nullptr;
  // The peer is left null if either the second key or its public half is missing, and the setup
  // check below then skips the run.
  if (other != nullptr && EVP_PKEY_get_raw_public_key(other, point.data(), &len) == 1)
    peer = EVP_PKEY_new_raw_public_key_ex(nullptr, "X25519", nullptr, point.data(), point.size());
  EVP_PKEY_CTX* ctx = priv != nullptr ? EVP_PKEY_CTX_new_from_pkey(nullptr, priv, nullptr) : nullptr;
  if (peer == nullptr || ctx == nullptr || EVP_PKEY_derive_init(ctx) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx, peer, 0) != 1)
    state.SkipWithError("setup");
  std::array<uint8_t, 32> shared;
  for (auto _ : state) {
    size_t n = shared.size();
    if (EVP_PKEY_derive(ctx, shared.data(), &n) != 1) state.SkipWithError("derive");
    benchmark::DoNotOptimize(shared.data());
  }
  // The shared secret is wiped, then the three keys and the context are freed.
  SecureZero(shared);
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(peer);
  EVP_PKEY_free(other);
  EVP_PKEY_free(priv);
  state.SetLabel(BackendName());
}
BENCHMARK(BM_BareX25519);

#elif defined(ORVANE_CRYPTO_BENCH_GCRYPT)

// One libgcrypt handle for ChaCha20 in Poly1305 mode.
struct BareHandle {
  gcry_cipher_hd_t h = nullptr;
  BareHandle() {
    std::array<uint8_t, 1> b;
    (void)RandomBytes(b);  // initialises libgcrypt through our module
    gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0);
  }
  ~BareHandle() { gcry_cipher_close(h); }
};

// Sets key and nonce on every packet, encrypts in place (a null input buffer), and writes the tag
// just past the ciphertext.
bool bareSeal(gcry_cipher_hd_t h, const uint8_t* key, const uint8_t* nonce, uint8_t* buf) {
  return gcry_cipher_setkey(h, key, 32) == 0 && gcry_cipher_setiv(h, nonce, AeadNonceSize) == 0 &&
         gcry_cipher_encrypt(h, buf, packetSize, nullptr, 0) == 0 &&
         gcry_cipher_gettag(h, buf + packetSize, AeadTagSize) == 0;
}

void BM_BareSeal(benchmark::State& state) {
  BareHandle c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    if (!bareSeal(c.h, key.data(), Aead::CounterNonce(counter++).data(), buf.data())) state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSeal);

void BM_BareSealZeroRekey(benchmark::State& state) {
  BareHandle c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    // After each seal, a zero key replaces the real one in the handle.
    if (!bareSeal(c.h, key.data(), Aead::CounterNonce(counter++).data(), buf.data()) ||
        gcry_cipher_setkey(c.h, zeroKey, sizeof zeroKey) != 0)
      state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSealZeroRekey);

// Opens and closes a handle for every packet instead of re-keying one.
void BM_BareSealFreshContext(benchmark::State& state) {
  BareHandle c;
  const auto key = benchKey(1);
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    gcry_cipher_hd_t h = nullptr;
    if (gcry_cipher_open(&h, GCRY_CIPHER_CHACHA20, GCRY_CIPHER_MODE_POLY1305, 0) != 0 ||
        !bareSeal(h, key.data(), Aead::CounterNonce(counter++).data(), buf.data()))
      state.SkipWithError("seal");
    gcry_cipher_close(h);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareSealFreshContext);

// Decrypts into `plain`, then checks the tag that sits after the 1420 ciphertext bytes.
void BM_BareOpen(benchmark::State& state) {
  BareHandle c;
  const auto key = benchKey(1);
  const auto sealed = sealedPacket(key, 7);
  const auto nonce = Aead::CounterNonce(7);
  std::vector<uint8_t> plain(packetSize);
  for (auto _ : state) {
    if (gcry_cipher_setkey(c.h, key.data(), key.size()) != 0 ||
        gcry_cipher_setiv(c.h, nonce.data(), nonce.size()) != 0 ||
        gcry_cipher_decrypt(c.h, plain.data(), packetSize, sealed.data(), packetSize) != 0 ||
        gcry_cipher_checktag(c.h, sealed.data() + packetSize, AeadTagSize) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
}
BENCHMARK(BM_BareOpen);

// Key once; per record: nonce, additional data, data, tag.
void BM_LibraryRecordSeal(benchmark::State& state) {
  const int aadSize = static_cast<int>(state.range(0));
  BareHandle c;
  const auto key = benchKey(1);
  if (gcry_cipher_setkey(c.h, key.data(), key.size()) != 0) state.SkipWithError("key");
  std::vector<uint8_t> buf(packetSize + AeadTagSize, 0x5a);
  uint64_t counter = 0;
  for (auto _ : state) {
    // aadSize is 13 or 0. A zero length passes no additional data, as a transport packet has none.
    if (gcry_cipher_setiv(c.h, Aead::CounterNonce(counter++).data(), AeadNonceSize) != 0 ||
        gcry_cipher_authenticate(c.h, recordAad.data(), static_cast<size_t>(aadSize)) != 0 ||
        gcry_cipher_encrypt(c.h, buf.data(), packetSize, nullptr, 0) != 0 ||
        gcry_cipher_gettag(c.h, buf.data() + packetSize, AeadTagSize) != 0)
      state.SkipWithError("seal");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_LibraryRecordSeal)->Arg(13)->Arg(0);

// Setup seals one record under nonce 7 with the same additional data. The loop then repeats nonce,
// additional data, decrypt and tag check.
void BM_LibraryRecordOpen(benchmark::State& state) {
  const int aadSize = static_cast<int>(state.range(0));
  BareHandle c;
  const auto key = benchKey(1);
  const auto nonce = Aead::CounterNonce(7);
  std::vector<uint8_t> sealed(packetSize + AeadTagSize, 0x5a);
  if (gcry_cipher_setkey(c.h, key.data(), key.size()) != 0 || gcry_cipher_setiv(c.h, nonce.data(), nonce.size()) != 0 ||
      gcry_cipher_authenticate(c.h, recordAad.data(), static_cast<size_t>(aadSize)) != 0 ||
      gcry_cipher_encrypt(c.h, sealed.data(), packetSize, nullptr, 0) != 0 ||
      gcry_cipher_gettag(c.h, sealed.data() + packetSize, AeadTagSize) != 0)
    state.SkipWithError("setup");
  std::vector<uint8_t> plain(packetSize);
  for (auto _ : state) {
    if (gcry_cipher_setiv(c.h, nonce.data(), nonce.size()) != 0 ||
        gcry_cipher_authenticate(c.h, recordAad.data(), static_cast<size_t>(aadSize)) != 0 ||
        gcry_cipher_decrypt(c.h, plain.data(), packetSize, sealed.data(), packetSize) != 0 ||
        gcry_cipher_checktag(c.h, sealed.data() + packetSize, AeadTagSize) != 0)
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(plain.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * packetSize));
  state.SetLabel(BackendName());
}
BENCHMARK(BM_LibraryRecordOpen)->Arg(13)->Arg(0);

// Times a bare curve25519 multiplication. BareHandle is made only so that libgcrypt is set up
// first.
void BM_BareX25519(benchmark::State& state) {
  BareHandle init;
  auto scalar = benchKey(2);
  // Clears the low three bits of byte 0, clears bit 7 of byte 31 and sets its bit 6: the RFC 7748
  // clamping, done by hand.
  scalar[0] &= 248;
  scalar[31] = (scalar[31] & 127) | 64;
  std::array<uint8_t, 32> point;
  // The peer point is the public key of benchKey(3), made with X25519Base.
  X25519Base(point, benchKey(3));
  std::array<uint8_t, 32> shared;
  for (auto _ : state) {
    if (gcry_ecc_mul_point(GCRY_ECC_CURVE25519, shared.data(), scalar.data(), point.data()) != 0)
      state.SkipWithError("mul");
    benchmark::DoNotOptimize(shared.data());
  }
  SecureZero(shared);
  state.SetLabel(BackendName());
}
BENCHMARK(BM_BareX25519);

#endif

// The one-shot X25519 path on raw bytes. Any setup the backend does per call is timed along with
// the multiplication.
void BM_X25519(benchmark::State& state) {
  const auto priv = benchKey(2);
  std::array<uint8_t, 32> pub;
  X25519Base(pub, benchKey(3));
  std::array<uint8_t, 32> shared;
  for (auto _ : state) {
    // false only for an all-zero result, which a valid public point does not produce.
    if (!X25519(shared, priv, pub)) state.SkipWithError("zero result");
    benchmark::DoNotOptimize(shared.data());
  }
}
BENCHMARK(BM_X25519);

// A base-point multiplication, the cost of making a public key from a scalar.
void BM_X25519Base(benchmark::State& state) {
  const auto priv = benchKey(2);
  std::array<uint8_t, 32> pub;
  for (auto _ : state) {
    X25519Base(pub, priv);
    benchmark::DoNotOptimize(pub.data());
  }
}
BENCHMARK(BM_X25519Base);

// The key objects a handshake uses: an agreement between prepared objects
// (to set against BM_BareX25519), and the making of each kind of object.
void BM_X25519Agree(benchmark::State& state) {
  const X25519PrivateKey priv(benchKey(2));
  // The temporary private key lives until the end of this declaration, so the reference PublicKey
  // returns stays valid while pub loads it.
  const X25519PublicKey pub(X25519PrivateKey(benchKey(3)).PublicKey());
  std::array<uint8_t, 32> shared;
  for (auto _ : state) {
    if (!priv.Agree(shared, pub)) state.SkipWithError("zero result");
    benchmark::DoNotOptimize(shared.data());
  }
}
BENCHMARK(BM_X25519Agree);

// Each iteration makes and destroys a private key object: one base multiplication plus the wipe in
// x25519Free.
void BM_X25519PrivateKeyMake(benchmark::State& state) {
  const auto scalar = benchKey(2);
  for (auto _ : state) {
    const X25519PrivateKey priv(scalar);
    benchmark::DoNotOptimize(priv.PublicKey().data());
  }
}
BENCHMARK(BM_X25519PrivateKeyMake);

void BM_X25519PublicKeyMake(benchmark::State& state) {
  // auto copies the array out by value, so `point` outlives the temporary key it came from.
  const auto point = X25519PrivateKey(benchKey(3)).PublicKey();
  for (auto _ : state) {
    // Loading only, with no curve arithmetic, so this times just object creation and freeing.
    const X25519PublicKey pub(point);
    benchmark::DoNotOptimize(&pub);
  }
}
BENCHMARK(BM_X25519PublicKeyMake);

// Unkeyed BLAKE2s-256 over one 64-byte part, a single compression block.
void BM_Blake2s256_64(benchmark::State& state) {
  const std::vector<uint8_t> msg(64, 0x33);
  const ByteView parts[] = {msg};
  std::array<uint8_t, 32> out;
  for (auto _ : state) {
    Blake2s256(out, parts);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_Blake2s256_64);

// Keyed BLAKE2s with 16-byte output, a 32-byte key and a 64-byte message. Throughput counts only
// the message bytes.
void BM_Blake2s128Keyed_64(benchmark::State& state) {
  const auto key = benchKey(4);
  const std::vector<uint8_t> msg(64, 0x33);
  const ByteView parts[] = {msg};
  std::array<uint8_t, 16> out;
  for (auto _ : state) {
    Blake2s128(out, key, parts);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}
BENCHMARK(BM_Blake2s128Keyed_64);

}  // namespace
}  // namespace orvane::crypto
