// SPDX-License-Identifier: MIT
// Known-answer and cross-check tests of the crypto module. The same source is
// built against each backend, so both must produce the same bytes.
#include "engine/crypto/crypto.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/base/endian.h"
#include "engine/crypto/crypto_test_util.h"

namespace orvane::crypto {
namespace {

using testing::bytesOf;
using testing::fromHex;
using testing::hexArray;
using testing::key32;
using testing::pattern;
using testing::toHex;

// The backend name must match the one the build passed in, so a binary linked against the wrong
// backend fails here before any vector is compared.
TEST(BackendTest, IsTheOneThisBinaryWasBuiltFor) { EXPECT_STREQ(BackendName(), ORVANE_CRYPTO_EXPECTED_BACKEND); }

// ---- X25519 -----------------------------------------------------------------

struct X25519Case {
  // Shown by SCOPED_TRACE, so a failing vector can be told apart from the others in the loop.
  const char* name;
  // Each of the three fields is 64 hex digits, decoded with hexArray<32>; `result` is the expected
  // X25519 output of scalar and point.
  const char* scalar;
  const char* point;
  const char* result;
};

// In the two 6.1 cases each scalar is paired with the other side's public key (compare
// BaseGivesRfc7748PublicKeys), so both must give the same shared result; later tests pick entries
// 2 and 3 by index.
const X25519Case rfc7748Cases[] = {
    {"5.2 first", "a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
     "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
     "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
    // The point's top bit is set: it must be ignored.
    {"5.2 second", "4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
     "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
     "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
    {"6.1 Alice", "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
     "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
    {"6.1 Bob", "5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
     "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
     "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
};

TEST(X25519Test, Rfc7748Vectors) {
  for (const auto& c : rfc7748Cases) {
    SCOPED_TRACE(c.name);
    const auto scalar = hexArray<32>(c.scalar);
    const auto point = hexArray<32>(c.point);
    std::array<uint8_t, 32> out{};
    // None of these points has small order, so X25519 has to report success as well as the right
    // bytes.
    EXPECT_TRUE(X25519(out, scalar, point));
    EXPECT_EQ(toHex(out), c.result);
  }
}

TEST(X25519Test, BaseGivesRfc7748PublicKeys) {
  // Each private key maps to the public key that the other 6.1 case in rfc7748Cases uses as its
  // peer point.
  const std::pair<const char*, const char*> cases[] = {
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f"},
  };
  for (const auto& [priv, pub] : cases) {
    std::array<uint8_t, 32> out{};
    X25519Base(out, hexArray<32>(priv));
    EXPECT_EQ(toHex(out), pub);
  }
}

TEST(X25519Test, Rfc7748Iterated) {
  // The brace initialiser sets only byte 0, so k and u both start as the little-endian encoding of
  // 9.
  std::array<uint8_t, 32> k{9};
  std::array<uint8_t, 32> u{9};
  // Each round computes r = X25519(k, u), then u takes the old k and k takes r; checking round 1
  // catches an early divergence that the round-1000 check alone would only report as a different
  // final value.
  for (int i = 1; i <= 1000; ++i) {
    std::array<uint8_t, 32> r;
    ASSERT_TRUE(X25519(r, k, u));
    u = k;
    k = r;
    if (i == 1) {
      EXPECT_EQ(toHex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(toHex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519Test, SmallOrderPointGivesFalseAndZeroOutput) {
  const char* points[] = {
      "0000000000000000000000000000000000000000000000000000000000000000",  // order 2 (u = 0)
      "0100000000000000000000000000000000000000000000000000000000000000",  // order 4 (u = 1)
      "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",  // order 8
      "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",  // order 8
  };
  for (const char* p : points) {
    SCOPED_TRACE(p);
    std::array<uint8_t, 32> out;
    // Filling with 0xaa first shows the call itself wrote zeros, rather than leaving the buffer as
    // it found it.
    out.fill(0xaa);
    EXPECT_FALSE(X25519(out, key32(1), hexArray<32>(p)));
    EXPECT_EQ(out, (std::array<uint8_t, 32>{}));
    out.fill(0xaa);
    // The object API must refuse the same points and zero its output the same way as the free
    // function.
    EXPECT_FALSE(X25519PrivateKey(key32(1)).Agree(out, X25519PublicKey(hexArray<32>(p))));
    EXPECT_EQ(out, (std::array<uint8_t, 32>{}));
  }
}

TEST(X25519KeyTest, ObjectsGiveTheRfc7748Results) {
  for (const X25519Case& c : rfc7748Cases) {
    SCOPED_TRACE(c.name);
    const auto scalar = hexArray<32>(c.scalar);
    const X25519PrivateKey priv(scalar);
    const X25519PublicKey pub(hexArray<32>(c.point));
    std::array<uint8_t, 32> base{};
    X25519Base(base, scalar);
    // The object's public key must equal what X25519Base derives from the same scalar.
    EXPECT_EQ(priv.PublicKey(), base);
    // One object, many agreements.
    for (int i = 0; i < 2; ++i) {
      // The loop runs Agree twice on the same const object, so an agreement must leave the stored
      // key unchanged for the next one.
      std::array<uint8_t, 32> out{};
      EXPECT_TRUE(priv.Agree(out, pub));
      EXPECT_EQ(toHex(out), c.result);
    }
  }
}

TEST(X25519KeyTest, MovesHandTheKeyOver) {
  // Entry 2 is the first 6.1 case, so the moved key must still agree to that case's known result.
  const X25519Case& c = rfc7748Cases[2];
  X25519PrivateKey a(hexArray<32>(c.scalar));
  const auto publicKey = a.PublicKey();
  X25519PrivateKey b(std::move(a));
  // Reading the moved-from object is deliberate: the class defines a moved-from key as Empty.
  EXPECT_TRUE(a.Empty());
  EXPECT_EQ(b.PublicKey(), publicKey);
  X25519PublicKey p(hexArray<32>(c.point));
  // Default-constructed, then move-assigned, so move assignment is exercised as well as move
  // construction.
  X25519PublicKey q;
  q = std::move(p);
  EXPECT_TRUE(p.Empty());
  std::array<uint8_t, 32> out{};
  EXPECT_TRUE(b.Agree(out, q));
  EXPECT_EQ(toHex(out), c.result);
  // Assigning over a key releases the old one.
  b = X25519PrivateKey(key32(7));
  // After assignment b holds the key32(7) scalar, so its public key can no longer match the
  // earlier one.
  EXPECT_NE(b.PublicKey(), publicKey);
  // Assigning a default-constructed key leaves b Empty.
  b = X25519PrivateKey();
  EXPECT_TRUE(b.Empty());
}

TEST(X25519KeyTest, SharedByManyThreads) {
  // Four threads each run 20 agreements on the same const objects at once; any failed call or
  // wrong output bumps the atomic counter, which is read only after every thread has joined.
  const X25519Case& c = rfc7748Cases[3];
  const X25519PrivateKey priv(hexArray<32>(c.scalar));
  const X25519PublicKey pub(hexArray<32>(c.point));
  std::atomic<int> wrong{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) {
    pool.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        std::array<uint8_t, 32> out{};
        if (!priv.Agree(out, pub) || toHex(out) != c.result) ++wrong;
      }
    });
  }
  for (auto& t : pool) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// ---- BLAKE2s ----------------------------------------------------------------

// A plain BLAKE2s straight from RFC 7693 section 3, to check the keyed
// 16-byte variant against; itself checked against published vectors below.
std::vector<uint8_t> referenceBlake2s(size_t outLen, ByteView key, ByteView msg) {
  // The eight BLAKE2s initial state words.
  static const uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                 0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  // One row of message-word indexes per round; the ten rows give the ten rounds of the compression
  // loop below.
  static const uint8_t sigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
  };
  // n is only ever 7, 8, 12 or 16 here, so neither shift reaches 32.
  auto rotr = [](uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  uint32_t h[8];
  std::copy(iv, iv + 8, h);
  // Parameter block word 0: digest length in the low byte, key length in byte 1, fanout 1 and
  // depth 1 in the top two bytes; for example outLen 16 with a 32-byte key gives 0x01012010.
  h[0] ^= 0x01010000u ^ static_cast<uint32_t>(key.size() << 8) ^ static_cast<uint32_t>(outLen);

  std::vector<uint8_t> data;
  // A key becomes a whole first block of its own, zero-padded to 64 bytes ahead of the message.
  if (!key.empty()) {
    data.assign(key.begin(), key.end());
    data.resize(64, 0);
  }
  data.insert(data.end(), msg.begin(), msg.end());
  // The byte counter covers the key block too, but not the zero padding added below.
  const uint64_t total = data.size();
  // Empty input still compresses one all-zero block; otherwise the count rounds up, for example 65
  // bytes gives 2 blocks.
  const size_t blocks = data.empty() ? 1 : (data.size() + 63) / 64;
  data.resize(blocks * 64, 0);

  for (size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    // t counts bytes consumed so far; the last block uses the true total rather than its padded
    // end, so 65 bytes gives t = 64 and then t = 65, and a keyed empty message gives a single
    // block with t = 64.
    const uint64_t t = last ? total : (b + 1) * 64;
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = base::LoadLittleEndian32(&data[b * 64 + 4 * i]);
    uint32_t v[16];
    std::copy(h, h + 8, v);
    std::copy(iv, iv + 8, v + 8);
    // The 64-bit counter is split over v[12] (low word) and v[13] (high word).
    v[12] ^= static_cast<uint32_t>(t);
    v[13] ^= static_cast<uint32_t>(t >> 32);
    // Inverting v[14] is the finalisation flag, set only for the last block.
    if (last) v[14] = ~v[14];
    // The G mixing function, with rotations of 16, 12, 8 and 7.
    auto g = [&](int a, int bb, int c, int d, uint32_t x, uint32_t y) {
      v[a] = v[a] + v[bb] + x;
      v[d] = rotr(v[d] ^ v[a], 16);
      v[c] = v[c] + v[d];
      v[bb] = rotr(v[bb] ^ v[c], 12);
      v[a] = v[a] + v[bb] + y;
      v[d] = rotr(v[d] ^ v[a], 8);
      v[c] = v[c] + v[d];
      v[bb] = rotr(v[bb] ^ v[c], 7);
    };
    for (const auto& s : sigma) {
      // The first four calls mix the columns of the 4x4 state and the next four its diagonals,
      // each taking the two message words this round's sigma row selects.
      g(0, 4, 8, 12, m[s[0]], m[s[1]]);
      g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]);
      g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]);
      g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]);
      g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    // Feed-forward: both halves of the working state fold back into the chain value.
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
  std::vector<uint8_t> out(outLen);
  // Output bytes are the chain words in little-endian order, cut to outLen; for example byte 5 is
  // bits 8 to 15 of h[1].
  for (size_t i = 0; i < outLen; ++i) out[i] = static_cast<uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

// Checking the reference against known digests first is what lets the later tests trust it as the
// expected value.
TEST(ReferenceBlake2sTest, ReproducesPublishedVectors) {
  EXPECT_EQ(toHex(referenceBlake2s(32, {}, bytesOf("abc"))),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
  // BLAKE2 reference KAT, keyed, key 00..1f, empty message.
  EXPECT_EQ(toHex(referenceBlake2s(32, fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), {})),
            "48a8997da407876b3d79c0d92325ad3b89cbb754d86ab71aee047ad345fd2c49");
}

TEST(Blake2s256Test, Rfc7693Vectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9"},
      {"abc", "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982"},
  };
  for (const auto& [msg, digest] : cases) {
    std::array<uint8_t, 32> out{};
    const ByteView parts[] = {bytesOf(msg)};
    Blake2s256(out, parts);
    EXPECT_EQ(toHex(out), digest) << '"' << msg << '"';
  }
  std::array<uint8_t, 32> out{};
  // An empty list of parts must hash the same as one empty part.
  Blake2s256(out, {});  // no parts at all
  EXPECT_EQ(toHex(out), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
}

// Lengths 63, 64, 65, 128 and 129 sit around the 64-byte block boundary, where a streaming hash
// must hold back the final block.
TEST(Blake2s256Test, PartsHashAsTheirConcatenation) {
  const auto msg = pattern(300, 7);
  for (size_t len : {0, 1, 63, 64, 65, 128, 129, 300}) {
    const ByteView whole(msg.data(), len);
    const auto expected = referenceBlake2s(32, {}, whole);
    for (size_t cut : {size_t{0}, len / 3, len / 2, len}) {
      // The empty middle part and the cuts at 0 and len put empty parts first, in the middle and
      // last, none of which may change the digest.
      const ByteView parts[] = {whole.first(cut), {}, whole.subspan(cut)};
      std::array<uint8_t, 32> out{};
      Blake2s256(out, parts);
      EXPECT_EQ(toHex(out), toHex(expected)) << "len " << len << " cut " << cut;
    }
  }
}

TEST(Blake2s128Test, FixedVectors) {
  std::vector<uint8_t> counting(64);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  const ByteView parts[] = {counting};
  std::array<uint8_t, 16> out{};
  // Blake2s128 is the keyed form with a 16-byte output; here the key is 32 bytes and the message
  // one full 64-byte block.
  Blake2s128(out, fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), parts);
  EXPECT_EQ(toHex(out), "f1efa90d2547036841ecd3627fafbc36");
  const ByteView abc[] = {bytesOf("abc")};
  Blake2s128(out, bytesOf("k"), abc);
  EXPECT_EQ(toHex(out), "f335237426ff5582d0c607ef240684b5");
}

TEST(Blake2s128Test, MatchesReferenceForManyKeyAndMessageLengths) {
  const auto msg = pattern(200, 3);
  const auto keyBytes = pattern(32, 4);
  // Key lengths from 1 to 32 bytes, each against every message length from 0 to 200 split into two
  // halves.
  for (size_t keyLen : {1, 7, 16, 31, 32}) {
    const ByteView key(keyBytes.data(), keyLen);
    for (size_t len = 0; len <= msg.size(); ++len) {
      const ByteView whole(msg.data(), len);
      const ByteView parts[] = {whole.first(len / 2), whole.subspan(len / 2)};
      std::array<uint8_t, 16> out{};
      Blake2s128(out, key, parts);
      // ASSERT rather than EXPECT stops at the first mismatch instead of reporting thousands of
      // them.
      ASSERT_EQ(toHex(out), toHex(referenceBlake2s(16, key, whole))) << "key " << keyLen << " len " << len;
    }
  }
}

// ---- HMAC-BLAKE2s -----------------------------------------------------------

std::array<uint8_t, 32> hmacByDefinition(ByteView key, ByteView msg) {
  std::vector<uint8_t> k(key.begin(), key.end());
  // Only a key longer than the 64-byte block is replaced by its 32-byte hash; a 64-byte key is
  // used as it is.
  if (k.size() > 64) k = referenceBlake2s(32, {}, key);
  k.resize(64, 0);
  std::vector<uint8_t> inner(64), outer(64);
  for (int i = 0; i < 64; ++i) {
    // The inner and outer pads are the key xored with 0x36 and 0x5c over the whole 64-byte block.
    inner[i] = k[i] ^ 0x36;
    outer[i] = k[i] ^ 0x5c;
  }
  inner.insert(inner.end(), msg.begin(), msg.end());
  // The inner hash covers the inner pad followed by the message; the outer hash then covers the
  // outer pad followed by those 32 bytes.
  const auto innerHash = referenceBlake2s(32, {}, inner);
  outer.insert(outer.end(), innerHash.begin(), innerHash.end());
  const auto h = referenceBlake2s(32, {}, outer);
  std::array<uint8_t, 32> out;
  std::copy(h.begin(), h.end(), out.begin());
  return out;
}

TEST(HmacBlake2sTest, FixedVectors) {
  std::array<uint8_t, 32> out{};
  const ByteView abc[] = {bytesOf("abc")};
  HmacBlake2s(out, fromHex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"), abc);
  EXPECT_EQ(toHex(out), "82623be5bc0a391b24dce53e67d028eff92d586de0485ac37822e597d049c74f");

  // A key longer than the block is hashed first.
  std::vector<uint8_t> counting(64);
  for (size_t i = 0; i < counting.size(); ++i) counting[i] = static_cast<uint8_t>(i);
  // A 100-byte key is longer than the block, so this vector goes through the hashing of the key.
  const std::vector<uint8_t> longKey(100, 0xaa);
  const ByteView parts[] = {counting};
  HmacBlake2s(out, longKey, parts);
  EXPECT_EQ(toHex(out), "6efe472e64c084b0df5bd9f59a1e523a698baa35690df9711a0f6349c6ad73dd");
}

TEST(HmacBlake2sTest, MatchesDefinition) {
  const auto keyBytes = pattern(100, 5);
  const auto msg = pattern(150, 6);
  // Key lengths 63, 64 and 65 straddle the point where the key starts being hashed; 0 gives an
  // all-zero padded key.
  for (size_t keyLen : {0, 1, 32, 63, 64, 65, 100}) {
    for (size_t len : {0, 1, 32, 64, 150}) {
      const ByteView key(keyBytes.data(), keyLen);
      const ByteView whole(msg.data(), len);
      const ByteView parts[] = {whole.first(len / 3), whole.subspan(len / 3)};
      std::array<uint8_t, 32> out{};
      HmacBlake2s(out, key, parts);
      EXPECT_EQ(toHex(out), toHex(hmacByDefinition(key, whole))) << "key " << keyLen << " len " << len;
    }
  }
}

TEST(HmacBlake2sTest, OutputMayAliasKeyOrInput) {
  const auto key = key32(8);
  const auto msg = key32(9);
  const auto expected = hmacByDefinition(key, msg);

  auto buf = key;  // out aliases the key
  const ByteView p1[] = {msg};
  // Here the output and the key are the same buffer, so the result is only right if the key has
  // been fully consumed before the output is written.
  HmacBlake2s(buf, buf, p1);
  EXPECT_EQ(buf, expected);

  buf = msg;  // out aliases the message
  const ByteView p2[] = {buf};
  // Here the output is the only message part, which must likewise be read in full before being
  // overwritten.
  HmacBlake2s(buf, key, p2);
  EXPECT_EQ(buf, expected);
}

// ---- ChaCha20-Poly1305 ------------------------------------------------------

struct Rfc8439 {
  // The key, nonce, additional data and plaintext of the reference seal test; `sealed` is the
  // ciphertext followed by the 16-byte tag.
  std::array<uint8_t, 32> key = hexArray<32>("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  std::array<uint8_t, 12> nonce = hexArray<12>("070000004041424344454647");
  std::vector<uint8_t> ad = fromHex("50515253c0c1c2c3c4c5c6c7");
  std::string_view plaintext =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would be "
      "it.";
  std::string sealed =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b"
      "1a71de0a9e060b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc"
      "3ff4def08e4b7a9de576d26586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
};

TEST(ChaCha20Poly1305Test, Rfc8439SealAndOpen) {
  const Rfc8439 v;
  // The sealed output is the plaintext length plus AeadTagSize.
  std::vector<uint8_t> out(v.plaintext.size() + AeadTagSize);
  ChaCha20Poly1305Seal(out, v.key, v.nonce, bytesOf(v.plaintext), v.ad);
  EXPECT_EQ(toHex(out), v.sealed);

  std::vector<uint8_t> plain(v.plaintext.size());
  ASSERT_TRUE(ChaCha20Poly1305Open(plain, v.key, v.nonce, out, v.ad));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plaintext);
}

TEST(ChaCha20Poly1305Test, Rfc8439InPlace) {
  const Rfc8439 v;
  std::vector<uint8_t> buf(v.plaintext.begin(), v.plaintext.end());
  buf.resize(v.plaintext.size() + AeadTagSize);
  // The input view covers the front of buf while the output is all of buf, so the ciphertext
  // overwrites the plaintext and the tag fills the tail.
  ChaCha20Poly1305Seal(buf, v.key, v.nonce, ByteView(buf.data(), v.plaintext.size()), v.ad);
  EXPECT_EQ(toHex(buf), v.sealed);
  // Open reads all of buf as ciphertext plus tag and writes the plaintext back over its front.
  ASSERT_TRUE(ChaCha20Poly1305Open(MutableByteView(buf.data(), v.plaintext.size()), v.key, v.nonce, buf, v.ad));
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(v.plaintext.size())), v.plaintext);
}

TEST(ChaCha20Poly1305Test, AnyChangeMakesOpenFail) {
  const Rfc8439 v;
  const std::vector<uint8_t> sealed = fromHex(v.sealed);
  // Indexes into ciphertext||tag: first and last ciphertext bytes, first and last tag bytes.
  for (size_t index : {size_t{0}, size_t{57}, sealed.size() - 17, sealed.size() - 16, sealed.size() - 1}) {
    // 0x01 and 0x80 flip the lowest and the highest bit of the chosen byte.
    for (uint8_t bit : {0x01, 0x80}) {
      auto bad = sealed;
      bad[index] ^= bit;
      std::vector<uint8_t> out(sealed.size() - AeadTagSize);
      EXPECT_FALSE(ChaCha20Poly1305Open(out, v.key, v.nonce, bad, v.ad)) << "byte " << index << " bit " << int{bit};
    }
  }
  std::vector<uint8_t> out(sealed.size() - AeadTagSize);
  auto ad = v.ad;
  ad[3] ^= 1;
  EXPECT_FALSE(ChaCha20Poly1305Open(out, v.key, v.nonce, sealed, ad)) << "ad";
  // Dropping the additional data entirely must fail just like changing one of its bytes.
  EXPECT_FALSE(ChaCha20Poly1305Open(out, v.key, v.nonce, sealed, {})) << "ad dropped";
  auto nonce = v.nonce;
  nonce[11] ^= 1;
  EXPECT_FALSE(ChaCha20Poly1305Open(out, v.key, nonce, sealed, v.ad)) << "nonce";
  auto key = v.key;
  key[0] ^= 1;
  EXPECT_FALSE(ChaCha20Poly1305Open(out, key, v.nonce, sealed, v.ad)) << "key";
  // The unchanged message still opens afterwards on this thread.
  EXPECT_TRUE(ChaCha20Poly1305Open(out, v.key, v.nonce, sealed, v.ad));
}

TEST(ChaCha20Poly1305Test, EmptyPlaintext) {
  const Rfc8439 v;
  // With no plaintext the output is only the tag, which still depends on the additional data, so
  // the two cases give different tags.
  const std::pair<std::vector<uint8_t>, const char*> cases[] = {
      {v.ad, "e622e5647a38d967a7ecbcb46c7f675c"},
      {{}, "a0784d7a4716f3feb4f64e7f4b39bf04"},
  };
  for (const auto& [ad, tag] : cases) {
    std::array<uint8_t, AeadTagSize> out{};
    ChaCha20Poly1305Seal(out, v.key, v.nonce, {}, ad);
    EXPECT_EQ(toHex(out), tag);
    // An empty plaintext view is accepted, and the tag alone decides whether Open succeeds.
    EXPECT_TRUE(ChaCha20Poly1305Open({}, v.key, v.nonce, out, ad));
    out[0] ^= 1;
    EXPECT_FALSE(ChaCha20Poly1305Open({}, v.key, v.nonce, out, ad));
  }
}

TEST(ChaCha20Poly1305Test, CiphertextShorterThanTagFails) {
  const Rfc8439 v;
  const std::vector<uint8_t> sealed = fromHex(v.sealed);
  // Every input shorter than one tag, from empty up to 15 bytes, must be rejected.
  for (size_t n = 0; n < AeadTagSize; ++n) {
    EXPECT_FALSE(ChaCha20Poly1305Open({}, v.key, v.nonce, ByteView(sealed.data(), n), v.ad)) << n;
  }
}

TEST(ChaCha20Poly1305Test, InPlaceEqualsSeparateBuffersAtEveryLength) {
  const auto key = key32(10);
  const auto nonce = Aead::CounterNonce(77);
  const auto msg = pattern(300, 11);
  const auto ad = pattern(5, 12);
  // Every length from 0 to 300 covers partial and full 64-byte ChaCha20 blocks and 16-byte
  // Poly1305 blocks, in place and in separate buffers.
  for (size_t len = 0; len <= msg.size(); ++len) {
    std::vector<uint8_t> separate(len + AeadTagSize);
    ChaCha20Poly1305Seal(separate, key, nonce, ByteView(msg.data(), len), ad);
    std::vector<uint8_t> buf(msg.begin(), msg.begin() + static_cast<std::ptrdiff_t>(len));
    buf.resize(len + AeadTagSize);
    ChaCha20Poly1305Seal(buf, key, nonce, ByteView(buf.data(), len), ad);
    ASSERT_EQ(buf, separate) << len;
    ASSERT_TRUE(ChaCha20Poly1305Open(MutableByteView(buf.data(), len), key, nonce, buf, ad)) << len;
    ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(len), msg.begin())) << len;
  }
}

// An Aead keeps its key in its contexts and sets only the nonce per call, so
// every call must start from a clean state whatever the call before it did:
// a seal, an open, a rejected open, other lengths and additional data.
TEST(AeadTest, EachCallMatchesTheOneShotCallWhateverCameBefore) {
  const Rfc8439 v;
  const Aead aead(v.key);
  std::vector<uint8_t> out(v.plaintext.size() + AeadTagSize);
  // First the reference vector through an Aead object, before any other call has touched its
  // contexts.
  aead.Seal(out, v.nonce, bytesOf(v.plaintext), v.ad);
  EXPECT_EQ(toHex(out), v.sealed);

  const auto key = key32(13);
  const Aead keyed(key);
  const auto msg = pattern(1440, 14);
  for (size_t step = 0; step < 40; ++step) {
    // Lengths step through the message by 97 bytes modulo 1440; for example step 15 gives 1455 %
    // 1440 = 15.
    const size_t len = (step * 97) % msg.size();
    const auto nonce = Aead::CounterNonce(step);
    // Additional data is empty on every third step and otherwise step % 20 bytes long, so
    // consecutive calls alternate lengths.
    const auto ad = pattern(step % 3 == 0 ? 0 : step % 20, static_cast<uint8_t>(step));
    std::vector<uint8_t> expected(len + AeadTagSize);
    ChaCha20Poly1305Seal(expected, key, nonce, ByteView(msg.data(), len), ad);
    std::vector<uint8_t> sealed(len + AeadTagSize);
    keyed.Seal(sealed, nonce, ByteView(msg.data(), len), ad);
    ASSERT_EQ(sealed, expected) << step;
    std::vector<uint8_t> plain(len);
    // On odd steps a rejected open runs just before the genuine one, which must then still
    // succeed.
    if (step % 2 == 1) {
      auto bad = sealed;
      bad[step % bad.size()] ^= 0x04;
      ASSERT_FALSE(keyed.Open(plain, nonce, bad, ad)) << step;
    }
    ASSERT_TRUE(keyed.Open(plain, nonce, sealed, ad)) << step;
    ASSERT_TRUE(std::equal(plain.begin(), plain.end(), msg.begin())) << step;
    // The same ciphertext under the next counter nonce must be rejected.
    ASSERT_FALSE(keyed.Open(plain, Aead::CounterNonce(step + 1), sealed, ad)) << step;
  }
}

// ---- HChaCha20 and XChaCha20-Poly1305 ----------------------------------------

TEST(HChaCha20Test, DraftVector) {
  const auto key = hexArray<32>("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
  // The 16-byte HChaCha20 input: what would be the counter word followed by the 12 nonce bytes of
  // the block state.
  const auto nonce = hexArray<16>("000000090000004a0000000031415927");
  std::array<uint8_t, 32> out{};
  HChaCha20(out, key, nonce);
  EXPECT_EQ(toHex(out), "82413b4227b27bfed30e42508a877d73a0f9e4d58a74a853c12ec41326d3ecdc");
}

// HChaCha20 is the ChaCha20 block function without the final addition of the
// input state, keeping words 0-3 and 12-15. The backend's keystream (read off
// a seal of zeros: block counter 1) therefore determines it.
TEST(HChaCha20Test, MatchesBackendChaCha20Block) {
  // ChaCha20 state words 0 to 3, subtracted back out of the keystream below.
  const uint32_t constants[4] = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  for (uint8_t seed = 0; seed < 8; ++seed) {
    const auto key = key32(seed);
    std::array<uint8_t, 16> hNonce;
    const auto p = pattern(16, static_cast<uint8_t>(seed + 100));
    std::copy(p.begin(), p.end(), hNonce.begin());
    // A first word of 1 makes the HChaCha20 input match the state of the AEAD's first encryption
    // block, whose nonce is the remaining 12 bytes.
    hNonce[0] = 1;  // the block counter word
    hNonce[1] = hNonce[2] = hNonce[3] = 0;
    std::array<uint8_t, 12> nonce;
    std::copy(hNonce.begin() + 4, hNonce.end(), nonce.begin());

    std::array<uint8_t, 64 + AeadTagSize> ks{};
    // Sealing 64 zero bytes in place leaves block 1's raw keystream in ks[0..63]; the tag after it
    // is unused.
    ChaCha20Poly1305Seal(ks, key, nonce, ByteView(ks.data(), 64), {});
    std::array<uint8_t, 32> expected;
    for (int i = 0; i < 4; ++i) {
      // Subtracting the input state undoes the final addition: constants from words 0 to 3, and
      // the counter and nonce words from words 12 to 15, which sit at bytes 48 to 63.
      const uint32_t a = base::LoadLittleEndian32(&ks[4 * i]) - constants[i];
      const uint32_t b = base::LoadLittleEndian32(&ks[48 + 4 * i]) - base::LoadLittleEndian32(&hNonce[4 * i]);
      for (int j = 0; j < 4; ++j) {
        expected[4 * i + j] = static_cast<uint8_t>(a >> (8 * j));
        expected[16 + 4 * i + j] = static_cast<uint8_t>(b >> (8 * j));
      }
    }
    std::array<uint8_t, 32> out{};
    HChaCha20(out, key, hNonce);
    EXPECT_EQ(toHex(out), toHex(expected)) << int{seed};
  }
}

TEST(XChaCha20Poly1305Test, DraftVector) {
  const Rfc8439 v;
  // A 24-byte nonce, taken by the X variant instead of the 12-byte one.
  const auto nonce = hexArray<24>("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<uint8_t> out(v.plaintext.size() + AeadTagSize);
  XChaCha20Poly1305Seal(out, v.key, nonce, bytesOf(v.plaintext), v.ad);
  EXPECT_EQ(toHex(out),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39"
            "ae64c6708c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff9"
            "21f9664c97637da9768812f615c68b13b52e"
            "c0875924c1c7987947deafd8780acf49");
  std::vector<uint8_t> plain(v.plaintext.size());
  ASSERT_TRUE(XChaCha20Poly1305Open(plain, v.key, nonce, out, v.ad));
  EXPECT_EQ(std::string(plain.begin(), plain.end()), v.plaintext);
}

TEST(XChaCha20Poly1305Test, IsChaCha20Poly1305UnderHChaCha20Subkey) {
  const auto key = key32(20);
  std::array<uint8_t, 24> nonce;
  const auto p = pattern(24, 21);
  std::copy(p.begin(), p.end(), nonce.begin());
  const auto msg = pattern(100, 22);
  const auto ad = pattern(9, 23);

  std::array<uint8_t, 32> subkey;
  // The subkey comes from the first 16 nonce bytes.
  HChaCha20(subkey, key, std::span<const uint8_t, 16>(nonce.data(), 16));
  std::array<uint8_t, 12> inner{};
  // The inner 12-byte nonce is four zero bytes followed by the last 8 bytes of the 24-byte nonce.
  std::copy(nonce.begin() + 16, nonce.end(), inner.begin() + 4);
  std::vector<uint8_t> expected(msg.size() + AeadTagSize);
  ChaCha20Poly1305Seal(expected, subkey, inner, msg, ad);

  std::vector<uint8_t> sealed(msg.size() + AeadTagSize);
  XChaCha20Poly1305Seal(sealed, key, nonce, msg, ad);
  EXPECT_EQ(toHex(sealed), toHex(expected));

  std::vector<uint8_t> plain(msg.size());
  ASSERT_TRUE(XChaCha20Poly1305Open(plain, key, nonce, sealed, ad));
  EXPECT_EQ(plain, msg);
  // Flipping one ciphertext bit must make the X variant reject too.
  sealed[5] ^= 4;
  EXPECT_FALSE(XChaCha20Poly1305Open(plain, key, nonce, sealed, ad));
}


// ---- Small helpers ----------------------------------------------------------

TEST(ConstantTimeEqualTest, Cases) {
  const std::vector<uint8_t> a = pattern(32, 30);
  struct Case {
    const char* name;
    std::vector<uint8_t> b;
    bool equal;
  };
  // Each call copies `a` and flips one bit of byte i.
  auto changed = [&](size_t i) {
    auto v = a;
    v[i] ^= 0x10;
    return v;
  };
  const Case cases[] = {
      {"same", a, true},
      {"first byte differs", changed(0), false},
      {"last byte differs", changed(31), false},
      {"shorter", std::vector<uint8_t>(a.begin(), a.end() - 1), false},
  };
  // A shorter input must compare unequal even though it is a prefix of `a`.
  for (const auto& c : cases) EXPECT_EQ(ConstantTimeEqual(a, c.b), c.equal) << c.name;
  // Two empty views compare equal.
  EXPECT_TRUE(ConstantTimeEqual({}, {}));
}

TEST(SecureZeroTest, ClearsExactlyTheRange) {
  std::array<uint8_t, 16> b;
  b.fill(0xff);
  // Only bytes 2 to 13 may be cleared; bytes 0, 1, 14 and 15 must keep their 0xff.
  SecureZero(MutableByteView(b).subspan(2, 12));
  EXPECT_EQ(toHex(b), "ffff000000000000000000000000ffff");
  // A null pointer with zero length must be accepted.
  SecureZero(nullptr, 0);
}

TEST(AeadTest, CounterNonceIsLittleEndianAfterFourZeroBytes) {
  // Four zero bytes, then the 64-bit counter least significant byte first: 0x0102030405060708
  // gives 08 07 06 05 04 03 02 01.
  EXPECT_EQ(toHex(Aead::CounterNonce(0x0102030405060708)), "000000000807060504030201");
  EXPECT_EQ(toHex(Aead::CounterNonce(0)), "000000000000000000000000");
}

TEST(RandomBytesTest, FillsTheBuffer) {
  std::array<uint8_t, 64> a{}, b{};
  ASSERT_TRUE(RandomBytes(a));
  ASSERT_TRUE(RandomBytes(b));
  // Two 64-byte draws coming out all zero or equal to each other is negligibly unlikely from a
  // working source, so either outcome counts as failure.
  EXPECT_NE(a, (std::array<uint8_t, 64>{}));
  EXPECT_NE(a, b);
  // Asking for zero bytes succeeds.
  EXPECT_TRUE(RandomBytes({}));
}

// Many threads share one Aead while also using keys of their own; there are
// more threads than the Aead has contexts, so some calls find every context
// taken and key a context of their own thread for that call.
TEST(AeadTest, SharedByManyThreads) {
  constexpr int threads = 8;
  constexpr int perThread = 150;
  const auto sharedKey = key32(40);
  const Aead shared(sharedKey);
  const auto ad = pattern(16, 41);

  // Lengths run from 0 to 256 bytes by n % 257, so n = 257 gives an empty message and n = 300 a
  // 43-byte one.
  auto message = [](int n) { return pattern(static_cast<size_t>(n % 257), static_cast<uint8_t>(n)); };
  std::vector<std::vector<uint8_t>> expected(threads * perThread);
  // All 1200 expected outputs come from the one-shot function before any thread starts, so the
  // threads only compare.
  for (int n = 0; n < threads * perThread; ++n) {
    const auto m = message(n);
    expected[n].resize(m.size() + AeadTagSize);
    ChaCha20Poly1305Seal(expected[n], sharedKey, Aead::CounterNonce(n), m, ad);
  }

  std::atomic<int> failures{0};
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A per-thread Aead with its own key, used alongside the shared one.
      const Aead own(key32(static_cast<uint8_t>(50 + t)));
      for (int i = 0; i < perThread; ++i) {
        const int n = t * perThread + i;
        const auto m = message(n);
        const auto nonce = Aead::CounterNonce(n);
        std::vector<uint8_t> buf(m);
        buf.resize(m.size() + AeadTagSize);
        // The shared Aead seals in place and must reproduce the one-shot output for this message
        // and nonce.
        shared.Seal(buf, nonce, ByteView(buf.data(), m.size()), ad);
        if (buf != expected[n]) ++failures;

        std::vector<uint8_t> other(m.size() + AeadTagSize);
        own.Seal(other, nonce, m, ad);
        // For a non-empty message, the per-thread key's output matching the shared key's output
        // counts as a failure.
        if (other == buf && !m.empty()) ++failures;
        std::vector<uint8_t> plain(m.size());
        if (!own.Open(plain, nonce, other, ad) || plain != m) ++failures;
        // The shared Aead must reject what the per-thread key sealed.
        if (shared.Open(plain, nonce, other, ad)) ++failures;

        // Opening in place must give back the original message in the front of buf.
        if (!shared.Open(MutableByteView(buf.data(), m.size()), nonce, buf, ad) ||
            !std::equal(m.begin(), m.end(), buf.begin()))
          ++failures;
      }
    });
  }
  for (auto& th : pool) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace orvane::crypto
