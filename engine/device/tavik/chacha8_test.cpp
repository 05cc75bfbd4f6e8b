/*
 * Tests the block function at 20 rounds and the generator's opening bytes against fixed expected
 * bytes, checks that the stream does not depend on how reads are split, and checks that two
 * securely seeded generators differ.
 */
#include "engine/device/tavik/chacha8.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "engine/base/endian.h"

namespace orvane::tavik {
namespace {

// Lays out the state as refill does, except that words 12 to 15 come from the caller so a test can
// set a nonce.
std::array<uint32_t, 16> stateFor(const std::array<uint8_t, 32>& key, uint32_t w12, uint32_t w13,
                                  uint32_t w14, uint32_t w15) {
  std::array<uint32_t, 16> s = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (size_t i = 0; i < 8; ++i) s[4 + i] = base::LoadLittleEndian32(&key[4 * i]);
  s[12] = w12;
  s[13] = w13;
  s[14] = w14;
  s[15] = w15;
  return s;
}

// RFC 8439 section 2.3.2: the block function with 20 rounds.
TEST(ChaChaBlockTest, Rfc8439BlockVector) {
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < key.size(); ++i) {
    key[i] = static_cast<uint8_t>(i);
  }
  std::array<uint8_t, 64> out{};
  // Running 20 rounds tests Block on its own, apart from the generator's fixed round count.
  chacha_internal::Block(20, stateFor(key, 1, 0x09000000, 0x4a000000, 0), out);
  const std::array<uint8_t, 64> want = {
      0x10, 0xf1, 0xe7, 0xe4, 0xd1, 0x3b, 0x59, 0x15, 0x50, 0x0f, 0xdd, 0x1f, 0xa3,
      0x20, 0x71, 0xc4, 0xc7, 0xd1, 0xf4, 0xc7, 0x33, 0xc0, 0x68, 0x03, 0x04, 0x22,
      0xaa, 0x9a, 0xc3, 0xd4, 0x6c, 0x4e, 0xd2, 0x82, 0x64, 0x46, 0x07, 0x9f, 0xaa,
      0x09, 0x14, 0xc2, 0xd7, 0x05, 0xd9, 0x8b, 0x02, 0xa2, 0xb5, 0x12, 0x9c, 0xd1,
      0xde, 0x16, 0x4e, 0xb9, 0xcb, 0xd0, 0x83, 0xe8, 0xa2, 0x50, 0x3c, 0x4e};
  EXPECT_EQ(out, want);
}

// The reduced-round variant over an all-zero key and nonce, as in the
// published ChaCha test vectors.
TEST(ChaCha8RandTest, ZeroKeyKnownStream) {
  const std::array<uint8_t, 32> seed{};
  ChaCha8Rand rand(seed);
  std::array<uint8_t, 32> out{};
  // The first read refills from counter 0, so these are the first 32 bytes of block 0.
  rand.Read(out);
  const std::array<uint8_t, 32> want = {
      0x3e, 0x00, 0xef, 0x2f, 0x89, 0x5f, 0x40, 0xd6, 0x7f, 0x5b, 0xb8,
      0xe8, 0x1f, 0x09, 0xa5, 0xa1, 0x2c, 0x84, 0x0e, 0xc3, 0xce, 0x9a,
      0x7f, 0x3b, 0x18, 0x1b, 0xe1, 0x88, 0xef, 0x71, 0x1a, 0x1e};
  EXPECT_EQ(out, want);
}

TEST(ChaCha8RandTest, StreamIsIndependentOfReadSizes) {
  std::array<uint8_t, 32> seed{};
  seed[0] = 7;
  ChaCha8Rand whole(seed);
  ChaCha8Rand pieces(seed);
  std::vector<uint8_t> a(300);
  whole.Read(a);
  std::vector<uint8_t> b;
  // The pieces sum to 300. 1 and 63 end exactly at the first block boundary, the 2 forces a
  // refill, and the zero-length read must leave the stream untouched.
  for (size_t n : {1, 63, 2, 100, 0, 134}) {
    std::vector<uint8_t> part(n);
    pieces.Read(part);
    b.insert(b.end(), part.begin(), part.end());
  }
  EXPECT_EQ(a, b);

  ChaCha8Rand bytes(seed);
  ChaCha8Rand words(seed);
  std::array<uint8_t, 8> raw{};
  bytes.Read(raw);
  uint64_t want = 0;
  for (size_t i = 0; i < 8; ++i) {
    want |= static_cast<uint64_t>(raw[i]) << (8 * i);
  }
  // Uint64 must equal the first 8 stream bytes read little-endian.
  EXPECT_EQ(words.Uint64(), want);
}

TEST(ChaCha8RandTest, SeededGeneratorsDiffer) {
  auto a = NewChaCha8Rand();
  auto b = NewChaCha8Rand();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  // Two generators seeded separately from the secure source are not expected to produce the same
  // first word.
  EXPECT_NE((*a)->Uint64(), (*b)->Uint64());
}

}  // namespace
}  // namespace orvane::tavik
