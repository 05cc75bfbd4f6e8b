/*
 * Checks the handshake hash helpers against fixed expected outputs, that each longer KDF repeats
 * the shorter ones' outputs first, that an output may be the very array it reads, and how an empty
 * input is treated.
 */
#include "engine/device/noise_helpers.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/base/hex.h"

namespace orvane::device {
namespace {

std::string hex(const Bytes32& b) { return base::EncodeHex(b); }

// Views the characters of s as bytes with no terminator, so "orvane kdf input" is a 16-byte input.
ByteView text(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// A key whose bytes run 0, 1, ..., 31, the same on every call.
Bytes32 counting() {
  Bytes32 k;
  for (size_t i = 0; i < k.size(); i++) k[i] = static_cast<uint8_t>(i);
  return k;
}

// Expected values computed independently with Python's hashlib and hmac.
TEST(NoiseHelpersTest, InitialValues) {
  EXPECT_EQ(hex(InitialChainKey()), "60e26daef327efc02ec335e2a025d2d016eb4206f87277f52d38d1988b78cd36");
  EXPECT_EQ(hex(InitialHash()), "2211b361081ac566691243db458ad5322d9c6c662293e8b70ee19c65ba079ef3");
}

TEST(NoiseHelpersTest, KdfChain) {
  const Bytes32 key = counting();
  const auto input = text("orvane kdf input");
  const char* want0 = "2fdb9478871b5fac4b898953f1ff686cd9c53087df26f991625823f29336ec71";
  const char* want1 = "a0222d129b8f3abaa66dfd0fc36a29b821621fe3be08575f235ee9d6802b41be";
  const char* want2 = "fa146bfb7926a5c459d0d1808a8a63a03750124f66ece0a3d53d00e24401fa04";

  Bytes32 t0, t1, t2;
  KDF1(t0, key, input);
  EXPECT_EQ(hex(t0), want0);
  // Each longer KDF must start with the shorter one's outputs, so want0 is expected from all three
  // and want1 from both KDF2 and KDF3.
  KDF2(t0, t1, key, input);
  EXPECT_EQ(hex(t0), want0);
  EXPECT_EQ(hex(t1), want1);
  KDF3(t0, t1, t2, key, input);
  EXPECT_EQ(hex(t0), want0);
  EXPECT_EQ(hex(t1), want1);
  EXPECT_EQ(hex(t2), want2);
}

TEST(NoiseHelpersTest, OutputsMayAliasInputs) {
  const auto input = text("orvane kdf input");
  Bytes32 separate;
  KDF1(separate, counting(), input);
  Bytes32 ck = counting();
  KDF1(ck, ck, input);
  EXPECT_EQ(ck, separate);

  Bytes32 t1;
  Bytes32 key = counting();
  Bytes32 want0, want1;
  KDF2(want0, want1, key, input);
  KDF2(key, t1, key, input);
  EXPECT_EQ(key, want0);
  EXPECT_EQ(t1, want1);

  Bytes32 h = counting();
  Bytes32 mixed;
  mixHash(mixed, h, input);
  mixHash(h, h, input);
  EXPECT_EQ(h, mixed);
}

// KDF1 with an empty input equals HMAC of the single byte 1 under HMAC(key, empty): the empty span
// is hashed as a zero-length message, not skipped.
TEST(NoiseHelpersTest, EmptyInputIsAZeroLengthMessage) {
  Bytes32 a, b;
  KDF1(a, counting(), {});
  HMAC1(b, counting(), {});
  Bytes32 c;
  const uint8_t one[] = {1};
  HMAC1(c, b, one);
  EXPECT_EQ(a, c);
}

}  // namespace
}  // namespace orvane::device
