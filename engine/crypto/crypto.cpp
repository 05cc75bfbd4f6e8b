// SPDX-License-Identifier: MIT
// The primitives that every backend shares: HMAC, HChaCha20, XChaCha20-Poly1305,
// comparison and zeroing. Portable C++ only; library calls stay in the backends.
#include "engine/crypto/crypto.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>

#include "engine/base/endian.h"
#include "engine/crypto/backend.h"

#if !defined(_WIN32)
#include <string.h>  // explicit_bzero
#endif

namespace orvane::crypto {

namespace {

// The HMAC block size used for BLAKE2s: a key of up to 64 bytes is zero-padded to this length, and
// a longer key is hashed down first.
constexpr size_t hmacBlockSize = 64;

// Left rotation of a 32-bit word. n must be 1 to 31, because a shift by 32 is undefined for a
// 32-bit value; the callers use only 16, 12, 8 and 7.
inline uint32_t rotl(uint32_t v, int n) { return (v << n) | (v >> (32 - n)); }

// One ChaCha quarter round on the state words at indices a, b, c and d, in place. Each add, xor
// and rotate reads the result of the step before it, so the steps must stay in this order.
inline void quarterRound(uint32_t* s, int a, int b, int c, int d) {
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 16);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 12);
  s[a] += s[b];
  s[d] = rotl(s[d] ^ s[a], 8);
  s[c] += s[d];
  s[b] = rotl(s[b] ^ s[c], 7);
}

// Builds the 12-byte ChaCha20-Poly1305 nonce for XChaCha: four zero bytes, then bytes 16 to 23 of
// the 24-byte nonce. Bytes 0 to 15 go to HChaCha20 instead.
std::array<uint8_t, AeadNonceSize> xNonceTail(std::span<const uint8_t, XAeadNonceSize> nonce) {
  std::array<uint8_t, AeadNonceSize> n{};
  std::memcpy(n.data() + 4, nonce.data() + 16, 8);
  return n;
}

}  // namespace

// Writes one line to stderr, then aborts without unwinding, so no destructor runs once an
// invariant has broken.
void fatal(const char* what) {
  std::fprintf(stderr, "crypto: %s\n", what);
  std::abort();
}

void checkSealSizes(MutableByteView out, ByteView plaintext) {
  // Example: 100 bytes of plaintext need at least 116 bytes of output, for the ciphertext and its
  // 16-byte tag.
  if (out.size() < plaintext.size() + AeadTagSize) fatal("seal output too small");
}

bool checkOpenSizes(MutableByteView out, ByteView ciphertext) {
  // This check runs first so that the subtraction below cannot wrap. A 10-byte ciphertext returns
  // false here instead of demanding an enormous output.
  if (ciphertext.size() < AeadTagSize) return false;
  if (out.size() < ciphertext.size() - AeadTagSize) fatal("open output too small");
  return true;
}

bool isZero32(std::span<const uint8_t, 32> v) {
  // The accumulator is volatile, so every byte is ORed in and the time taken does not depend on
  // where the first nonzero byte sits.
  volatile uint8_t acc = 0;
  for (uint8_t b : v) acc = acc | b;
  return acc == 0;
}

void SecureZero(void* p, size_t n) {
  // A zero length returns before p is touched.
  if (n == 0) return;
#if defined(__GLIBC__) || defined(__FreeBSD__) || defined(__OpenBSD__)
  // explicit_bzero is a store the compiler keeps even when the memory is freed right after.
  explicit_bzero(p, n);
#else
  // The volatile stores cannot be elided; the barrier keeps later frees from
  // being reordered before them.
  volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
  for (size_t i = 0; i < n; ++i) v[i] = 0;
#if defined(__GNUC__)
  __asm__ __volatile__("" : : "r"(p) : "memory");
#endif
#endif
}

// Loads the point into a backend key object, which the destructor or a later move-assignment
// frees.
X25519PublicKey::X25519PublicKey(Key32 point) : object_(x25519NewPublic(point)) {}
X25519PublicKey::~X25519PublicKey() { x25519Free(object_); }
// The source is left null, so its destructor frees nothing and it then reports Empty.
X25519PublicKey::X25519PublicKey(X25519PublicKey&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
X25519PublicKey& X25519PublicKey::operator=(X25519PublicKey&& other) noexcept {
  // Without this self-move guard, the object would be freed and then kept.
  if (this != &other) {
    x25519Free(object_);
    object_ = std::exchange(other.object_, nullptr);
  }
  return *this;
}

// The one scalar multiplication happens here. Later PublicKey calls only read public_.
X25519PrivateKey::X25519PrivateKey(Key32 scalar) : object_(x25519NewPrivate(scalar, public_)) {}
X25519PrivateKey::~X25519PrivateKey() { x25519Free(object_); }
// The source's public key is swapped for zeros, so an emptied key keeps no copy of it.
X25519PrivateKey::X25519PrivateKey(X25519PrivateKey&& other) noexcept
    : public_(std::exchange(other.public_, {})), object_(std::exchange(other.object_, nullptr)) {}
X25519PrivateKey& X25519PrivateKey::operator=(X25519PrivateKey&& other) noexcept {
  if (this != &other) {
    // The old object is freed, and its scalar wiped, before the other key's object is taken.
    x25519Free(object_);
    object_ = std::exchange(other.object_, nullptr);
    public_ = std::exchange(other.public_, {});
  }
  return *this;
}

// An empty key aborts through fatal. Otherwise it returns a reference to the key computed at
// construction, which lives as long as this object.
const std::array<uint8_t, X25519KeySize>& X25519PrivateKey::PublicKey() const {
  if (object_ == nullptr) fatal("X25519 private key is empty");
  return public_;
}

bool X25519PrivateKey::Agree(Out32 out, const X25519PublicKey& peer) const {
  // If either side is empty the call aborts. A false result from the backend means the shared
  // value came out all zero.
  if (object_ == nullptr || peer.object_ == nullptr) fatal("X25519 key is empty");
  return x25519Derive(out, *object_, *peer.object_);
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  // Only the lengths are compared early. The contents are always read in full.
  if (a.size() != b.size()) return false;
  // A volatile accumulator keeps the compiler from turning the loop into an
  // early-exit comparison.
  volatile uint8_t acc = 0;
  // The XOR is nonzero exactly where two bytes differ, and the OR keeps any difference. Example:
  // {1,2} against {1,3} leaves acc = 1, so the result is false.
  for (size_t i = 0; i < a.size(); ++i) acc = acc | static_cast<uint8_t>(a[i] ^ b[i]);
  return acc == 0;
}

void HmacBlake2s(Out32 out, ByteView key, std::span<const ByteView> parts) {
  std::array<uint8_t, hmacBlockSize> pad{};
  // A key longer than 64 bytes is replaced by its 32-byte hash, and the other 32 pad bytes stay
  // zero.
  if (key.size() > hmacBlockSize) {
    const ByteView keyParts[] = {key};
    Blake2s256(Out32(pad.data(), Blake2sSize), keyParts);
  } else if (!key.empty()) {
    std::memcpy(pad.data(), key.data(), key.size());
  }
  for (auto& b : pad) b ^= 0x36;
  std::array<uint8_t, Blake2sSize> inner;
  // The inner hash is H((key ^ 0x36) || parts), with the pad passed as a prefix so the parts are
  // never copied.
  blake2s256Prefixed(inner, pad, parts);
  // XORing with 0x36 ^ 0x5c turns each key ^ 0x36 byte into key ^ 0x5c, the outer pad, without
  // copying the key again.
  for (auto& b : pad) b ^= 0x36 ^ 0x5c;
  // `out` may alias the key or a part: nothing is written to it until every
  // input has been read.
  std::array<uint8_t, Blake2sSize> result;
  const ByteView outerParts[] = {inner};
  blake2s256Prefixed(result, pad, outerParts);
  std::memcpy(out.data(), result.data(), result.size());
  // Every buffer derived from the key is wiped before returning.
  SecureZero(pad);
  SecureZero(inner);
  SecureZero(result);
}

// Each pass runs one column round and then one diagonal round, so `rounds` counts single rounds:
// 20 gives 10 passes.
void ChaChaRounds(std::span<uint32_t, 16> s, int rounds) {
  for (int round = 0; round < rounds; round += 2) {
    quarterRound(s.data(), 0, 4, 8, 12);
    quarterRound(s.data(), 1, 5, 9, 13);
    quarterRound(s.data(), 2, 6, 10, 14);
    quarterRound(s.data(), 3, 7, 11, 15);
    quarterRound(s.data(), 0, 5, 10, 15);
    quarterRound(s.data(), 1, 6, 11, 12);
    quarterRound(s.data(), 2, 7, 8, 13);
    quarterRound(s.data(), 3, 4, 9, 14);
  }
}

void HChaCha20(Out32 out, Key32 key, std::span<const uint8_t, 16> nonce) {
  // The first four words are the ChaCha constants. Words 4 to 11 take the key and words 12 to 15
  // take the 16-byte nonce, all little-endian.
  uint32_t s[16] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (int i = 0; i < 8; ++i) s[4 + i] = base::LoadLittleEndian32(key.data() + 4 * i);
  for (int i = 0; i < 4; ++i) s[12 + i] = base::LoadLittleEndian32(nonce.data() + 4 * i);
  ChaChaRounds(s, 20);
  // The output is words 0 to 3 and 12 to 15 of the permuted state, with no final addition of the
  // input state.
  for (int i = 0; i < 4; ++i) {
    base::StoreLittleEndian32(out.data() + 4 * i, s[i]);
    base::StoreLittleEndian32(out.data() + 16 + 4 * i, s[12 + i]);
  }
  // The state still holds key material after the rounds, so it is wiped.
  SecureZero(s, sizeof s);
}

void XChaCha20Poly1305Seal(MutableByteView out, Key32 key, std::span<const uint8_t, XAeadNonceSize> nonce,
                           ByteView plaintext, ByteView ad) {
  std::array<uint8_t, AeadKeySize> subkey;
  HChaCha20(subkey, key, nonce.first<16>());
  ChaCha20Poly1305Seal(out, subkey, xNonceTail(nonce), plaintext, ad);
  SecureZero(subkey);
}

bool XChaCha20Poly1305Open(MutableByteView out, Key32 key, std::span<const uint8_t, XAeadNonceSize> nonce,
                           ByteView ciphertext, ByteView ad) {
  std::array<uint8_t, AeadKeySize> subkey;
  HChaCha20(subkey, key, nonce.first<16>());
  // The result is saved first, so the subkey is wiped whether the tag checks or not.
  const bool ok = ChaCha20Poly1305Open(out, subkey, xNonceTail(nonce), ciphertext, ad);
  SecureZero(subkey);
  return ok;
}

namespace {

// More slots than threads that seal or open under one key at a time (the
// workers, one per processor, and the routine on a fast path), up to a cap
// that keeps keypairs small on big machines.
size_t aeadSlotCount() {
  // Computed once, thread-safely, on the first call. Examples: 4 hardware threads give 5 slots, an
  // unknown count (0) gives 2, and 16 threads give 8.
  static const size_t n = [] {
    const size_t hw = std::thread::hardware_concurrency();
    return std::clamp<size_t>(hw + 1, 2, 8);
  }();
  return n;
}

// Gives each thread a distinct starting ticket. Relaxed order is enough because only distinct
// values matter.
std::atomic<uint32_t> nextTicket{0};

}  // namespace

// One slot held for one call, released on every path.
class Aead::Claim {
 public:
  explicit Claim(const Aead& aead) {
    // The ticket is thread_local, so each thread draws it once and starts every Aead's search at
    // the same place. Example: ticket 7 with 5 slots tries slots 2, 3, 4, 0 and 1.
    thread_local const uint32_t ticket = nextTicket.fetch_add(1, std::memory_order_relaxed);
    for (size_t i = 0; i < aead.slotCount_; ++i) {
      Slot& s = aead.slots_[(ticket + i) % aead.slotCount_];
      // The relaxed load skips the exchange when a slot already looks busy. The acquire exchange
      // pairs with the release in ~Claim, so this thread sees the context the previous holder
      // made.
      if (!s.busy.load(std::memory_order_relaxed) && !s.busy.exchange(true, std::memory_order_acquire)) {
        // The context is made lazily while the flag is held, so only one thread can create it for
        // a slot.
        if (s.context == nullptr) s.context = aeadNew(aead.key_);
        slot_ = &s;
        return;
      }
    }
  }
  ~Claim() {
    // The release store publishes this holder's writes to the slot before the flag reads as free.
    if (slot_ != nullptr) slot_->busy.store(false, std::memory_order_release);
  }
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  // Null when every slot was taken.
  AeadContext* context() const { return slot_ != nullptr ? slot_->context : nullptr; }

 private:
  Slot* slot_ = nullptr;
};

// slots_ reads slotCount_, which is declared before it and so is already set.
Aead::Aead(Key32 key) : slotCount_(aeadSlotCount()), slots_(std::make_unique<Slot[]>(slotCount_)) {
  std::memcpy(key_.data(), key.data(), key_.size());
}

Aead::~Aead() {
  // Frees each slot's context, which wipes its key schedule, and then wipes the stored key.
  for (size_t i = 0; i < slotCount_; ++i) aeadFree(slots_[i].context);
  SecureZero(key_);
}

void Aead::Seal(MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce, ByteView plaintext,
                ByteView ad) const {
  // The claim lives until the function returns and frees its slot on every path.
  const Claim c(*this);
  // With no free slot, the call never waits. It falls back to a one-shot call keyed from key_.
  if (AeadContext* ctx = c.context()) aeadSeal(*ctx, out, nonce, plaintext, ad);
  else ChaCha20Poly1305Seal(out, key_, nonce, plaintext, ad);
}

bool Aead::Open(MutableByteView out, std::span<const uint8_t, AeadNonceSize> nonce, ByteView ciphertext,
                ByteView ad) const {
  const Claim c(*this);
  if (AeadContext* ctx = c.context()) return aeadOpen(*ctx, out, nonce, ciphertext, ad);
  return ChaCha20Poly1305Open(out, key_, nonce, ciphertext, ad);
}

std::array<uint8_t, AeadNonceSize> Aead::CounterNonce(uint64_t counter) {
  std::array<uint8_t, AeadNonceSize> n{};
  // Example: counter 0x0102 sets byte 4 to 0x02 and byte 5 to 0x01, and leaves bytes 0 to 3 and 6
  // to 11 zero.
  for (int i = 0; i < 8; ++i) n[4 + i] = static_cast<uint8_t>(counter >> (8 * i));
  return n;
}

}  // namespace orvane::crypto
