// SPDX-License-Identifier: MIT
// What the crypto library keeps on its heap: the packet path allocates
// nothing once warm, and no key or secret input stays behind. Built against
// each backend, as the vector suite is.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <unordered_map>
#include <vector>

#if defined(ORVANE_CRYPTO_TEST_OPENSSL)
#include <openssl/crypto.h>
#elif defined(ORVANE_CRYPTO_TEST_GCRYPT)
#include <gcrypt.h>
#endif

#include "engine/crypto/crypto.h"
#include "engine/crypto/crypto_test_util.h"

namespace orvane::crypto {
namespace {

using testing::key32;
using testing::toHex;

// The backend library's allocator is routed through here from before the
// first library call, so a test can count its allocations and look inside
// every block it holds: the per-thread contexts live there.
class LibraryHeap {
 public:
  static void* allocate(size_t n) {
    void* p = std::malloc(n == 0 ? 1 : n);
    if (p != nullptr) add(p, n);
    return p;
  }
  static void* reallocate(void* p, size_t n) {
    remove(p);
    void* q = std::realloc(p, n == 0 ? 1 : n);
    if (q != nullptr) add(q, n);
    return q;
  }
  static void release(void* p) {
    remove(p);
    std::free(p);
  }
  static long allocations() {
    std::lock_guard<std::mutex> lock(mu());
    return count();
  }
  // From now on, counts blocks handed back to the library's free while they
  // still contain `needle` (see freedHoldingWatched).
  static void watch(ByteView needle) {
    std::lock_guard<std::mutex> lock(mu());
    watched().assign(needle.begin(), needle.end());
    freedHolding() = 0;
  }
  static int freedHoldingWatched() {
    std::lock_guard<std::mutex> lock(mu());
    return freedHolding();
  }
  // Number of live blocks that contain `needle`.
  static int blocksHolding(ByteView needle) {
    std::lock_guard<std::mutex> lock(mu());
    int hits = 0;
    for (const auto& [p, n] : blocks()) {
      const auto* b = static_cast<const uint8_t*>(p);
      if (std::search(b, b + n, needle.begin(), needle.end()) != b + n) ++hits;
    }
    return hits;
  }

 private:
  static void add(void* p, size_t n) {
    std::lock_guard<std::mutex> lock(mu());
    blocks()[p] = n;
    ++count();
  }
  static void remove(void* p) {
    if (p == nullptr) return;
    std::lock_guard<std::mutex> lock(mu());
    const auto it = blocks().find(p);
    if (it == blocks().end()) return;
    const auto* b = static_cast<const uint8_t*>(p);
    const auto& w = watched();
    if (!w.empty() && std::search(b, b + it->second, w.begin(), w.end()) != b + it->second) ++freedHolding();
    blocks().erase(it);
  }
  static std::vector<uint8_t>& watched() {
    static auto* w = new std::vector<uint8_t>;
    return *w;
  }
  static int& freedHolding() {
    static int n = 0;
    return n;
  }
  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::unordered_map<void*, size_t>& blocks() {
    static auto* b = new std::unordered_map<void*, size_t>;
    return *b;
  }
  static long& count() {
    static long c = 0;
    return c;
  }
};

#if defined(ORVANE_CRYPTO_TEST_OPENSSL)
[[maybe_unused]] const bool heapHooked = [] {
  return CRYPTO_set_mem_functions([](size_t n, const char*, int) { return LibraryHeap::allocate(n); },
                                  [](void* p, size_t n, const char*, int) { return LibraryHeap::reallocate(p, n); },
                                  [](void* p, const char*, int) { LibraryHeap::release(p); }) == 1;
}();
// OpenSSL 3.0 frees and reallocates the provider's digest state on every
// digest init, whichever init call is used; only the unkeyed hash pays it.
constexpr bool digestReusesState = false;
#elif defined(ORVANE_CRYPTO_TEST_GCRYPT)
[[maybe_unused]] const bool heapHooked = [] {
  gcry_set_allocation_handler(LibraryHeap::allocate, LibraryHeap::allocate, [](const void*) { return 0; },
                              LibraryHeap::reallocate, LibraryHeap::release);
  return true;
}();
constexpr bool digestReusesState = true;
#endif

#if defined(ORVANE_CRYPTO_TEST_OPENSSL) || defined(ORVANE_CRYPTO_TEST_GCRYPT)

struct HotPath {
  std::array<uint8_t, 32> key = key32(60);
  std::array<uint8_t, 32> secret = key32(61);
  std::vector<uint8_t> packet = std::vector<uint8_t>(1420 + AeadTagSize, 0x11);

  void seal(uint64_t n) {
    ChaCha20Poly1305Seal(packet, key, Aead::CounterNonce(n), ByteView(packet.data(), 1420), {});
  }
  bool open(uint64_t n) {
    return ChaCha20Poly1305Open(MutableByteView(packet.data(), 1420), key, Aead::CounterNonce(n), packet, {});
  }
  void mac() {
    std::array<uint8_t, 16> out;
    const ByteView parts[] = {secret};
    Blake2s128(out, key, parts);
  }
  void hash() {
    std::array<uint8_t, 32> out;
    const ByteView parts[] = {secret};
    Blake2s256(out, parts);
    HmacBlake2s(out, key, parts);
  }
};

TEST(LibraryHeapTest, PacketPathAllocatesNothingOnceWarm) {
  ASSERT_TRUE(heapHooked);
  HotPath h;
  const Aead aead(h.key);
  std::vector<uint8_t> packet(1420 + AeadTagSize, 0x22);
  auto aeadSeal = [&](uint64_t n) { aead.Seal(packet, Aead::CounterNonce(n), ByteView(packet.data(), 1420), {}); };
  auto aeadOpen = [&](uint64_t n) {
    return aead.Open(MutableByteView(packet.data(), 1420), Aead::CounterNonce(n), packet, {});
  };
  h.seal(0);
  ASSERT_TRUE(h.open(0));
  aeadSeal(0);
  ASSERT_TRUE(aeadOpen(0));
  h.mac();
  h.hash();
  const long before = LibraryHeap::allocations();
  for (uint64_t n = 1; n <= 50; ++n) {
    h.seal(n);
    ASSERT_TRUE(h.open(n));
    h.packet[0] ^= 1;  // a rejected packet must not allocate either
    h.seal(n);
    h.packet[0] ^= 1;
    ASSERT_FALSE(h.open(n));
    aeadSeal(n);
    ASSERT_TRUE(aeadOpen(n));
    packet[0] ^= 1;
    aeadSeal(n);
    packet[0] ^= 1;
    ASSERT_FALSE(aeadOpen(n));
    h.mac();
  }
  EXPECT_EQ(LibraryHeap::allocations(), before);
  if (digestReusesState) {
    for (int i = 0; i < 20; ++i) h.hash();
    EXPECT_EQ(LibraryHeap::allocations(), before);
  }
}

TEST(LibraryHeapTest, NoKeyOrSecretInputStaysInTheLibrary) {
  ASSERT_TRUE(heapHooked);
  HotPath h;
  h.seal(1);
  ASSERT_TRUE(h.open(1));
  h.packet[0] ^= 1;
  ASSERT_FALSE(h.open(1));
  h.mac();
  h.hash();
  std::array<uint8_t, 32> padded;  // the key as HMAC feeds it to the hash
  for (size_t i = 0; i < padded.size(); ++i) padded[i] = h.key[i] ^ 0x36;
  for (ByteView secret : {ByteView(h.key), ByteView(h.secret), ByteView(padded)}) {
    for (size_t at : {0, 8, 16}) {
      EXPECT_EQ(LibraryHeap::blocksHolding(secret.subspan(at, 16)), 0) << toHex(secret) << " at " << at;
    }
  }
}

// An Aead keeps its key schedule in the library for its lifetime (that is
// what spares a key setup per packet) and wipes it as it goes: once the
// Aead is destroyed no live block holds the key and none was freed holding it.
TEST(LibraryHeapTest, AeadKeyIsWipedWhenTheAeadGoes) {
  ASSERT_TRUE(heapHooked);
  const auto key = key32(62);
  LibraryHeap::watch(ByteView(key).subspan(0, 16));
  {
    const Aead aead(key);
    std::vector<uint8_t> packet(200 + AeadTagSize, 0x33);
    aead.Seal(packet, Aead::CounterNonce(1), ByteView(packet.data(), 200), {});
    ASSERT_TRUE(aead.Open(MutableByteView(packet.data(), 200), Aead::CounterNonce(1), packet, {}));
    EXPECT_GE(LibraryHeap::blocksHolding(ByteView(key).subspan(0, 16)), 1) << "the key is not kept in a context";
  }
  for (size_t at : {0, 8, 16}) EXPECT_EQ(LibraryHeap::blocksHolding(ByteView(key).subspan(at, 16)), 0) << at;
  EXPECT_EQ(LibraryHeap::freedHoldingWatched(), 0);
  LibraryHeap::watch({});
}

#endif

}  // namespace
}  // namespace orvane::crypto
