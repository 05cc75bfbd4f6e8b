/*
 * Checks the key types against their stated rules: a loaded private key is clamped unless it is
 * all zero, bad hex fails without touching the key, hex in either case is read and printed in
 * lower case, X25519 results match fixed vectors, a small-order public key is refused, and fresh
 * keys are clamped and distinct.
 */
#include "engine/device/noise_types.h"

#include <gtest/gtest.h>

#include <string>

namespace orvane::device {
namespace {

// RFC 7748 section 6.1.
constexpr const char* alicePrivate = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* alicePublic = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";
constexpr const char* bobPublic = "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f";
constexpr const char* sharedHex = "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742";

TEST(NoiseKeysTest, ZeroPrivateKeyStaysUnclampedOthersAreClamped) {
  NoisePrivateKey zero;
  ASSERT_FALSE(zero.FromMaybeZeroHex(std::string(64, '0')));
  EXPECT_TRUE(zero.IsZero());

  NoisePrivateKey ones;
  ASSERT_FALSE(ones.FromMaybeZeroHex(std::string(64, 'f')));
  // From all-0xff input, clamping gives 0xf8 in the first byte (low three bits cleared) and 0x7f
  // in the last (top bit cleared, next bit set), which these bounds accept.
  EXPECT_EQ(ones.bytes[0] % 8, 0);
  EXPECT_GE(ones.bytes[31], 0x40);
  EXPECT_LE(ones.bytes[31], 0x7f);
}

TEST(NoiseKeysTest, BadHexLeavesTheKeyUnchanged) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {std::string(62, 'a'), "hex string does not fit the slice"},
      {std::string(66, 'a'), "hex string does not fit the slice"},
      {std::string(63, 'a'), "encoding/hex: odd length hex string"},
      {std::string(63, 'a') + "g", "encoding/hex: invalid byte: U+0067 'g'"},
      {std::string(63, 'a') + "\n", "encoding/hex: invalid byte: U+000A"},
      {"", "hex string does not fit the slice"},
  };
  for (const auto& c : cases) {
    NoisePublicKey pk;
    // A valid key is loaded first, so an untouched key can be told apart from the all-zero
    // default.
    ASSERT_FALSE(pk.FromHex(alicePublic));
    NoisePublicKey before = pk;
    base::Error err = pk.FromHex(c.text);
    ASSERT_TRUE(err) << c.text;
    EXPECT_EQ(err.Text(), c.error) << c.text;
    EXPECT_EQ(pk, before) << c.text;
  }
}

TEST(NoiseKeysTest, UpperCaseHexIsAcceptedAndPrintedLowerCase) {
  std::string upper = alicePublic;
  for (auto& ch : upper) ch = static_cast<char>(toupper(ch));
  NoisePublicKey pk;
  ASSERT_FALSE(pk.FromHex(upper));
  EXPECT_EQ(pk.ToHex(), alicePublic);
}

TEST(NoiseKeysTest, PublicKeyAndSharedSecretFollowX25519) {
  NoisePrivateKey alice;
  ASSERT_FALSE(alice.FromMaybeZeroHex(alicePrivate));
  EXPECT_EQ(alice.publicKey().ToHex(), alicePublic);

  NoisePublicKey bob;
  ASSERT_FALSE(bob.FromHex(bobPublic));
  NoisePublicKey shared;
  ASSERT_FALSE(alice.sharedSecret(shared.bytes, bob));
  EXPECT_EQ(shared.ToHex(), sharedHex);
}

TEST(NoiseKeysTest, SmallOrderPublicKeyIsRejected) {
  NoisePrivateKey alice;
  ASSERT_FALSE(alice.FromMaybeZeroHex(alicePrivate));
  std::array<uint8_t, 32> out;
  // Prefilled, so the zero check shows the all-zero result was actually written rather than left
  // over.
  out.fill(0xaa);
  base::Error err = alice.sharedSecret(out, NoisePublicKey{});
  EXPECT_TRUE(err.Is(errInvalidPublicKey));
  EXPECT_EQ(err.Text(), "invalid public key");
  EXPECT_TRUE(isZero(out));
}

TEST(NoiseKeysTest, NewPrivateKeysAreClampedAndDistinct) {
  auto a = newPrivateKey();
  auto b = newPrivateKey();
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_FALSE(a.value().Equals(b.value()));
  NoisePrivateKey clamped = a.value();
  // Clamping a fresh key again changes nothing, which shows it was already clamped.
  clamped.clamp();
  EXPECT_TRUE(clamped.Equals(a.value()));
}

TEST(NoiseKeysTest, IsZeroAndSetZero) {
  // Only the last byte is set, so isZero must look past the leading zeros.
  std::array<uint8_t, 5> b{0, 0, 0, 0, 1};
  EXPECT_FALSE(isZero(b));
  setZero(b);
  EXPECT_TRUE(isZero(b));
}

}  // namespace
}  // namespace orvane::device
